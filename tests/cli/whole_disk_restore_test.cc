// `tav restore --disk` and `tav clone-disk` end to end through the built binary. Disks made by
// tests/fixtures/test_disk.sh (FAT32, ext4 and NTFS; an MBR disk whose ext4 and NTFS are logical
// partitions of an extended one, and a GPT disk) are backed up (a full and an incremental
// snapshot) and restored whole onto disk images of the same size, larger and smaller, in each
// layout. Every restored disk must pass sfdisk --verify (and, for a GPT, sgdisk -v and a check of
// both headers and entry arrays of our own), hold its partitions where the layout puts them,
// each passing its file system's check and holding the files of the snapshot, and keep every
// byte past the written layout. Refused plans write nothing; a restore killed part-way and run
// again gives a good disk; a clone gets new GPT identifiers, a restore keeps them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "core/byte_order.h"
#include "tests/cli/cli_test_support.h"
#include "tests/cli/disk_fixture.h"
#include "tests/core/scoped_env.h"
#include "tests/disk/part_table_test_support.h"

namespace tav::cli_test {
namespace {

using disk::test::SfdiskTable;
using disk::test::sfdisk_dump;

constexpr uint64_t kCylinder = 16065;  // 255 heads of 63 sectors: what disk image files get
constexpr uint64_t kGptTail = 33;      // backup entry array and header
constexpr uint8_t kOldData = 0x5A;

// A partition of a source disk or of an expected layout.
struct Part {
  int number;
  const char* fs;  // fixture script's name; null for the extended partition
  uint64_t start;
  uint64_t sectors;
};

// The fixture disks (tests/fixtures/test_disk.sh).
const std::vector<Part> kMbrxSource = {
    {1, "fat", 2048, 73728}, {2, nullptr, 75776, 69632}, {5, "ext", 77824, 32768}, {6, "ntfs", 112640, 32768}};
constexpr uint64_t kMbrxTotal = 147456;
const std::vector<Part> kGptSource = {{1, "fat", 2048, 73728}, {2, "ext", 75776, 32768}, {3, "ntfs", 108544, 32768}};
constexpr uint64_t kGptTotal = 143360;

// The match and proportional layouts start placing at the lead: the sources' first partitions
// start at 2048, and the boot area before them stays where it was, so partition 1 starts there
// again (the lead is 2048 less the track before partition 1).
constexpr uint64_t kLead = 2048 - 63;

// The match layout, worked out by hand: each partition its size (plus a track before it unless
// it is numbered 2-4) rounded up to whole cylinders, one after another from the lead.
const std::vector<Part> kMbrxMatch = {
    {1, "fat", 2048, 80262}, {2, nullptr, 82310, 96390}, {5, "ext", 82373, 48132}, {6, "ntfs", 130568, 48132}};
const std::vector<Part> kGptMatch = {{1, "fat", 2048, 80262}, {2, "ext", 82310, 48195}, {3, "ntfs", 130505, 48195}};

// A source disk with a full snapshot of its first state and an incremental one of its second.
struct Source {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::string disk = dir->file("disk.img");
  std::string state = dir->file("state");
  std::string store = dir->file("store");
  std::string failure;  // "skip: ..." when a tool is missing
};

const Source& source(const std::string& table) {
  static std::map<std::string, std::unique_ptr<Source>> made;
  auto& slot = made[table];
  if (slot) return *slot;
  slot = std::make_unique<Source>();
  Source& s = *slot;
  const int rc = disk_tool("make " + shell_quote(s.disk) + " " + table + " " + shell_quote(s.state));
  if (rc != 0) {
    s.failure = rc == 3 ? "skip: a tool of sfdisk, dosfstools, mtools, e2fsprogs or ntfs-3g is missing"
                        : "test_disk.sh make failed";
    return s;
  }
  const TempDir run_dir;
  for (int step = 0; step < 2; ++step) {
    if (step > 0 && disk_tool("change " + shell_quote(s.disk) + " 1 " + shell_quote(s.state)) != 0) {
      s.failure = "test_disk.sh change failed";
      return s;
    }
    const RunResult r = run_tav(run_dir, {"backup", s.disk, s.store, "--type", step == 0 ? "full" : "incremental"});
    if (r.exit_status != 0) {
      s.failure = "backup failed: " + describe(r);
      return s;
    }
  }
  return s;
}

bool have(const char* tool) { return shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// A destination disk image of `sectors` with an old MBR table of one partition, filled with
// kOldData from sector 1 on (so a write past the layout shows).
bool make_destination(const std::string& path, uint64_t sectors) {
  if (shell("rm -f " + shell_quote(path) + " && truncate -s " + std::to_string(sectors * 512) + " " +
            shell_quote(path) + " && echo 'start=2048, type=83' | sfdisk --quiet " + shell_quote(path) +
            " >/dev/null 2>&1") != 0) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::vector<uint8_t> old(1 << 20, kOldData);
  bool ok = true;
  for (uint64_t at = 512; ok && at < sectors * 512;) {
    const size_t n = size_t(std::min<uint64_t>(old.size(), sectors * 512 - at));
    ok = ::pwrite(fd, old.data(), n, off_t(at)) == ssize_t(n);
    at += n;
  }
  return ::close(fd) == 0 && ok;
}

// Our own check of a GPT: both headers (signature, CRC, places), both entry arrays (CRC, equal),
// the usable area and that the backup lies in the disk's last sectors.
void expect_valid_gpt(const std::string& image, uint64_t total_sectors) {
  auto crc = [](const std::vector<uint8_t>& bytes, size_t from, size_t n) {
    return uint32_t(::crc32(0, bytes.data() + from, uInt(n)));
  };
  std::vector<uint8_t> arrays[2];
  for (int copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy == 0 ? "primary header" : "backup header");
    const uint64_t lba = copy == 0 ? 1 : total_sectors - 1;
    std::vector<uint8_t> h = read_range(image, lba * 512, 512);
    ASSERT_EQ(h.size(), 512u);
    ASSERT_EQ(std::memcmp(h.data(), "EFI PART", 8), 0);
    const uint32_t size = get_le32(&h[12]);
    ASSERT_GE(size, 92u);
    const uint32_t stored = get_le32(&h[16]);
    put_le32(&h[16], 0);
    EXPECT_EQ(crc(h, 0, size), stored) << "header CRC";
    EXPECT_EQ(get_le64(&h[24]), lba);
    EXPECT_EQ(get_le64(&h[32]), copy == 0 ? total_sectors - 1 : 1);
    EXPECT_EQ(get_le64(&h[40]), 34u);
    EXPECT_EQ(get_le64(&h[48]), total_sectors - 34);
    const uint64_t entries_lba = get_le64(&h[72]);
    const uint32_t count = get_le32(&h[80]);
    const uint32_t entry_size = get_le32(&h[84]);
    EXPECT_EQ(entries_lba, copy == 0 ? 2u : total_sectors - 33);
    arrays[copy] = read_range(image, entries_lba * 512, uint64_t(count) * entry_size);
    ASSERT_EQ(arrays[copy].size(), uint64_t(count) * entry_size);
    EXPECT_EQ(crc(arrays[copy], 0, arrays[copy].size()), get_le32(&h[88])) << "entry array CRC";
  }
  EXPECT_TRUE(arrays[0] == arrays[1]) << "the backup entry array differs from the primary";
  const std::vector<uint8_t> mbr = read_range(image, 0, 512);
  EXPECT_EQ(mbr[446 + 4], 0xEE) << "no protective MBR";
}

struct WholeDiskCase {
  const char* name;
  const char* table;           // "mbrx" or "gpt"
  const char* layout;          // --layout, or "" for the choice by itself
  int64_t size_change;         // destination sectors: the source's total plus this
  const std::vector<Part>* expect;  // partitions where the layout puts them; null: proportional
};

const WholeDiskCase kCases[] = {
    {"mbr_same_size_auto_keeps", "mbrx", "", 0, &kMbrxSource},
    {"mbr_larger_keep", "mbrx", "keep", 147456, &kMbrxSource},
    {"mbr_larger_match", "mbrx", "match", 147456, &kMbrxMatch},
    // Shares follow each partition's slack (size less minimum): NTFS, with little slack, grows
    // past its own size only on a much larger disk.
    {"mbr_larger_proportional", "mbrx", "proportional", 147456, nullptr},
    {"mbr_much_larger_proportional", "mbrx", "proportional", 512000, nullptr},
    {"mbr_smaller_keep_fits", "mbrx", "keep", -1536, &kMbrxSource},
    {"mbr_smaller_auto", "mbrx", "", -16065, nullptr},
    {"gpt_same_size_auto_keeps", "gpt", "", 0, &kGptSource},
    {"gpt_larger_match", "gpt", "match", 143360, &kGptMatch},
    {"gpt_larger_proportional", "gpt", "proportional", 143360, nullptr},
    {"gpt_smaller_keep_fits", "gpt", "keep", -1536, &kGptSource},
    {"gpt_smaller_proportional", "gpt", "proportional", -2048, nullptr},
};

void PrintTo(const WholeDiskCase& c, std::ostream* os) { *os << c.name; }

class WholeDiskRestore : public ::testing::TestWithParam<WholeDiskCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    if (::geteuid() != 0) GTEST_SKIP() << "growing a file system uses a loop device, which needs root";
  }
  RunResult tav(const std::vector<std::string>& args) { return run_tav(tmp_, args); }
  TempDir tmp_;
};

