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
// A batch is started, inflated by the helpers while the caller goes on, and completed (the
// caller takes the jobs still queued and waits for the rest); then its units are in the cache.
// Threads: start, complete and prefetch are called by the thread that reads the partition (the
// reader state is used by one thread at a time). While a batch is in flight that thread may read
// only sectors whose units the cache holds (those of the batch completed before it): any read
// that loads a unit, opens a volume or opens another partition must wait for complete().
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

// Units one batch loads at most: half the unit cache, so the units of the batch before it, which
// the reads are still taking, stay cached beside it.
inline constexpr size_t kMaxPrefetchUnits = kCacheSlots / 2;

// What a batch did.
struct PrefetchResult {
  size_t spans = 0;    // spans, from the first, whose units were looked at (cached, loaded or tried)
  size_t loaded = 0;   // units it put into the cache (known when it is complete)
  size_t skipped = 0;  // units of those spans it left to the reads (a check failed, a volume changed)
};

class UnitPrefetcher {
 public:
  // Starts `helpers` threads (fewer when the system refuses more; none is fine: the calling
  // thread then inflates alone, in complete()).
  explicit UnitPrefetcher(unsigned helpers);
  // Completes a batch still in flight and stops the helpers.
  ~UnitPrefetcher();
  UnitPrefetcher(const UnitPrefetcher&) = delete;
  UnitPrefetcher& operator=(const UnitPrefetcher&) = delete;

  unsigned helpers() const;

  // Starts loading, into the unit cache of the storage of `part` (an image partition open for
  // reading, the one its storage has open), the units that the sectors of `spans` need, taking
  // the spans in order while their units fit in kMaxPrefetchUnits. Units of those spans already
  // cached stay, and so do the units of the batch completed last; the others give their slots,
  // emptiest and oldest first. A span whose way the reader has not loaded yet ends the batch
  // before it. A batch still in flight is completed first. The result counts the spans.
  PrefetchResult start(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans);
  // Waits for the batch in flight, taking its queued jobs on the calling thread, and puts the
  // units that passed their checks into the cache. An empty result when none is in flight.
  PrefetchResult complete();
  // start() and complete() in one.
  PrefetchResult prefetch(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans);
  bool in_flight() const;

 private:
  struct Impl;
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
