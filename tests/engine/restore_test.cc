// Partition restore and clone through the engine's run: snapshots written by the real writer are
// copied sector by sector into a destination that records every write (order, data), a live
// partition in memory is cloned, and the destination rules are checked over a table of cases.
#include "engine/restore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/progress_channel.h"
#include "disk/device_io.h"
#include "disk/disk_list.h"
#include "disk/fs_copy.h"
#include "disk/fs_registry.h"
#include "disk/part_record.h"
#include "engine/backup_texts.h"
#include "engine/engine_channel.h"
#include "engine/restore_checks.h"
#include "engine/restore_copy.h"
#include "engine/restore_run.h"
#include "image/image_catalogue.h"
#include "tests/core/file_utils_test_support.h"
#include "tests/core/scoped_env.h"
#include "tests/disk/fixtures/sysfs_fake_tree.h"
#include "tests/engine/memory_partition.h"
#include "tests/fixtures/snapshot_builder.h"

namespace tav::engine {
namespace {

namespace fs = std::filesystem;
namespace pl = img::part_layout;
using test::pattern_bytes;

// Every snapshot and restore test uses a source partition of kPartSectors sectors starting at
// kPartStart. The memory destination sits at the same start on its disk, and the MBR disk files
// put their entries there too.
constexpr uint64_t kPartSectors = 1000;
constexpr uint64_t kPartStart = 2048;

// Reads a whole file into bytes. A file that cannot be opened yields an empty vector, because the
// stream produces nothing.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file's contents with exactly the given bytes. damage_stored_sector uses it to write
// the changed volume back in place.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// ---- What the run shows and asks, recorded through the channel's ops table. ----

std::mutex g_mu;
// These hold the text the run sent to the info box, the reports answered with OK, and the
// Abort/Retry/Ignore questions, each in arrival order. Every access holds g_mu because the run
// calls the ops through the channel, and SetUp clears all three.
std::vector<std::string> g_info, g_reports, g_questions;
uint32_t g_answer = kAnswerAbort;  // the answer to every Abort/Retry/Ignore question

// Keeps a copy of the text, then passes it to the built-in info box op, so the channel behaves as
// it would without the hook.
void record_info(THREAD_GUI_DATA* r, const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_info.emplace_back(text);
  }
  builtin_channel_ops().append_message_to_info_box(r, text);
}
// Stands in for the dialog op. The format and arguments are rendered into a 4096-byte buffer, and
// vsnprintf cuts longer text. Abort/Retry/Ignore prompts are stored as questions and get g_answer,
// so a test decides how a read failure is handled. Every other dialog is kept as a report and
// answered with OK.
uint32_t answer_dialog(THREAD_GUI_DATA*, uint32_t, uint32_t buttons, const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_mu);
  if (buttons == kButtonsAbortRetryIgnore) {
    g_questions.emplace_back(text);
    return g_answer;
  }
  g_reports.emplace_back(text);
  return kAnswerOk;
}
// Joins the strings one per line under g_mu, giving one text to search or to print in a failure
// message.
std::string joined(const std::vector<std::string>& v) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string out;
  for (const std::string& s : v) out += s + "\n";
  return out;
}

// Records the work-done results; progress and dialogs go through the ops table only.
class ResultSink : public UiSink {
 public:
  // Only the work-done message is taken, and its parameter is the run's result. Returning false
  // for any other message tells the caller it was not handled here.
  bool post(UiMessage message, THREAD_GUI_DATA*, int64_t param) override {
    if (message != UiMessage::kWorkDone) return false;
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(param);
    return true;
  }
  void draw_progress(const ProgressView&) override {}
  // A dialog reaches this sink only when it does not go through the ops table. It gets whatever
  // unanswered_dialog_result gives for those buttons.
  uint32_t ask(uint32_t, uint32_t buttons, const std::string&, const std::string&) override {
    return unanswered_dialog_result(buttons);
  }
  // Returns a copy under the lock, so run() can compare the count before and after a run.
  std::vector<int64_t> results() {
    std::lock_guard<std::mutex> lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> results_;
};

// ---- A destination partition in memory that records its writes. ----

struct WriteCall {
  // First sector of the call, counted from the partition's start, and the number of sectors.
  uint64_t first;
  uint32_t count;
  // A copy of the bytes of this call, so a later write over the same sectors in bytes does not
  // hide what this call wrote.
  std::vector<uint8_t> data;
};

// A partition whose sectors live in a vector. The static functions form its ops table and find
// their object through part_data. The engine's copy therefore lands in memory, while the test can
// inspect every write in order.
struct MemoryDest {
  std::vector<uint8_t> bytes;
  std::vector<WriteCall> writes;
  THREAD_GUI_DATA* cancel_record = nullptr;  // cancelled after `cancel_after` writes
  size_t cancel_after = 0;

