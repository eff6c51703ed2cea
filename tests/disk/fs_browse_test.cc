// The file-system browsers (disk/fs_browse.h) on the handlers' fixture images: ext2/3/4 with 1
// and 4 KiB blocks, FAT12/16/32 (4096-byte sectors among them), NTFS with 512-byte and 4 KiB
// clusters and 4096-byte sectors, bare and inside a partitioned disk. Every file read back in odd
// pieces equals its source (fragmented, sparse, resident and empty files among them); lookups
// follow each file system's name rules; what is not there or not supported fails cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/fs_browse.h"
#include "disk/fs_registry.h"
#include "tests/disk/disk_test_support.h"

namespace tav::disk {
namespace {

struct BrowseCase {
  const char* script;  // fixture script under tests/disk/fixtures
  const char* image;
  uint64_t start;  // the partition's first sector in the image
  uint64_t count;  // its sectors; 0: the rest of the image
  uint8_t type;
  const char* kind;  // kind_name()
  std::vector<std::pair<const char*, const char*>> files;  // path in the file system, source under src/
};

const std::vector<std::pair<const char*, const char*>> kExtFiles = {
    {"/random.bin", "random.bin"}, {"/text.txt", "text.txt"}, {"/sparse.bin", "sparse.bin"},
    {"/deep/a/b/c/nested.txt", "deep/a/b/c/nested.txt"}, {"/many/f007.txt", "many/f007.txt"}, {"/many/f299.txt", "many/f299.txt"}};
const std::vector<std::pair<const char*, const char*>> kFatFiles = {
    {"/Dir1/Dir2/Dir3/Deep File.txt", "deep.txt"}, {"/A long file name with spaces.text", "long.txt"},
    {"/empty.txt", "empty.txt"}, {"/after.bin", "after.bin"}, {"/frag.bin", "frag.bin"},
    {"/dir1/DIR2/dir3/deep FILE.TXT", "deep.txt"}};  // FAT ignores case
const std::vector<std::pair<const char*, const char*>> kNtfsFiles = {
    {"/frag.bin", "frag.bin"}, {"/filler.bin", "filler.bin"}, {"/readme.txt", "readme.txt"}, {"/tiny.txt", "tiny.txt"}};

const BrowseCase kCases[] = {
    {"make_ext.sh", "ext2_1k.img", 0, 0, 0x83, "ext2", kExtFiles},
    {"make_ext.sh", "ext3_4k.img", 0, 0, 0x83, "ext3", kExtFiles},
    {"make_ext.sh", "ext4_1k.img", 0, 0, 0x83, "ext4", kExtFiles},
    {"make_ext.sh", "mbr_disk.img", 2048, 57344, 0x83, "ext4", kExtFiles},
    {"make_fat.sh", "fat12.img", 0, 0, 0x01, "FAT12", kFatFiles},
    {"make_fat.sh", "fat16.img", 0, 0, 0x06, "FAT16", kFatFiles},
    {"make_fat.sh", "fat16_4k.img", 0, 0, 0x06, "FAT16", kFatFiles},
    {"make_fat.sh", "mbr.img", 2048, 81920, 0x0C, "FAT32", kFatFiles},
    {"make_ntfs.sh", "vol512.img", 0, 0, 0x07, "NTFS", kNtfsFiles},
    {"make_ntfs.sh", "sec4k.img", 0, 0, 0x07, "NTFS", kNtfsFiles},
    {"make_ntfs.sh", "disk.img", 2048, 0, 0x07, "NTFS", kNtfsFiles},
};

const test::FixtureFiles& fixture(const std::string& script) {
  if (script == "make_ext.sh") return test::fixture_files(script, {"mke2fs", "dumpe2fs", "debugfs", "resize2fs", "sfdisk"});
  if (script == "make_fat.sh") {
    return test::fixture_files(script, {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mshowfat", "sfdisk", "awk", "od"});
  }
  return test::fixture_files(script, {"mkntfs", "ntfscp", "ntfsinfo", "sfdisk", "ntfsresize"});
}

// The whole file at `path` read through the browser in pieces of `piece` bytes.
Status read_whole(FsBrowser* fs, const std::string& path, size_t piece, std::vector<uint8_t>* out) {
  FsNode node;
  if (Status st = browse_lookup(fs, path, &node); !st) return st;
  if (node.kind != NodeKind::kFile) return Status::invalid_argument(path + " is not a file");
  out->assign(node.size_bytes, 0xEE);
  for (uint64_t at = 0; at < node.size_bytes; at += piece) {
    const size_t n = size_t(std::min<uint64_t>(piece, node.size_bytes - at));
    if (Status st = fs->read(node, at, n, out->data() + at); !st) return st;
  }
  return Status::ok();
}

class FsBrowseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* script : {"make_ext.sh", "make_fat.sh", "make_ntfs.sh"}) fixture(script);
  }

