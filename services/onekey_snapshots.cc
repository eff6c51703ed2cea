// SnapCfg.ini, the next one-key backup kind, and the partitions of one-key backup and restore.
#include "services/onekey_snapshots.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/last_error.h"
#include "core/tav_cfg.h"
#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/mount_table.h"
#include "disk/part_record.h"
#include "format/ego_format.h"
#include "image/image_catalogue.h"
#include "image/image_storage.h"
#include "services/onekey_location.h"

namespace tav::services {

namespace {

constexpr char kLockedSection[] = "LockedSnap";
constexpr char kSettingsSection[] = "Settings";
constexpr char kExpireKey[] = "Expire";
// The key's name is the one the file has always carried.
constexpr char kAutoDeleteKey[] = "AuotDel";

CTavCfg snap_cfg(const std::string& backup_dir) {
  std::string dir = backup_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // An empty backup_dir gives the bare name "SnapCfg.ini".
  return CTavCfg(dir + kSnapCfgName);
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link does not count as existing.
  return ::stat(path.c_str(), &st) == 0;
}

// The backup directory of a drive, or empty with EINVAL for a non-letter or an absent drive.
std::string dir_of(char drive) {
  // EINVAL is set here, so the exported wrappers fail with it for a non-letter or an absent drive.
  std::string dir = is_letter(drive) ? backup_dir_of_drive(drive) : std::string();
  if (dir.empty()) set_last_error(EINVAL);
  return dir;
}

}  // namespace

int lock_snapshot(const std::string& backup_dir, uint32_t snapshot, bool lock) {
  CTavCfg cfg = snap_cfg(backup_dir);
  // The snapshot number in decimal is the key: locking snapshot 7 writes 7=1 under [LockedSnap],
  // and unlocking removes the key.
  const std::string key = std::to_string(snapshot);
  if (lock) return cfg.SetInt32Value(kLockedSection, key.c_str(), 1, false, false) != 0 ? 1 : 0;
  return cfg.RemoveKey(kLockedSection, key.c_str()) != 0 ? 1 : 0;
}

int snapshot_locked(const std::string& backup_dir, uint32_t snapshot) {
  const std::string key = std::to_string(snapshot);
  // A missing key reads as 0, which means unlocked. Any nonzero value counts as locked.
  return snap_cfg(backup_dir).GetInt32Value(kLockedSection, key.c_str(), 0, false, false) != 0 ? 1 : 0;
}

int snapshot_expiry(const std::string& backup_dir, uint32_t* days) {
  const CTavCfg cfg = snap_cfg(backup_dir);
  const int64_t stored = cfg.GetInt64Value(kSettingsSection, kExpireKey, kDefaultExpireDays, false, true);
  *days = stored <= 0 || stored > int64_t(kMaxExpireDays) ? kDefaultExpireDays : uint32_t(stored);
  // The result is the auto-delete flag, not a success code.
  return cfg.GetInt32Value(kSettingsSection, kAutoDeleteKey, 0, false, false) != 0 ? 1 : 0;
}

int set_snapshot_expiry(const std::string& backup_dir, uint32_t days, bool auto_delete) {
  CTavCfg cfg = snap_cfg(backup_dir);
  // days is written without a range check. When this write fails, the auto-delete flag is left
  // unwritten.
  if (cfg.SetInt32Value(kSettingsSection, kExpireKey, int32_t(days), false, false) == 0) return 0;
  return cfg.SetInt32Value(kSettingsSection, kAutoDeleteKey, auto_delete ? 1 : 0, false, false) != 0 ? 1 : 0;
}

// A disk holds the rescue entry when a drive with the rescue system's initrd maps to a partition
// whose disk pointer is this disk.
bool disk_has_rescue_entry(const _DISK_INFOMATION& disk) {
  for (char c = 'C'; c <= 'Z'; ++c) {
    const std::string root = drive_root(c);
    if (root.empty()) continue;
    if (!exists(root + "tav-rescue/initrd.img") && !exists(root + "boot/tav-rescue/initrd.img")) continue;
    const BACKUP_PARTITION_INFO* p = tav_drive_letter_to_part2(c);
    if (p != nullptr && p->disk == &disk) return true;
  }
  return false;
}

}  // namespace tav::services

using namespace tav::services;
using tav::set_last_error;
using tav::get_last_error;

int TavLockSnap(char drive, uint32_t snapshot, int lock) {
  const std::string dir = dir_of(drive);
  return dir.empty() ? 0 : lock_snapshot(dir, snapshot, lock != 0);
}

int TavIsLockedSnap(char drive, uint32_t snapshot) {
  const std::string dir = dir_of(drive);
  return dir.empty() ? 0 : snapshot_locked(dir, snapshot);
}

int TavGetSnapExpire(char drive, uint32_t& days) {
  // Set before any check, so days holds the default on every failure. A result of 0 can also mean
  // that auto-delete is off.
  days = kDefaultExpireDays;
  const std::string dir = dir_of(drive);
  return dir.empty() ? 0 : snapshot_expiry(dir, &days);
}