  // part_data is set to the MemoryDest by make_memory_dest; any other partition must not reach
  // these ops.
  static MemoryDest* of(BACKUP_PARTITION_INFO* p) { return static_cast<MemoryDest*>(p->part_data); }
  // open only records the mode, and write_sectors checks it. A write without an open for writing
  // therefore fails.
  static int open(BACKUP_PARTITION_INFO* p, int mode) {
    p->open_mode = mode;
    return 0;
  }
  // Resetting open_mode to -1 makes any write after close fail.
  static int close(BACKUP_PARTITION_INFO* p) {
    p->open_mode = -1;
    return 0;
  }
  static int finish(BACKUP_PARTITION_INFO*) { return 0; }
  // A range past the end returns -1; otherwise the whole count is copied and returned. With 1000
  // sectors, first 999 with count 1 ends exactly at the end and succeeds, while count 2 fails.
  static int64_t read_sectors(BACKUP_PARTITION_INFO* p, uint64_t first, uint32_t count, void* out) {
    MemoryDest* self = of(p);
    if ((first + count) * kSectorSize > self->bytes.size()) return -1;
    std::memcpy(out, self->bytes.data() + first * kSectorSize, size_t(count) * kSectorSize);
    return count;
  }
  // Returns -1 unless the partition was opened with disk::kOpenWrite and the range fits. An
  // accepted write is applied and recorded, and the cancel flag is set once the record count
  // reaches cancel_after. The engine thus sees the cancel only after that write has landed.
  static int64_t write_sectors(BACKUP_PARTITION_INFO* p, uint64_t first, uint32_t count, const void* in) {
    MemoryDest* self = of(p);
    if (p->open_mode != disk::kOpenWrite || (first + count) * kSectorSize > self->bytes.size()) return -1;
    const auto* b = static_cast<const uint8_t*>(in);
    std::memcpy(self->bytes.data() + first * kSectorSize, b, size_t(count) * kSectorSize);
    self->writes.push_back({first, count, std::vector<uint8_t>(b, b + size_t(count) * kSectorSize)});
    if (self->cancel_record != nullptr && self->writes.size() == self->cancel_after) self->cancel_record->cancel.store(1);
    return count;
  }
  // Positional table: read, write, finish, open and close are filled, and the first two entries
  // stay null.
  static constexpr PART_OPERATIONS kOps = {nullptr, nullptr, read_sectors, write_sectors, finish, open, close};
};

// ---- Fixture: one snapshot of an unknown-file-system partition, a disk file as the
// destination's disk. ----

class RestoreTest : public ::testing::Test {
 protected:
  // TAV_HOME points at a fresh directory before tav_init_disk runs. The ops table is the built-in
  // one with the info box and dialog ops replaced by the recorders. It is assigned to record_
  // before the record is given to the window handle and the thread-gui hook, so every message of a
  // run passes through the recorders. The globals are reset under g_mu, with Abort as the default
  // answer.
  void SetUp() override {
    ASSERT_TRUE(home_.ok() && work_.ok());
    env_ = std::make_unique<test::ScopedEnv>("TAV_HOME", home_.path().c_str());
    tav_init_disk();
    store_ = work_.file("store");
    fs::create_directories(store_);
    ops_ = builtin_channel_ops();
    ops_.append_message_to_info_box = record_info;
    ops_.throw_dlg = answer_dialog;
    libtavpub_init_thread_gui_data(&record_);
    record_.ops = &ops_;
    libtavpub_set_window_handle(&record_, &sink_);
    libtavbak_set_thread_gui(&record_, message_, &error_flag_);
    std::lock_guard<std::mutex> lock(g_mu);
    g_info.clear();
    g_reports.clear();
    g_questions.clear();
    g_answer = kAnswerAbort;
  }
  // Stops the thread on record_ and detaches the sink and the hook. It then unloads the storage's
  // image, so the next test loads its snapshot from nothing.
  void TearDown() override {
    libtavpub_stop_thread(&record_, 100);
    libtavpub_set_window_handle(&record_, nullptr);
    libtavbak_set_thread_gui(nullptr, nullptr, nullptr);
    libtavimg_unload_image(libtavimg_get_storage_data());
  }

  // Writes and loads one snapshot of a partition of kPartSectors sectors, type 0xDA (no file
  // system we know), storing `stored`. Stored uncompressed, so a test can find a unit's bytes.
  BACKUP_PARTITION_INFO* make_image(const std::vector<FLAT_RUN>& stored) {
    // content_ keeps the partition's full pattern (seed 11). Tests compare destination sectors
    // against it, and the volume search in damage_stored_sector looks for its bytes.
    test::SyntheticPartition p;
    p.start_sector = kPartStart;
    p.part_type = 0xDA;
    p.signature = 7;
    p.content = pattern_bytes(kPartSectors * kSectorSize, 11);
    p.stored = stored;
    content_ = p.content;
    test::SyntheticDisk d;
    // The disk has 8192 sectors, room for the partition's sectors 2048 to 3047.
    d.total_sectors = 8192;
    d.boot_sectors.assign(kSectorSize, 0);
    d.parts = {p};
    test::SnapshotPlan plan;
    plan.directory = store_;
    plan.compress_mode = img::kCompressNone;
    plan.now = 200000;
    const Status st = test::write_snapshot(plan, {d}, nullptr);
    EXPECT_TRUE(st) << st.message();
    // Loads the set named imbackup into the global storage. The returned record lives in that
    // storage, which TearDown and ReadFailureIsAQuestion unload.
    EXPECT_EQ(0, libtavimg_load_image2(libtavimg_get_storage_data(), store_.c_str(), "imbackup", 0));
    STORAGE_DATA* storage = libtavimg_get_storage_data();
    // When no snapshot was loaded this returns nullptr, which every caller checks before use.
    if (storage->snaps.empty()) return nullptr;
    return storage->snaps[0]->disks->parts[0].get();
  }

