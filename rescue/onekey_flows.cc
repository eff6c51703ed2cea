// One-key backup, restore, list and the rescue console over the services and the engine.
#include "rescue/onekey_flows.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/file_utils.h"
#include "core/sector.h"
#include "core/ui_sink.h"
#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/mount_table.h"
#include "disk/part_record.h"
#include "disk/snapshot_provider.h"
#include "engine/backup.h"
#include "engine/restore.h"
#include "format/ego_format.h"
#include "image/image_catalogue.h"
#include "image/image_storage.h"
#include "rescue/rescue_texts.h"
#include "services/display_format.h"
#include "services/onekey_location.h"
#include "services/onekey_snapshots.h"
#include "services/rescue_mounts.h"
#include "services/storage_snapshots.h"

namespace tav::rescue {

namespace {

using services::SnapshotFacts;
using services::SnapshotTable;

// The machine's disk list, freed at the end of the flow.
class DiskList {
 public:
  // The list is fetched once on construction; partition pointers taken from it stay valid only
  // while this object lives.
  DiskList() : head_(libtavdisk_get_disk_list()) {}
  ~DiskList() { tav_destroy_all_disks(head_); }
  // Copying is refused so the list is destroyed exactly once.
  DiskList(const DiskList&) = delete;
  DiskList& operator=(const DiskList&) = delete;
  _DISK_INFOMATION* head() const { return head_; }

