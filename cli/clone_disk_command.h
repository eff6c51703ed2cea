// `tav clone-disk SOURCE DEST`: copies every partition of a disk of this machine (a block device
// or a disk image file) onto another disk under a new partition table, run by the restore engine
// with progress, questions and Ctrl-C on the terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

// Runs the command: 0 when DEST holds the copy (or a dry run printed the plan); 1 when it was
// refused (nothing written) or failed; 2 on wrong use; 130 when cancelled.
int run_clone_disk_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace tav::cli
