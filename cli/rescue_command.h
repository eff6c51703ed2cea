// `tav rescue ...` (the rescue system and its boot-menu entry) and `tav onekey ...` (the one-key
// snapshots of the system partition).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

int run_rescue_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err);
int run_onekey_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err);

}  // namespace tav::cli
