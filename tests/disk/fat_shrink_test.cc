// Shrinking FAT volumes in place: volumes made by mkfs.fat and filled by mtools
// (tests/disk/fixtures/make_fat.sh) get a large filler file, then files, a fragmented file and
// nested directories written after it, near the volume's end; the filler is deleted and the
// volume shrunk below where those lie, so their clusters, chains and directory entries must
// move. Each result passes fsck.fat and holds every file; refusals leave the volume untouched;
// a shrink cut short leaves no volume a probe accepts.
#include "disk/fat_shrink.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "disk/fat_reader.h"
#include "disk/fs_registry.h"
#include "tests/disk/disk_test_support.h"
#include "tests/disk/faulty_partition.h"

namespace tav::disk {
namespace {

using fat::FatKind;
using test::add_file_partition;
using test::fat_fixture;
using test::q;
using test::shell;
using test::FaultyPartition;
using test::file_bytes;
using test::file_disk;
using test::TempDir;

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Bytes that differ from file to file and from block to block.
std::vector<uint8_t> content(size_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = uint8_t(x >> 16);
  }
  return b;
}

// A file written onto the volume by the test: its path on the volume and its content.
struct PutFile {
  std::string path;
  std::vector<uint8_t> bytes;
};

bool mcopy_in(const std::string& image, const std::string& scratch, const PutFile& f) {
  return write_bytes(scratch, f.bytes) &&
         shell("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + q(image) + " " + q(scratch) + " " + q("::" + f.path)) == 0;
}

bool mdel(const std::string& image, const std::string& path) {
  return shell("MTOOLS_SKIP_CHECK=1 mdel -i " + q(image) + " " + q("::" + path)) == 0;
}

bool mmd(const std::string& image, const std::string& path) {
  return shell("MTOOLS_SKIP_CHECK=1 mmd -i " + q(image) + " " + q("::" + path)) == 0;
}

// FAT32 allocates from the FSInfo hint: pointing it at cluster 2 makes the next file take the
// first free clusters, the holes included.
bool rewind_free_hint(const std::string& image) {
  const std::vector<uint8_t> boot = file_bytes(image);
  if (boot.size() < 512 || get_le16(&boot[22]) != 0) return true;  // FAT12/16 have no hint
  const uint64_t fsinfo = get_le16(&boot[48]);
  return test::patch_file(image, fsinfo * 512 + 492, {2, 0, 0, 0});
}

fat::Geometry geometry_of(const std::string& image) {
  fat::Geometry geo;
  const std::vector<uint8_t> bytes = file_bytes(image);
  EXPECT_TRUE(bytes.size() >= 512 && fat::decode_boot_sector(bytes, &geo).is_ok());
  return geo;
}

// The highest cluster of the file or directory at `path` (0 when it cannot be read), and the
// number of pieces it lies in.
uint32_t last_cluster(BACKUP_PARTITION_INFO* part, const std::string& path, size_t* pieces = nullptr) {
  std::unique_ptr<fat::Volume> volume;
  if (part->ops->open(part, kOpenRead) != 0) return 0;
  uint32_t last = 0;
  if (fat::Volume::open(part, &volume).is_ok()) {
    fat::DirEntry entry;
    bool found = false;
    std::vector<fat::ClusterRun> runs;
    if (volume->find(path, &entry, &found).is_ok() && found && entry.first_cluster != 0) {
      const uint64_t cluster_bytes = volume->geometry().cluster_bytes();
      const uint64_t clusters = entry.is_directory() ? 1 : (entry.size_bytes + cluster_bytes - 1) / cluster_bytes;
      if (volume->chain_runs(entry.first_cluster, clusters, &runs).is_ok()) {
        for (const fat::ClusterRun& r : runs) last = std::max(last, r.first_cluster + r.count - 1);
        if (pieces != nullptr) *pieces = runs.size();
      }
    }
  }
  part->ops->close(part);
  return last;
}

int fsck(const std::string& image, std::string* output) {
  const std::string out = image + ".fsck.txt";
  const int status = shell("fsck.fat -n " + q(image) + " > " + q(out) + " 2>&1");
  const std::vector<uint8_t> text = file_bytes(out);
  output->assign(text.begin(), text.end());
  return status;
}

// The fixture's own files (make_fat.sh), which lie at the volume's start.
struct FixtureFile {
  const char* path;
  const char* source;
};
constexpr FixtureFile kFixtureFiles[] = {
    {"/Dir1/Dir2/Dir3/Deep File.txt", "deep.txt"},
    {"/A long file name with spaces.text", "long.txt"},
    {"/frag.bin", "frag.bin"},
    {"/pagefile.sys", "pagefile.sys"},
};

class FatShrinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tav_init_disk(); }
  void SetUp() override {
    const test::FixtureFiles& fx = fat_fixture();
    if (!fx.have_tools) GTEST_SKIP() << "needs dosfstools, mtools and sfdisk";
    ASSERT_EQ(fx.status, 0) << "make_fat.sh failed";
    ASSERT_TRUE(work_.ok());
  }
  static std::string fixture(const std::string& name) { return fat_fixture().file(name); }

