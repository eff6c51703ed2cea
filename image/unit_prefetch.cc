// Units loaded ahead of the reads on a few helper threads (and the calling thread when it waits
// for them): the spans are mapped to units through the loaded reader state, the units not cached
// get slots (never one that holds a unit of these spans or of the batch before, nor one being
// filled), and each job reads its stored bytes through the descriptor of the volume the reader
// opened, checks and inflates them into its slot. Slots stay busy and empty until the batch is
// completed; then the units that passed every check go into the cache.
#include "image/unit_prefetch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "format/compress_unit.h"
#include "image/catalogue_internal.h"
#include "image/image_catalogue.h"
#include "image/unit_map.h"

namespace tav::img {
namespace {

std::atomic<PrefetchTestHook> g_hook{nullptr};
std::atomic<void*> g_hook_context{nullptr};

// One unit to load into `slot`. What it reads with is copied: the reader may go on while the
// batch is in flight.
struct Job {
  CacheSlot* slot = nullptr;
  int fd = -1;
  uint64_t file_size = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  FormatVersion version;
  uint64_t unit = 0;
  uint8_t* stored = nullptr;  // kMaxStoredUnitBytes of scratch
  bool ok = false;
};

// Reads, checks and inflates one job's unit with `codec`.
void run_job(Job* job, UnitCodec* codec) {
  if (const PrefetchTestHook hook = g_hook.load()) hook(g_hook_context.load(), job->unit);
  job->ok = read_exact_at(job->fd, job->file_size, job->offset, job->stored, job->length).is_ok() &&
            codec->inflate(std::span<const uint8_t>(job->stored, job->length), job->version,
                           std::span<uint8_t>(job->slot->data.get(), kUnitBytes))
                .is_ok();
}

bool holds(const CacheSlot& slot, const StoredUnit& u) {
  return slot.unit >= 0 && uint64_t(slot.unit) == u.unit && slot.member == u.member;
}

bool holds_any(const CacheSlot& slot, const std::vector<StoredUnit>& units) {
  return std::any_of(units.begin(), units.end(), [&](const StoredUnit& u) { return holds(slot, u); });
}

bool cached(const STORAGE_DATA* storage, const StoredUnit& u) {
  return std::any_of(storage->cache.begin(), storage->cache.end(), [&](const CacheSlot& slot) { return holds(slot, u); });
}

bool listed(const std::vector<StoredUnit>& units, const StoredUnit& u) {
  return std::find(units.begin(), units.end(), u) != units.end();
}

// The volume entry `vol` when the reader has it open and it is still the file under its name.
const IMAGE_FILE_DATA* open_volume_entry(const STORAGE_DATA* storage, uint32_t vol) {
  for (const IMAGE_FILE_DATA& f : storage->files) {
    if (f.vol == int32_t(vol)) return f.fd >= 0 && volume_still_same(f) ? &f : nullptr;
  }
  return nullptr;
}

}  // namespace

struct UnitPrefetcher::Impl {
  std::mutex mutex;
  std::condition_variable work;  // jobs to take, or stop
  std::condition_variable done;  // the last job finished
  size_t next_job = 0;           // jobs[next_job..queued) wait to be taken
  size_t queued = 0;
  size_t unfinished = 0;  // jobs queued or running
  bool stop = false;
  std::vector<std::thread> threads;

  // Touched only by the calling thread, except the jobs while they are queued or running.
  UnitCodec codec;
  std::vector<std::vector<uint8_t>> scratch;  // kMaxPrefetchUnits stored units
  std::vector<Job> jobs;
  std::vector<StoredUnit> needed;      // the units of the batch being started or in flight
  std::vector<StoredUnit> span_units;
  std::vector<StoredUnit> kept;        // the units of the batch completed last
  STORAGE_DATA* storage = nullptr;     // of the batch in flight
  bool flying = false;
  PrefetchResult flight;

  // The next job to run, or null; called with `mutex` held.
  Job* take_job() { return next_job < queued ? &jobs[next_job++] : nullptr; }

  void helper_loop() {
    pthread_setname_np(pthread_self(), "tav-inflate");
    UnitCodec own;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return stop || next_job < queued; });
      if (stop) return;
      Job* job = take_job();
      lock.unlock();
      run_job(job, &own);
      lock.lock();
      if (--unfinished == 0) done.notify_all();
    }
  }

  void queue_jobs() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      next_job = 0;
      queued = jobs.size();
      unfinished = jobs.size();
    }
    work.notify_all();
  }

  // Takes the jobs still queued and waits for the ones the helpers run.
  void finish_jobs() {
    std::unique_lock<std::mutex> lock(mutex);
    while (Job* job = take_job()) {
      lock.unlock();
      run_job(job, &codec);
      lock.lock();
      --unfinished;
    }
    done.wait(lock, [this] { return unfinished == 0; });
    next_job = queued = 0;
  }

  // Gives the slots of the jobs back (as empty) after a start that could not finish.
  void release_jobs() {
    for (Job& job : jobs) {
      job.slot->busy = false;
      job.slot->member = nullptr;
    }
    jobs.clear();
  }

  PrefetchResult start_batch(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans);
};

