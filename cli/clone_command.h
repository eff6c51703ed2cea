// `tav clone SOURCE-PARTITION DEST-PARTITION`: copies a live partition onto another partition
// (of the same or another disk, a block device or a disk image file), run by the restore engine
// with progress, questions and Ctrl-C on the terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace tav::cli {

// The arguments of `tav clone`, as the command and its route through the service read them.
struct CloneArgs {
  std::string source;
  std::string dest;
  std::string temp_dir;
  bool sector_by_sector = false;
  bool dry_run = false;
  bool help = false;
};

// Parses the arguments; false with the message in *error on wrong use.
bool parse_clone_args(const std::vector<std::string>& args, CloneArgs* out, std::string* error);

// Runs the command: 0 when the destination holds the copy; 1 when it was refused (nothing
// written) or failed; 2 on wrong use; 130 when cancelled.
int run_clone_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

}  // namespace tav::cli