// The partitions of the written table, sorted by number, as sfdisk reads them.
std::vector<Part> read_layout(const SfdiskTable& sf) {
  std::vector<Part> out;
  for (const auto& p : sf.parts) out.push_back({p.number, nullptr, p.start, p.size});
  std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
  return out;
}

// Checks one restored disk: the table (sfdisk --verify, sgdisk -v and our GPT check), the places
// against `expect` (or, for the proportional layout, placement cylinder after cylinder), each file
// system's check and files, and the bytes past the layout.
void check_disk(const std::string& dest, uint64_t total, const std::string& table, const std::vector<Part>* expect,
                const std::vector<Part>& source_parts, const std::string& state_dir, const TempDir& tmp) {
  EXPECT_EQ(shell("sfdisk --verify " + shell_quote(dest) + " >/dev/null 2>&1"), 0) << "sfdisk --verify";
  SfdiskTable sf;
  ASSERT_TRUE(sfdisk_dump(dest, &sf));
  EXPECT_EQ(sf.label, table == "gpt" ? "gpt" : "dos");
  if (table == "gpt") {
    expect_valid_gpt(dest, total);
    if (have("sgdisk")) {
      EXPECT_EQ(shell("sgdisk -v " + shell_quote(dest) + " 2>&1 | grep -q 'No problems found'"), 0) << "sgdisk -v";
    }
  } else {
    EXPECT_EQ(sf.label_id, "0x7a5c0003") << "the disk signature of the source is not kept";
  }
  const std::vector<Part> got = read_layout(sf);
  ASSERT_EQ(got.size(), source_parts.size());
  uint64_t layout_end = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Part& src = source_parts[i];
    EXPECT_EQ(got[i].number, src.number);
    if (expect != nullptr) {
      EXPECT_EQ(got[i].start, (*expect)[i].start) << "partition " << src.number;
      EXPECT_EQ(got[i].sectors, (*expect)[i].sectors) << "partition " << src.number;
    } else if (src.fs != nullptr) {
      // Proportional: a partition numbered 2-4 starts on a cylinder, any other a track after one;
      // each ends on a cylinder boundary.
      const uint64_t gap = src.number >= 2 && src.number <= 4 ? 0 : 63;
      EXPECT_EQ((got[i].start - gap - kLead) % kCylinder, 0u) << "partition " << src.number;
      EXPECT_EQ((got[i].start + got[i].sectors - kLead) % kCylinder, 0u) << "partition " << src.number;
    }
    layout_end = std::max(layout_end, got[i].start + got[i].sectors);
  }
  const uint64_t tail = table == "gpt" ? kGptTail : 0;
  ASSERT_LE(layout_end, total - tail);
  if (expect == nullptr) {
    // The proportional layout gives out the disk's whole cylinders, but for what rounding each
    // partition down to whole cylinders leaves.
    EXPECT_GT(layout_end + got.size() * kCylinder, kLead + ((total - tail - kLead) / kCylinder) * kCylinder);
  }
  // Nothing past the layout changed (the GPT's backup excepted).
  const std::vector<uint8_t> past = read_range(dest, layout_end * 512, (total - tail - layout_end) * 512);
  EXPECT_TRUE(std::all_of(past.begin(), past.end(), [](uint8_t b) { return b == kOldData; }))
      << "bytes past the written layout changed";

  for (size_t i = 0; i < got.size(); ++i) {
    const Part& src = source_parts[i];
    if (src.fs == nullptr) continue;
    SCOPED_TRACE(std::string("partition ") + std::to_string(src.number) + " (" + src.fs + ")");
    const std::string part_file = tmp.file("part.img");
    ASSERT_TRUE(write_file(part_file, read_range(dest, got[i].start * 512, got[i].sectors * 512)));
    EXPECT_EQ(disk_tool("check " + shell_quote(part_file) + " " + src.fs), 0) << "the file system check failed";
    if (std::string(src.fs) != "ext") {
      // FAT and NTFS boot code finds its volume by the hidden sectors: the partition's new start.
      const std::vector<uint8_t> boot = read_range(part_file, 0, 512);
      ASSERT_EQ(boot.size(), 512u);
      EXPECT_EQ(get_le32(&boot[0x1C]), got[i].start) << "hidden sectors";
    }
    if (std::string(src.fs) == "ntfs" && got[i].sectors != src.sectors) {
      // A grown or shrunk NTFS is marked for a check at its next start; ntfs-3g's tools wait for it.
      EXPECT_EQ(shell("ntfsfix -d " + shell_quote(part_file) + " >/dev/null 2>&1"), 0);
    }
    const std::string files = tmp.file("files");
    fs::remove_all(files);
    const std::string expected = state_dir + "/" + src.fs;
    ASSERT_EQ(disk_tool("files " + shell_quote(part_file) + " " + src.fs + " " + shell_quote(files) + " " +
                        shell_quote(expected)),
              0);
    expect_same_files(files, expected, ExcludedContent::kSizeOnly);
  }
}