 private:
  _DISK_INFOMATION* head_;
};

// Shows the text as an error with an OK button and returns kFlowFailed, so a flow can end with
// return fail(...).
int fail(const OneKeyContext& c, const std::string& text) {
  c.face->ask(kIconError, kButtonsOk, text);
  return kFlowFailed;
}

// A text of the table with its one "%s" filled.
std::string printf_text(const char* format, const std::string& argument) {
  // Only the first "%s" is replaced: "a%sb" with "X" gives "aXb"; a text without "%s" comes back
  // unchanged.
  const std::string text = format;
  const size_t at = text.find("%s");
  return at == std::string::npos ? text : text.substr(0, at) + argument + text.substr(at + 2);
}

// The root of the backup drive.
std::string backup_root(const OneKeyContext& c, char* letter) {
  *letter = 0;
  // An explicit root takes precedence and gets a trailing '/' when it lacks one; *letter then
  // stays 0, which tells onekey_backup_dir not to create the directory by drive letter.
  if (!c.backup_root.empty()) return c.backup_root.back() == '/' ? c.backup_root : c.backup_root + "/";
  *letter = c.backup_drive != 0 ? c.backup_drive : TavFindBackupDrive();
  // No drive letter from the context or from TavFindBackupDrive gives an empty root, which callers
  // treat as no backup drive.
  return *letter == 0 ? std::string() : services::drive_root(*letter);
}

const char* kind_text(uint32_t kind) {
  // Any kind other than full and incremental is shown with the differential text.
  switch (kind) {
    case img::kBackupFull:
      return rescue_text(RescueText::kSnapBase);
    case img::kBackupIncremental:
      return rescue_text(RescueText::kSnapIncr);
    default:
      return rescue_text(RescueText::kSnapDiff);
  }
}

std::string snapshot_time(const SNAP_DATA& snap) {
  const SYSTIME& t = snap.create_systime;
  // The year is century * 100 + year; snprintf cuts the text at 31 characters should the fields be
  // out of range.
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", unsigned(t.century) * 100 + t.year, unsigned(t.month),
                unsigned(t.day),
                unsigned(t.hour), unsigned(t.minute));
  return text;
}

// The snapshots a user may pick: from the first baseline on.
std::vector<const SnapshotFacts*> pickable(const SnapshotTable& table) {
  std::vector<const SnapshotFacts*> rows;
  for (const SnapshotFacts& f : table.snaps) {
    // Rows before the first full snapshot are skipped; from it on every snapshot is kept whatever
    // its kind, and a table without a full snapshot gives no rows.
    if (rows.empty() && f.snap->backup_type != img::kBackupFull) continue;
    rows.push_back(&f);
  }
  return rows;
}

// The only partition of a snapshot that holds one disk with one partition; null after telling
// the face what is wrong.
BACKUP_PARTITION_INFO* only_partition(const OneKeyContext& c, const SNAP_DATA& snap) {
  // Both refusals below have already been shown to the user when null comes back, so callers only
  // return kFlowFailed.
  if (TavGetDiskCountInImage(snap.disks) != 1) {
    fail(c, "More than one disk in image.");
    return nullptr;
  }
  BACKUP_PARTITION_INFO* found = nullptr;
  int count = 0;
  for (const auto& p : snap.disks->parts) {
    // Only active partitions that are not extended count; exactly one must be found.
    if (tav_partition_is_active(p.get()) != 0 && !disk::part_is_extended(*p)) {
      found = p.get();
      ++count;
    }
  }
  if (count != 1) {
    fail(c, "More than one partition in image.");
    return nullptr;
  }
  return found;
}

// The system partition of the disk list: the partition of the system drive.
BACKUP_PARTITION_INFO* system_partition(const OneKeyContext& c, _DISK_INFOMATION* disks, char* drive) {
  *drive = c.in_rescue ? TavFindSysDrive() : TavGetSysDrive();
  // In the rescue system the installed system's drive is searched for, otherwise the running
  // system's drive is asked for; 0 means none was found.
  if (*drive == 0) {
    fail(c, c.in_rescue ? "Cannot find the installed system: no drive holds its marker or etc/os-release."
                        : "Cannot get system drive.");
    return nullptr;
  }
  // TavSelectPartByLetter marks the partition of the drive; the loop below returns the first
  // marked one, and returns null without a message when none is marked.
  if (TavSelectPartByLetter(disks, *drive) == 0) {
    fail(c, "TavSelectPartByLetter failed: the system drive " + std::string(1, *drive) + ": (" +
                services::drive_root(*drive) + ") is on no partition of the disk list.");
    return nullptr;
  }
  for (_DISK_INFOMATION* d = disks; d != nullptr; d = d->next) {
    for (const auto& p : d->parts) {
      if (p->selected != 0) return p.get();
    }
  }
  return nullptr;
}

// The image set of the backup directory, loaded; null after telling the face why not.
STORAGE_DATA* load_onekey_storage(const OneKeyContext& c, const std::string& dir) {
  STORAGE_DATA* storage = nullptr;
  // A load failure is shown with its status text filled into the no-backup-found message.
  if (Status st = c.face->load_storage(dir, services::kOneKeyBaseName, &storage); !st.is_ok()) {
    fail(c, printf_text(rescue_text(RescueText::kNoBackupFound), st.message()));
    return nullptr;
  }
  return storage;
}

}  // namespace

std::string onekey_backup_dir(const OneKeyContext& c, bool create) {
  char letter = 0;
  const std::string root = backup_root(c, &letter);
  if (root.empty()) {
    fail(c, printf_text(rescue_text(RescueText::kNoBackupFound),
                        "no drive holds the backup directory; name one with its drive letter or mount point"));
    return {};
  }
  // In the rescue system the drive is made writable before the directory is created on it.
  if (create && c.in_rescue) {
    if (Status st = services::mount_writable(root); !st.is_ok()) {
      fail(c, st.message());
      return {};
    }
  }
  const std::string dir = services::backup_dir_under(root);
  if (create) {
    // With a drive letter the directory is made by TavCreateBakDir; with an explicit root it is
    // created with its parents and limited to the owner by mode 0700.
    const int made = letter != 0 ? TavCreateBakDir(letter)
                                 : (create_directories(dir) && ::chmod(dir.c_str(), 0700) == 0 ? 1 : 0);
    if (made == 0) {
      fail(c, "Failed to create backup directory " + dir);
      return {};
    }
  }
  return dir;
}

