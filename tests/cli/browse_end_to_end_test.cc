// `tav ls` and `tav extract` end to end through the built binary, run by a user who is not root
// and may only read the storage: a disk made by tests/fixtures/test_disk.sh ("browse": FAT32,
// ext4 and NTFS with non-ASCII names, empty files and directories, symbolic links and a sparse
// file on ext4) is backed up twice (full, then incremental), and what is listed and extracted
// from each partition of each snapshot must be what the source held at that time. A damaged
// unit under a file fails that file by name and the others are still extracted; nothing is
// written outside the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "tests/cli/cli_test_support.h"
#include "tests/cli/disk_fixture.h"

namespace tav::cli_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// What a tree holds, by relative path: "f:" and the content for a file, "l:" and the target for
// a link, "d" for a directory. File-system metadata (lost+found, NTFS system files) is left out.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel.rfind("lost+found", 0) == 0 || rel[0] == '$' || rel.rfind("System Volume Information", 0) == 0) continue;
    if (it->is_symlink()) {
      entries[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[rel] = "d";
    } else {
      entries[rel] = "f:" + read_text(it->path().string());
    }
  }
  return entries;
}

bool put_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return bool(f.flush());
}

bool is_excluded(const std::string& rel) { return rel == "pagefile.sys" || rel == "hiberfil.sys"; }

// The extracted tree equals the mirror `expected_dir` (less the names in `left_out`); the paging
// and hibernation files, whose data the backup leaves out, hold zeros of their size.
void expect_same_tree(const std::string& got_dir, const std::string& expected_dir,
                      const std::vector<std::string>& left_out = {}) {
  auto expected = tree_of(expected_dir);
  for (const std::string& name : left_out) expected.erase(name);
  const auto got = tree_of(got_dir);
  std::vector<std::string> expected_names, got_names;
  for (const auto& [name, what] : expected) expected_names.push_back(name);
  for (const auto& [name, what] : got) got_names.push_back(name);
  ASSERT_EQ(got_names, expected_names);
  for (const auto& [name, what] : expected) {
    const std::string& extracted = got.at(name);
    if (is_excluded(name)) {
      EXPECT_EQ(extracted.size(), what.size()) << name;
      EXPECT_TRUE(std::all_of(extracted.begin() + 2, extracted.end(), [](char c) { return c == 0; })) << name;
    } else {
      EXPECT_TRUE(extracted == what) << name << " differs";
    }
  }
}

struct BrowsePartition {
  const char* number;
  const char* fs;  // the fixture script's name, and the mirror's subdirectory
};
constexpr BrowsePartition kBrowsed[] = {{"1", "fat"}, {"2", "ext"}, {"3", "ntfs"}};