int TavSetSnapExpire(char drive, uint32_t days, int auto_delete) {
  const std::string dir = dir_of(drive);
  return dir.empty() ? 0 : set_snapshot_expiry(dir, days, auto_delete != 0);
}

int TavGetNextBakType(const char* dir, const char* base_name, uint32_t& type) {
  // Full is the answer for a set with no full snapshot, and it stays in type on failure.
  type = tav::img::kBackupFull;
  if (dir == nullptr || base_name == nullptr) {
    tav::set_last_error(EINVAL);
    return 0;
  }
  STORAGE_DATA* storage = libtavimg_get_storage_data();
  // The storage is shared: any image already loaded is unloaded, and this one stays loaded after
  // the call.
  libtavimg_unload_image(storage);
  if (libtavimg_load_image2(storage, dir, base_name, 1) != 0) return 0;
  for (const auto& snap : storage->snaps) {
    // One full snapshot anywhere in the set makes the next backup differential.
    if (snap->backup_type == tav::img::kBackupFull) {
      type = tav::img::kBackupDifferential;
      break;
    }
  }
  return 1;
}

long TavFindSysDisk(_DISK_INFOMATION* disks) {
  long number = 0;
  // number counts disks from 0 in list order. The result is -1 when no disk holds the rescue
  // entry.
  for (_DISK_INFOMATION* d = disks; d != nullptr; d = d->next, ++number) {
    if (disk_has_rescue_entry(*d)) return number;
  }
  return -1;
}

int TavSelectPartByLetter(_DISK_INFOMATION* disks, char drive) {
  const BACKUP_PARTITION_INFO* wanted = is_letter(drive) ? tav_drive_letter_to_part2(drive) : nullptr;
  const char upper_drive = is_letter(drive) ? char(drive & ~0x20) : 0;
  // Every disk visited loses whole_disk, and every active, non-extended partition visited loses
  // selected. The scan returns at the first match, so disks and partitions after it keep their
  // flags.
  for (_DISK_INFOMATION* d = disks; d != nullptr; d = d->next) {
    d->whole_disk = 0;
    for (const auto& p : d->parts) {
      if (tav::disk::part_is_extended(*p) || tav_partition_is_active(p.get()) == 0) continue;
      p->selected = 0;
      const char letter = tav::disk::part_drive_letter(*p);
      // A partition matches when it is the one mapped to the letter, or when it carries the
      // letter. Letters are compared after clearing bit 0x20, so 'd' becomes 'D'.
      if (p.get() == wanted || (upper_drive != 0 && letter != 0 && char(letter & ~0x20) == upper_drive)) {
        p->selected = 1;
        return 1;
      }
    }
  }
  return 0;
}

BACKUP_PARTITION_INFO* TavGetSysPartForRestore(_DISK_INFOMATION* disks, BACKUP_PARTITION_INFO* image_part) {
  if (image_part == nullptr || image_part->disk == nullptr) return nullptr;
  const uint64_t image_disk_sectors = image_part->disk->total_sectors;
  auto candidate_on = [&](_DISK_INFOMATION* d) -> BACKUP_PARTITION_INFO* {
    for (const auto& p : d->parts) {
      if (tav_partition_is_active(p.get()) == 0 || tav::disk::part_is_extended(*p)) continue;
      if (p->sector_count == image_part->sector_count && p->first_sector == image_part->first_sector) return p.get();
    }
    return nullptr;
  };
  // Three passes: same disk size with the rescue entry, then same size alone, then the rescue
  // entry alone. On a fitting disk, the first active, non-extended partition with the image's
  // first sector and sector count is taken. So a same-size disk without the entry wins over a
  // different-size disk with it.
  for (int pass = 0; pass < 3; ++pass) {
    for (_DISK_INFOMATION* d = disks; d != nullptr; d = d->next) {
      const bool same_size = d->total_sectors == image_disk_sectors;
      // Pass 1 does not look for the entry.
      const bool has_entry = pass != 1 && disk_has_rescue_entry(*d);
      const bool fits = pass == 0 ? same_size && has_entry : pass == 1 ? same_size : has_entry;
      if (!fits) continue;
      if (BACKUP_PARTITION_INFO* p = candidate_on(d)) return p;
    }
  }
  return nullptr;
}

int TavGetDiskCountInImage(_DISK_INFOMATION* disks) {
  int count = 0;
  for (_DISK_INFOMATION* d = disks; d != nullptr; d = d->next) ++count;
  return count;
}

int TavGetPartCountInDisk(_DISK_INFOMATION* disk) {
  if (disk == nullptr) return 0;
  int count = 0;
  // Only active, non-extended partitions are counted. A null disk gives 0.
  for (const auto& p : disk->parts) {
    if (tav_partition_is_active(p.get()) != 0 && !tav::disk::part_is_extended(*p)) ++count;
  }
  return count;
}
