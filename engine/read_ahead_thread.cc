// Thread mode of the read-ahead: the reader thread fills pieces of at most 256 sectors of the
// run list into pool nodes and queues them (for an image partition, after a prefetch has
// inflated the units of the coming pieces in parallel); the consumer takes them in order and
// keeps the last one, as the node itself or in one_buf, so that a request may repeat it or start
// inside it.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "engine/read_ahead_internal.h"

namespace tav::engine::read_ahead {
namespace {

// How filling one node ended.
enum class FillResult { kQueued, kEndOfData, kStopped, kFailed };

void queue_node(READ_NODE* node) {
  {
    std::lock_guard<std::mutex> lock(s_read_data.sync->ready_mutex);
    s_read_data.ready_list.push_back(node);
  }
  s_read_data.sync->data_ready.set();
}

void return_node(READ_NODE* node) {
  {
    std::lock_guard<std::mutex> lock(s_read_data.sync->free_mutex);
    s_read_data.free_list.push_back(node);
  }
  s_read_data.sync->free_ready.set();
}

// Pieces one batch of the prefetch covers at most: as many as it has units for.
constexpr size_t kPrefetchPieces = tav::img::kMaxPrefetchUnits;
using PrefetchSpans = std::array<tav::img::SectorSpan, kPrefetchPieces>;

// The pieces of the run list from the current one on, after the first `skip`, into `spans`;
// how many.
size_t coming_pieces(uint32_t skip, PrefetchSpans* spans) {
  const ReadData& d = s_read_data;
  const IMAGE_RUN_VECTOR* vec = d.poverlap_vec;
  size_t n = 0;
  for (uint32_t i = d.run_index; i < vec->run_count && n < spans->size(); ++i) {
    const IMAGE_RUN* run = vec->runs[i];
    if (run == nullptr) break;
    uint64_t begin = run->value.Begin;
    for (uint32_t left = run->value.Number; left > 0 && n < spans->size();) {
      const uint32_t count = std::min(left, COMPRESS_UNIT_SECTORS);
      if (skip > 0) {
        --skip;
      } else {
        (*spans)[n++] = tav::img::SectorSpan{begin, count};
      }
      begin += count;
      left -= count;
    }
  }
  return n;
}

// Before the piece at the current run is read. When no batch covered it, the batch in flight
// (which covers it) is completed, or else one is loaded for it now; then, while the pieces of
// that batch are read, the next batch inflates on the helpers. The next one starts only when
// every unit of this one is cached: a read that loads a unit itself must not run beside a batch
// in flight.
void prefetch_ahead() {
  ReadData& d = s_read_data;
  tav::img::UnitPrefetcher& prefetcher = *d.prefetcher;
  if (d.prefetched_pieces == 0) {
    PrefetchSpans spans;
    tav::img::PrefetchResult done;
    if (prefetcher.in_flight()) {
      done = prefetcher.complete();
    } else {
      done = prefetcher.prefetch(d.img_part, std::span(spans.data(), coming_pieces(0, &spans)));
    }
    d.prefetched_pieces = uint32_t(done.spans);
    if (done.spans > 0 && done.skipped == 0) {
      const size_t n = coming_pieces(d.prefetched_pieces, &spans);
      if (n > 0) prefetcher.start(d.img_part, std::span(spans.data(), n));
    }
  }
  // The piece about to be read is the first of them.
  if (d.prefetched_pieces > 0) --d.prefetched_pieces;
}

// Fills `node` with the next piece of the run list and queues it. A node is queued only with
// the data it claims to hold: on cancel or a failure it stays with the reader, which then ends,
// so the consumer never takes zeros for image data.
FillResult thread_read_func(THREAD_GUI_DATA* channel, READ_NODE* node) {
  ReadData& d = s_read_data;
  IMAGE_RUN_VECTOR* vec = d.poverlap_vec;
  if (vec == nullptr) {
    TAV_READ_AHEAD_ERROR(channel, "thread read func: !poverlap_vec");
    return FillResult::kFailed;
  }
  if (d.img_part == nullptr) {
    TAV_READ_AHEAD_ERROR(channel, "thread read func: !pimg_part");
    return FillResult::kFailed;
  }
  IMAGE_RUN* run = nullptr;
  for (; d.run_index < vec->run_count; ++d.run_index) {
    run = vec->runs[d.run_index];
    if (run == nullptr) {
      TAV_READ_AHEAD_ERROR(channel, "thread read func: !pimg_run index=%ld, count=%ld",
                           long(d.run_index), long(vec->run_count));
      return FillResult::kFailed;
    }
    if (run->value.Number != 0) break;
  }
  if (d.run_index >= vec->run_count) {
    d.end_of_data.store(1);
    return FillResult::kEndOfData;
  }
  if (channel_cancelled(channel)) return FillResult::kStopped;

  if (d.prefetcher != nullptr) prefetch_ahead();
  const uint32_t n = std::min(run->value.Number, COMPRESS_UNIT_SECTORS);
  const int64_t got = d.img_part->ops->read_sectors(d.img_part, uint64_t{run->value.Begin}, n, node->data);
  if (got != int64_t{n}) {
    TAV_READ_AHEAD_ERROR(channel, "thread read func: read image disk failed");
    return FillResult::kFailed;
  }
  node->start = run->value.Begin;
  node->count = n;
  run->value.Begin += n;  // wraps to 0 only for a run that ends at 2^32, which is then empty
  run->value.Number -= n;
  // A cancel that came during the read stops production here: a consumer waiting for this
  // piece then sees the cancel rather than one more piece.
  if (channel_cancelled(channel)) return FillResult::kStopped;
  queue_node(node);
  return FillResult::kQueued;
}

// Ends the reader: a batch still inflating is completed first, so no helper touches the
// image's cache once the reader has ended; the consumer's wait for data is always released by
// this set.
void end_reader() {
  if (s_read_data.prefetcher != nullptr) s_read_data.prefetcher->complete();
  s_read_data.end_of_data.store(1);
  s_read_data.sync->data_ready.set();
}

void reader_loop(THREAD_GUI_DATA* channel) {
  ReadData& d = s_read_data;
  while (!channel_stopped(channel) && d.stop_requests.load() == 0) {
    NodeList batch;
    {
      std::unique_lock<std::mutex> lock(d.sync->free_mutex);
      while (d.free_list.empty()) {
        if (channel_stopped(channel) || d.stop_requests.load() != 0) {
          lock.unlock();
          end_reader();
          return;
        }
        lock.unlock();
        d.sync->free_ready.wait();  // paired: the consumer returns a node or gives up; uninit
        lock.lock();
      }
      batch = d.free_list.take_all();
    }
    // The detached nodes are the reader's alone until they are queued.
    while (READ_NODE* node = batch.pop_front()) {
      if (channel_stopped(channel) || d.end_of_data.load() != 0 || d.stop_requests.load() != 0) break;
      const FillResult result = thread_read_func(channel, node);
      if (result == FillResult::kEndOfData || result == FillResult::kFailed) {
        end_reader();
        return;
      }
      if (result == FillResult::kStopped) break;
    }
    if (d.end_of_data.load() != 0) {
      end_reader();
      return;
    }
  }
  end_reader();
}

// The next queued node, or null when the consumer must give up: nothing is queued and the
// reader has ended (all runs delivered, a failure, or a stop) or the channel reports an error or
// a cancel (which also ends the reader). Pieces already queued are good data and are delivered.
READ_NODE* take_ready_node(THREAD_GUI_DATA* channel) {
  ReadData& d = s_read_data;
  std::unique_lock<std::mutex> lock(d.sync->ready_mutex);
  for (;;) {
    if (READ_NODE* node = d.ready_list.pop_front()) return node;
    if (channel_stopped(channel)) d.end_of_data.store(1);
    if (d.end_of_data.load() != 0 || d.stop_requests.load() != 0) {
      lock.unlock();
      d.sync->free_ready.set();
      return nullptr;
    }
    lock.unlock();
    d.sync->data_ready.wait();  // paired: the reader sets it after each node and when it ends
    lock.lock();
  }
}

uint8_t* one_buf_at(uint32_t sector) { return s_read_data.one_buf.get() + size_t(sector) * kSectorSize; }

}  // namespace

void reader_thread(THREAD_GUI_DATA* channel) {
  pthread_setname_np(pthread_self(), "tav-readahead");
  try {
    reader_loop(channel);
  } catch (...) {
    end_reader();
  }
}

namespace {

// The node's sectors from `sector` on.
const uint8_t* node_at(const READ_NODE* node, int64_t sector) {
  return node->data + size_t(sector - int64_t{node->start}) * kSectorSize;
}

// Gives up the held node; with `keep_from` inside it, its sectors from there on move to one_buf
// first (a request that starts inside the piece runs past its end).
void release_held(int64_t keep_from) {
  ReadData& d = s_read_data;
  READ_NODE* node = d.held;
  d.held = nullptr;
  const int64_t end = int64_t{node->start} + node->count;
  if (keep_from < end) {
    d.one_start = keep_from;
    d.one_size = uint32_t(end - keep_from);
    std::memcpy(one_buf_at(0), node_at(node, keep_from), size_t(d.one_size) * kSectorSize);
  }
  return_node(node);
}

// Serves the request from one_buf, which holds [one_start, one_start + one_size) with begin in
// it, appending the next nodes until the request is covered or the data ends.
int64_t one_buf_peek(THREAD_GUI_DATA* channel, int64_t begin, uint32_t count, const uint8_t** data) {
  ReadData& d = s_read_data;
  // Keep only the sectors from `begin` on: no later request goes back before it.
  const uint32_t skip = uint32_t(begin - d.one_start);
  if (skip != 0) {
    std::memmove(one_buf_at(0), one_buf_at(skip), size_t(d.one_size - skip) * kSectorSize);
    d.one_size -= skip;
    d.one_start = begin;
  }
  // one_size < count <= 256 here before each node, so one more node of at most 256 sectors
  // always fits behind it.
  while (d.one_size < count) {
    READ_NODE* node = take_ready_node(channel);
    if (node == nullptr) break;
    if (uint64_t(d.one_start) + d.one_size != uint64_t{node->start}) {
      return_node(node);
      TAV_READ_AHEAD_ERROR(channel, "thread read: (s_read_data.one_start+s_read_data.one_size) != curr_list->start!");
      return -1;
    }
    if (d.one_size + node->count > kOneBufSectors) {
      return_node(node);
      TAV_READ_AHEAD_ERROR(channel, "thread read: s_read_data.one_size > COMPRESS_UNIT_SECTORS*2!");
      return -1;
    }
    std::memcpy(one_buf_at(d.one_size), node->data, size_t(node->count) * kSectorSize);
    d.one_size += node->count;
    return_node(node);
  }
  *data = one_buf_at(0);
  return std::min(count, d.one_size);
}

}  // namespace

int64_t thread_peek(THREAD_GUI_DATA* channel, int64_t begin, uint32_t count, const uint8_t** data) {
  ReadData& d = s_read_data;
  if (count > COMPRESS_UNIT_SECTORS) {
    TAV_READ_AHEAD_ERROR(channel, "thread read: lCount=%ld failed!", long(count));
    return -1;
  }
  if (d.held != nullptr) {
    const int64_t start = d.held->start;
    if (begin < start) {
      TAV_READ_AHEAD_ERROR(channel, "thread read: llBegin < s_read_data.one_start!");
      return -1;
    }
    if (begin + count <= start + d.held->count) {
      *data = node_at(d.held, begin);  // a request inside the last piece, the usual case
      return count;
    }
    release_held(begin);
  } else if (d.one_size > 0) {
    if (begin < d.one_start) {
      TAV_READ_AHEAD_ERROR(channel, "thread read: llBegin < s_read_data.one_start!");
      return -1;
    }
    if (begin >= d.one_start + d.one_size) d.one_size = 0;
  }
  if (d.one_size > 0) return one_buf_peek(channel, begin, count, data);

  // Nothing held: the request must start exactly at the next piece.
  READ_NODE* node = take_ready_node(channel);
  if (node == nullptr) return 0;
  if (uint64_t{node->start} != uint64_t(begin)) {
    return_node(node);
    TAV_READ_AHEAD_ERROR(channel, "thread read: lCount > COMPRESS_UNIT_SECTORS || llBegin != curr_list->start!");
    return -1;
  }
  if (node->count >= count) {
    d.held = node;
    *data = node->data;
    return count;
  }
  // A piece shorter than the request (the run continues in a run that touches it).
  d.one_start = begin;
  d.one_size = node->count;
  std::memcpy(one_buf_at(0), node->data, size_t(node->count) * kSectorSize);
  return_node(node);
  return one_buf_peek(channel, begin, count, data);
}

}  // namespace tav::engine::read_ahead