  // A destination of `sectors` sectors in memory, pre-filled with 0xAA, on a disk whose
  // path is a file of this test.
  BACKUP_PARTITION_INFO* make_memory_dest(uint64_t sectors) {
    // The disk's file holds only 8 zero sectors. Its total_sectors covers kPartStart plus the
    // partition, so the partition fits the disk record even though the file is short.
    dest_disk_.path = work_.file("dest.img");
    write_file(dest_disk_.path, std::vector<uint8_t>(kSectorSize * 8, 0));
    dest_disk_.name = "dest.img";
    dest_disk_.is_file = 1;
    dest_disk_.sectors_per_track = 63;
    dest_disk_.heads = 255;
    dest_disk_.total_sectors = kPartStart + sectors;
    dest_disk_.ops = tav_get_disk_operation();
    // 0xAA marks untouched sectors: a sector that is still all 0xAA after a run was never written.
    memory_.bytes.assign(sectors * kSectorSize, 0xAA);
    dest_.disk = &dest_disk_;
    disk::init_part_record(dest_);
    disk::set_part_extent(dest_, kPartStart, sectors);
    dest_.dev_name = "memdest";
    // The ops and part_data are set after init_part_record, so the record's defaults do not
    // replace them. All sector I/O of the destination then goes to memory_, and the file system
    // set is the unknown one.
    dest_.ops = &MemoryDest::kOps;
    dest_.part_data = &memory_;
    dest_.ops_fs = disk::unknown_file_system();
    return &dest_;
  }

  // Uses the directory and the set name the snapshot was written under, with the snapshot's
  // partition as source.
  RESTORE_REQUEST request(BACKUP_PARTITION_INFO* source, BACKUP_PARTITION_INFO* dest) const {
    RESTORE_REQUEST r;
    r.image_dir = store_;
    r.image_name = "imbackup";
    r.image_part = source;
    r.dest_part = dest;
    return r;
  }

  // TavRestoreThread is called directly on this thread and must return 1. The run's own result
  // arrives through the sink as exactly one work-done message. If none arrived, -2 is returned, a
  // value no test expects, so the test fails on it.
  int64_t run(RESTORE_REQUEST* r) {
    const size_t before = sink_.results().size();
    EXPECT_EQ(1, TavRestoreThread(r));
    const auto results = sink_.results();
    EXPECT_EQ(before + 1, results.size()) << "one work-done message per run";
    return results.size() > before ? results.back() : -2;
  }

  // Sector s of the source pattern and of the memory destination, both counted from the partition
  // start.
  const uint8_t* source_sector(uint64_t s) const { return content_.data() + s * kSectorSize; }
  const uint8_t* dest_sector(uint64_t s) const { return memory_.bytes.data() + s * kSectorSize; }
  bool dest_sector_is(uint64_t s, uint8_t value) const {
    return std::all_of(dest_sector(s), dest_sector(s) + kSectorSize, [&](uint8_t b) { return b == value; });
  }
  bool dest_matches_source(uint64_t s) const { return std::memcmp(dest_sector(s), source_sector(s), kSectorSize) == 0; }

  // Flips a byte of the stored copy of source sector `s` in the volume file (a CRC failure).
  void damage_stored_sector(uint64_t s) {
    // The set's volume file in the store, the one holding the stored sectors.
    const std::string vol = store_ + "/imbackup0.ego";
    std::vector<uint8_t> bytes = read_file(vol);
    // A sector starts with its number and a stretch of random bytes: found once.
    const uint8_t* needle = source_sector(s);
    // The match is on the sector's first 64 bytes; the ASSERT ends the helper if they are not in
    // the volume.
    auto it = std::search(bytes.begin(), bytes.end(), needle, needle + 64);
    ASSERT_NE(it, bytes.end()) << "sector " << s << " not found in the volume";
    // Flips the byte 40 bytes into the match, inside the sector's stored data.
    it[40] ^= 0xFF;
    write_file(vol, bytes);
    // Closes the image files the storage holds open, after the volume has changed on disk.
    libtavimg_close_all_image_file(libtavimg_get_storage_data());
  }