  // Copies the fixture volume `name`, writes /keep.bin of `keep_bytes` (kept), then a filler
  // that takes all but `tail_room` bytes of the free space, then the tail: /a.bin, small files
  // with holes between them, /frag.bin split over the holes, and last /tail/sub/deeper/b.txt
  // (directories beyond the new end). Deletes the filler. Returns the files written.
  std::vector<PutFile> prepare(const std::string& name, const std::string& image, uint64_t tail_room,
                               uint64_t keep_bytes) {
    std::vector<PutFile> files;
    EXPECT_TRUE(test::copy_file(fixture(name), image));
    const std::string scratch = work_.file("scratch.bin");
    if (keep_bytes > 0) {
      files.push_back({"/keep.bin", content(size_t(keep_bytes), 7)});
      EXPECT_TRUE(mcopy_in(image, scratch, files.back()));
    }
    uint64_t free_bytes = 0;
    {
      auto disk = file_disk(image);
      BACKUP_PARTITION_INFO* part = add_file_partition(disk.get(), 0, disk->total_sectors, 0x0E);
      std::unique_ptr<fat::Volume> volume;
      EXPECT_EQ(part->ops->open(part, kOpenRead), 0);
      EXPECT_TRUE(fat::Volume::open(part, &volume).is_ok());
      uint64_t used = 0;
      uint32_t last = 0;
      const auto ignore = [](const fat::ClusterRun&) { return Status::ok(); };
      EXPECT_TRUE(volume->scan_used_clusters(ignore, &used, &last).is_ok());
      free_bytes = (volume->geometry().cluster_count - used) * volume->geometry().cluster_bytes();
      part->ops->close(part);
    }
    if (free_bytes <= tail_room ||
        !mcopy_in(image, scratch, {"/filler.bin", std::vector<uint8_t>(size_t(free_bytes - tail_room), 0x46)})) {
      ADD_FAILURE() << "no room for the filler";
      return {};
    }
    files.push_back({"/a.bin", content(70000, 1)});
    EXPECT_TRUE(mcopy_in(image, scratch, files.back()));
    // Small files with holes between them, then one larger file that fills the holes first.
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(mcopy_in(image, scratch, {"/piece" + std::to_string(i), content(5000, 10 + i)}));
    }
    for (int i = 0; i < 6; i += 2) EXPECT_TRUE(mdel(image, "/piece" + std::to_string(i)));
    for (int i = 1; i < 6; i += 2) files.push_back({"/piece" + std::to_string(i), content(5000, 10 + i)});
    EXPECT_TRUE(rewind_free_hint(image));
    files.push_back({"/tailfrag.bin", content(24000, 3)});
    EXPECT_TRUE(mcopy_in(image, scratch, files.back()));
    EXPECT_TRUE(mmd(image, "/tail") && mmd(image, "/tail/sub") && mmd(image, "/tail/sub/deeper"));
    files.push_back({"/tail/sub/deeper/b.txt", content(3000, 2)});
    EXPECT_TRUE(mcopy_in(image, scratch, files.back()));
    EXPECT_TRUE(mdel(image, "/filler.bin"));
    std::string fsck_out;
    EXPECT_EQ(fsck(image, &fsck_out), 0) << fsck_out;
    return files;
  }

  void expect_files(const std::string& image, const std::vector<PutFile>& files) {
    const std::string out = work_.file("read_back");
    for (const FixtureFile& f : kFixtureFiles) {
      SCOPED_TRACE(f.path);
      std::remove(out.c_str());
      ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + q(image) + " " + q(std::string("::") + f.path) + " " +
                      q(out)),
                0);
      EXPECT_TRUE(file_bytes(out) == file_bytes(fixture(std::string("src/") + f.source)));
    }
    for (const PutFile& f : files) {
      SCOPED_TRACE(f.path);
      std::remove(out.c_str());
      ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + q(image) + " " + q("::" + f.path) + " " + q(out)), 0);
      EXPECT_TRUE(file_bytes(out) == f.bytes);
    }
  }

  TempDir work_;
};

