// The snapshots of a loaded storage as a user names them: a number that stays when other
// snapshots' files go, the snapshots each one continues (its parents) and which continue it,
// whether it can be read, and when not, which volume file is missing. Application services
// (TavPub2), shared by the command line and the programs with windows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/status.h"
#include "image/image_storage.h"

namespace tav::services {

struct SnapshotFacts {
  SNAP_DATA* snap = nullptr;
  // One more than the number of the snapshot's first volume ("snapshot 3" begins with
  // BASE2.ego), so removing another snapshot's files never renumbers it; the position from 1 in
  // older storages (SnapshotTable::by_first_volume false).
  uint32_t number = 0;
  std::vector<uint32_t> parents;     // snapshots its dependent partitions continue, ascending
  std::vector<uint32_t> dependents;  // snapshots that continue one of its partitions, ascending
  std::vector<uint32_t> volumes;     // its volume numbers, as far as known
  bool readable = true;
  std::string missing;  // not readable: the volume file that is missing ("imbackup3.ego")
  std::string why;      // not readable: what is wrong, as a sentence part
};

struct SnapshotTable {
  // Numbers from first volumes: every snapshot has a distinct first volume (format 3.0 and later).
  bool by_first_volume = true;
  std::vector<SnapshotFacts> snaps;  // in the storage's order, oldest first
  // The parent snapshot of each dependent image partition.
  std::map<const BACKUP_PARTITION_INFO*, uint32_t> part_parent;

  const SnapshotFacts* find(uint32_t number) const;
  const SnapshotFacts* of(const SNAP_DATA* snap) const;
  const SnapshotFacts* newest() const { return snaps.empty() ? nullptr : &snaps.back(); }
  // The snapshots that continue `number`, directly or through others, ascending.
  std::vector<uint32_t> all_dependents(uint32_t number) const;
};

// Numbers and chains of the snapshots of `storage` (loaded); the volume files are looked for in
// its directory.
SnapshotTable snapshot_table(const STORAGE_DATA& storage);

// "imbackup3.ego": the file name of volume `vol` of `base_name`.
std::string volume_file_name(const std::string& base_name, uint64_t vol);

// "2, 3 and 5".
std::string number_list(const std::vector<uint32_t>& numbers);

// Snapshot `number` (0: the newest) of `table`; not_found naming the numbers there are.
Status find_snapshot(const SnapshotTable& table, const std::string& directory, uint32_t number,
                     const SnapshotFacts** found);
// Snapshot *number (0: the newest; *number is then set to its number) of `storage`, loaded from
// `directory`. not_found when it has no such snapshot (the message names the numbers there are)
// or the snapshot cannot be read (a volume of it or of a snapshot it continues is missing; the
// message names it).
Status pick_snapshot(const STORAGE_DATA& storage, const std::string& directory, uint32_t* number, SNAP_DATA** snap);

// A partition of a snapshot as the commands number them: K is the number its disk gave it when
// it was backed up (the record's part_number, what `tav disks` showed: MBR slots 1-4, logical
// partitions from 5, GPT entries by index), so a snapshot of partition 5 alone still calls it 5.
// Snapshots whose records lack usable numbers (none stored, or two partitions of its disks with
// the same one) number from 1 across the snapshot's disks in disk order and table order instead.
// The extended container of logical partitions holds no data of its own and gets number 0 (it
// cannot be exported).
struct NumberedPartition {
  uint32_t number = 0;
  uint32_t disk_index = 0;
  _DISK_INFOMATION* disk = nullptr;
  BACKUP_PARTITION_INFO* part = nullptr;
};
std::vector<NumberedPartition> numbered_partitions(const SNAP_DATA& snap);
// Whether the snapshot's partitions keep their disk's numbers (see above).
bool numbered_as_disk(const SNAP_DATA& snap);

// A partition a command can work on: one with its read operations.
bool has_operations(const BACKUP_PARTITION_INFO* part);

// Partition `number` of snapshot `snap_number` (`snap`), as numbered_partitions() numbers them;
// not_found, naming the numbers there are, when it does not exist or is not `usable`.
Status find_partition(const SNAP_DATA& snap, uint32_t snap_number, uint32_t number, NumberedPartition* out,
                      bool (*usable)(const BACKUP_PARTITION_INFO*) = has_operations);

// "full", "incremental", "differential" or "unknown".
const char* backup_kind_name(uint32_t backup_type);

// "YYYY-MM-DD HH:MM:SS" of a stored local time.
std::string systime_text(const SYSTIME& time);

}  // namespace tav::services
