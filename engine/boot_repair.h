// Boot configuration repair: which partition holds which entry of the boot configuration store
// is recorded at backup time, and after a restore the entries' `device` and `osdevice` are set
// again so that they name the restored partitions by their drive letters. Imaging engine.
//
// A partition is reached through its drive letter (the partition record's `drive_letter`) and
// the mount point the VolumeTable gives that letter; a Windows path on it ("\Boot\BCD") is looked
// up below that mount point with its names compared case-insensitively. Every failure (no letter,
// no store, an unusable listing, an entry that names nothing found, no bcdedit) ends the step
// quietly with a trace: it never fails the backup or the restore. Runs on the engine's worker
// thread; each tool run is waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk/disk.h"
#include "engine/bcd_store.h"

namespace tav::engine {

// Values of the partition record's boot_entries flag.
constexpr uint32_t kBootEntriesRecorded = 1;
constexpr uint32_t kBootEntriesTaken = 3;  // in memory during a scan repair: given to an entry

// The file at the Windows path `windows_path` ("\Boot\BCD") on the partition with drive letter
// `letter`, as a path of this machine; empty when the letter has no mount point or no such file
// exists.
std::string partition_file(char letter, const char* windows_path);

// The store file "\Boot\BCD" of a partition with a drive letter (A-Z either case), or empty.
// *system_store (optional) tells whether it is the running system's own store, which is listed
// without "/store": the file cannot be read and the system's boot manager runs from this
// partition's disk ("boot" with the root file system on that disk) or names its letter.
std::string find_partition_store(const BACKUP_PARTITION_INFO* part, bool* system_store);

// find_partition_store and the listing; 1 when a usable store was listed (*path and *store set).
int open_partition_store(const BACKUP_PARTITION_INFO* part, std::string* path, std::unique_ptr<BCD_STORE>* store);

// Backup: records the boot entries of the disk's store in its partitions' boot_entries (the
// disk's partitions' earlier entries are cleared first). The store is the one on the first
// primary active partition. 1 when entries were recorded, with *boot_part_start the first sector
// of the partition the boot manager runs from; else 0.
int record_boot_entries(_DISK_INFOMATION* disk, uint64_t* boot_part_start);

// record_boot_entries for a disk that is being described in an image: boot_kind 2 and
// boot_part_start when entries were recorded, else 1 and 0.
void record_disk_boot_fields(_DISK_INFOMATION* disk);

// Partition restore: 1 when the destination, after a restore of `image_part`, needs its store
// repaired (both primary; it holds a store, or the image disk recorded its store on this
// partition; it holds "\ntldr" or "\Windows\system32\winload.exe"), else 0.
int bcd_needs_repair(const BACKUP_PARTITION_INFO* image_part, const BACKUP_PARTITION_INFO* dest);

// Partition restore: points the boot manager and the destination's loaders at the destination.
void repair_partition_bcd(BACKUP_PARTITION_INFO* dest);

// Whole-disk restore of a disk whose boot_kind is 2: sets the entries recorded at backup time
// to the partitions of the restore disk that now hold them.
void repair_disk_bcd_recorded(_DISK_INFOMATION* restore_disk);

// Whole-disk restore otherwise: gives each loader entry a partition that holds its loader, in
// partition order. Marks the partitions it gives away (boot_entries flag 3) in the restore disk.
void repair_disk_bcd_scan(_DISK_INFOMATION* restore_disk);

}  // namespace tav::engine