  sysutil_test::TempDir home_, work_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::string store_;
  std::vector<uint8_t> content_;
  GUI_OPS ops_{};
  THREAD_GUI_DATA record_;
  ResultSink sink_;
  char message_[kMessageBufferBytes] = {};
  int32_t error_flag_ = 0;
  // The memory destination's disk record, partition record and storage, filled by
  // make_memory_dest. They live as long as the fixture, so the pointers handed to the engine stay
  // valid through a run.
  _DISK_INFOMATION dest_disk_;
  BACKUP_PARTITION_INFO dest_;
  MemoryDest memory_;
};

// Stored sectors are 0-299 and 500-699 of the 1000, 500 in all; is_stored tests the same set.
const std::vector<FLAT_RUN> kStored = {{0, 300}, {500, 200}};

bool is_stored(uint64_t s) { return s < 300 || (s >= 500 && s < 700); }

TEST_F(RestoreTest, EqualSizesCopyEveryStoredSectorWithTheFirstSectorsWrittenLast) {
  BACKUP_PARTITION_INFO* image = make_image(kStored);
  ASSERT_NE(nullptr, image);
  // The paging file was left out at backup time: the progress does not count it.
  disk::set_rec_u64(*image, pl::kExcludedSectors, 100);
  RESTORE_REQUEST r = request(image, make_memory_dest(kPartSectors));
  ASSERT_EQ(0, run(&r)) << joined(g_reports);
  EXPECT_EQ(0, record_.error_count.load());
  // 500 stored sectors less the 100 excluded gives 400.
  EXPECT_EQ(record_.total, 500u - 100u);
  EXPECT_EQ(record_.sub_done, record_.sub_total);

  for (uint64_t s = 0; s < kPartSectors; ++s) {
    if (is_stored(s)) {
      ASSERT_TRUE(dest_matches_source(s)) << "stored sector " << s;
    } else if (s >= disk::kHeldBackSectors) {
      ASSERT_TRUE(dest_sector_is(s, 0xAA)) << "sector " << s << " was not stored and must stay untouched";
    }
  }
  const std::vector<WriteCall>& w = memory_.writes;
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(0u, w.front().first) << "the first sectors are zeroed before any data";
  EXPECT_EQ(disk::kHeldBackSectors, w.front().count);
  EXPECT_TRUE(std::all_of(w.front().data.begin(), w.front().data.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(0u, w.back().first) << "the first sectors are written last";
  EXPECT_EQ(0, std::memcmp(w.back().data.data(), source_sector(0), disk::kHeldBackSectors * kSectorSize));
  // Every write between the first and the last must stay past the held-back sectors. A run that
  // stops early therefore leaves them as the first write set them.
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    EXPECT_GE(w[i].first, disk::kHeldBackSectors) << "write " << i << " touches the held-back sectors";
  }
  EXPECT_NE(std::string::npos, joined(g_info).find(bak_text(BakText::kResFinish)));
}

TEST_F(RestoreTest, CancelMidwayLeavesTheFirstSectorsZero) {
  BACKUP_PARTITION_INFO* image = make_image(kStored);
  ASSERT_NE(nullptr, image);
  RESTORE_REQUEST r = request(image, make_memory_dest(kPartSectors));
  memory_.cancel_record = &record_;
  memory_.cancel_after = 2;  // the zeroing and one piece of data
  ASSERT_EQ(0, run(&r)) << "a cancel is not a failure";
  EXPECT_EQ(0, record_.error_count.load());
  // The cancel set at the second write ends the run there. No further write follows, and the
  // held-back sectors keep the zeros of the first write.
  EXPECT_EQ(2u, memory_.writes.size());
  for (uint64_t s = 0; s < disk::kHeldBackSectors; ++s) EXPECT_TRUE(dest_sector_is(s, 0)) << s;
  EXPECT_NE(std::string::npos, joined(g_info).find(bak_text(BakText::kCanceled)));
}

// Unit 1 of the image (stored sectors 256-511: sectors 256-299 and 500-699) is damaged.
TEST_F(RestoreTest, ReadFailureIsAQuestion) {
  struct Case {
    uint32_t answer;
    int64_t result;
  };
  // Each answer gets a fresh store and a fresh load, because the damage is made in the volume file
  // itself.
  for (const Case c : {Case{kAnswerIgnore, 0}, Case{kAnswerAbort, -1}}) {
    SCOPED_TRACE(c.answer);
    fs::remove_all(store_);
    fs::create_directories(store_);
    libtavimg_unload_image(libtavimg_get_storage_data());
    BACKUP_PARTITION_INFO* image = make_image(kStored);
    ASSERT_NE(nullptr, image);
    damage_stored_sector(270);
    RESTORE_REQUEST r = request(image, make_memory_dest(kPartSectors));
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_answer = c.answer;
      g_questions.clear();
      g_reports.clear();
    }
    // The error flag and the write log are reset, so each case's counts stand alone.
    error_flag_ = 0;
    memory_.writes.clear();
    EXPECT_EQ(c.result, run(&r)) << joined(g_reports);
    const std::string questions = joined(g_questions);
    EXPECT_NE(std::string::npos, questions.find(bak_text(BakText::kDiskReadFailed))) << questions;
    // Sectors from kHeldBackSectors up to 255 lie in unit 0, which comes before the damaged unit,
    // so both answers must have them.
    for (uint64_t s = disk::kHeldBackSectors; s < 256; ++s) ASSERT_TRUE(dest_matches_source(s)) << s;
    if (c.answer == kAnswerIgnore) {
      // Both pieces of the damaged unit were skipped; everything else arrived, the boot sector last.
      EXPECT_EQ(2u, g_questions.size());
      // Sectors 256-299 are the damaged unit's first piece; after Ignore they keep 0xAA.
      for (uint64_t s = 256; s < 300; ++s) ASSERT_TRUE(dest_sector_is(s, 0xAA)) << s;
      EXPECT_TRUE(dest_matches_source(0));
      EXPECT_EQ(0u, memory_.writes.back().first);
    } else {
      // Abort ends the run at the first question with result -1, so sector 0 keeps the zeros of
      // the opening write.
      EXPECT_EQ(1u, g_questions.size());
      EXPECT_TRUE(dest_sector_is(0, 0)) << "an aborted copy leaves no boot sector";
      EXPECT_NE(std::string::npos, joined(g_info).find(bak_text(BakText::kErrorOccur)));
    }
  }
}

TEST_F(RestoreTest, DestinationOneSectorSmallerIsRefusedBeforeAnyWrite) {
  BACKUP_PARTITION_INFO* image = make_image(kStored);
  ASSERT_NE(nullptr, image);
  RESTORE_REQUEST r = request(image, make_memory_dest(kPartSectors - 1));
  // A 999-sector destination against 1000 stored ends with -1 and an empty write log, and the
  // report must name both sizes.
  EXPECT_EQ(-1, run(&r));
  EXPECT_TRUE(memory_.writes.empty());
  const std::string reports = joined(g_reports);
  EXPECT_NE(std::string::npos, reports.find("the destination is too small:")) << reports;
  EXPECT_NE(std::string::npos, reports.find("999 sectors")) << reports;
  EXPECT_NE(std::string::npos, reports.find("1000 sectors")) << reports;
}

TEST_F(RestoreTest, WholeDiskRequestWithoutLayoutFails) {
  BACKUP_PARTITION_INFO* image = make_image(kStored);
  ASSERT_NE(nullptr, image);
  RESTORE_REQUEST r = request(image, make_memory_dest(kPartSectors));
  // whole_disk is set with no restore_disk, so the run ends with -1 before any write and the
  // report names the null layout.
  r.whole_disk = 1;
  EXPECT_EQ(-1, run(&r));
  EXPECT_TRUE(memory_.writes.empty());
  EXPECT_NE(std::string::npos, joined(g_reports).find("s_pRestore->restore_disk is NULL"));
}

// A real MBR disk file whose partition is one sector larger than the source: the entry is
// shrunk to the source's size and the copy is sector by sector.
TEST_F(RestoreTest, LargerDestinationOfUnknownFileSystemIsShrunk) {
  BACKUP_PARTITION_INFO* image = make_image(kStored);
  ASSERT_NE(nullptr, image);
  const std::string path = work_.file("mbr.img");
  // 4096 sectors are filled with 0x55. The memset clears the four table entries at 446, and only
  // the first is then set: type 0xDA at offset 4, little-endian start 2048 at 8 and count 1001 at
  // 12. 0x55 0xAA at 510 is the MBR signature.
  std::vector<uint8_t> disk_bytes(size_t(4096) * kSectorSize, 0x55);
  uint8_t* entry = disk_bytes.data() + 446;
  std::memset(disk_bytes.data() + 446, 0, 64);
  entry[4] = 0xDA;
  put_le32(entry + 8, uint32_t(kPartStart));
  put_le32(entry + 12, uint32_t(kPartSectors + 1));
  disk_bytes[510] = 0x55;
  disk_bytes[511] = 0xAA;
  write_file(path, disk_bytes);
  std::unique_ptr<_DISK_INFOMATION> disk;
  // open_disk reads the table and must find exactly this one partition.
  const Status st = disk::open_disk(path, &disk);
  ASSERT_TRUE(st) << st.message();
  ASSERT_EQ(1u, disk->parts.size());
  BACKUP_PARTITION_INFO* dest = disk->parts[0].get();

  RESTORE_REQUEST r = request(image, dest);
  ASSERT_EQ(0, run(&r)) << joined(g_reports);
  // After the run, both the partition record and the on-disk entry give the source's 1000 sectors.
  EXPECT_EQ(kPartSectors, dest->sector_count);
  const std::vector<uint8_t> after = read_file(path);
  EXPECT_EQ(uint32_t(kPartSectors), get_le32(after.data() + 446 + 12)) << "the table entry was shrunk";
  for (uint64_t s = 0; s < kPartSectors; ++s) {
    if (!is_stored(s)) continue;
    // Stored sectors are compared in the file at kPartStart + s; unstored ones keep 0x55 and are
    // skipped.
    ASSERT_EQ(0, std::memcmp(after.data() + (kPartStart + s) * kSectorSize, source_sector(s), kSectorSize)) << s;
  }
}

// ---- Clone: a live partition in memory, its used sectors copied. ----

IMAGE_RUN_VECTOR* clone_used_runs(THREAD_GUI_DATA*, BACKUP_PARTITION_INFO*) {
  // The used runs handed to the clone are sectors 2-101 and 300-349, 150 in all, matching
  // set_part_used_sectors(source, 150).
  IMAGE_RUN_VECTOR* v = libtavpub_create_empty_image_run_vector();
  for (const IMAGE_RUN& r : {IMAGE_RUN{{2, 100}, RUN_TYPE_DATA, 0}, IMAGE_RUN{{300, 50}, RUN_TYPE_DATA, 0}}) {
    libtavpub_append_image_run(v, &r);
  }
  return v;
}
// Returns an empty file-run vector for any path.
FLAT_RUN_VECTOR* no_file_runs(BACKUP_PARTITION_INFO*, const char*) { return libtavpub_create_empty_flat_run_vector(); }
// Positional file-system table with code FS_UNKNOWN and the name Unknown. Its used-run and
// file-run entries are the two functions above, and the other entries are null.
const FILE_SYSTEM_TYPE kCloneFs = {disk::FS_UNKNOWN, "Unknown", nullptr, nullptr, clone_used_runs,
                                   no_file_runs,     nullptr,   nullptr};

TEST_F(RestoreTest, CloneSectorCopyCopiesTheUsedRuns) {
  // Once attached to source, live supplies its 1000 sectors. The test expects their bytes to be
  // those test::default_sector_fill gives.
  test::MemoryPartition live;
  live.sectors = kPartSectors;
  _DISK_INFOMATION source_disk;
  source_disk.path = work_.file("source.img");
  // The source disk's file holds one zero sector; the partition's sectors come through live.
  write_file(source_disk.path, std::vector<uint8_t>(kSectorSize, 0));
  BACKUP_PARTITION_INFO source;
  source.disk = &source_disk;
  disk::init_part_record(source);
  disk::set_part_extent(source, kPartStart, kPartSectors);
  disk::set_part_used_sectors(source, 150);
  source.dev_name = "memsource";
  source.ops_fs = &kCloneFs;
  live.attach(&source);

  RESTORE_REQUEST r = request(&source, make_memory_dest(kPartSectors));
  r.is_clone = 1;
  r.sector_by_sector = 1;
  ASSERT_EQ(0, run(&r)) << joined(g_reports);
  std::vector<uint8_t> expect(kSectorSize);
  for (uint64_t s = 0; s < kPartSectors; ++s) {
    // Used sectors must equal the fill. Unused sectors below kHeldBackSectors must be zero from
    // the opening write, and all others keep 0xAA.
    const bool used = (s >= 2 && s < 102) || (s >= 300 && s < 350);
    if (used) {
      test::default_sector_fill(s, expect.data());
      ASSERT_EQ(0, std::memcmp(dest_sector(s), expect.data(), kSectorSize)) << s;
    } else if (s < disk::kHeldBackSectors) {
      ASSERT_TRUE(dest_sector_is(s, 0)) << s;
    } else {
      ASSERT_TRUE(dest_sector_is(s, 0xAA)) << s;
    }
  }
  // As in a restore, the write log starts and ends at sector 0.
  EXPECT_EQ(0u, memory_.writes.front().first);
  EXPECT_EQ(0u, memory_.writes.back().first);
  EXPECT_NE(std::string::npos, joined(g_info).find(bak_text(BakText::kCloneFinish)));
}

// ---- Rules of the destination, over given facts. ----

TEST(RestoreChecks, DestinationRules) {
  // disk_a and disk_b differ only in path. image_disk is DEVICE_IMAGE, and the partitions built on
  // it have is_image set.
  _DISK_INFOMATION disk_a, disk_b, image_disk;
  disk_a.path = "/nonexistent/a";
  disk_b.path = "/nonexistent/b";
  image_disk.disk_type = disk::DEVICE_IMAGE;
  // Builds a record with first, count and last = first + count - 1, named p<first>. That name
  // appears in the messages, as "p2048".
  auto part = [](_DISK_INFOMATION* d, uint64_t first, uint64_t count, uint32_t is_image) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    p->disk = d;
    p->first_sector = first;
    p->sector_count = count;
    p->last_sector = first + count - 1;
    p->is_image = is_image;
    p->dev_name = "p" + std::to_string(first);
    return p;
  };
  auto image = part(&image_disk, 2048, 1000, 1);
  auto dest = part(&disk_a, 2048, 1000, 0);
  auto bigger = part(&disk_a, 2048, 1001, 0);
  auto smaller = part(&disk_a, 2048, 999, 0);
  auto other = part(&disk_a, 4096, 1000, 0);
  // overlapping covers 2500-3499, sharing 2500-3047 with dest. other covers 4096-5095 on the same
  // disk without sharing a sector. elsewhere has dest's range on another disk.
  auto overlapping = part(&disk_a, 2500, 1000, 0);
  auto elsewhere = part(&disk_b, 2048, 1000, 0);
  auto image_dest = part(&image_disk, 2048, 1000, 1);
  auto extended = part(&disk_a, 2048, 4000, 0);
  // extended covers dest's range and more, and it carries the extended flag.
  disk::set_rec_u32(*extended, pl::kPartFlags, disk::kPartFlagExtended);

