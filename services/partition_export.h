// One partition of a snapshot written out as a raw partition image: exactly sector_count x 512
// bytes, what the snapshot's chain stored, read through the snapshot sector reader, with holes
// where nothing was stored (and where a stored piece is all zeros). The file is written under a
// temporary name beside its final name and renamed at the end; on failure nothing is left.
// Application services (TavPub2), shared by `tav export` and the service's export jobs, which
// create, rename and remove the file with the rights of the user who asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/file_identity.h"
#include "core/file_utils.h"
#include "core/progress_channel.h"
#include "core/status.h"
#include "disk/disk.h"

namespace tav::services {

// The output must be a new name, or with `replace` an existing regular file: never a device, a
// directory or anything else an export would not fully replace (a dangling symbolic link counts
// as existing). invalid_argument with the reason ("PATH: exists (use --force to replace it)").
// Looked at with the rights of `as` when given.
Status check_export_file(const std::string& path, bool replace, const FileIdentity* as = nullptr);

// The output file under its temporary name ".NAME.tav-XXXXXX" beside the final name, readable by
// its owner only; removed when the object goes unless it was put in place. Created, renamed and
// removed with the rights of `as` when given (so the file belongs to that user and lands only
// where that user may write), else with the process's own.
class ExportFile {
 public:
  explicit ExportFile(const FileIdentity* as = nullptr) : as_(as != nullptr ? new FileIdentity(*as) : nullptr) {}
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;

  Status create(const std::string& final_path);
  int fd() const { return fd_.get(); }

  // Sets the size, syncs the data, and moves the file to `final_path` (replacing a file there only
  // when `replace`), then syncs the directory.
  Status commit(const std::string& final_path, uint64_t size_bytes, bool replace);

 private:
  std::unique_ptr<FileIdentity> as_;
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
};

// Writes `size` bytes at byte `offset` of the image.
using ImageWriter = std::function<Status(const uint8_t* data, size_t size, uint64_t offset)>;

// pwrite of all `size` bytes at `offset`; io_error with the reason.
Status write_all_at(int fd, const uint8_t* data, size_t size, uint64_t offset);

// Opens the snapshot partition `part` (of a loaded storage), reads its stored sectors and hands
// the pieces that are not all zeros to `write` in ascending order, then closes it. Progress goes
// to `record` (prompt `what`, one unit a sector), whose operation the caller began; its cancel
// flag stops the copy (cancelled). Errors name the sectors that did not read, or why the file
// could not be written ("writing the file failed: ...").
Status export_partition(BACKUP_PARTITION_INFO* part, const ImageWriter& write, THREAD_GUI_DATA* record,
                        const std::string& what);

}  // namespace tav::services
