// Which stored units hold given sectors of an open image partition, and where those units lie,
// worked out only from what the reader has loaded already: the chain's run tables and the unit
// locations read so far. Nothing is read and nothing is reported; a way that is not loaded yet
// or that looks wrong is a `false`, after which the caller leaves the sectors to the reader.
// For work done ahead of the reader (unit checks, prefetch) on the thread that uses the reader.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/disk.h"

namespace tav::img {

// One stored unit: unit `unit` of the stored data of chain member `member`.
struct StoredUnit {
  BACKUP_PARTITION_INFO* member = nullptr;
  uint64_t unit = 0;

  bool operator==(const StoredUnit&) const = default;
};

// Appends to *units the units that hold sectors [sector, sector + count) of `part` (the
// partition its storage has open), in the order the sectors need them; a unit that the previous
// entry already names is not repeated. Sectors no member stored need none. False when a member's
// run table is not loaded, the sectors fall into a minus run, or the tables disagree (then
// *units may hold part of the answer and must not be used).
bool map_stored_units(const BACKUP_PARTITION_INFO* part, uint64_t sector, uint64_t count,
                      std::vector<StoredUnit>* units);

// Where a stored unit lies: bytes [offset, end) of volume `vol`.
struct UnitPlace {
  uint32_t vol = 0;
  uint64_t offset = 0;
  uint64_t end = 0;
};

// The place of `unit` from the locations read so far; false when none of them holds it.
bool loaded_unit_place(const StoredUnit& unit, UnitPlace* place);

}  // namespace tav::img