int hand_to_rescue(const OneKeyContext& c, const services::RescueRequest& request) {
  std::string error;
  // The flow counts as done once the one-time rescue start is set; the work itself runs in the
  // rescue system, where rescue_console receives the request.
  if (!services::set_rescue_boot_once(c.place, request.words(), &error)) return fail(c, error);
  c.face->note("The next start goes into the rescue system (" + request.words() + ").");
  return kFlowOk;
}

int onekey_backup(const OneKeyContext& c, uint32_t kind, const std::string& name) {
  DiskList disks;
  char sys_drive = 0;
  BACKUP_PARTITION_INFO* part = system_partition(c, disks.head(), &sys_drive);
  if (part == nullptr) return kFlowFailed;
  // Outside the rescue system the snapshot provider decides whether the system partition can be
  // read while it runs; a refusal moves the backup into the rescue system.
  if (!c.in_rescue) {
    // A root mounted read-write that no snapshot can freeze is read in the rescue system.
    const disk::SnapshotPlan plan = disk::snapshot_provider().decide(*part);
    if (plan.action == disk::SnapshotPlan::Action::kRefuse) {
      // When unattended the question is skipped and the backup is handed to the rescue system
      // directly.
      if (!c.unattended && c.face->ask(kIconQuestion, kButtonsYesNo, rescue_text(RescueText::kBackupInRescue)) !=
                               kAnswerYes) {
        return kFlowCancelled;
      }
      services::RescueRequest request;
      request.flow = services::RescueRequest::Flow::kBackup;
      return hand_to_rescue(c, request);
    }
  }
  const std::string dir = onekey_backup_dir(c, true);
  if (dir.empty()) return kFlowFailed;
  if (c.in_rescue) {
    // The rescue system mounted it read-only; unmounted, nothing at all reads it beside the
    // backup. Where that fails it is read as it is mounted, which reads the same.
    (void)services::unmount_partition(part);
  }

  BACKUP_REQUEST request;
  // Callers receive the directory with a trailing '/', which the engine request leaves out.
  request.dest_dir = dir.substr(0, dir.size() - 1);
  request.base_name = services::kOneKeyBaseName;
  uint32_t next = img::kBackupFull;
  // TavGetNextBakType fills next; when no storage exists yet next is forced back to full, so a
  // first backup is always a baseline whatever kind was asked for.
  request.storage_exists = TavGetNextBakType(request.dest_dir.c_str(), request.base_name.c_str(), next) != 0 ? 1 : 0;
  if (request.storage_exists == 0) next = img::kBackupFull;
  std::string comment = name;
  if (next == img::kBackupFull) {
    if (comment.empty()) comment = rescue_text(RescueText::kBaselineSnap);
  } else {
    // Only for a later snapshot does a nonzero kind override the kind the storage proposes.
    if (kind != 0) next = kind;
    if (comment.empty() && !c.unattended) {
      const std::optional<std::string> typed = c.face->ask_text("Name of the snapshot", rescue_text(RescueText::kSnapName));
      // Cancelling the name dialog cancels the backup; an empty name typed is replaced by the
      // default name below.
      if (!typed) return kFlowCancelled;
      comment = *typed;
    }
    if (comment.empty()) comment = rescue_text(RescueText::kSnapName);
    // The choice list opens on its third row, the differential kind, and the chosen position plus
    // one becomes the backup type, so the row order decides which type is written.
    if (kind == 0 && !c.unattended) {
      const int chosen = c.face->choose("Kind of the snapshot",
                                        {kind_text(img::kBackupFull), kind_text(img::kBackupIncremental),
                                         kind_text(img::kBackupDifferential)},
                                        2);
      if (chosen < 0) return kFlowCancelled;
      next = uint32_t(chosen + 1);
    }
  }
  request.backup_type = next;
  request.compress_mode = img::kCompressNormal;
  request.comment = comment;
  request.volume_limit = 0xFFFFFFFFu;
  // In the rescue system no snapshot service is asked for.
  request.no_vss = c.in_rescue ? 1 : 0;
  c.face->note("Backing up " + std::string(tav_get_partition_dev_name(part)) + " into " + dir + " (" +
               kind_text(next) + ", \"" + comment + "\")");
  _DISK_INFOMATION* head = disks.head();
  // The request and the disk list are captured by reference, so both must outlive the engine run.
  const EngineResult run = c.face->run_engine([&request, head] { return TavStartBackup(&request, head); });
  if (!run.started) return fail(c, "Starting backup thread failed!" + run.report);
  // A missing or negative result is a failure, reported as a cancellation when the run was
  // cancelled.
  if (!run.result || *run.result < 0) {
    if (run.cancelled) return kFlowCancelled;
    return fail(c, "The backup failed" + run.report + ".");
  }
  // The engine's result is taken as a zero-based index; the number shown is one higher, and a
  // baseline is locked under that number.
  const uint32_t number = uint32_t(*run.result) + 1;
  if (next == img::kBackupFull) services::lock_snapshot(dir, number, true);
  c.face->note("Snapshot " + std::to_string(number) + " written to " + dir);
  return kFlowOk;
}