// One disk, backed up full and then incremental (after test_disk.sh change 1), shared by the
// tests of this file; the storage and its parents readable by everyone.
class BrowseEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Shared;
    Shared& s = *shared_;
    if (!s.tmp.ok()) {
      s.skip = "no temporary directory";
      return;
    }
    const std::string disk = s.tmp.file("disk.img");
    s.disk = disk;
    const std::string state = s.tmp.file("state");
    const int made = disk_tool("browse " + shell_quote(disk) + " mbr " + shell_quote(state), true);
    if (made == 3) {
      s.skip = "a tool of sfdisk, dosfstools, mtools, e2fsprogs or ntfs-3g is missing";
      return;
    }
    if (made != 0) {
      s.failure = "test_disk.sh browse failed";
      return;
    }
    s.store = s.tmp.file("store");
    for (int step = 0; step < 2; ++step) {
      if (step > 0 && disk_tool("change " + shell_quote(disk) + " 1 " + shell_quote(state)) != 0) {
        s.failure = "test_disk.sh change failed";
        return;
      }
      if (shell("cp -a " + shell_quote(state) + " " + shell_quote(s.tmp.file("state" + std::to_string(step)))) != 0) {
        s.failure = "cannot copy the mirror";
        return;
      }
      const RunResult r = run_tav(s.tmp, {"backup", disk, s.store});
      if (r.exit_status != 0) {
        s.failure = "backup failed: " + describe(r);
        return;
      }
    }
    // Only read access for the user the commands run as.
    if (shell("chmod 0755 " + shell_quote(s.tmp.file("")) + " && chmod -R a+rX " + shell_quote(s.store)) != 0) {
      s.failure = "chmod failed";
    }
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    if (!shared_->skip.empty()) GTEST_SKIP() << shared_->skip;
    ASSERT_TRUE(shared_->failure.empty()) << shared_->failure;
    ASSERT_TRUE(scratch_.ok());
    // A place of the user's own to write into.
    work_ = scratch_.file("work");
    ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chmod(scratch_.file("").c_str(), 0755), 0);
      ASSERT_EQ(::chown(work_.c_str(), kNobody, kNobody), 0);
    }
  }

  static std::string state_at(int snapshot) { return shared_->tmp.file("state" + std::to_string(snapshot - 1)); }
  std::string work(const std::string& name) const { return work_ + "/" + name; }

  // As a user who may only read the storage, when the test runs as root.
  RunResult tav(const std::vector<std::string>& args) { return run_tav(scratch_, args, kNobody); }
  RunResult ls(int snapshot, const char* partition, const std::vector<std::string>& paths = {}) {
    std::vector<std::string> args = {"ls", shared_->store, "--snapshot", std::to_string(snapshot), "--partition",
                                     partition};
    args.insert(args.end(), paths.begin(), paths.end());
    return tav(args);
  }
  RunResult extract(const std::string& store, int snapshot, const char* partition, const std::string& to,
                    const std::vector<std::string>& paths, bool force = false) {
    std::vector<std::string> args = {"extract", store, "--snapshot", std::to_string(snapshot), "--partition",
                                     partition, "--to", to};
    if (force) args.push_back("--force");
    args.insert(args.end(), paths.begin(), paths.end());
    return tav(args);
  }

  struct Shared {
    TempDir tmp;
    std::string disk;  // as at the second snapshot
    std::string store;
    std::string skip;
    std::string failure;
  };
  static Shared* shared_;
  TempDir scratch_;
  std::string work_;
};

BrowseEndToEnd::Shared* BrowseEndToEnd::shared_ = nullptr;

TEST_F(BrowseEndToEnd, ExtractedFilesEqualTheSourceInEverySnapshot) {
  for (int snapshot : {1, 2}) {
    for (const BrowsePartition& p : kBrowsed) {
      SCOPED_TRACE(std::string("snapshot ") + std::to_string(snapshot) + ", " + p.fs);
      const std::string to = work(std::string(p.fs) + std::to_string(snapshot));
      const RunResult r = extract(shared_->store, snapshot, p.number, to, {"/"});
      ASSERT_EQ(r.exit_status, 0) << describe(r);
      expect_same_tree(to, state_at(snapshot) + "/" + p.fs);
    }
  }
  // ext4 keeps modes, times and holes; the files belong to the user who extracted them.
  const std::string ext = work("ext2");
  const std::string source = state_at(2) + "/ext";
  for (const char* name : {"private.txt", "docs/script.sh", "README.txt", "naïve café/résumé.txt", "empty dir"}) {
    SCOPED_TRACE(name);
    struct stat got {}, want {};
    ASSERT_EQ(::lstat((ext + "/" + name).c_str(), &got), 0);
    ASSERT_EQ(::lstat((source + "/" + name).c_str(), &want), 0);
    EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_uid, ::geteuid() == 0 ? kNobody : ::geteuid());
  }
  struct stat sparse {};
  ASSERT_EQ(::stat((ext + "/sparse.bin").c_str(), &sparse), 0);
  EXPECT_EQ(sparse.st_size, 4 << 20);
  EXPECT_LE(uint64_t(sparse.st_blocks) * 512, uint64_t{64} << 10) << "the holes were written out";
}