  struct Case {
    const char* name;
    BACKUP_PARTITION_INFO* source;
    BACKUP_PARTITION_INFO* dest;
    uint32_t is_clone;
    uint32_t whole_disk;
    const BACKUP_PARTITION_INFO* image_home;
    bool mounted;
    const char* error;  // null: accepted
  };
  // bigger starts at dest's first sector, so cloning dest onto it counts as "onto itself" rather
  // than as an overlap. A clone onto other is accepted because the two share no sector.
  const Case cases[] = {
      {"restore", image.get(), dest.get(), 0, 0, nullptr, false, nullptr},
      {"larger destination", image.get(), bigger.get(), 0, 0, nullptr, false, nullptr},
      {"image on another partition of the disk", image.get(), dest.get(), 0, 0, other.get(), false, nullptr},
      {"whole disk", image.get(), dest.get(), 0, 1, nullptr, false, "no single partitions"},
      {"no source", nullptr, dest.get(), 0, 0, nullptr, false, "no source partition"},
      {"no destination", image.get(), nullptr, 0, 0, nullptr, false, "no destination partition"},
      {"snapshot destination", image.get(), image_dest.get(), 0, 0, nullptr, false, "is not a partition of a disk"},
      {"restore from a live partition", other.get(), dest.get(), 0, 0, nullptr, false, "is not a partition of a snapshot"},
      {"clone from a snapshot", image.get(), dest.get(), 1, 0, nullptr, false, "not of a snapshot"},
      {"image on the destination", image.get(), dest.get(), 0, 0, dest.get(), false, "holds the image being read"},
      {"image overlapping the destination", image.get(), dest.get(), 0, 0, overlapping.get(), false,
       "holds the image being read"},
      {"mounted", image.get(), dest.get(), 0, 0, nullptr, true, "is mounted at /mnt/x"},
      {"one sector smaller", image.get(), smaller.get(), 0, 0, nullptr, false, "the destination is too small: p2048 has 999 sectors"},
      {"clone", elsewhere.get(), dest.get(), 1, 0, nullptr, false, nullptr},
      {"clone onto itself", dest.get(), dest.get(), 1, 0, nullptr, false, "onto itself"},
      {"clone onto the same range", dest.get(), bigger.get(), 1, 0, nullptr, false, "onto itself"},
      {"clone onto an overlapping range", dest.get(), overlapping.get(), 1, 0, nullptr, false, "overlaps the source"},
      {"clone next to itself", dest.get(), other.get(), 1, 0, nullptr, false, nullptr},
      {"extended destination", image.get(), extended.get(), 0, 0, nullptr, false, "is an extended partition"},
  };
  for (const Case& c : cases) {
    RESTORE_REQUEST r;
    r.image_part = c.source;
    r.dest_part = c.dest;
    r.is_clone = c.is_clone;
    r.whole_disk = c.whole_disk;
    DestinationFacts facts;
    facts.image_home = c.image_home;
    // The mount entry is given as a fact, and its mount point /mnt/x must appear in the refusal.
    if (c.mounted) facts.dest_mounts.push_back(disk::MountEntry{0, 0, "/", "/mnt/x", "ext4", "/dev/x", false});
    const Status st = check_destination_facts(r, facts);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.message();
    } else {
      EXPECT_FALSE(st) << c.name;
      EXPECT_NE(std::string::npos, st.message().find(c.error)) << c.name << ": " << st.message();
    }
  }
}

