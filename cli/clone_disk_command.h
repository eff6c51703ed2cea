// `tav clone-disk SOURCE DEST`: copies every partition of a disk of this machine (a block device
// or a disk image file) onto another disk under a new partition table, run by the restore engine
// with progress, questions and Ctrl-C on the terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "engine/restore_disk.h"

namespace tav::cli {

// The arguments of `tav clone-disk`, as the command and its route through the service read them.
struct CloneDiskArgs {
  std::string source;
  std::string dest;
  engine::RestoreLayout layout = engine::RestoreLayout::kAuto;
  bool dry_run = false;
  bool yes = false;  // the command's own --yes (the global one works as well)
  bool help = false;
};

// Parses the arguments; false with the message in *error on wrong use.
bool parse_clone_disk_args(const std::vector<std::string>& args, CloneDiskArgs* out, std::string* error);

// Runs the command: 0 when DEST holds the copy (or a dry run printed the plan); 1 when it was
// refused (nothing written) or failed; 2 on wrong use; 130 when cancelled.
int run_clone_disk_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

}  // namespace tav::cli