PrefetchResult UnitPrefetcher::Impl::start_batch(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans) {
  PrefetchResult result;
  const IMAGE_PART_DATA* pd = image_part_data(part);
  STORAGE_DATA* st = pd != nullptr && pd->psnap != nullptr ? pd->psnap->pstorage : nullptr;
  if (st == nullptr || st->open_part != part) return result;
  for (const CacheSlot& slot : st->cache) {
    if (!slot.data) return result;  // the reader allocates the cache when it opens a partition
  }
  needed.clear();
  for (const SectorSpan& span : spans) {
    span_units.clear();
    if (!map_stored_units(part, span.sector, span.count, &span_units)) break;
    size_t added = 0;
    for (const StoredUnit& u : span_units) {
      if (!listed(needed, u)) {
        needed.push_back(u);
        ++added;
      }
    }
    if (needed.size() > kMaxPrefetchUnits) {
      needed.resize(needed.size() - added);
      break;
    }
    ++result.spans;
  }

  // Slots that hold units of these spans or of the batch before stay; the others are taken,
  // emptiest and oldest first.
  std::vector<CacheSlot*> free_slots;
  for (CacheSlot& slot : st->cache) {
    if (!slot.busy && !holds_any(slot, needed) && !holds_any(slot, kept)) free_slots.push_back(&slot);
  }
  std::sort(free_slots.begin(), free_slots.end(), [](const CacheSlot* a, const CacheSlot* b) {
    if ((a->unit < 0) != (b->unit < 0)) return a->unit < 0;
    return a->stamp < b->stamp;
  });
  jobs.clear();
  for (const StoredUnit& u : needed) {
    if (cached(st, u)) continue;
    const IMAGE_PART_DATA* mpd = image_part_data(u.member);
    UnitPlace place;
    const IMAGE_FILE_DATA* file = nullptr;
    if (mpd == nullptr || mpd->psnap == nullptr || !loaded_unit_place(u, &place) ||
        (file = open_volume_entry(st, place.vol)) == nullptr || jobs.size() >= free_slots.size()) {
      ++result.skipped;
      continue;
    }
    const FormatVersion version = mpd->psnap->version();
    const uint64_t length = place.end > place.offset ? place.end - place.offset : 0;
    // The limits the reader checks before it reads a unit; a unit outside them is its to report.
    if (length <= version.unit_framing_bytes() || length > kMaxStoredUnitBytes || place.end > file->location_offset) {
      ++result.skipped;
      continue;
    }
    Job job;
    job.slot = free_slots[jobs.size()];
    job.fd = file->fd;
    job.file_size = file->file_size;
    job.offset = place.offset;
    job.length = uint32_t(length);
    job.version = version;
    job.unit = u.unit;
    job.stored = scratch[jobs.size()].data();
    // Empty while it is filled: a failed job leaves nothing a read could take.
    job.slot->unit = -1;
    job.slot->member = u.member;
    job.slot->busy = true;
    jobs.push_back(job);
  }
  storage = st;
  flying = true;
  flight = result;
  queue_jobs();
  return result;
}

UnitPrefetcher::UnitPrefetcher(unsigned helpers) : impl_(std::make_unique<Impl>()) {
  impl_->scratch.resize(kMaxPrefetchUnits, std::vector<uint8_t>(kMaxStoredUnitBytes));
  impl_->jobs.reserve(kMaxPrefetchUnits);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->helper_loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; helpers() tells how many run
    }
  }
}

UnitPrefetcher::~UnitPrefetcher() {
  complete();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->work.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

unsigned UnitPrefetcher::helpers() const { return unsigned(impl_->threads.size()); }

bool UnitPrefetcher::in_flight() const { return impl_->flying; }

PrefetchResult UnitPrefetcher::start(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans) {
  complete();
  try {
    return impl_->start_batch(part, spans);
  } catch (const std::bad_alloc&) {
    impl_->release_jobs();  // nothing was queued; the reads load these units
    return {};
  }
}

PrefetchResult UnitPrefetcher::complete() {
  Impl& d = *impl_;
  if (!d.flying) return {};
  d.finish_jobs();
  PrefetchResult result = d.flight;
  for (Job& job : d.jobs) {
    job.slot->busy = false;
    if (!job.ok) {
      job.slot->member = nullptr;
      ++result.skipped;
      continue;
    }
    job.slot->unit = int64_t(job.unit);
    job.slot->stamp = ++d.storage->cache_counter;
    ++result.loaded;
  }
  d.jobs.clear();
  d.kept.swap(d.needed);
  d.flying = false;
  d.storage = nullptr;
  return result;
}

PrefetchResult UnitPrefetcher::prefetch(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans) {
  start(part, spans);
  return complete();
}

unsigned default_prefetch_helpers() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u) - 1;
}

void set_prefetch_test_hook(PrefetchTestHook hook, void* context) {
  g_hook_context.store(context);
  g_hook.store(hook);
}

}  // namespace tav::img
