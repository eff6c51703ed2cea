// The `tav` command line: dispatch of the commands, help and version.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tav::cli {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command ran and failed (a damaged volume, a missing file,
                                 // snapshot or partition)
constexpr int kExitUsage = 2;    // wrong use of the command line: no command, an unknown command or
                                 // option, a missing or malformed value, operands missing or extra
// An operation cancelled by SIGINT or SIGTERM (as a shell reports a Ctrl-C).
constexpr int kExitCancelled = 130;

// Runs one command line (args without the program name) writing results to `out` and messages to
// `err`; returns the process exit status. The global options (--yes, --no, --quiet, --verbose,
// before or after the command name; see cli/cli_options.h) are taken out here and handed to the
// command with its own arguments, and to the faces through current_global_options().
// Throws only std::bad_alloc.
int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The overview printed by `tav --help` and `tav help`.
std::string usage_text();

}  // namespace tav::cli