  // Opens the browser on the partition of `image` (from `script`) at `start`, `count` sectors
  // (0: the rest), in place of the one open before.
  void open(const char* script, const char* image, uint64_t start, uint64_t count, uint8_t type) {
    fs_.reset();
    const test::FixtureFiles& files = fixture(script);
    disk_ = test::file_disk(files.file(image));
    ASSERT_NE(disk_, nullptr);
    BACKUP_PARTITION_INFO* part =
        test::add_file_partition(disk_.get(), start, count != 0 ? count : disk_->total_sectors - start, type);
    const Status st = open_fs_browser(part, &fs_);
    ASSERT_TRUE(st.is_ok()) << st.message();
  }

  std::unique_ptr<_DISK_INFOMATION> disk_;  // outlives the browser (declared first)
  std::unique_ptr<FsBrowser> fs_;
};

TEST_F(FsBrowseTest, FilesReadBackAsTheirSources) {
  for (const BrowseCase& c : kCases) {
    SCOPED_TRACE(c.image);
    const test::FixtureFiles& files = fixture(c.script);
    if (!files.have_tools) GTEST_SKIP() << c.script << " needs tools that are missing";
    ASSERT_EQ(files.status, 0) << c.script << " failed";
    ASSERT_NO_FATAL_FAILURE(open(c.script, c.image, c.start, c.count, c.type));
    FsBrowser* fs = fs_.get();
    EXPECT_EQ(fs->kind_name(), c.kind);
    for (const auto& [path, source] : c.files) {
      SCOPED_TRACE(path);
      const std::vector<uint8_t> want = test::file_bytes(files.file(std::string("src/") + source));
      // Pieces that cross every cluster, block and run boundary at odd places.
      for (size_t piece : {size_t{3001}, size_t{1} << 20}) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(read_whole(fs, path, piece, &got).is_ok());
        EXPECT_TRUE(got == want) << "differs, read in pieces of " << piece;
      }
    }
    FsNode missing;
    const Status st = browse_lookup(fs, "/no/such/file", &missing);
    EXPECT_EQ(st.code(), StatusCode::kNotFound) << st.message();
    EXPECT_NE(st.message().find("/no/such/file"), std::string::npos) << st.message();
  }
}

// The listing holds what the source holds at the root, without "." and ".." and without the
// volume's own metadata; ext keeps owners and modes, the others give the fixed ones.
TEST_F(FsBrowseTest, RootListingsShowTheFilesOnly) {
  struct ListCase {
    const char* script;
    const char* image;
    uint8_t type;
    std::vector<std::string> names;  // sorted, all of them
    bool owners;
  };
  const ListCase cases[] = {
      {"make_ext.sh", "ext4_4k.img", 0x83, {"deep", "lost+found", "many", "random.bin", "sparse.bin", "text.txt"}, true},
      {"make_fat.sh", "fat32.img", 0x0C,
       {"A long file name with spaces.text", "Dir1", "after.bin", "empty.txt", "frag.bin", "pagefile.sys"}, false},
      {"make_ntfs.sh", "vol4k.img", 0x07,
       {"filler.bin", "frag.bin", "hiberfil.sys", "pagefile.sys", "readme.txt", "tiny.txt"}, false},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.image);
    const test::FixtureFiles& files = fixture(c.script);
    if (!files.have_tools) GTEST_SKIP() << c.script << " needs tools that are missing";
    ASSERT_EQ(files.status, 0) << c.script << " failed";
    ASSERT_NO_FATAL_FAILURE(open(c.script, c.image, 0, 0, c.type));
    FsBrowser* fs = fs_.get();
    FsNode root;
    ASSERT_TRUE(fs->root(&root).is_ok());
    EXPECT_EQ(root.kind, NodeKind::kDirectory);
    std::vector<FsNode> entries;
    ASSERT_TRUE(fs->list(root, &entries).is_ok());
    std::vector<std::string> names;
    for (const FsNode& e : entries) {
      names.push_back(e.name);
      EXPECT_EQ(e.has_owner, c.owners) << e.name;
      if (!c.owners) {
        EXPECT_EQ(e.mode, e.kind == NodeKind::kDirectory ? 0755u : 0644u) << e.name;
      }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    std::string target;
    if (!c.owners) {
      EXPECT_FALSE(fs->read_link(entries.front(), &target).is_ok());
    }
  }
}

TEST_F(FsBrowseTest, WhatIsNoFileSystemIsRefused) {
  test::TempDir dir;
  const std::string zeros = dir.file("zeros.img");
  {
    std::ofstream f(zeros, std::ios::binary);
    f << std::string(1 << 20, '\0');
  }
  auto disk = test::file_disk(zeros);
  ASSERT_NE(disk, nullptr);
  BACKUP_PARTITION_INFO* part = test::add_file_partition(disk.get(), 0, disk->total_sectors, 0x83);
  std::unique_ptr<FsBrowser> fs;
  const Status st = open_fs_browser(part, &fs);
  EXPECT_FALSE(st.is_ok());
  EXPECT_EQ(fs, nullptr);
}

}  // namespace
}  // namespace tav::disk
