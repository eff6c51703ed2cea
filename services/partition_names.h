// Disks and partitions as a user names them: DEVICE-OR-IMAGE[:K], where DEVICE-OR-IMAGE is a
// whole-disk block device, a disk image file or a partition's own block device, and K the
// partition number `tav disks` shows; and whole disks named by their device or image file.
// Application services (TavPub2), shared by the command line and the service's jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "disk/disk.h"

namespace tav::services {

// The machine's disk list (libtavdisk_get_disk_list) for the length of a command or job:
// partitions the engine works on belong to it, and it answers which partition holds a path.
struct MachineDisks {
  MachineDisks();
  ~MachineDisks();
  MachineDisks(const MachineDisks&) = delete;
  MachineDisks& operator=(const MachineDisks&) = delete;
  _DISK_INFOMATION* head = nullptr;
};

// True when both paths name the same file (after links are followed).
bool same_file(const std::string& a, const std::string& b);

// Parses a decimal number from 1 to `max` (no sign, no blanks); false otherwise.
bool parse_index(const std::string& text, uint32_t max, uint32_t* value);

// A partition name split into its path and number (0 when no ":K" was given). A path may hold
// colons itself: only a last ":" followed by decimal digits names the partition, and not when
// the whole text names an existing file and the part before the colon does not.
struct PartitionName {
  std::string path;
  uint32_t number = 0;
};
bool parse_partition_name(const std::string& text, PartitionName* out);

// The partition a name selects, with the disk it lies on.
struct NamedPartition {
  std::unique_ptr<_DISK_INFOMATION> owned;  // the disk when it is not one of the machine list's
  _DISK_INFOMATION* disk = nullptr;
  BACKUP_PARTITION_INFO* part = nullptr;
};

// Finds the partition `text` names. `machine` is the machine's disk list (may be null): block
// devices are taken from it (a partition's own node too), anything else is opened as a disk.
// Without ":K" the disk must have exactly one partition (an extended one does not count).
// Errors name the path and say what is wrong (a wrong number lists how many there are).
Status find_named_partition(const std::string& text, _DISK_INFOMATION* machine, NamedPartition* out);

// A whole disk named by the user: a disk of the machine list or a disk image file.
struct NamedDisk {
  std::unique_ptr<_DISK_INFOMATION> owned;  // the disk when it is not one of the machine list's
  _DISK_INFOMATION* disk = nullptr;
};

// Finds the disk `path` names: a whole-disk block device of `machine` (a partition's node is
// refused, naming its disk), or a disk image file opened as a disk.
Status find_named_disk(const std::string& path, _DISK_INFOMATION* machine, NamedDisk* out);

// Marks every used, non-extended partition of `disk` that has read operations as selected.
void select_whole_disk(_DISK_INFOMATION* disk);

}  // namespace tav::services
