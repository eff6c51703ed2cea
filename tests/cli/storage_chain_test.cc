// Storages as a user meets them, through the built binary on small MBR disks with a logical
// partition (made with sfdisk and mke2fs): the disk's own partition numbers in every listing and
// command, snapshot numbers that survive removed files, parents and broken chains, `tav delete`,
// a backup of another disk, the storage lock, and the volumes a killed backup leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>

#include "core/byte_order.h"
#include "format/ego_format.h"
#include "format/struct_sum.h"
#include "tests/cli/cli_test_support.h"
#include "tests/cli/disk_fixture.h"
#include "tests/cli/json_reader.h"

namespace tav::cli_test {
namespace {

// Each test gets its own temporary directory; disk_ is initialised from tmp_, so tmp_ must stay
// declared above it.
class StorageChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // store_ is only a path here; EmptyAndForeignDirectoriesList creates the directory itself.
    store_ = tmp_.file("store");
  }

  RunResult tav(const std::vector<std::string>& args) { return run_tav(tmp_, args); }

  // A 40 MiB MBR disk: ext4 in primary partition 1, an extended partition 2 holding ext4 in
  // logical partition 5; `label` is the disk signature. False when a tool is missing.
  bool make_disk(const std::string& path, const char* label) {
    const std::string q = shell_quote(path);
    // The tools are looked up first so that a missing one yields false and a skip rather than a
    // failed command. Offsets are in bytes: partition 1 starts at 2048 × 512 = 1048576 and logical
    // 5 at 22528 × 512 = 11534336. Each 8M file system fills its 16384-sector partition. The
    // extended partition runs from sector 20480 to 61440, inside the 81920-sector disk, and leaves
    // 2048 sectors before the logical partition.
    return shell("command -v sfdisk >/dev/null && command -v mke2fs >/dev/null") == 0 &&
           shell("truncate -s 40M " + q + " && printf 'label: dos\\nlabel-id: " + label +
                 "\\nstart=2048, size=16384, type=83\\nstart=20480, size=40960, type=5\\n"
                 "start=22528, size=16384, type=83\\n' | sfdisk -q " + q + " >/dev/null 2>&1 && "
                 "mke2fs -q -t ext4 -E offset=1048576 " + q + " 8M >/dev/null 2>&1 && "
                 "mke2fs -q -t ext4 -E offset=11534336 " + q + " 8M >/dev/null 2>&1") == 0;
  }

  // EXPECT is used instead of ASSERT because the helper returns a value. On a failed run or parse
  // it returns an empty JsonValue, and the caller's own checks then fail.
  JsonValue list_json() {
    const RunResult r = tav({"list", store_, "--json"});
    JsonValue v;
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_TRUE(JsonReader::parse(r.out, &v)) << r.out;
    return v;
  }

  static std::vector<uint64_t> numbers(const JsonValue& array, const char* key = nullptr) {
    std::vector<uint64_t> out;
    // With no key, each item is itself the number, as in a "dependents" array; with a key, the
    // item's field is read.
    for (const JsonValue& v : array.items) out.push_back(key == nullptr ? v.u64() : v[key].u64());
    return out;
  }

  // Partition numbers of a listed snapshot, extended containers left out.
  static std::vector<uint64_t> partition_numbers(const JsonValue& snapshot) {
    std::vector<uint64_t> out;
    for (const JsonValue& d : snapshot["disks"].items) {
      for (const JsonValue& p : d["partitions"].items) {
        // The extended container is listed with a null number, so it never appears in the result.
        if (!p["number"].is_null()) out.push_back(p["number"].u64());
      }
    }
    return out;
  }

  // The ASSERT only ends this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE so that a failed
  // backup also ends the test.
  void backup(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"backup"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = tav(all);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
  }