struct ShrinkCase {
  const char* name;
  const char* image;
  FatKind kind;
  uint64_t keep_bytes;   // a file kept at the volume's start
  uint64_t new_sectors;  // 0: the smallest size the shrink allows
};

constexpr uint64_t kTailRoom = 1u << 20;

constexpr ShrinkCase kShrinkCases[] = {
    // 2 KiB clusters: the FATs shrink too, and the data area moves down.
    {"FAT16 20 MiB -> 10 MiB", "fat16.img", FatKind::kFat16, 0, 10 * 2048},
    // 512-byte clusters: FAT32 keeps at least 65525 clusters, about 33 MiB.
    {"FAT32 40 MiB -> 36 MiB", "fat32.img", FatKind::kFat32, 0, 36 * 2048},
    // More in use than FAT16's least cluster count: at its least size every cluster is in use.
    {"FAT16 shrunk until its FAT is full", "fat16.img", FatKind::kFat16, 9u << 20, 0},
};

// A cluster number above this lies beyond a volume of `sectors` sectors, whatever its FATs.
uint64_t last_possible_cluster(const fat::Geometry& g, uint64_t sectors) {
  return (sectors - g.reserved_sectors - g.root_dir_sectors - g.fat_count) / g.sectors_per_cluster + 1;
}

TEST_F(FatShrinkTest, ShrunkVolumesAreCleanAndKeepEveryFile) {
  for (const ShrinkCase& c : kShrinkCases) {
    SCOPED_TRACE(c.name);
    const std::string image = work_.file("shrink.img");
    const std::vector<PutFile> files = prepare(c.image, image, kTailRoom, c.keep_bytes);
    ASSERT_FALSE(files.empty());
    const fat::Geometry before = geometry_of(image);
    auto disk = file_disk(image);
    ASSERT_NE(disk, nullptr);
    BACKUP_PARTITION_INFO* part = add_file_partition(disk.get(), 0, disk->total_sectors, 0x0E);
    uint64_t new_sectors = c.new_sectors;
    if (new_sectors == 0) {
      const FILE_SYSTEM_TYPE* handler = file_system_by_code(c.kind == FatKind::kFat32 ? FS_FAT32 : FS_FAT16);
      const int64_t min_bytes = handler->min_size_bytes(part);
      ASSERT_GT(min_bytes, 0);
      new_sectors = uint64_t(min_bytes) / 512;
    }
    const uint64_t new_end_cluster = last_possible_cluster(before, new_sectors);
    // The tail lies beyond the new end: the shrink has clusters and directories to move.
    size_t pieces = 0;
    ASSERT_GT(last_cluster(part, "/tailfrag.bin", &pieces), new_end_cluster);
    ASSERT_GT(pieces, 1u) << "the fragmented file lies in one piece";
    ASSERT_GT(last_cluster(part, "/tail/sub/deeper"), new_end_cluster);

    const Status st = shrink_fat(part, new_sectors);
    ASSERT_TRUE(st.is_ok()) << st.message();
    EXPECT_EQ(part->fd, -1) << "the partition is closed again";
    ASSERT_EQ(::truncate(image.c_str(), off_t(new_sectors * 512)), 0) << "the volume ends within its new size";
    std::string out;
    EXPECT_EQ(fsck(image, &out), 0) << out;
    const fat::Geometry after = geometry_of(image);
    EXPECT_EQ(after.kind, c.kind);
    EXPECT_EQ(after.total_sectors, new_sectors);
    EXPECT_LE(after.fat_sectors, before.fat_sectors);
    if (c.new_sectors == 0) {
      const std::string full = std::to_string(after.cluster_count) + "/" + std::to_string(after.cluster_count);
      EXPECT_NE(out.find(full + " clusters"), std::string::npos) << "every cluster is in use:\n" << out;
    }
    expect_files(image, files);
    if (c.kind == FatKind::kFat32) {
      const std::vector<uint8_t> bytes = file_bytes(image);
      const uint32_t backup = get_le16(&bytes[50]);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 512, bytes.begin() + backup * 512))
          << "the backup boot sector is patched the same way";
    }
  }
}

