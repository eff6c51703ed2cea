// The copy onto a smaller partition on its own: a FAT16 volume whose files lie near its end (a
// live partition of an image file) goes onto a smaller partition of another image file, with a
// channel that records the step totals and can cancel the run at a chosen point. The run fills
// the step bar twice at half weight each; a cancel while the temporary copy is made leaves the
// destination untouched, one while the destination is written leaves its first sectors zero;
// the temporary directory is empty in every outcome.
#include "engine/restore_shrink.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine_report.h"
#include "core/progress_channel.h"
#include "disk/fs_registry.h"
#include "disk/part_record.h"
#include "engine/engine_channel.h"
#include "tests/disk/disk_test_support.h"

namespace tav::engine {
namespace {

using disk::test::add_file_partition;
using disk::test::file_bytes;
using disk::test::file_disk;
using disk::test::TempDir;

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

constexpr uint64_t kSourceSectors = 64 * 2048;
constexpr uint64_t kDestSectors = 24 * 2048;

// What the channel saw, and where it cancels: after `cancel_after` updates of step `cancel_step`
// (1: the copy into the temporary file, 2: the copy onto the destination; 0: never).
struct Recorder {
  int steps = 0;
  std::vector<double> weights;
  int updates = 0;
  int cancel_step = 0;
  int cancel_after = 0;
  THREAD_GUI_DATA* record = nullptr;
};
Recorder g_recorder;

void record_step_total(THREAD_GUI_DATA* r, int64_t total, double weight) {
  ++g_recorder.steps;
  g_recorder.updates = 0;
  g_recorder.weights.push_back(weight);
  builtin_channel_ops().set_sub_progress_total(r, total, weight);
}
void record_update(THREAD_GUI_DATA* r, uint32_t units) {
  builtin_channel_ops().sub_progress_update(r, units);
  if (g_recorder.steps == g_recorder.cancel_step && ++g_recorder.updates == g_recorder.cancel_after) {
    r->cancel.store(1);
  }
}

class RestoreShrinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tav_init_disk(); }
  void SetUp() override {
    if (!disk::test::have_tools({"mkfs.fat", "mcopy", "mdel", "fsck.fat"})) {
      GTEST_SKIP() << "needs dosfstools and mtools";
    }
    ASSERT_TRUE(work_.ok());
    source_image_ = work_.file("source.img");
    // The files after a filler that is then deleted: they lie near the volume's end.
    ASSERT_EQ(shell("truncate -s " + std::to_string(kSourceSectors * 512) + " " + q(source_image_) +
                    " && mkfs.fat -F 16 -s 4 " + q(source_image_) + " >/dev/null && head -c " +
                    std::to_string(48 << 20) + " /dev/zero >" + q(work_.file("filler")) +
                    " && head -c 12000000 /dev/urandom >" + q(work_.file("data.bin")) +
                    " && MTOOLS_SKIP_CHECK=1 mcopy -i " + q(source_image_) + " " + q(work_.file("filler")) +
                    " ::/filler && MTOOLS_SKIP_CHECK=1 mcopy -i " + q(source_image_) + " " +
                    q(work_.file("data.bin")) + " ::/data.bin && MTOOLS_SKIP_CHECK=1 mdel -i " + q(source_image_) +
                    " ::/filler"),
              0);
    ops_ = builtin_channel_ops();
    ops_.set_sub_progress_total = record_step_total;
    ops_.sub_progress_update = record_update;
    libtavpub_init_thread_gui_data(&record_);
    record_.ops = &ops_;
    libtavbak_set_thread_gui(&record_, message_, &error_flag_);
    g_recorder = Recorder{};
  }
  void TearDown() override { libtavbak_set_thread_gui(nullptr, nullptr, nullptr); }

  TempDir work_;
  std::string source_image_;
  GUI_OPS ops_{};
  THREAD_GUI_DATA record_;
  char message_[kMessageBufferBytes] = {};
  int32_t error_flag_ = 0;
};

