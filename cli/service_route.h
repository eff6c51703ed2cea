// The commands that a user who is not root runs through the scheduling and job service: the
// service does the privileged work as a job of that user, and the command shows its progress,
// asks its questions on the terminal and cancels it on Ctrl-C, as the command run by root in its
// own process does.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

using CommandRun = int (*)(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

// The route through the service for `command` when this process is not root (backup, validate,
// restore, clone, clone-disk and export), else null: the command then runs in the process.
CommandRun service_route(const std::string& command);

}  // namespace tav::cli
