// What `tav ls` and `tav extract` share: the file system of one partition of a snapshot opened
// for browsing through the snapshot sector reader (no mount, no daemon, no root), and the
// operation frame the reader's questions need while its files are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/cancel_signals.h"
#include "cli/image_session.h"
#include "cli/storage_args.h"
#include "core/status.h"
#include "disk/fs_browse.h"

namespace tav::cli {

// The opened file system of a partition. Lives inside the ImageSession that loaded it.
class SnapshotFiles {
 public:
  SnapshotFiles() = default;
  ~SnapshotFiles();
  SnapshotFiles(const SnapshotFiles&) = delete;
  SnapshotFiles& operator=(const SnapshotFiles&) = delete;

  // Loads the storage `a` names into `session`, picks snapshot and partition by their numbers
  // (both required) and opens its file system. While open, the session's record is in an
  // operation (the reader's questions about damaged units go to the face) and Ctrl-C cancels.
  // not_found for a missing storage, snapshot or partition; not_supported for a partition
  // without an ext2/3/4, NTFS or FAT file system; the reader's error when it does not open.
  Status open(ImageSession* session, const StorageArgs& a);

  disk::FsBrowser* fs() const { return fs_.get(); }
  // "partition K of snapshot N (ext4)", for messages.
  const std::string& description() const { return description_; }
  // True once Ctrl-C or SIGTERM came.
  bool cancelled() const;

 private:
  ImageSession* session_ = nullptr;
  bool in_operation_ = false;
  std::unique_ptr<CancelOnSignals> signals_;
  std::unique_ptr<disk::FsBrowser> fs_;
  std::string description_;
};

}  // namespace tav::cli