// The refusals of a whole-disk request, decided before anything is written.
TEST(RestoreChecks, WholeDiskRulesInOrder) {
  // dest is the disk the layout is made from. other holds a live source, and image_disk holds the
  // snapshot partitions.
  _DISK_INFOMATION dest;
  dest.path = "/tmp/whole-dest.img";
  dest.total_sectors = 100000;
  _DISK_INFOMATION other;
  other.path = "/tmp/whole-other.img";
  _DISK_INFOMATION image_disk;
  image_disk.disk_type = disk::DEVICE_IMAGE;
  // Each call adds a partition at 2048 of 1000 sectors to the disk's list, which owns it. The
  // returned pointer lives as long as the disk.
  auto with_part = [](_DISK_INFOMATION* d, uint32_t is_image) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    disk::set_part_extent(*p, 2048, 1000);
    p->disk = d;
    p->is_image = is_image;
    d->parts.push_back(std::move(p));
    return d->parts.back().get();
  };
  BACKUP_PARTITION_INFO* image_src = with_part(&image_disk, 1);
  BACKUP_PARTITION_INFO* image_big = with_part(&image_disk, 1);
  // image_big moves to 4096 with 1001 sectors, one more than the layout's 1000-sector partition.
  disk::set_part_extent(*image_big, 4096, 1001);
  BACKUP_PARTITION_INFO* live_src = with_part(&other, 0);
  BACKUP_PARTITION_INFO* dest_part = with_part(&dest, 0);
  BACKUP_PARTITION_INFO* own_src = with_part(&dest, 0);

  // The layout is a DEVICE_RESTORE disk made from dest, with one selected partition of type 0x83
  // whose source is the case's partition. restore_disk points at it.
  auto layout_of = [&](BACKUP_PARTITION_INFO* source) {
    auto l = std::make_unique<_DISK_INFOMATION>();
    l->disk_type = disk::DEVICE_RESTORE;
    l->made_from = &dest;
    l->path = dest.path;
    BACKUP_PARTITION_INFO* p = with_part(l.get(), 0);
    disk::set_rec_u8(*p, pl::kPartType, 0x83);
    p->selected = 1;
    p->source = source;
    return l;
  };
  struct Case {
    const char* name;
    BACKUP_PARTITION_INFO* source;  // null: no layout
    uint32_t is_clone;
    const BACKUP_PARTITION_INFO* image_home;
    bool mounted;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"restore", image_src, 0, nullptr, false, nullptr},
      {"clone", live_src, 1, nullptr, false, nullptr},
      {"no layout", nullptr, 0, nullptr, false, "no layout"},
      {"restore from a live disk", live_src, 0, nullptr, false, "is not a partition of a snapshot"},
      {"clone from a snapshot", image_src, 1, nullptr, false, "not a snapshot"},
      {"clone onto its own disk", own_src, 1, nullptr, false, "the source disk itself"},
      {"smaller than its source", image_big, 0, nullptr, false, "has 1000 sectors (500 KiB), the source needs 1001"},
      {"image on the destination", image_src, 0, dest_part, false, "holds the image being read"},
      {"image elsewhere", image_src, 0, live_src, false, nullptr},
      {"mounted", image_src, 0, nullptr, true, "mounted at /mnt/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null source gives no layout, so restore_disk is null.
    std::unique_ptr<_DISK_INFOMATION> layout = c.source != nullptr ? layout_of(c.source) : nullptr;
    RESTORE_REQUEST r;
    r.whole_disk = 1;
    r.is_clone = c.is_clone;
    r.restore_disk = layout.get();
    WholeDiskFacts facts;
    facts.image_home = c.image_home;
    // Whole-disk facts take bare mount points rather than mount entries.
    if (c.mounted) facts.dest_mount_points.push_back("/mnt/y");
    const Status st = check_whole_disk_facts(r, facts);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.message();
    } else {
      EXPECT_FALSE(st);
      EXPECT_NE(std::string::npos, st.message().find(c.error)) << st.message();
    }
  }
}

