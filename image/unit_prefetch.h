// Loading units ahead of the reads of an image partition, on several threads at once: the units
// that the next reads will need are read from their volumes, checked and inflated straight into
// the reader's unit cache, so that the reads find them there and only copy.
//
// The prefetch finds units only through what the reader has loaded already (the chain's run
// tables, the unit locations read so far, the volumes it opened and that are still the files
// under their names) and never reports anything. A unit it cannot find that way, or that fails
// any check (framing, CRCs, inflation), is simply not loaded: the read that needs it loads it
// itself and reports, retries and asks exactly as it would without the prefetch. Units go into
// the cache only after every check passed.
//
// Threads: prefetch() is called by the thread that reads the partition, between its reads (the
// reader state is used by one thread at a time); while it runs, that thread and the helpers
// inflate, and it returns when every unit it started is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "disk/disk.h"
#include "image/image_storage.h"

namespace tav::img {

// Sectors [sector, sector + count) of a partition.
struct SectorSpan {
  uint64_t sector = 0;
  uint32_t count = 0;
};

// Units one prefetch loads at most: half the unit cache, so the units of the reads between two
// prefetches are not pushed out by the next one.
inline constexpr size_t kMaxPrefetchUnits = kCacheSlots / 2;

// What one prefetch did.
struct PrefetchResult {
  size_t spans = 0;    // spans, from the first, whose units were looked at (cached, loaded or tried)
  size_t loaded = 0;   // units it put into the cache
  size_t skipped = 0;  // units of those spans it left to the read (a check failed, a volume changed)
};

class UnitPrefetcher {
 public:
  // Starts `helpers` threads (fewer when the system refuses more; none is fine: the calling
  // thread then inflates alone).
  explicit UnitPrefetcher(unsigned helpers);
  // Stops the helpers.
  ~UnitPrefetcher();
  UnitPrefetcher(const UnitPrefetcher&) = delete;
  UnitPrefetcher& operator=(const UnitPrefetcher&) = delete;

  unsigned helpers() const;

  // Makes the unit cache of the storage of `part` (an image partition open for reading, the one
  // its storage has open) hold the units that the sectors of `spans` need, taking the spans in
  // order while their units fit in kMaxPrefetchUnits. Units of those spans already cached are
  // kept; the others replace the slots loaded longest ago. A span whose way the reader has not
  // loaded yet ends the prefetch before it (result.spans counts the spans before it).
  PrefetchResult prefetch(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans);

 private:
  struct Impl;
  PrefetchResult prefetch_units(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans);
  std::unique_ptr<Impl> impl_;
};

// Helper threads a read of the image takes by default: one per further logical processor, at
// most 7.
unsigned default_prefetch_helpers();

// Test seam: `hook` (null removes it) runs on the inflating thread before a unit is inflated,
// with the unit's number within its chain member. Not for use while a prefetch is running.
using PrefetchTestHook = void (*)(void* context, uint64_t unit);
void set_prefetch_test_hook(PrefetchTestHook hook, void* context);

}  // namespace tav::img