TEST_F(FatShrinkTest, SizesThatCannotHoldTheVolumeAreRefusedWithNothingWritten) {
  struct Case {
    const char* name;
    const char* image;
    int64_t sectors;  // > 0: the new size; <= 0: the least size plus this
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"one cluster below the least size", "fat16.img", -4, StatusCode::kInvalidArgument, "needs at least"},
      {"FAT16 below 4085 clusters", "fat16.img", 6 * 2048, StatusCode::kNotSupported, "too few for FAT16"},
      {"FAT32 below 65525 clusters", "fat32.img", 30 * 2048, StatusCode::kNotSupported, "too few for FAT32"},
      {"4096-byte sectors", "fat16_4k.img", 12 * 2048, StatusCode::kNotSupported, "512-byte sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = work_.file("refused.img");
    std::remove(image.c_str());
    std::vector<PutFile> files;
    if (c.sectors <= 0) {
      files = prepare(c.image, image, kTailRoom, 9u << 20);
    } else {
      ASSERT_TRUE(test::copy_file(fixture(c.image), image));
    }
    const std::vector<uint8_t> before = file_bytes(image);
    auto disk = file_disk(image);
    ASSERT_NE(disk, nullptr);
    BACKUP_PARTITION_INFO* part = add_file_partition(disk.get(), 0, disk->total_sectors, 0x0E);
    uint64_t sectors = uint64_t(c.sectors);
    if (c.sectors <= 0) {
      const int64_t min_bytes = file_system_by_code(FS_FAT16)->min_size_bytes(part);
      ASSERT_GT(min_bytes, 0);
      sectors = uint64_t(min_bytes / 512 + c.sectors);
    }
    const Status st = shrink_fat(part, sectors);
    EXPECT_EQ(st.code(), c.code) << st.message();
    EXPECT_NE(st.message().find(c.message), std::string::npos) << st.message();
    EXPECT_TRUE(file_bytes(image) == before) << "nothing is written";
  }
}

TEST_F(FatShrinkTest, AnInterruptedShrinkLeavesNoVolumeAProbeAccepts) {
  const std::string image = work_.file("cut.img");
  ASSERT_FALSE(prepare("fat16.img", image, kTailRoom, 0).empty());
  FaultyPartition original;
  original.content = file_bytes(image);
  constexpr uint64_t kNewSectors = 10 * 2048;

  FaultyPartition whole = original;
  BACKUP_PARTITION_INFO whole_part;
  whole.attach(&whole_part);
  ASSERT_TRUE(shrink_fat(&whole_part, kNewSectors).is_ok());
  const uint64_t writes = whole.written;
  ASSERT_GT(writes, 100u);
  const FILE_SYSTEM_TYPE* fat16 = file_system_by_code(FS_FAT16);
  EXPECT_EQ(fat16->probe(&whole_part), 1);

  for (const uint64_t budget : {uint64_t{0}, uint64_t{1}, writes / 3, writes * 2 / 3, writes - 1}) {
    SCOPED_TRACE("writes fail after " + std::to_string(budget) + " of " + std::to_string(writes) + " sectors");
    FaultyPartition cut = original;
    cut.write_budget = budget;
    BACKUP_PARTITION_INFO part;
    cut.attach(&part);
    const Status st = shrink_fat(&part, kNewSectors);
    ASSERT_FALSE(st.is_ok());
    if (budget == 0) {
      EXPECT_TRUE(cut.content == original.content);
      continue;
    }
    EXPECT_NE(st.message().find("no longer usable"), std::string::npos) << st.message();
    EXPECT_EQ(fat16->probe(&part), 0);
  }
}

}  // namespace
}  // namespace tav::disk
