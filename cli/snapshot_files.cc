// Opening the file system of a snapshot partition for `tav ls` and `tav extract`.
#include "cli/snapshot_files.h"

#include "core/progress_channel.h"

namespace tav::cli {

SnapshotFiles::~SnapshotFiles() {
  // The file system goes first: closing it reads nothing more, and the partition closes with it.
  fs_.reset();
  signals_.reset();
  if (in_operation_) {
    end_operation(session_->record(), 0);
    (void)session_->sink()->wait_work_done();
  }
}

Status SnapshotFiles::open(ImageSession* session, const StorageArgs& a) {
  session_ = session;
  uint32_t snap_number = a.snapshot_number;
  SNAP_DATA* snap = nullptr;
  NumberedPartition numbered;
  if (Status st = load_snapshot(session, a, &snap_number, &snap); !st) return st;
  if (Status st = find_partition(*snap, snap_number, a.partition_number, &numbered); !st) return st;
  description_ = "partition " + std::to_string(a.partition_number) + " of snapshot " + std::to_string(snap_number);

  THREAD_GUI_DATA* record = session->record();
  session->reset_reports();
  begin_operation(record);
  in_operation_ = true;
  signals_ = std::make_unique<CancelOnSignals>(&record->cancel, session->sink());
  if (Status st = disk::open_fs_browser(numbered.part, &fs_); !st) return st.with_prefix(description_ + ": ");
  description_ += " (" + fs_->kind_name() + ")";
  return Status::ok();
}

bool SnapshotFiles::cancelled() const {
  return session_ != nullptr && session_->record()->cancel.load() != 0;
}

}  // namespace tav::cli