  // Makes volume `vol` read as the first volume of a backup that never finished, as a killed run
  // leaves it: its header without a volume count.
  void unfinish(int vol) {
    // Volumes are numbered from zero, so snapshot 1 lives in imbackup0.ego.
    const std::string path = store_ + "/imbackup" + std::to_string(vol) + ".ego";
    std::vector<uint8_t> bytes = read_all(path);
    ASSERT_GE(bytes.size(), img::kHeaderSize);
    // A volume count of zero is what marks the header as belonging to a run that never finished.
    put_le32(&bytes[img::header_layout::kTotalVol], 0);
    // The header's sum is resealed over the changed bytes, so the header differs from a finished
    // one only in its count.
    img::seal_struct_sum(std::span(bytes).first(img::kHeaderSize), img::header_layout::kSum);
    // The whole file is rewritten with truncation; only the header bytes differ from what was
    // read.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // File names only, in the order tree() gives them.
    for (const auto& [name, bytes] : tree(store_)) out.push_back(name);
    return out;
  }

  TempDir tmp_;
  std::string store_;
  std::string disk_ = tmp_.file("ext.img");
};

TEST_F(StorageChainTest, PartitionsKeepTheDisksNumbers) {
  if (!make_disk(disk_, "0x11111111")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  // `tav disks` names each partition as the commands take it.
  const RunResult disks = tav({"disks", disk_, "--json"});
  ASSERT_EQ(disks.exit_status, 0) << describe(disks);
  JsonValue d;
  ASSERT_TRUE(JsonReader::parse(disks.out, &d)) << disks.out;
  const JsonValue& parts = d["disks"][0]["partitions"];
  // The entries are primary 1, extended 2 and logical 5, so index 2 is the logical partition.
  ASSERT_EQ(parts.items.size(), 3u);
  EXPECT_EQ(parts[2]["number"].u64(), 5u);
  EXPECT_EQ(parts[2]["device"].str(), disk_ + ":5");
  EXPECT_TRUE(parts[2]["node"].is_null());

  // The logical partition alone (spelt DISK:K), then the whole disk: 5 stays 5.
  ASSERT_NO_FATAL_FAILURE(backup({disk_ + ":5", store_}));
  ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  const JsonValue list = list_json();
  ASSERT_EQ(list["snapshots"].items.size(), 2u);
  EXPECT_EQ(partition_numbers(list["snapshots"][0]), (std::vector<uint64_t>{5}));
  EXPECT_EQ(partition_numbers(list["snapshots"][1]), (std::vector<uint64_t>{1, 5}));

  // Export takes the same numbers; a number the snapshot lacks is refused naming what it has.
  const std::string out = tmp_.file("p5.img");
  const RunResult exported = tav({"export", store_, "--snapshot", "1", "--partition", "5", out});
  EXPECT_EQ(exported.exit_status, 0) << describe(exported);
  // The export must equal the raw bytes of logical 5: offset 22528 × 512, length 16384 × 512 = 8
  // MiB.
  EXPECT_EQ(read_all(out), read_range(disk_, 22528 * 512, 16384 * 512));
  // Snapshot 1 holds only partition 5, so asking it for 1 is refused.
  const RunResult wrong = tav({"export", store_, "--snapshot", "1", "--partition", "1", tmp_.file("p1.img")});
  EXPECT_EQ(wrong.exit_status, 1) << describe(wrong);
  EXPECT_NE(wrong.err.find("has no partition 1 (it has 5)"), std::string::npos) << wrong.err;
  // "latest" resolves to snapshot 2, which does hold partition 1.
  const RunResult latest = tav({"export", store_, "--snapshot", "latest", "--partition", "1", tmp_.file("p1.img")});
  EXPECT_EQ(latest.exit_status, 0) << describe(latest);
  // Its progress (on stderr without a terminal) names the snapshot "latest" picked.
  EXPECT_NE((latest.out + latest.err).find("snapshot 2"), std::string::npos) << describe(latest);
}

TEST_F(StorageChainTest, NumbersStayAndBrokenChainsNameTheMissingVolume) {
  if (!make_disk(disk_, "0x11111111")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  // The first backup is full; each later one continues the one before it.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  JsonValue list = list_json();
  ASSERT_EQ(numbers(list["snapshots"], "number"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(list["snapshots"][0]["parent"].is_null());
  EXPECT_EQ(list["snapshots"][1]["parent"].u64(), 1u);
  EXPECT_EQ(list["snapshots"][2]["parent"].u64(), 2u);
  // Only direct children are listed: snapshot 1's dependents are [2], not [2, 3].
  EXPECT_EQ(numbers(list["snapshots"][0]["dependents"]), (std::vector<uint64_t>{2}));
  // Times carry their zone: "2026-12-11T19:02:55+00:00".
  const std::string created = list["snapshots"][0]["created"].str();
  // 19 characters of date and time plus a 6-character "+hh:mm" zone make 25.
  ASSERT_EQ(created.size(), 25u) << created;
  EXPECT_EQ(created[10], 'T');
  EXPECT_TRUE(created[19] == '+' || created[19] == '-') << created;

  // The full snapshot's volume removed by hand: the others keep their numbers and say why they
  // cannot be read, in JSON and in text.
  ASSERT_TRUE(fs::remove(store_ + "/imbackup0.ego"));
  list = list_json();
  ASSERT_EQ(numbers(list["snapshots"], "number"), (std::vector<uint64_t>{2, 3}));
  for (const JsonValue& s : list["snapshots"].items) {
    EXPECT_FALSE(s["readable"].boolean);
    EXPECT_EQ(s["missing_volume"].str(), "imbackup0.ego");
  }
  const RunResult text = tav({"list", store_});
  EXPECT_NE(text.out.find("snapshot 3  "), std::string::npos) << text.out;
  // Snapshot 3 depends on 1 only through 2, so its reason names snapshot 2 rather than the removed
  // file.
  EXPECT_NE(text.out.find("cannot be read: it continues snapshot 2, which cannot be read"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("imbackup0.ego"), std::string::npos) << text.out;

  // Commands refuse the broken snapshots up front, naming the file; --all checks each.
  const RunResult exported = tav({"export", store_, "--snapshot", "3", "--partition", "5", tmp_.file("x.img")});
  EXPECT_EQ(exported.exit_status, 1) << describe(exported);
  EXPECT_NE(exported.err.find("imbackup0.ego"), std::string::npos) << exported.err;
  const RunResult all = tav({"validate", store_, "--all"});
  EXPECT_EQ(all.exit_status, 1) << describe(all);
  // The count covers only the two snapshots still listed.
  EXPECT_NE(all.err.find("2 of 2 snapshots do not validate"), std::string::npos) << all.err;
  const RunResult gone = tav({"validate", store_, "--snapshot", "1"});
  EXPECT_EQ(gone.exit_status, 1) << describe(gone);
  // The refusal names the snapshots that do exist.
  EXPECT_NE(gone.err.find("no snapshot 1"), std::string::npos) << gone.err;
  EXPECT_NE(gone.err.find("snapshots 2 and 3"), std::string::npos) << gone.err;
}

TEST_F(StorageChainTest, DeleteRefusesWhileOthersDependAndTakesThemWhenTold) {
  if (!make_disk(disk_, "0x11111111")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  const auto before = names();

  // Snapshot 3 continues snapshot 2, so deleting 2 alone is refused and the storage is left as it
  // was.
  const RunResult refused = tav({"delete", store_, "--snapshot", "2"});
  EXPECT_EQ(refused.exit_status, 1) << describe(refused);
  EXPECT_NE(refused.err.find("continued by snapshot 3"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--with-dependents"), std::string::npos) << refused.err;
  EXPECT_EQ(names(), before);

  const RunResult deleted = tav({"delete", store_, "--snapshot", "2", "--with-dependents"});
  ASSERT_EQ(deleted.exit_status, 0) << describe(deleted);
  EXPECT_NE(deleted.out.find("deleted snapshot 3 (imbackup2.ego)"), std::string::npos) << deleted.out;
  EXPECT_NE(deleted.out.find("deleted snapshot 2 (imbackup1.ego)"), std::string::npos) << deleted.out;
  // Both dependents' volumes are gone and only the full snapshot's volume remains.
  EXPECT_EQ(names(), (std::vector<std::string>{"imbackup0.ego"}));
  const JsonValue list = list_json();
  ASSERT_EQ(numbers(list["snapshots"], "number"), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(list["snapshots"][0]["readable"].boolean);
  EXPECT_EQ(tav({"validate", store_, "--all"}).exit_status, 0);

  // The newest alone has no dependents.
  ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  // After the deletion above, the new backup is the only snapshot continuing snapshot 1, so
  // nothing depends on it.
  const RunResult latest = tav({"delete", store_, "--snapshot", "latest"});
  EXPECT_EQ(latest.exit_status, 0) << describe(latest);
  EXPECT_EQ(names(), (std::vector<std::string>{"imbackup0.ego"}));
}

TEST_F(StorageChainTest, AnotherDiskIsAddedOnlyAsAFullSnapshotWhenAsked) {
  const std::string other = tmp_.file("other.img");
  // Both disks have the same layout; only the disk signature passed as `label` sets them apart.
  if (!make_disk(disk_, "0x11111111") || !make_disk(other, "0x22222222")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  const auto before = tree(store_);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  // Global options come before the subcommand. The cases are: no terminal and no --yes, an
  // explicit --no, and --yes with an incremental, which cannot continue another disk's chain.
  const Case refusals[] = {
      {"no terminal to ask", {"backup", other, store_}, "--type full (or --yes)"},
      {"--no", {"--no", "backup", other, store_}, "--type full (or --yes)"},
      {"an incremental asked for", {"--yes", "backup", other, store_, "--type", "incremental"}, "cannot continue"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const RunResult r = tav(c.args);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find("holds snapshots of another disk"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // tree() is taken before and after, so any added, removed or changed file fails the check.
    EXPECT_TRUE(tree(store_) == before) << "the storage changed";
  }

  const RunResult yes = tav({"--yes", "backup", other, store_});
  ASSERT_EQ(yes.exit_status, 0) << describe(yes);
  EXPECT_NE(yes.err.find("adding a full snapshot of " + other), std::string::npos) << yes.err;
  const JsonValue list = list_json();
  // Two full snapshots made within the same minute must both be listed.
  ASSERT_EQ(list["snapshots"].items.size(), 2u) << "a second full snapshot within the minute must still list";
  EXPECT_EQ(list["snapshots"][1]["kind"].str(), "full");
  EXPECT_TRUE(list["snapshots"][1]["parent"].is_null());
}

TEST_F(StorageChainTest, ASecondWriterFailsAtOnceAndTouchesNothing) {
  if (!make_disk(disk_, "0x11111111")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  const auto before = tree(store_);
  // The lock a running backup holds, taken here.
  const int fd = ::open(store_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Both writers, backup and delete, must give up immediately while the lock is held.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"backup", disk_, store_}, std::vector<std::string>{"delete", store_, "--snapshot", "1"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = tav(args);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_NE(r.err.find("another backup is writing here"), std::string::npos) << r.err;
  }
  // Readers do not wait for it.
  EXPECT_EQ(tav({"list", store_}).exit_status, 0);
  ::close(fd);
  EXPECT_TRUE(tree(store_) == before) << "the storage changed";
  EXPECT_EQ(tav({"backup", disk_, store_}).exit_status, 0);
}

TEST_F(StorageChainTest, UnfinishedVolumesArePassedOverThenRemovedByTheNextBackup) {
  if (!make_disk(disk_, "0x11111111")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  ASSERT_NO_FATAL_FAILURE(backup({disk_, store_}));
  // Volume 1 is the second snapshot, an incremental continuing snapshot 1.
  ASSERT_NO_FATAL_FAILURE(unfinish(1));

  const RunResult text = tav({"list", store_});
  EXPECT_EQ(text.exit_status, 0) << describe(text);
  // Exactly one stderr line: the single notice about the volume being passed over.
  EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
  EXPECT_NE(text.err.find("passing over imbackup1.ego"), std::string::npos) << text.err;
  const JsonValue list = list_json();
  EXPECT_EQ(numbers(list["snapshots"], "number"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(list["unfinished_volumes"][0].str(), "imbackup1.ego");
  // validate still succeeds, because the unfinished volume is passed over rather than taken as a
  // broken snapshot.
  const RunResult validated = tav({"validate", store_});
  EXPECT_EQ(validated.exit_status, 0) << describe(validated);

  const RunResult next = tav({"backup", disk_, store_});
  ASSERT_EQ(next.exit_status, 0) << describe(next);
  EXPECT_NE(next.err.find("removing imbackup1.ego"), std::string::npos) << next.err;
  // The number 2 is given out again, since the unfinished volume never counted as a snapshot.
  EXPECT_NE(next.out.find("snapshot 2 (incremental of snapshot 1"), std::string::npos) << next.out;
  // With the unfinished volume removed, list has nothing left to warn about.
  EXPECT_TRUE(tav({"list", store_}).err.empty());
}

TEST_F(StorageChainTest, EmptyAndForeignDirectoriesList) {
  // The directory is created empty, with no volume files at all.
  ASSERT_TRUE(fs::create_directory(store_));
  const RunResult empty = tav({"list", store_, "--json"});
  EXPECT_EQ(empty.exit_status, 0) << describe(empty);
  JsonValue v;
  ASSERT_TRUE(JsonReader::parse(empty.out, &v)) << empty.out;
  EXPECT_TRUE(v["snapshots"].items.empty());

  // The one-byte content does not matter here. By its name, the file counts as a volume of another
  // backup name, so listing the default name finds nothing and points to --name.
  ASSERT_TRUE(write_file(store_ + "/mypc0.ego", {'x'}));
  const RunResult foreign = tav({"list", store_});
  EXPECT_EQ(foreign.exit_status, 0) << describe(foreign);
  EXPECT_NE(foreign.err.find("volume files of \"mypc\" (pick one with --name mypc)"), std::string::npos)
      << foreign.err;
}

// A first backup killed with SIGKILL leaves its unfinished volume; the next plain backup removes
// it, says so and succeeds.
TEST_F(StorageChainTest, KilledFirstBackupDoesNotWedgeTheStorage) {
  if (!make_disk(disk_, "0x11111111")) GTEST_SKIP() << "sfdisk or mke2fs missing";
  const std::string big = tmp_.file("big.img");
  // Exit status 3 means a tool is missing, the same convention the fixture scripts use.
  const int made = disk_tool("big " + shell_quote(big) + " 256", true);
  if (made == 3) GTEST_SKIP() << "sfdisk or e2fsprogs missing";
  ASSERT_EQ(made, 0);

  const pid_t pid = start_tav(tmp_, {"backup", big, store_, "--compress", "high"});
  ASSERT_GT(pid, 0);
  // Killed once it writes data: its first volume past 1 MiB.
  int status = 0;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!killed && std::chrono::steady_clock::now() < deadline) {
    // If the backup exits on its own, the loop ends with killed still false, and the assertion
    // below reports it.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::error_code ec;
    // On error, file_size returns the largest uintmax_t, which would pass the 1 MiB test; checking
    // !ec after the call keeps a missing file from triggering the kill.
    if (fs::file_size(store_ + "/imbackup0.ego", ec) > (1u << 20) && !ec) killed = ::kill(pid, SIGKILL) == 0;
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the deadline the process is killed anyway, and waitpid below always reaps it so no child
  // outlives the test.
  if (!killed) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(killed) << "the backup ended before it wrote 1 MiB";
  // The killed run must have left exactly its one volume and nothing else.
  ASSERT_EQ(names(), (std::vector<std::string>{"imbackup0.ego"}));

  const RunResult listed = tav({"list", store_});
  EXPECT_EQ(listed.exit_status, 0) << describe(listed);
  EXPECT_NE(listed.err.find("passing over imbackup0.ego"), std::string::npos) << listed.err;

  // No --yes or --type is given: once the unfinished volume is removed, the storage holds no
  // snapshot, so this backup of a different disk goes ahead as a full one.
  const RunResult next = tav({"backup", disk_, store_});
  ASSERT_EQ(next.exit_status, 0) << describe(next);
  EXPECT_NE(next.err.find("removing imbackup0.ego, the unfinished volume of a backup that did not finish"),
            std::string::npos)
      << next.err;
  const JsonValue list = list_json();
  ASSERT_EQ(list["snapshots"].items.size(), 1u);
  EXPECT_TRUE(list["snapshots"][0]["readable"].boolean);
  EXPECT_EQ(list["snapshots"][0]["kind"].str(), "full");
}

}  // namespace
}  // namespace tav::cli_test