TEST_F(BrowseEndToEnd, LsListsEntriesLikeLsL) {
  struct Case {
    const char* what;
    int snapshot;
    const char* partition;
    std::vector<std::string> paths;
    std::vector<std::string> lines;  // substrings of lines that must show
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"ext4 root", 1, "2", {}, {"lrwxrwxrwx", "link to readme -> README.txt", "dangling -> no such/file",
                                 "4194304 ", "sparse.bin", "drwxr-xr-x", "naïve café\n", "-rw------- ", "private.txt"},
       {"step1.bin"}},
      {"ext4 root, incremental", 2, "2", {"/"}, {"step1.bin", "big.bin"}, {}},
      {"ext4 subdirectory", 1, "2", {"/naïve café"}, {"résumé.txt", "            0 ", "empty too.txt"}, {"README.txt"}},
      {"ext4 link path lists itself", 1, "2", {"/docs/notes/link up"}, {"/docs/notes/link up -> ../../big.bin"}, {}},
      {"FAT32 root", 1, "1", {}, {"日本語.txt", "README.txt", "docs", "naïve café", "empty dir", "    -     - "}, {}},
      {"FAT32 path in another case", 1, "1", {"/DOCS/NOTES"}, {"notes.txt"}, {}},
      {"NTFS root", 2, "3", {}, {"résumé.txt", "日本語.txt", "step1.bin", "     1048576 "}, {"$MFT", "$Bitmap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = ls(c.snapshot, c.partition, c.paths);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    for (const std::string& line : c.absent) EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // What is not there fails with the path named.
  const RunResult missing = ls(1, "2", {"/no/such"});
  EXPECT_EQ(missing.exit_status, 1) << describe(missing);
  EXPECT_NE(missing.err.find("/no/such"), std::string::npos) << describe(missing);
  const RunResult no_partition = ls(1, "9");
  EXPECT_EQ(no_partition.exit_status, 1) << describe(no_partition);
}

TEST_F(BrowseEndToEnd, ExtractsChosenPathsAndNeverWritesOutside) {
  const std::string to = work("chosen");
  const RunResult r = extract(shared_->store, 1, "2", to, {"/naïve café/résumé.txt", "/docs", "/link to readme"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  const std::string source = state_at(1) + "/ext";
  EXPECT_EQ(read_text(to + "/résumé.txt"), read_text(source + "/naïve café/résumé.txt"));
  expect_same_tree(to + "/docs", source + "/docs");
  EXPECT_EQ(fs::read_symlink(to + "/link to readme").string(), "README.txt");

  // Existing files are kept without --force and replaced with it.
  ASSERT_TRUE(put_file(to + "/résumé.txt", "mine\n"));
  const RunResult kept = extract(shared_->store, 1, "2", to, {"/naïve café/résumé.txt"});
  EXPECT_EQ(kept.exit_status, 1) << describe(kept);
  EXPECT_NE(kept.err.find("--force"), std::string::npos) << describe(kept);
  EXPECT_EQ(read_text(to + "/résumé.txt"), "mine\n");
  const RunResult forced = extract(shared_->store, 1, "2", to, {"/naïve café/résumé.txt"}, true);
  EXPECT_EQ(forced.exit_status, 0) << describe(forced);
  EXPECT_EQ(read_text(to + "/résumé.txt"), read_text(source + "/naïve café/résumé.txt"));

  // A link in the destination where a directory goes is not followed, even with --force.
  const std::string trap = work("trap");
  const std::string outside = work("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(trap.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (trap + "/docs").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(outside.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::lchown((trap + "/docs").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(trap.c_str(), kNobody, kNobody), 0);
  }
  const RunResult trapped = extract(shared_->store, 1, "2", trap, {"/docs"}, true);
  EXPECT_EQ(trapped.exit_status, 1) << describe(trapped);
  EXPECT_TRUE(fs::is_empty(outside)) << "a file was written through the link";
}

// The middle of big.bin, found in the volume files by its bytes (random data is stored as it
// is), damaged in a copy of the storage: extracting fails that file by name and exits 1, while
// every other file is extracted equal to the source, in the full snapshot and in the
// incremental that reads big.bin through it.
TEST_F(BrowseEndToEnd, DamagedUnitUnderAFileFailsThatFileOnly) {
  for (const BrowsePartition& p : kBrowsed) {
    SCOPED_TRACE(p.fs);
    const std::string copy = scratch_.file(std::string("damaged-") + p.fs);
    fs::copy(shared_->store, copy);
    ASSERT_EQ(shell("chmod -R a+rX " + shell_quote(copy)), 0);
    const std::string big = read_text(state_at(1) + "/" + p.fs + "/big.bin");
    ASSERT_EQ(big.size(), 1048576u);
    const std::string needle = big.substr(512 * 1024, 256);
    bool damaged = false;
    for (const auto& e : fs::directory_iterator(copy)) {
      std::string bytes = read_text(e.path().string());
      const size_t at = bytes.find(needle);
      if (at == std::string::npos) continue;
      for (size_t i = at; i < at + needle.size(); ++i) bytes[i] = char(bytes[i] ^ 0x5A);
      ASSERT_TRUE(put_file(e.path().string(), bytes));
      damaged = true;
      break;
    }
    ASSERT_TRUE(damaged) << "the data of big.bin was not found in the volume files";
    for (int snapshot : {1, 2}) {
      SCOPED_TRACE(snapshot);
      const std::string to = work(std::string("damaged-") + p.fs + std::to_string(snapshot));
      const RunResult r = extract(copy, snapshot, p.number, to, {"/"});
      EXPECT_EQ(r.exit_status, 1) << describe(r);
      EXPECT_NE(r.err.find("/big.bin: cannot read: damaged data"), std::string::npos) << describe(r);
      EXPECT_FALSE(fs::exists(to + "/big.bin")) << "a damaged file was left behind";
      expect_same_tree(to, state_at(snapshot) + "/" + p.fs, {"big.bin"});
    }
  }
}

// A FAT long name may hold any character its checksum does not cover: "empty dir" with its space
// made a "/" in the disk's directory entry is refused by name and creates nothing, while the
// rest of the file system is extracted.
TEST_F(BrowseEndToEnd, ANameWithASlashIsRefused) {
  std::string bytes = read_text(shared_->disk);
  const std::string long_name_part("\x20\x00" "d\x00" "i\x00" "r\x00" "\x00\x00", 10);  // " dir" and its end
  const size_t fat_begin = 2048 * 512, fat_end = (2048 + 73728) * 512;
  const size_t at = bytes.find(long_name_part, fat_begin);
  ASSERT_TRUE(at != std::string::npos && at < fat_end) << "the long name of \"empty dir\" was not found";
  bytes[at] = '/';
  const std::string disk = scratch_.file("slash.img");
  const std::string store = scratch_.file("slash-store");
  ASSERT_TRUE(put_file(disk, bytes));
  const RunResult backup = run_tav(scratch_, {"backup", disk, store, "--partition", "1"});
  ASSERT_EQ(backup.exit_status, 0) << describe(backup);
  ASSERT_EQ(shell("chmod -R a+rX " + shell_quote(store)), 0);

  const std::string to = work("slash");
  const RunResult r = extract(store, 1, "1", to, {"/"});
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_NE(r.err.find("/empty/dir: a name that cannot be written safely"), std::string::npos) << describe(r);
  EXPECT_FALSE(fs::exists(to + "/empty")) << "the name was split into a path";
  expect_same_tree(to, state_at(2) + "/fat", {"empty dir"});
}

}  // namespace
}  // namespace tav::cli_test