int onekey_restore(const OneKeyContext& c, uint32_t snapshot) {
  // Outside the rescue system a restore is always handed to it with the requested snapshot number;
  // unattended skips the question.
  if (!c.in_rescue) {
    // The running system's partition cannot be overwritten under it: the rescue system does it.
    if (!c.unattended && c.face->ask(kIconQuestion, kButtonsYesNo, rescue_text(RescueText::kRestoreInRescue)) !=
                             kAnswerYes) {
      return kFlowCancelled;
    }
    services::RescueRequest request;
    request.flow = services::RescueRequest::Flow::kRestore;
    request.snapshot = snapshot;
    return hand_to_rescue(c, request);
  }
  const std::string dir = onekey_backup_dir(c, false);
  if (dir.empty()) return kFlowFailed;
  STORAGE_DATA* storage = load_onekey_storage(c, dir);
  if (storage == nullptr) return kFlowFailed;
  const SnapshotTable table = services::snapshot_table(*storage);
  // Snapshot 0 stands for the newest snapshot of the table.
  const SnapshotFacts* chosen = snapshot == 0 ? table.newest() : table.find(snapshot);
  if (chosen == nullptr) {
    return fail(c, snapshot == 0 ? "The backup directory holds no snapshot." : "Snapshot " + std::to_string(snapshot) +
                                                                                 " is not in " + dir + ".");
  }
  if (!chosen->readable) {
    return fail(c, "Snapshot " + std::to_string(chosen->number) + " cannot be read: " + chosen->why + ".");
  }
  BACKUP_PARTITION_INFO* image_part = only_partition(c, *chosen->snap);
  if (image_part == nullptr) return kFlowFailed;
  // The disk list is fetched here because dest points into it and must stay valid through the
  // engine run.
  DiskList disks;
  BACKUP_PARTITION_INFO* dest = TavGetSysPartForRestore(disks.head(), image_part);
  if (dest == nullptr) return fail(c, "Cannot find matched destination partition.");
  if (!c.unattended &&
      c.face->ask(kIconQuestion, kButtonsYesNo, rescue_text(RescueText::kRestoreConfirm)) != kAnswerYes) {
    return kFlowCancelled;
  }
  // Unlike the backup, the restore stops when the destination cannot be unmounted.
  if (Status st = services::unmount_partition(dest); !st.is_ok()) return fail(c, st.message());
  RESTORE_REQUEST request;
  request.image_dir = dir.substr(0, dir.size() - 1);
  request.image_name = services::kOneKeyBaseName;
  request.snapshot = chosen->number;
  request.image_part = image_part;
  request.dest_part = dest;
  request.dest_disk = dest->disk;
  request.sector_by_sector = 1;
  request.in_winpe = 1;
  c.face->note("Restoring snapshot " + std::to_string(chosen->number) + " (" + snapshot_time(*chosen->snap) + ", \"" +
               chosen->snap->comment + "\") onto " + tav_get_partition_dev_name(dest));
  const EngineResult run = c.face->run_engine([&request] { return TavStartRestoration(&request); });
  if (!run.started) return fail(c, "Starting restoration thread failed!" + run.report);
  if (!run.result || *run.result < 0) {
    if (run.cancelled) return kFlowCancelled;
    return fail(c, "The restore failed" + run.report + ".");
  }
  // The rate uses the image partition's full size in sectors: 2048 MiB in 16 s gives 128.0 MiB/s,
  // and a run of 0 s shows 0.0 instead of dividing by zero.
  const uint64_t bytes = image_part->sector_count * kSectorSize;
  char rate[96];
  std::snprintf(rate, sizeof rate, ": %.1f MiB in %.1f s (%.1f MiB/s)", double(bytes) / 1048576.0, run.seconds,
                run.seconds > 0 ? double(bytes) / 1048576.0 / run.seconds : 0.0);
  c.face->note("Snapshot " + std::to_string(chosen->number) + " restored onto " + tav_get_partition_dev_name(dest) + rate);
  return kFlowOk;
}

