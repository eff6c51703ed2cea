// What `tav restore --disk` and `tav clone-disk` share once they know the source disk: the
// destination disk named on the command line, the layout built for it (refused before anything
// is written when it cannot work, both sizes named), the printed plan (each new partition's
// place, size and file system, and what is overwritten), the yes/no question, the run with
// progress and Ctrl-C, and the closing lines and exit status.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/image_session.h"
#include "core/status.h"
#include "disk/disk.h"
#include "engine/restore.h"
#include "engine/restore_disk.h"
#include "services/partition_names.h"
#include "services/partition_text.h"

namespace tav::cli {

// Whole disks named on the command line (services/partition_names.h).
using services::find_named_disk;
using services::NamedDisk;
using services::select_whole_disk;
using services::table_kind_text;

struct DiskWriteText {
  const char* command;  // "restore" or "clone-disk", for the messages
  std::string source;   // what is copied, e.g. "snapshot 2 (full, ...), disk 1 (sda, 64.0 MiB, MBR)"
};

struct DiskWriteOptions {
  engine::RestoreLayout layout = engine::RestoreLayout::kAuto;
  bool dry_run = false;
};

// Builds the layout of `source_disk` on `dest`, checks the request (request->is_clone and
// image_dir set by the caller; the rest is filled here), prints the plan on `out`, and unless
// a dry run asks and runs. Exit 0 when the disk was written (or the dry run planned it), 1 when
// refused, declined or failed, 130 when cancelled.
int plan_and_run_disk_write(const DiskWriteText& text, const DiskWriteOptions& options, _DISK_INFOMATION* source_disk,
                            _DISK_INFOMATION* dest, RESTORE_REQUEST* request, ImageSession* session, std::ostream& out,
                            std::ostream& err);

}  // namespace tav::cli
