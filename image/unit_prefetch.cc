// Units loaded ahead of the reads on the calling thread and a few helper threads: the spans are
// mapped to units through the loaded reader state, the units not cached get slots (never one
// that holds a unit of these spans), and each job reads its stored bytes from the volume the
// reader opened, checks and inflates them into its slot. Slots are handed to the cache only
// after every job is done, and only for units that passed every check.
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

// One unit to load into `slot`.
struct Job {
  CacheSlot* slot = nullptr;
  const IMAGE_FILE_DATA* file = nullptr;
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
  job->ok = read_volume_bytes(*job->file, job->offset, job->stored, job->length).is_ok() &&
            codec->inflate(std::span<const uint8_t>(job->stored, job->length), job->version,
                           std::span<uint8_t>(job->slot->data.get(), kUnitBytes))
                .is_ok();
}

CacheSlot* cached_slot(STORAGE_DATA* storage, const StoredUnit& u) {
  for (CacheSlot& slot : storage->cache) {
    if (slot.unit >= 0 && uint64_t(slot.unit) == u.unit && slot.member == u.member) return &slot;
  }
  return nullptr;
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

  // Touched only by the calling thread, except the jobs between queueing and the end of run_all.
  UnitCodec codec;
  std::vector<std::vector<uint8_t>> scratch;  // kMaxPrefetchUnits stored units
  std::vector<Job> jobs;
  std::vector<StoredUnit> needed;
  std::vector<StoredUnit> span_units;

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

  // Queues the jobs, takes its share of them and waits for the rest.
  void run_all() {
    std::unique_lock<std::mutex> lock(mutex);
    next_job = 0;
    queued = jobs.size();
    unfinished = jobs.size();
    lock.unlock();
    work.notify_all();
    lock.lock();
    while (Job* job = take_job()) {
      lock.unlock();
      run_job(job, &codec);
      lock.lock();
      --unfinished;
    }
    done.wait(lock, [this] { return unfinished == 0; });
    next_job = queued = 0;
  }
};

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
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->work.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

unsigned UnitPrefetcher::helpers() const { return unsigned(impl_->threads.size()); }

PrefetchResult UnitPrefetcher::prefetch(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans) {
  try {
    return prefetch_units(part, spans);
  } catch (const std::bad_alloc&) {
    return {};  // slots it emptied stay empty; the reads load their units
  }
}

PrefetchResult UnitPrefetcher::prefetch_units(BACKUP_PARTITION_INFO* part, std::span<const SectorSpan> spans) {
  PrefetchResult result;
  const IMAGE_PART_DATA* pd = image_part_data(part);
  STORAGE_DATA* storage = pd != nullptr && pd->psnap != nullptr ? pd->psnap->pstorage : nullptr;
  if (storage == nullptr || storage->open_part != part) return result;
  for (const CacheSlot& slot : storage->cache) {
    if (!slot.data) return result;  // the reader allocates the cache when it opens a partition
  }
  Impl& d = *impl_;
  d.needed.clear();
  for (const SectorSpan& span : spans) {
    d.span_units.clear();
    if (!map_stored_units(part, span.sector, span.count, &d.span_units)) break;
    size_t added = 0;
    for (const StoredUnit& u : d.span_units) {
      if (std::find(d.needed.begin(), d.needed.end(), u) == d.needed.end()) {
        d.needed.push_back(u);
        ++added;
      }
    }
    if (d.needed.size() > kMaxPrefetchUnits) {
      d.needed.resize(d.needed.size() - added);
      break;
    }
    ++result.spans;
  }

  // Slots that hold units of these spans stay; the others are taken, emptiest and oldest first.
  std::vector<CacheSlot*> free_slots;
  for (CacheSlot& slot : storage->cache) {
    const bool keep = slot.unit >= 0 && std::any_of(d.needed.begin(), d.needed.end(), [&](const StoredUnit& u) {
                        return uint64_t(slot.unit) == u.unit && slot.member == u.member;
                      });
    if (!keep) free_slots.push_back(&slot);
  }
  std::sort(free_slots.begin(), free_slots.end(), [](const CacheSlot* a, const CacheSlot* b) {
    if ((a->unit < 0) != (b->unit < 0)) return a->unit < 0;
    return a->stamp < b->stamp;
  });
  d.jobs.clear();
  for (const StoredUnit& u : d.needed) {
    if (cached_slot(storage, u) != nullptr) continue;
    const IMAGE_PART_DATA* mpd = image_part_data(u.member);
    UnitPlace place;
    const IMAGE_FILE_DATA* file = nullptr;
    if (mpd == nullptr || mpd->psnap == nullptr || !loaded_unit_place(u, &place) ||
        (file = open_volume_entry(storage, place.vol)) == nullptr || d.jobs.size() >= free_slots.size()) {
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
    job.slot = free_slots[d.jobs.size()];
    job.file = file;
    job.offset = place.offset;
    job.length = uint32_t(length);
    job.version = version;
    job.unit = u.unit;
    job.stored = d.scratch[d.jobs.size()].data();
    // Empty while it is filled: a failed job leaves nothing a read could take.
    job.slot->unit = -1;
    job.slot->member = u.member;
    d.jobs.push_back(job);
  }
  if (d.jobs.empty()) return result;
  d.run_all();
  for (Job& job : d.jobs) {
    if (!job.ok) {
      job.slot->member = nullptr;
      ++result.skipped;
      continue;
    }
    job.slot->unit = int64_t(job.unit);
    job.slot->stamp = ++storage->cache_counter;
    ++result.loaded;
  }
  return result;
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
