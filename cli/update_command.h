// `tav update-check`: asks the update server (Settings.ini, section UpdateInfo) whether a newer
// build is offered.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

int run_update_check_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);

}  // namespace tav::cli