TEST_P(WholeDiskRestore, RestoredDiskHasItsLayoutAndCleanFileSystems) {
  const WholeDiskCase& c = GetParam();
  const Source& src = source(c.table);
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const bool gpt = std::string(c.table) == "gpt";
  const uint64_t total = uint64_t(int64_t(gpt ? kGptTotal : kMbrxTotal) + c.size_change);
  const std::string dest = tmp_.file("dest.img");
  ASSERT_TRUE(make_destination(dest, total));

  std::vector<std::string> args = {"restore", src.store, "--snapshot", "2", "--disk", "1", "--to", dest, "--yes"};
  if (*c.layout != 0) args.insert(args.end(), {"--layout", c.layout});
  const RunResult r = tav(args);
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  // The plan named the destination, its size and each new partition.
  EXPECT_NE(r.out.find("destination: " + dest + ", " + std::to_string(total) + " sectors"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("will be overwritten"), std::string::npos) << r.out;
  const std::vector<Part>& parts = gpt ? kGptSource : kMbrxSource;
  check_disk(dest, total, c.table, c.expect, parts, src.state + "", tmp_);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeDiskRestore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WholeDiskCase>& info) { return info.param.name; });

class WholeDiskRuns : public WholeDiskRestore {};

// Plans that cannot work, and runs that are not confirmed, leave the destination as it was.
TEST_F(WholeDiskRuns, RefusedPlansWriteNothing) {
  const Source& src = source("mbrx");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const std::string dest = tmp_.file("dest.img");
  struct Refusal {
    const char* what;
    uint64_t total;
    std::vector<std::string> args;  // "DEST" stands for the destination
    std::vector<std::string> in_output;
    int exit_status;
  };
  const std::vector<std::string> restore = {"restore", src.store, "--snapshot", "1", "--disk", "1", "--to", "DEST"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = restore;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Refusal cases[] = {
      {"match layout on a disk of the source's size", kMbrxTotal, with({"--layout", "match", "--yes"}),
       {"178700 sectors", std::to_string(kMbrxTotal) + " sectors", "nothing was written"}, 1},
      {"keep layout on a disk that ends inside the last partition", 145000, with({"--layout", "keep", "--yes"}),
       {"145408 sectors", "145000 sectors", "nothing was written"}, 1},
      {"proportional layout below the sum of the minimums", 20000, with({"--layout", "proportional", "--yes"}),
       {"20000 sectors", "nothing was written"}, 1},
      {"dry run", kMbrxTotal, with({"--dry-run", "--yes"}), {"dry run: nothing was written", "new partitions:"}, 0},
      {"answered no", kMbrxTotal, {"--no", "restore", src.store, "--snapshot", "1", "--disk", "1", "--to", "DEST"},
       {"not confirmed"}, 1},
      {"clone onto the source disk", kMbrxTotal, {"clone-disk", src.disk, src.disk, "--yes"}, {"source disk itself"}, 1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(make_destination(dest, c.total));
    const uint64_t before = disk::test::file_digest(dest);
    const uint64_t source_before = disk::test::file_digest(src.disk);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "DEST") a = dest;
    }
    const RunResult r = tav(args);
    EXPECT_EQ(r.exit_status, c.exit_status) << describe(r);
    for (const std::string& text : c.in_output) {
      EXPECT_NE((r.out + r.err).find(text), std::string::npos) << text << "\n" << describe(r);
    }
    EXPECT_EQ(disk::test::file_digest(dest), before) << "the destination changed";
    EXPECT_EQ(disk::test::file_digest(src.disk), source_before) << "the source changed";
  }
}

