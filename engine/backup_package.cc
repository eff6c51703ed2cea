// The backup worker's package lists, package states and wake-up events.
#include "engine/engine_channel.h"
#include "engine/backup_worker_internal.h"

namespace tav::engine {

namespace {

// Stored without an explicit order, loaded with acquire in worker_test_hooks; null means no hooks.
std::atomic<const WorkerTestHooks*> g_hooks{nullptr};

// Caller holds list.mu. The package becomes the new tail; its prev is the old tail, and an empty
// list gets it as head too.
void append(PACKAGE_LIST& list, BACKUP_PACKAGE* walk) {
  ++list.count;
  walk->next = nullptr;
  walk->prev = list.tail;
  if (list.tail != nullptr) {
    list.tail->next = walk;
  } else {
    list.head = walk;
  }
  list.tail = walk;
}

}  // namespace

// The flag is set under the lock and the notify happens after it is released. A manual-reset event
// wakes every waiter; an auto-reset one wakes one.
void WorkerEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    signalled_ = true;
  }
  if (manual_reset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void WorkerEvent::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
}

// The predicate returns at once when set() came first and ignores spurious wakeups; an auto-reset
// event consumes the signal here.
void WorkerEvent::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return signalled_; });
  if (!manual_reset_) signalled_ = false;
}

// Empties the read list and puts every package back on it as free, in array order; only the read
// list's mutex is held, not state_mu.
void link_all_free(WorkerShared& w) {
  std::lock_guard<std::mutex> lock(w.read_list.mu);
  w.read_list.clear();
  for (BACKUP_PACKAGE& p : w.packages) {
    p.state = kPackageFree;
    append(w.read_list, &p);
  }
}

namespace {

// Appends to `list`, reports damage of the list, wakes its consumer once `batch` packages wait.
void append_and_wake(PACKAGE_LIST& list, BACKUP_PACKAGE* walk, WorkerEvent& wakeup, uint32_t batch,
                     const char* damage_text) {
  bool damaged;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(list.mu);
    append(list, walk);
    damaged = list.head == nullptr || list.tail == nullptr;
    // The wake-up is decided under the lock but sent after it is released.
    wake = list.count >= batch;
  }
  if (damaged) TAV_WORKER_WARN("%s", damage_text);
  if (wake) wakeup.set();
}

}  // namespace

void sent_to_read_list(WorkerShared& w, BACKUP_PACKAGE* walk) {
  append_and_wake(w.read_list, walk, w.reader_wakeup, w.wake_batch, "!pread_list->head || !pread_list->tail");
}

void sent_to_compress_list(WorkerShared& w, BACKUP_PACKAGE* walk) {
  append_and_wake(w.compress_list, walk, w.compress_wakeup, w.wake_batch, "!pcompress_list->head || !pcompress_list->tail");
}

void sent_to_write_list(WorkerShared& w, BACKUP_PACKAGE* walk) {
  bool damaged;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(w.write_list.mu);
    PACKAGE_LIST& list = w.write_list;
    // An equal unit (only a damaged duplicate can be one) goes behind the tail too, where the
    // write loop's order check reports it.
    if (list.tail == nullptr || walk->unit >= list.tail->unit) {
      append(list, walk);
    } else {
      // Units arrive nearly in order, so the place is found from the tail: before the first
      // unit larger than this one, i.e. after the last smaller one.
      BACKUP_PACKAGE* after = list.tail;
      while (after != nullptr && after->unit > walk->unit) after = after->prev;
      ++list.count;
      walk->prev = after;
      walk->next = after != nullptr ? after->next : list.head;
      // walk->next is never null here: the new unit is below the tail's, so it is inserted before
      // the tail.
      walk->next->prev = walk;
      if (after != nullptr) {
        after->next = walk;
      } else {
        list.head = walk;
      }
    }
    damaged = list.head == nullptr || list.tail == nullptr;
    wake = list.count >= w.wake_batch;
  }
  if (damaged) TAV_WORKER_WARN("!pwrite_list->head || !pwrite_list->tail");
  if (wake) w.writer_wakeup.set();
}

// Detaches the whole chain, still linked through next, and empties the list; null when it was
// empty.
BACKUP_PACKAGE* take_all(PACKAGE_LIST& list) {
  std::lock_guard<std::mutex> lock(list.mu);
  BACKUP_PACKAGE* chain = list.head;
  list.clear();
  return chain;
}

BACKUP_PACKAGE* take_head(PACKAGE_LIST& list, bool* more) {
  std::lock_guard<std::mutex> lock(list.mu);
  BACKUP_PACKAGE* walk = list.head;
  // *more tells whether another package follows the one taken.
  if (more != nullptr) *more = walk != nullptr && walk->next != nullptr;
  if (walk == nullptr) return nullptr;
  --list.count;
  list.head = walk->next;
  if (list.head != nullptr) {
    list.head->prev = nullptr;
  } else {
    list.tail = nullptr;
  }
  walk->next = walk->prev = nullptr;
  return walk;
}

// Takes the head and the packages behind it while their units rise by one, only when the head's
// unit equals `unit`. Example: 7, 8, 9, 11 with unit 7 returns 7-9 and leaves 11 as head; with
// unit 6 it returns null.
BACKUP_PACKAGE* take_run_from(PACKAGE_LIST& list, int64_t unit) {
  std::lock_guard<std::mutex> lock(list.mu);
  BACKUP_PACKAGE* first = list.head;
  if (first == nullptr || first->unit != unit) return nullptr;
  BACKUP_PACKAGE* last = first;
  --list.count;
  while (last->next != nullptr && last->next->unit == last->unit + 1) {
    last = last->next;
    --list.count;
  }
  list.head = last->next;
  if (list.head != nullptr) {
    list.head->prev = nullptr;
  } else {
    list.tail = nullptr;
  }
  last->next = nullptr;
  return first;
}

// Compare-and-set under state_mu: the state changes only when it still equals `from`, and the
// result says whether it did.
bool change_state(WorkerShared& w, BACKUP_PACKAGE* walk, uint32_t from, uint32_t to) {
  std::lock_guard<std::mutex> lock(w.state_mu);
  if (walk->state != from) return false;
  walk->state = to;
  return true;
}

bool state_is(WorkerShared& w, const BACKUP_PACKAGE* walk, uint32_t state) {
  std::lock_guard<std::mutex> lock(w.state_mu);
  return walk->state == state;
}

void set_worker_test_hooks(const WorkerTestHooks* hooks) { g_hooks.store(hooks); }
const WorkerTestHooks* worker_test_hooks() { return g_hooks.load(std::memory_order_acquire); }

}  // namespace tav::engine