int onekey_list(const OneKeyContext& c) {
  const std::string dir = onekey_backup_dir(c, false);
  if (dir.empty()) return kFlowFailed;
  STORAGE_DATA* storage = load_onekey_storage(c, dir);
  if (storage == nullptr) return kFlowFailed;
  const SnapshotTable table = services::snapshot_table(*storage);
  // Every snapshot is listed, including ones before the first baseline that the rescue menu leaves
  // out.
  for (const SnapshotFacts& f : table.snaps) {
    std::string line = std::to_string(f.number) + "  " + snapshot_time(*f.snap) + "  " + kind_text(f.snap->backup_type) +
                       "  " + f.snap->comment;
    if (services::snapshot_locked(dir, f.number) != 0) line += "  (locked)";
    if (!f.readable) line += "  (cannot be read: " + f.why + ")";
    c.face->note(line);
  }
  return kFlowOk;
}

int rescue_console(const OneKeyContext& context, const services::RescueRequest& request) {
  // A copy is changed so the caller's context keeps its unattended setting.
  OneKeyContext c = context;
  if (request.flow == services::RescueRequest::Flow::kBackup) {
    c.unattended = true;
    return onekey_backup(c, 0, "");
  }
  if (request.flow == services::RescueRequest::Flow::kRestore) {
    c.unattended = true;
    return onekey_restore(c, request.snapshot);
  }
  const std::string dir = onekey_backup_dir(c, false);
  std::vector<std::string> rows;
  std::vector<uint32_t> numbers;
  // Without a backup directory, or when the storage does not load, the menu offers only the backup
  // row.
  if (!dir.empty()) {
    STORAGE_DATA* storage = nullptr;
    if (c.face->load_storage(dir, services::kOneKeyBaseName, &storage).is_ok()) {
      const SnapshotTable table = services::snapshot_table(*storage);
      for (const SnapshotFacts* f : pickable(table)) {
        rows.push_back(std::to_string(f->number) + "  " + snapshot_time(*f->snap) + "  " + f->snap->comment);
        numbers.push_back(f->number);
      }
    }
  }
  rows.push_back(rescue_text(RescueText::kBackupNow));
  // The default row is rows.size() - 2, the last pickable snapshot; with three snapshots there are
  // four rows and row 2 is preselected, while with no snapshot row 0, the backup, is.
  const int chosen = c.face->choose(rescue_text(RescueText::kSelectTimePoint), rows, rows.size() > 1 ? int(rows.size()) - 2 : 0);
  if (chosen < 0) return kFlowCancelled;
  // numbers runs parallel to rows except for the final backup row, so a choice equal to its size
  // is that row.
  if (size_t(chosen) == numbers.size()) return onekey_backup(c, 0, "");
  return onekey_restore(c, numbers[size_t(chosen)]);
}

}  // namespace tav::rescue