// A restore cancelled (SIGINT) or killed (SIGKILL) after it wiped the old table leaves a disk
// without one; run again, it gives a good disk.
TEST_F(WholeDiskRuns, RestoreStoppedPartWayAndRunAgainGivesAGoodDisk) {
  const Source& src = source("gpt");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const std::string dest = tmp_.file("dest.img");
  const std::vector<std::string> args = {"restore", src.store, "--snapshot", "2", "--disk", "1", "--to", dest, "--yes"};
  for (int signal_number : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGKILL");
    // A small disk may be restored before the signal lands: tried again until one run is cut
    // short, which must happen at least once.
    bool finished_first = true;
    for (int attempt = 0; attempt < 8 && finished_first; ++attempt) {
      ASSERT_TRUE(make_destination(dest, kGptTotal));
      const pid_t pid = start_tav(tmp_, args);
      ASSERT_GT(pid, 0);
      // Wait until the old table is gone (the copies follow), then stop it.
      bool wiped = false;
      for (int i = 0; i < 4000 && !wiped; ++i) {
        const std::vector<uint8_t> s0 = read_range(dest, 0, 512);
        wiped = s0.size() == 512 && s0[510] == 0 && s0[511] == 0;
        if (!wiped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(pid, signal_number);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(wiped) << "the restore never wiped the old table";
      const RunResult stopped = collect_run(tmp_, status);
      finished_first = stopped.exited && stopped.exit_status == 0;
      if (!finished_first) {
        if (signal_number == SIGINT) {
          EXPECT_EQ(stopped.exit_status, 130) << describe(stopped);
          EXPECT_NE(stopped.err.find("no partition table"), std::string::npos) << describe(stopped);
        }
        SfdiskTable sf;
        EXPECT_FALSE(sfdisk_dump(dest, &sf) && !sf.parts.empty()) << "a restore cut short left a partition table";
      }
    }
    ASSERT_FALSE(finished_first) << "every restore finished before the signal: nothing was cut short";
    const RunResult r = tav(args);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    check_disk(dest, kGptTotal, "gpt", &kGptSource, kGptSource, src.state, tmp_);
  }
}

// A loop device of the test's own over a disk image file, detached in every outcome.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, const std::string& list) {
    if (shell("losetup --find --show " + shell_quote(image) + " >" + shell_quote(list) + " 2>/dev/null") != 0) return;
    device_ = read_text(list);
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
    if (device_.rfind("/dev/loop", 0) != 0) device_.clear();
  }
  ~LoopDevice() { detach(); }
  void detach() {
    if (!device_.empty()) shell("losetup -d " + shell_quote(device_) + " 2>/dev/null");
    device_.clear();
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A block device as destination: the copies and the table go through it, the table is re-read.
TEST_F(WholeDiskRuns, RestoreOntoABlockDevice) {
  const Source& src = source("mbrx");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const std::string dest = tmp_.file("dest.img");
  const uint64_t total = kMbrxTotal + 147456;
  ASSERT_TRUE(make_destination(dest, total));
  LoopDevice loop(dest, tmp_.file("loop.txt"));
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached";
  const RunResult r = tav({"restore", src.store, "--snapshot", "2", "--disk", "1", "--to", loop.device(), "--layout",
                           "match", "--yes"});
  loop.detach();
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  check_disk(dest, total, "mbrx", &kMbrxMatch, kMbrxSource, src.state, tmp_);
}

// A destination image file with a file system mounted through a loop device is refused, naming
// the mount point; nothing is written.
TEST_F(WholeDiskRuns, DestinationInUseIsRefused) {
  const Source& src = source("mbrx");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const std::string dest = tmp_.file("dest.img");
  ASSERT_EQ(shell("cp --sparse=always " + shell_quote(src.disk) + " " + shell_quote(dest)), 0);
  LoopMount mounted(dest, 77824 * 512, 32768 * 512, tmp_.file("mnt"));
  if (!mounted.mounted()) GTEST_SKIP() << "the destination's ext4 could not be mounted through a loop device";
  const uint64_t before = disk::test::file_digest(dest);
  const RunResult r = tav({"restore", src.store, "--snapshot", "1", "--disk", "1", "--to", dest, "--yes"});
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_NE(r.err.find("has a file system mounted at " + tmp_.file("mnt")), std::string::npos) << describe(r);
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << describe(r);
  EXPECT_EQ(disk::test::file_digest(dest), before);
}

// A clone of the live MBR disk onto a larger one, partitions laid out anew.
TEST_F(WholeDiskRuns, CloneOfALiveMbrDiskInTheMatchLayout) {
  const Source& src = source("mbrx");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const std::string dest = tmp_.file("dest.img");
  const uint64_t total = kMbrxTotal + 147456;
  ASSERT_TRUE(make_destination(dest, total));
  const RunResult r = tav({"clone-disk", src.disk, dest, "--layout", "match", "--yes"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_NE(r.out.find("layout:      match (MBR)"), std::string::npos) << r.out;
  check_disk(dest, total, "mbrx", &kMbrxMatch, kMbrxSource, src.state, tmp_);
}

// With a partitioning tool in the program directory, the letters of the old partitions are
// removed before the disk is written and the new partitions get the next free letters (C: is the
// root's) afterwards, each through a script the tool is given.
TEST_F(WholeDiskRuns, DriveLetterScriptsGoToThePartitioningTool) {
  const Source& src = source("mbrx");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  const TempDir home;
  const std::string log = home.file("diskpart.log");
  const std::string tool = "#!/bin/sh\ncat \"$2\" >>" + log + "\n";
  ASSERT_TRUE(write_file(home.file("diskpart"), std::vector<uint8_t>(tool.begin(), tool.end())));
  ASSERT_EQ(::chmod(home.file("diskpart").c_str(), 0755), 0);
  test::ScopedEnv env("TAV_HOME", home.file("").c_str());
  const std::string dest = tmp_.file("dest.img");
  ASSERT_TRUE(make_destination(dest, kMbrxTotal));
  const RunResult r = tav({"restore", src.store, "--snapshot", "2", "--disk", "1", "--to", dest, "--yes"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(read_text(log),
            "SELECT DISK 0\r\nSELECT PARTITION 1\r\nREMOVE NOERR\r\nEXIT\r\n"
            "SELECT DISK 0\r\nSELECT PARTITION 1\r\nASSIGN LETTER=D NOERR\r\nSELECT PARTITION 5\r\n"
            "ASSIGN LETTER=E NOERR\r\nSELECT PARTITION 6\r\nASSIGN LETTER=F NOERR\r\nEXIT\r\n");
}

// A restore keeps the GPT's disk and partition GUIDs, types, attributes and names; a clone of the
// live disk gets new GUIDs (two disks of one machine never share them) and keeps the rest.
TEST_F(WholeDiskRuns, CloneGetsNewGptIdentifiersRestoreKeepsThem) {
  const Source& src = source("gpt");
  if (src.failure.rfind("skip:", 0) == 0) GTEST_SKIP() << src.failure;
  ASSERT_TRUE(src.failure.empty()) << src.failure;
  SfdiskTable original;
  ASSERT_TRUE(sfdisk_dump(src.disk, &original));
  ASSERT_EQ(original.parts.size(), 3u);

  const std::string restored = tmp_.file("restored.img");
  ASSERT_TRUE(make_destination(restored, kGptTotal + 4096));
  RunResult r = tav({"restore", src.store, "--snapshot", "2", "--disk", "1", "--to", restored, "--yes"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  const std::string cloned = tmp_.file("cloned.img");
  ASSERT_TRUE(make_destination(cloned, kGptTotal + 4096));
  r = tav({"clone-disk", src.disk, cloned, "--yes"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  check_disk(cloned, kGptTotal + 4096, "gpt", &kGptSource, kGptSource, src.state, tmp_);

  SfdiskTable after_restore, after_clone;
  ASSERT_TRUE(sfdisk_dump(restored, &after_restore));
  ASSERT_TRUE(sfdisk_dump(cloned, &after_clone));
  ASSERT_EQ(after_restore.parts.size(), 3u);
  ASSERT_EQ(after_clone.parts.size(), 3u);
  EXPECT_EQ(after_restore.label_id, original.label_id);
  EXPECT_NE(after_clone.label_id, original.label_id);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after_restore.parts[i].uuid, original.parts[i].uuid);
    EXPECT_NE(after_clone.parts[i].uuid, original.parts[i].uuid);
    EXPECT_NE(after_clone.parts[i].uuid, after_clone.parts[(i + 1) % 3].uuid);
    for (const SfdiskTable* t : {&after_restore, &after_clone}) {
      EXPECT_EQ(t->parts[i].type, original.parts[i].type);
      EXPECT_EQ(t->parts[i].name, original.parts[i].name);
    }
  }
}

}  // namespace
}  // namespace tav::cli_test