TEST_F(RestoreShrinkTest, ProgressAndCancelAtEachStepAndTheTemporaryFileGoes) {
  struct Case {
    const char* name;
    int cancel_step;
    bool dest_untouched;  // nothing was written to the destination
    bool dest_valid;      // the destination holds the volume
  };
  const Case cases[] = {
      {"no cancel", 0, false, true},
      {"cancel while the temporary copy is made", 1, true, false},
      {"cancel while the destination is written", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source_disk = file_disk(source_image_);
    ASSERT_NE(source_disk, nullptr);
    BACKUP_PARTITION_INFO* source = add_file_partition(source_disk.get(), 0, kSourceSectors, 0x0E);
    disk::attach_file_system(source);
    ASSERT_NE(source->fs, nullptr);
    const uint64_t used = disk::part_used_sectors(*source);

    const std::string dest_image = work_.file("dest.img");
    {
      std::vector<uint8_t> old(size_t(kDestSectors + 4096) * 512, 0xA5);
      FILE* f = std::fopen(dest_image.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(old.data(), 1, old.size(), f), old.size());
      std::fclose(f);
    }
    auto dest_disk = file_disk(dest_image);
    BACKUP_PARTITION_INFO* dest = add_file_partition(dest_disk.get(), 2048, kDestSectors, 0x0E);
    const std::vector<uint8_t> before = file_bytes(dest_image);

    const std::string temp_dir = work_.file("temp");
    std::filesystem::create_directories(temp_dir);
    g_recorder = Recorder{};
    g_recorder.cancel_step = c.cancel_step;
    g_recorder.cancel_after = 1;  // the copies come in pieces of 4 MiB: more follow
    record_.cancel.store(0);
    record_.error_count.store(0);
    libtavpub_set_progress_total(&record_, used);

    COPY_CONTEXT context;
    context.error_count = &record_.error_count;
    context.cancel = &record_.cancel;
    context.channel = &record_;
    context.source = source;
    context.dest = dest;
    EXPECT_EQ(copy_onto_smaller_partition(&context, temp_dir), 0) << message_;
    EXPECT_EQ(record_.error_count.load(), 0) << message_;
    EXPECT_TRUE(std::filesystem::is_empty(temp_dir)) << "the temporary copy was left behind";

    const std::vector<uint8_t> after = file_bytes(dest_image);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(after.begin() + (2048 + kDestSectors) * 512, after.end(),
                           before.begin() + (2048 + kDestSectors) * 512))
        << "bytes past the partition changed";
    if (c.dest_untouched) {
      EXPECT_TRUE(after == before) << "the destination was written";
    }
    if (c.dest_valid) {
      EXPECT_EQ(g_recorder.steps, 2);
      EXPECT_EQ(g_recorder.weights, (std::vector<double>{0.5, 0.5}));
      EXPECT_LT(record_.remaining, used / 20) << "the run's bar did not come near its end";
      const std::string part_file = work_.file("part.img");
      ASSERT_EQ(shell("dd if=" + q(dest_image) + " of=" + q(part_file) + " bs=512 skip=2048 count=" +
                      std::to_string(kDestSectors) + " status=none"),
                0);
      EXPECT_EQ(shell("fsck.fat -n " + q(part_file) + " >/dev/null"), 0);
      EXPECT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + q(part_file) + " ::/data.bin " +
                      q(work_.file("back.bin"))),
                0);
      EXPECT_TRUE(file_bytes(work_.file("back.bin")) == file_bytes(work_.file("data.bin")));
    } else if (!c.dest_untouched) {
      const size_t first = 2048 * 512;
      const auto zero = [](uint8_t b) { return b == 0; };
      EXPECT_TRUE(std::all_of(after.begin() + first, after.begin() + first + 8 * 512, zero))
          << "a cancelled copy left a boot sector";
    }
  }
}

}  // namespace
}  // namespace tav::engine
