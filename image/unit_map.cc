// Mapping sectors of an open image partition to stored units through the loaded reader state:
// the combined run vector names the member that stored each sector, the member's run table gives
// the sector's position in its stored data, 256 positions to a unit.
#include "image/unit_map.h"

#include <algorithm>

#include "core/extent_set_ops.h"
#include "image/image_catalogue.h"
#include "image/image_storage.h"

namespace tav::img {
namespace {

void add_unit(BACKUP_PARTITION_INFO* member, uint64_t unit, std::vector<StoredUnit>* units) {
  const StoredUnit u{member, unit};
  if (units->empty() || units->back() != u) units->push_back(u);
}

// Sectors [begin, end) of chain member `member`, which must lie in its runs without a gap.
bool map_member_range(BACKUP_PARTITION_INFO* member, uint64_t begin, uint64_t end, std::vector<StoredUnit>* units) {
  const IMAGE_PART_DATA* pd = image_part_data(member);
  if (pd == nullptr || !pd->runs_loaded) return false;
  const std::vector<FLAT_RUN>& runs = pd->run_buff;
  if (runs.size() != pd->run_begin_in_image.size()) return false;
  const int n = int(runs.size());
  const int found = libtavpub_find_from_flat_run_vector(runs.data(), n, int64_t(begin), pd->run_hint);
  if (found < 0 || found >= n) return false;
  size_t j = size_t(found);
  if (begin >= flat_run_end(runs[j])) return false;
  const uint64_t first = pd->run_begin_in_image[j] + (begin - runs[j].Begin);
  for (uint64_t covered = flat_run_end(runs[j]); covered < end;) {
    if (++j >= runs.size() || runs[j].Begin != covered) return false;
    covered = flat_run_end(runs[j]);
  }
  const uint64_t last = first + (end - begin) - 1;
  for (uint64_t unit = first / kSectorsPerUnit; unit <= last / kSectorsPerUnit; ++unit) add_unit(member, unit, units);
  return true;
}

}  // namespace

bool map_stored_units(const BACKUP_PARTITION_INFO* part, uint64_t sector, uint64_t count,
                      std::vector<StoredUnit>* units) {
  const IMAGE_PART_DATA* pd = image_part_data(part);
  if (pd == nullptr || pd->psnap == nullptr || pd->psnap->pstorage == nullptr ||
      pd->psnap->pstorage->open_part != part || pd->prun_vector == nullptr) {
    return false;
  }
  const IMAGE_RUN_VECTOR* v = pd->prun_vector;
  const uint32_t n = v->run_count;
  const uint64_t end = sector + count;
  if (n == 0 || count == 0 || sector >= run_end(*v->runs[n - 1])) return true;
  uint32_t index = 0;
  if (sector >= v->runs[0]->value.Begin) {
    const int found = libtavpub_find_from_image_run_vector(v, int64_t(sector), pd->image_run_hint);
    if (found < 0 || uint32_t(found) >= n) return false;
    index = uint32_t(found);
  }
  for (uint64_t s = sector; s < end && index < n; ++index) {
    const IMAGE_RUN& run = *v->runs[index];
    if (run.value.Begin >= end) break;
    if (s < run.value.Begin) s = run.value.Begin;  // the gap before the run reads as zeros
    if (s >= run_end(run)) continue;
    if (run.type == RUN_TYPE_MINUS || run.snapshot >= pd->snap_part_vector.size()) return false;
    const uint64_t take_end = std::min(end, run_end(run));
    if (!map_member_range(pd->snap_part_vector[run.snapshot], s, take_end, units)) return false;
    s = take_end;
  }
  return true;
}

bool loaded_unit_place(const StoredUnit& unit, UnitPlace* place) {
  const IMAGE_PART_DATA* pd = image_part_data(unit.member);
  if (pd == nullptr) return false;
  for (const UNIT_LOCATION& loc : pd->locations) {
    if (unit.unit < loc.first_unit || unit.unit - loc.first_unit >= loc.entries.size()) continue;
    const size_t k = size_t(unit.unit - loc.first_unit);
    place->vol = loc.vol;
    place->offset = loc.entries[k];
    place->end = k + 1 < loc.entries.size() ? loc.entries[k + 1] : loc.seg_end;
    return true;
  }
  return false;
}

}  // namespace tav::img