// A smaller destination: the file-system copy shrinks onto it when the source's used data fits
// and its file system is one the shrink handles; a sector copy, or another file system, needs
// the source's size. Refusals give the sizes.
TEST(RestoreChecks, SmallerDestinationRules) {
  tav_init_disk();
  _DISK_INFOMATION image_disk, disk_a;
  image_disk.disk_type = disk::DEVICE_IMAGE;
  disk_a.path = "/nonexistent/a";
  struct Case {
    const char* name;
    uint32_t fs_code;
    uint64_t used;
    uint64_t dest_sectors;
    uint32_t sector_by_sector;
    const char* error;  // null: accepted
  };
  // The source always has 1000 sectors. For ext, NTFS and FAT32, a file-system copy is accepted
  // when used fits, and 500 used into 500 counts as fitting. FAT16 with 501 used against 500 is
  // refused. A sector copy or an unknown file system needs all 1000, so 999 is refused.
  const Case cases[] = {
      {"ext, used data fits", disk::FS_EXT, 400, 500, 0, nullptr},
      {"NTFS, used data fills it", disk::FS_NTFS, 500, 500, 0, nullptr},
      {"FAT32, used data fits", disk::FS_FAT32, 100, 999, 0, nullptr},
      {"FAT16, used data larger", disk::FS_FAT16, 501, 500, 0, "has 500 sectors (250 KiB), the file system of"},
      {"ext in a sector copy", disk::FS_EXT, 100, 999, 1, "has 999 sectors (499.5 KiB), the source needs 1000"},
      {"unknown file system", disk::FS_UNKNOWN, 100, 999, 0, "the source needs 1000 sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BACKUP_PARTITION_INFO source, dest;
    disk::init_part_record(source);
    source.disk = &image_disk;
    source.is_image = 1;
    source.first_sector = 2048;
    source.sector_count = 1000;
    source.ops_fs = disk::file_system_by_code(c.fs_code);
    disk::set_part_used_sectors(source, c.used);
    dest.disk = &disk_a;
    dest.first_sector = 2048;
    dest.sector_count = c.dest_sectors;
    dest.dev_name = "dest";
    RESTORE_REQUEST r;
    r.image_part = &source;
    r.dest_part = &dest;
    r.sector_by_sector = c.sector_by_sector;
    const Status st = check_destination_facts(r, DestinationFacts{});
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.message();
    } else {
      EXPECT_FALSE(st);
      EXPECT_NE(std::string::npos, st.message().find(c.error)) << st.message();
      // Only the FAT16 case has used above the destination's size, and its message must also give
      // the 501 needed.
      if (c.used > c.dest_sectors) {
        EXPECT_NE(std::string::npos, st.message().find("needs 501 sectors")) << st.message();
      }
    }
  }
}

