// `tav restore DIR ... --to DEVICE-OR-IMAGE[:K]`: writes one partition of a snapshot onto an
// existing partition of a block device or a disk image file, run by the restore engine on the
// progress channel's worker with progress, questions and Ctrl-C on the terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/storage_args.h"
#include "engine/restore_disk.h"

namespace tav::cli {

// The arguments of `tav restore`, as the command and its route through the service read them.
struct RestoreArgs {
  StorageArgs storage;  // --snapshot and --partition required, checked as they are read
  uint32_t snapshot = 0;
  uint32_t partition = 0;
  std::string to;
  std::string temp_dir;
  bool sector_by_sector = false;
  bool restore_mbr = false;
  bool make_active = false;
  std::string disk;  // --disk D, empty for a partition restore
  uint32_t disk_number = 0;
  engine::RestoreLayout layout = engine::RestoreLayout::kAuto;
  bool layout_given = false;
  bool dry_run = false;
};

// Parses the arguments; false with the message in *error on wrong use.
bool parse_restore_args(const std::vector<std::string>& args, RestoreArgs* out, std::string* error);

// Runs the command: 0 when the destination holds the partition; 1 when it was refused (nothing
// written) or failed; 2 on wrong use; 130 when cancelled.
int run_restore_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err);

}  // namespace tav::cli
