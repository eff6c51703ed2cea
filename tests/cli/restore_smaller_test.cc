// `tav restore` and `tav clone` onto a partition smaller than the source, through the built
// binary. A disk made by tests/fixtures/shrink_disk.sh (FAT16, FAT32, ext4, NTFS; the FAT files
// lie near the volumes' ends) is backed up once; each case restores one partition of the
// snapshot, or clones it from the disk, onto the second partition of a fresh destination image
// filled with old data. Where the used data fits, the result passes its file system's check,
// holds every file of the source, ends within the partition, and nothing outside the partition
// changed; where it cannot fit, or the temporary directory has no room, the run is refused with
// the sizes in the message and the destination is left as it was. The temporary copy never
// outlives the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "core/byte_order.h"
#include "tests/cli/cli_test_support.h"
#include "tests/cli/disk_fixture.h"

namespace tav::cli_test {
namespace {

constexpr uint64_t kFillerSectors = 16384;
constexpr uint64_t kTargetStart = 2048 + kFillerSectors;
constexpr uint8_t kOldData = 0xA5;

struct Source {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::string disk = dir->file("disk.img");
  std::string state = dir->file("state");
  std::string store = dir->file("store");
  std::map<std::string, uint32_t> number;  // file system -> partition number
  std::map<std::string, uint64_t> sectors;
  std::string failure;  // "skip: ..." when a tool is missing
};

const Source& source() {
  static std::unique_ptr<Source> made;
  if (made) return *made;
  made = std::make_unique<Source>();
  Source& s = *made;
  const std::string listing = s.dir->file("parts.txt");
  const int rc = shell("bash " + shell_quote(std::string(TAV_SOURCE_DIR) + "/tests/fixtures/shrink_disk.sh") +
                       " make " + shell_quote(s.disk) + " " + shell_quote(s.state) + " >" + shell_quote(listing) +
                       " 2>&1");
  if (rc != 0) {
    s.failure = rc == 3 ? "skip: sfdisk, dosfstools, mtools, e2fsprogs or ntfs-3g is missing"
                        : "shrink_disk.sh failed: " + read_text(listing);
    return s;
  }
  std::istringstream lines(read_text(listing));
  uint32_t number = 0;
  std::string name;
  uint64_t start = 0, count = 0;
  while (lines >> number >> name >> start >> count) {
    s.number[name] = number;
    s.sectors[name] = count;
  }
  const RunResult r = run_tav(*s.dir, {"backup", s.disk, s.store});
  if (r.exit_status != 0) s.failure = "the backup failed: " + describe(r);
  return s;
}

// A fresh destination image: a filler partition, then the target of `target_sectors` filled with
// old data.
bool make_destination(const std::string& path, uint64_t target_sectors) {
  const uint64_t total = kTargetStart + target_sectors + 2048;
  const std::string script = "label: dos\nstart=2048, size=" + std::to_string(kFillerSectors) + ", type=83\nstart=" +
                             std::to_string(kTargetStart) + ", size=" + std::to_string(target_sectors) + ", type=83\n";
  if (!write_file(path + ".sfdisk", std::vector<uint8_t>(script.begin(), script.end()))) return false;
  if (shell("rm -f " + shell_quote(path) + " && truncate -s " + std::to_string(total * 512) + " " + shell_quote(path) +
            " && sfdisk --quiet " + shell_quote(path) + " <" + shell_quote(path + ".sfdisk") +
            " >/dev/null 2>&1") != 0) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::vector<uint8_t> old(size_t(target_sectors) * 512, kOldData);
  const bool ok = ::pwrite(fd, old.data(), old.size(), off_t(kTargetStart * 512)) == ssize_t(old.size());
  return ::close(fd) == 0 && ok;
}

// What the file system at the start of `part_file` says its size is, in bytes.
uint64_t file_system_bytes(const std::string& part_file, const std::string& kind) {
  const std::vector<uint8_t> boot = read_range(part_file, 0, 2048);
  if (boot.size() < 2048) return 0;
  if (kind == "fat16" || kind == "fat32") {
    const uint64_t sectors = get_le16(&boot[0x13]) != 0 ? get_le16(&boot[0x13]) : get_le32(&boot[0x20]);
    return sectors * get_le16(&boot[0x0B]);
  }
  if (kind == "ntfs") return get_le64(&boot[0x28]) * get_le16(&boot[0x0B]);
  return uint64_t(get_le32(&boot[1024 + 4])) * (uint64_t{1024} << get_le32(&boot[1024 + 24]));
}

int check_file_system(const std::string& part_file, const std::string& kind, std::string* output) {
  const std::string command = kind == "ext" ? "e2fsck -fn" : kind == "ntfs" ? "ntfsfix -n" : "fsck.vfat -n";
  const std::string out = part_file + ".check.txt";
  const int rc = shell(command + " " + shell_quote(part_file) + " >" + shell_quote(out) + " 2>&1");
  *output = read_text(out);
  return rc;
}

// The files of a partition image, copied out into `out_dir`.
bool copy_files_out(const std::string& part_file, const std::string& kind, const std::string& out_dir,
                    const std::string& state_dir) {
  fs::create_directories(out_dir);
  if (kind == "ext") {
    return shell("debugfs -R " + shell_quote("rdump / " + out_dir) + " " + shell_quote(part_file) +
                 " >/dev/null 2>&1 && rmdir " + shell_quote(out_dir + "/lost+found") + " 2>/dev/null; true") == 0;
  }
  if (kind == "ntfs") {
    // ntfsresize marks a resized volume for a check at its next mount; ntfs-3g's tools want it gone.
    if (shell("ntfsfix -d " + shell_quote(part_file) + " >/dev/null 2>&1") != 0) return false;
    for (const auto& e : fs::directory_iterator(state_dir)) {
      const std::string name = e.path().filename().string();
      if (shell("ntfscat " + shell_quote(part_file) + " " + shell_quote(name) + " >" +
                shell_quote(out_dir + "/" + name) + " 2>/dev/null") != 0) {
        return false;
      }
    }
    return true;
  }
  return shell("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " + shell_quote(part_file) + " '::*' " + shell_quote(out_dir + "/") +
               " >/dev/null 2>&1") == 0;
}

enum class Outcome { kFits, kCannotFit, kTempTooSmall };

struct SmallerCase {
  const char* fs;
  bool clone;
  uint64_t target_sectors;
  Outcome outcome;
};

constexpr SmallerCase kCases[] = {
    {"ext", false, 32768, Outcome::kFits},         {"ext", true, 32768, Outcome::kFits},
    {"ext", false, 4096, Outcome::kCannotFit},     {"ext", true, 32768, Outcome::kTempTooSmall},
    // ntfsresize leaves the metadata mkntfs put mid-volume where it is: about 20 MiB here.
    {"ntfs", false, 49152, Outcome::kFits},        {"ntfs", true, 49152, Outcome::kFits},
    {"ntfs", true, 4096, Outcome::kCannotFit},     {"fat16", false, 49152, Outcome::kFits},
    {"fat16", true, 49152, Outcome::kFits},        {"fat16", false, 2048, Outcome::kCannotFit},
    {"fat16", false, 49152, Outcome::kTempTooSmall}, {"fat32", false, 73728, Outcome::kFits},
    {"fat32", true, 73728, Outcome::kFits},
    // The data fits, but FAT32 keeps at least 65525 clusters: refused before anything is asked.
    {"fat32", false, 32768, Outcome::kCannotFit},
};

std::string case_name(const SmallerCase& c) {
  const char* outcome = c.outcome == Outcome::kFits ? "fits" : c.outcome == Outcome::kCannotFit ? "cannot_fit"
                                                                                                : "temp_too_small";
  return std::string(c.fs) + (c.clone ? "_clone_" : "_restore_") + std::to_string(c.target_sectors) + "_" + outcome;
}
void PrintTo(const SmallerCase& c, std::ostream* os) { *os << case_name(c); }

// A small tmpfs of the test's own, unmounted in every outcome.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

class RestoreSmallerTest : public ::testing::TestWithParam<SmallerCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  TempDir tmp_;
};

TEST_P(RestoreSmallerTest, ShrinksWhenTheDataFitsAndRefusesWithBothSizesOtherwise) {
  const SmallerCase& c = GetParam();
  const Source& s = source();
  if (s.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << s.failure;
  ASSERT_TRUE(s.failure.empty()) << s.failure;
  const std::string kind = c.fs;
  ASSERT_LT(c.target_sectors, s.sectors.at(kind));

  const std::string temp_dir = tmp_.file("temp");
  std::unique_ptr<SmallTmpfs> small;
  if (c.outcome == Outcome::kTempTooSmall) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    small = std::make_unique<SmallTmpfs>(temp_dir);
    if (!small->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  } else {
    fs::create_directories(temp_dir);
  }

  const std::string dest = tmp_.file("dest.img");
  ASSERT_TRUE(make_destination(dest, c.target_sectors));
  const std::vector<uint8_t> before = read_all(dest);
  const std::string number = std::to_string(s.number.at(kind));
  const RunResult r =
      c.clone ? run_tav(tmp_, {"clone", s.disk + ":" + number, dest + ":2", "--temp-dir", temp_dir, "--yes"})
              : run_tav(tmp_, {"restore", s.store, "--snapshot", "1", "--partition", number, "--to", dest + ":2",
                               "--temp-dir", temp_dir, "--yes"});
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_TRUE(fs::is_empty(temp_dir)) << "the temporary copy was left behind";

  if (c.outcome != Outcome::kFits) {
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    // Both sizes: the destination's and what is needed, or the free space and what is needed.
    const std::string available = c.outcome == Outcome::kTempTooSmall ? temp_dir + " has 1 MiB free"
                                                                       : std::to_string(c.target_sectors) + " sectors";
    EXPECT_NE(r.err.find(available), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" needs "), std::string::npos) << "the size needed is not in the message: " << r.err;
    EXPECT_TRUE(read_all(dest) == before) << "a refused run wrote to the destination";
    if (c.outcome == Outcome::kCannotFit) {
      // Known before anything is asked or copied: no question, no temporary copy.
      EXPECT_EQ((r.out + r.err).find("Overwrite"), std::string::npos) << "refused only after the question\n" << describe(r);
      EXPECT_EQ((r.out + r.err).find("hrink"), std::string::npos) << "refused only after a shrink began\n" << describe(r);
    }
    return;
  }

  ASSERT_EQ(r.exit_status, 0) << describe(r);
  const std::vector<uint8_t> after = read_all(dest);
  ASSERT_EQ(after.size(), before.size());
  const size_t begin = kTargetStart * 512;
  const size_t end = (kTargetStart + c.target_sectors) * 512;
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + std::ptrdiff_t(begin), before.begin()))
      << "bytes before the target partition changed";
  EXPECT_TRUE(std::equal(after.begin() + std::ptrdiff_t(end), after.end(), before.begin() + std::ptrdiff_t(end)))
      << "bytes after the target partition changed";
  const std::string part_file = tmp_.file("target.img");
  ASSERT_TRUE(write_file(part_file, std::vector<uint8_t>(after.begin() + std::ptrdiff_t(begin),
                                                         after.begin() + std::ptrdiff_t(end))));
  std::string check;
  EXPECT_EQ(check_file_system(part_file, kind, &check), 0) << check;
  EXPECT_LE(file_system_bytes(part_file, kind), c.target_sectors * 512) << "the file system ends past its partition";
  EXPECT_GT(file_system_bytes(part_file, kind), c.target_sectors * 512 * 9 / 10)
      << "the file system was not shrunk to fit";
  const std::string files_dir = tmp_.file("files");
  ASSERT_TRUE(copy_files_out(part_file, kind, files_dir, s.state + "/" + kind));
  expect_same_files(files_dir, s.state + "/" + kind, ExcludedContent::kSizeOnly);
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreSmallerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SmallerCase>& info) { return case_name(info.param); });

}  // namespace
}  // namespace tav::cli_test
