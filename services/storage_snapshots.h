// The snapshots of a loaded storage as a user names them: a number that stays when other
// snapshots' files go, the snapshots each one continues (its parents) and which continue it,
// whether it can be read, and when not, which volume file is missing. Application services
// (TavPub2), shared by the command line and the programs with windows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

}  // namespace tav::services
