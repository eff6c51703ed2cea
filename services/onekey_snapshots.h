// The one-key snapshots: locks and expiry kept in the backup directory's "SnapCfg.ini", the kind
// of the next one-key backup, and the partitions of the disk lists that a one-key backup reads
// and a one-key restore overwrites. Application services (TavPub2).
//
// "SnapCfg.ini":
//   [LockedSnap]  <snapshot number, decimal> = 1 while locked (the key goes when unlocked)
//   [Settings]    Expire = days to keep snapshots (default 7; 0 or above 30 read as 7)
//                 AuotDel = 1 to delete expired snapshots automatically (default 0)
#pragma once

#include <cstdint>
#include <string>

struct BACKUP_PARTITION_INFO;
struct _DISK_INFOMATION;

namespace tav::services {

inline constexpr uint32_t kDefaultExpireDays = 7;
inline constexpr uint32_t kMaxExpireDays = 30;

// The same operations on a backup directory given as a path (the exported ones below take a
// drive letter). Results as the exported ones.
int lock_snapshot(const std::string& backup_dir, uint32_t snapshot, bool lock);
int snapshot_locked(const std::string& backup_dir, uint32_t snapshot);
int snapshot_expiry(const std::string& backup_dir, uint32_t* days);
int set_snapshot_expiry(const std::string& backup_dir, uint32_t days, bool auto_delete);

// Whether the disk holds the rescue system's boot entry: one of its partitions is a present
// drive whose root holds the rescue system's files.
bool disk_has_rescue_entry(const _DISK_INFOMATION& disk);

}  // namespace tav::services

// Locks (`lock` nonzero) or unlocks a snapshot of the drive's backup directory. 1; 0 for a
// non-letter or when "SnapCfg.ini" cannot be written.
int TavLockSnap(char drive, uint32_t snapshot, int lock);
// 1 when the snapshot is locked.
int TavIsLockedSnap(char drive, uint32_t snapshot);
// *days from "Expire" (limits above); returns "AuotDel" (0 or 1). 7 days and 0 without a file.
int TavGetSnapExpire(char drive, uint32_t& days);
// Writes both keys; 1, or 0 when the file cannot be written.
int TavSetSnapExpire(char drive, uint32_t days, int auto_delete);

// The kind of the next one-key backup into `dir` / `base_name`: loads the image set into the
// process's storage (releasing what it held). 0 when it does not load (type stays full, 1);
// otherwise 1 with type 3 (differential) when any snapshot of the set is full, else 1 (full).
// Incremental is never chosen.
int TavGetNextBakType(const char* dir, const char* base_name, uint32_t& type);

// The number (list position) of the first disk holding the rescue system's boot entry; -1.
long TavFindSysDisk(_DISK_INFOMATION* disks);
// Clears every disk's whole-disk flag and the selected flag of its backup candidates in list
// order until the partition of the drive (mounted at the letter's mount point) is found, which
// is then selected: 1. No such partition: 0 (all flags cleared).
int TavSelectPartByLetter(_DISK_INFOMATION* disks, char drive);
// The live partition a one-key restore of `image_part` overwrites: a used, non-extended
// partition with the image partition's first sector and sector count, searched first on disks
// of the image disk's size holding the rescue entry, then on disks of that size, then on disks
// holding the rescue entry. Null when none.
BACKUP_PARTITION_INFO* TavGetSysPartForRestore(_DISK_INFOMATION* disks, BACKUP_PARTITION_INFO* image_part);
// Disks in the list.
int TavGetDiskCountInImage(_DISK_INFOMATION* disks);
// Partitions of the disk that can be backed up (not extended, not empty).
int TavGetPartCountInDisk(_DISK_INFOMATION* disk);