// A hard link, reached through a path with "/./", names the same file as d.img. e.img is a
// different file with the same size and contents. A null disk never matches.
TEST(RestoreChecks, SameDiskSeesThroughOtherSpellingsOfAFile) {
  sysutil_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  write_file(dir.file("d.img"), std::vector<uint8_t>(kSectorSize, 0));
  write_file(dir.file("e.img"), std::vector<uint8_t>(kSectorSize, 0));
  ASSERT_EQ(0, ::link(dir.file("d.img").c_str(), dir.file("link.img").c_str()));
  _DISK_INFOMATION a, b, c;
  a.path = dir.file("d.img");
  b.path = dir.path() + "/./link.img";
  c.path = dir.file("e.img");
  EXPECT_TRUE(same_disk(&a, &b));
  EXPECT_FALSE(same_disk(&a, &c));
  EXPECT_FALSE(same_disk(&a, nullptr));
}

// A disk image file and a loop device attached over it are two names of the same sectors: a
// clone from one onto the other would zero the source's first sectors before reading them.
TEST(RestoreChecks, CloneBetweenAFileAndALoopDeviceOverItIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  sysutil_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("d.img");
  std::vector<uint8_t> bytes(size_t(8192) * kSectorSize, 0);
  // Two MBR entries of type 0xDA, at 2048 and 4096, each with 1000 sectors.
  for (int i = 0; i < 2; ++i) {
    uint8_t* entry = bytes.data() + 446 + 16 * i;
    entry[4] = 0xDA;
    put_le32(entry + 8, uint32_t(kPartStart + i * 2048));
    put_le32(entry + 12, uint32_t(kPartSectors));
  }
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  write_file(path, bytes);
  // The loop device is attached over the file; if that cannot be done, the test is skipped.
  disk::test::LoopDevice loop(path);
  if (!loop.ok()) GTEST_SKIP() << "cannot attach a loop device here";
  std::unique_ptr<_DISK_INFOMATION> file_disk, loop_disk;
  ASSERT_TRUE(disk::open_disk(path, &file_disk));
  ASSERT_TRUE(disk::open_disk(loop.path(), &loop_disk));
  ASSERT_EQ(2u, file_disk->parts.size());
  ASSERT_EQ(2u, loop_disk->parts.size());

  struct Case {
    BACKUP_PARTITION_INFO* source;
    BACKUP_PARTITION_INFO* dest;
    bool refused;
  };
  // The first partition seen through the file and through the loop device is refused in either
  // direction as overlapping. The file's first against the loop's second shares no sector and is
  // accepted.
  const Case cases[] = {
      {file_disk->parts[0].get(), loop_disk->parts[0].get(), true},
      {loop_disk->parts[0].get(), file_disk->parts[0].get(), true},
      {file_disk->parts[0].get(), loop_disk->parts[1].get(), false},
  };
  for (const Case& c : cases) {
    RESTORE_REQUEST r;
    r.is_clone = 1;
    r.image_part = c.source;
    r.dest_part = c.dest;
    const Status st = check_destination_facts(r, DestinationFacts{});
    EXPECT_EQ(c.refused, !st) << c.source->disk->path << " -> " << c.dest->disk->path << ": " << st.message();
    if (c.refused) {
      EXPECT_NE(std::string::npos, st.message().find("overlaps the source")) << st.message();
    }
  }
}

// In sector mode the excluded sectors are taken off the used count and reported as lowered: 1000
// used and 100 excluded give 900 and 100. When more are excluded than used, the total stays full
// and nothing is lowered. Outside sector mode the total is the used count.
TEST(RestoreSteps, StepTotalsLeaveOutExcludedSectorsInSectorMode) {
  struct Case {
    uint64_t used, excluded;
    bool sector_mode;
    int64_t sub_total;
    uint64_t lowered;
  };
  const Case cases[] = {
      {1000, 100, true, 900, 100},
      {1000, 100, false, 1000, 0},
      {1000, 1000, true, 0, 1000},
      {100, 1000, true, 100, 0},  // more excluded than used: counted in full
      {0, 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    BACKUP_PARTITION_INFO p;
    disk::set_part_used_sectors(p, c.used);
    disk::set_rec_u64(p, pl::kExcludedSectors, c.excluded);
    const StepTotal t = restore_step_total(p, c.sector_mode);
    EXPECT_EQ(c.sub_total, t.sub_total) << c.used << "/" << c.excluded << "/" << c.sector_mode;
    EXPECT_EQ(c.lowered, t.lowered) << c.used << "/" << c.excluded << "/" << c.sector_mode;
  }
}

// The count doubles at 256 and again at 512 of the free-memory argument: 100 below 256, 200 from
// 256 to 511, and 400 at 512.
TEST(RestoreSteps, ReadAheadBuffersFollowFreeMemory) {
  EXPECT_EQ(100, read_ahead_buffer_count(0));
  EXPECT_EQ(100, read_ahead_buffer_count(255));
  EXPECT_EQ(200, read_ahead_buffer_count(256));
  EXPECT_EQ(200, read_ahead_buffer_count(511));
  EXPECT_EQ(400, read_ahead_buffer_count(512));
}

}  // namespace
}  // namespace tav::engine
