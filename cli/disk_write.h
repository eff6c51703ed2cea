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

namespace tav::cli {

// A whole disk named on the command line: a disk of the machine list or a disk image file.
struct NamedDisk {
  std::unique_ptr<_DISK_INFOMATION> owned;  // the disk when it is not one of the machine list's
  _DISK_INFOMATION* disk = nullptr;
};

// Finds the disk `path` names: a whole-disk block device of `machine` (a partition's node is
// refused, naming its disk), or a disk image file opened as a disk.
Status find_named_disk(const std::string& path, _DISK_INFOMATION* machine, NamedDisk* out);

// Marks every used, non-extended partition of `disk` that has read operations as selected.
void select_whole_disk(_DISK_INFOMATION* disk);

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

// "MBR", "GPT" or "no partition table".
const char* table_kind_text(const _DISK_INFOMATION& disk);

}  // namespace tav::cli
