// `tav service status` and `tav task run ID`: the scheduling and job service, asked over the bus
// (the system bus, or the one $TAV_SERVICE_BUS names).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

int run_service_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err);

// `tav task run ID`: asks the service to start the task now and follows it to its end. 0 when
// the task's snapshot was added, 1 when it was not started or failed, 130 when cancelled.
int run_task_through_service(long id, std::ostream& out, std::ostream& err);

}  // namespace tav::cli
