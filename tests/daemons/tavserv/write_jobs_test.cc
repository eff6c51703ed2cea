// Restores, clones and exports as jobs of the service on a private bus, asked for by a client
// that runs as another user: the plan and the go-ahead question reach the client, the snapshot's
// or the source's files appear on the destination, an export equals root's own and belongs to
// the user, and a client killed mid-restore leaves a destination that no longer claims to hold a
// file system. `tav restore`, `clone`, `clone-disk` and `export` run by that user go the same way
// and print what they print for root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ui_sink.h"
#include "daemons/tavserv/protocol/serv_protocol.h"
#include "tests/daemons/tavserv/service_fixture.h"

namespace tav::serv_test {
namespace {

// Sectors of the partition of a test_disk.sh "big" disk of `mib` MiB, which starts at 2048.
uint64_t big_partition_sectors(int mib) { return uint64_t(mib + mib / 4 + 16) * 2048; }

// Start and size (sectors) of the first partition of `disk`, from sfdisk; false when it has none.
bool first_partition(const std::string& disk, uint64_t* start, uint64_t* sectors) {
  const ShellRun r = shell("sfdisk -d " + quote(disk));
  const size_t s = r.out.find("start=");
  const size_t z = r.out.find("size=", s == std::string::npos ? 0 : s);
  if (r.status != 0 || s == std::string::npos || z == std::string::npos) return false;
  *start = std::stoull(r.out.substr(s + 6));
  *sectors = std::stoull(r.out.substr(z + 5));
  return true;
}

class WriteJobsTest : public TavservTest {
 protected:
  // Whether the partition of a "big" disk starts with an ext2/3/4 superblock (its magic 0xEF53 at
  // byte 1080 of the partition).
  static bool has_ext_superblock(const std::string& disk) {
    const ShellRun r = shell("od -An -tx1 -j " + std::to_string(2048 * 512 + 1080) + " -N 2 " + quote(disk));
    return r.out.find("53 ef") != std::string::npos;
  }

  // The MD5 of /random1.bin of the ext4 file system in the first partition of `disk` (as the
  // "big" disks of the fixture hold it); "none" when it cannot be read.
  std::string file_sum(const std::string& disk) {
    uint64_t start = 0, sectors = 0;
    if (!first_partition(disk, &start, &sectors)) return "none";
    const std::string part = tmp_ + "/sum-part.img";
    const ShellRun r = shell("dd if=" + quote(disk) + " of=" + quote(part) + " bs=512 skip=" + std::to_string(start) +
                             " count=" + std::to_string(sectors) + " status=none && debugfs -R 'cat /random1.bin' " +
                             quote(part) + " 2>/dev/null | md5sum; rm -f " + quote(part));
    if (r.status != 0 || r.out.size() < 32 || r.out.rfind("d41d8cd98f00b204e9800998ecf8427e", 0) == 0) return "none";
    return r.out.substr(0, 32);
  }

  // A "big" disk of `mib` MiB that belongs to the other user (so that user may write it).
  std::string user_disk(const std::string& name, int mib) {
    const std::string path = make_disk(name, mib);
    if (!path.empty()) {
      EXPECT_EQ(::chown(path.c_str(), kOtherUid, kOtherGid), 0);
    }
    return path;
  }

  // An empty file of `mib` MiB that belongs to the other user: a blank disk image.
  std::string blank_disk(const std::string& name, int mib) {
    const std::string path = tmp_ + "/" + name;
    EXPECT_EQ(shell("truncate -s " + std::to_string(mib) + "M " + quote(path)).status, 0);
    EXPECT_EQ(::chown(path.c_str(), kOtherUid, kOtherGid), 0);
    return path;
  }

  // A storage of the other user holding one snapshot of `disk`.
  std::string user_store(const std::string& name, const std::string& disk) {
    const std::string store = user_dir(name) + "/store";
    std::unique_ptr<Child> backup = user_client({disk, store});
    EXPECT_EQ(backup->wait(), 0) << service_log();
    return store;
  }

  static std::string all_lines(const Child& c) {
    std::string all;
    for (const std::string& l : c.lines()) all += l + "\n";
    return all;
  }
};

// A user's restore of a partition and of a whole disk: the plan comes first, then the go-ahead
// question, and the snapshot's files are on the destination afterwards. A dry run and a "no"
// write nothing.
TEST_F(WriteJobsTest, UsersRestoreJobsWriteTheSnapshot) {
  const std::string source = make_disk("rsrc.img", 8);
  if (source.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  if (shell("command -v debugfs").status != 0) GTEST_SKIP() << "debugfs is not installed";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_store("rstore", source);
  const std::string dest = user_disk("rdest.img", 8);
  const std::string wanted = file_sum(source);
  ASSERT_NE(wanted, "none");
  ASSERT_NE(file_sum(dest), wanted) << "two fixture disks hold the same data";

  struct Case {
    const char* what;
    std::vector<std::string> extra;
    int status;
    const char* done;
    bool asked;
  };
  const Case cases[] = {
      {"a dry run", {"--flags", std::to_string(serv::kWriteDryRun)}, 0, "done 0 0 ", false},
      {"declined", {"--answer", "no"}, 1, "done -1 0 not confirmed; nothing was written", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = {"--restore", store, "1", dest + ":1"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    std::unique_ptr<Child> c = user_client(args);
    EXPECT_EQ(c->wait(), k.status) << all_lines(*c) << service_log();
    const std::string all = all_lines(*c);
    EXPECT_NE(all.find("plan source:      snapshot 1 (full, "), std::string::npos) << all;
    EXPECT_EQ(all.find("question ") != std::string::npos, k.asked) << all;
    ASSERT_FALSE(c->lines().empty());
    EXPECT_EQ(c->lines().back(), k.done);
    EXPECT_NE(file_sum(dest), wanted);
  }

  std::unique_ptr<Child> restore = user_client({"--restore", store, "1", dest + ":1"});
  ASSERT_EQ(restore->wait(), 0) << all_lines(*restore) << service_log();
  const std::string all = all_lines(*restore);
  EXPECT_NE(all.find("question "), std::string::npos) << all;
  EXPECT_NE(all.find("Overwrite " + dest + ":1 with the restore?"), std::string::npos) << all;
  EXPECT_LT(all.find("plan "), all.find("question ")) << all;
  EXPECT_NE(all.find("progress "), std::string::npos) << all;
  EXPECT_EQ(restore->lines().back(), "done 0 0 " + dest + ":1");
  EXPECT_EQ(file_sum(dest), wanted);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  const std::vector<std::string> asked = polkit_->asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().rfind(std::string(serv::action_id(serv::Action::kRestoreAndClone)) + " :", 0), 0u)
      << asked.back();

  // The whole disk onto a blank disk image: a new table, the partition with the snapshot's files.
  const std::string blank = blank_disk("rblank.img", 40);
  std::unique_ptr<Child> disk = user_client({"--restore-disk", store, "1", blank, "--layout", "match"});
  ASSERT_EQ(disk->wait(), 0) << all_lines(*disk) << service_log();
  const std::string disk_all = all_lines(*disk);
  EXPECT_NE(disk_all.find("plan source:      snapshot 1 (full, "), std::string::npos) << disk_all;
  EXPECT_NE(disk_all.find("Overwrite all of " + blank + " with the restore?"), std::string::npos) << disk_all;
  EXPECT_EQ(disk->lines().back(), "done 0 0 " + blank);
  EXPECT_EQ(file_sum(blank), wanted);
}

// A user's clone of a partition and of a whole disk, both disk image files the user may read and
// write: the source's files are on the destination afterwards.
TEST_F(WriteJobsTest, UsersCloneJobsCopyTheSource) {
  const std::string source = make_disk("csrc.img", 8);
  if (source.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  if (shell("command -v debugfs").status != 0) GTEST_SKIP() << "debugfs is not installed";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string dest = user_disk("cdest.img", 8);
  const std::string wanted = file_sum(source);
  ASSERT_NE(file_sum(dest), wanted);

  std::unique_ptr<Child> clone = user_client({"--clone", source + ":1", dest + ":1"});
  ASSERT_EQ(clone->wait(), 0) << all_lines(*clone) << service_log();
  EXPECT_NE(all_lines(*clone).find("plan source:      partition 1 of " + source), std::string::npos)
      << all_lines(*clone);
  EXPECT_EQ(clone->lines().back(), "done 0 0 " + dest + ":1");
  EXPECT_EQ(file_sum(dest), wanted);

  const std::string blank = blank_disk("cblank.img", 40);
  std::unique_ptr<Child> disk = user_client({"--clone-disk", source, blank});
  ASSERT_EQ(disk->wait(), 0) << all_lines(*disk) << service_log();
  EXPECT_NE(all_lines(*disk).find("plan source:      " + source + ", "), std::string::npos) << all_lines(*disk);
  EXPECT_EQ(disk->lines().back(), "done 0 0 " + blank);
  EXPECT_EQ(file_sum(blank), wanted);
}

// A user's export is byte for byte root's export of the same partition, and the file belongs to
// the user (readable by the user only); an existing file is replaced only when asked.
TEST_F(WriteJobsTest, UsersExportEqualsRootsAndBelongsToTheUser) {
  const std::string source = make_disk("esrc.img", 8);
  if (source.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_store("estore", source);
  const std::string out = user_dir("eout") + "/part.img";
  std::unique_ptr<Child> e = user_client({"--export", store, "1", out});
  ASSERT_EQ(e->wait(), 0) << all_lines(*e) << service_log();
  const std::string sectors = std::to_string(big_partition_sectors(8));
  EXPECT_EQ(e->lines().back(), "done " + sectors + " 0 ");

  const std::string root_copy = tmp_ + "/root-part.img";
  const ShellRun root = tav("export " + quote(store) + " --snapshot 1 --partition 1 " + quote(root_copy));
  ASSERT_EQ(root.status, 0) << root.out;
  EXPECT_EQ(shell("cmp " + quote(out) + " " + quote(root_copy)).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(st.st_gid, kOtherGid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(polkit_->asked().back().rfind(std::string(serv::action_id(serv::Action::kValidate)) + " :", 0), 0u);

  std::unique_ptr<Child> again = user_client({"--export", store, "1", out});
  EXPECT_EQ(again->wait(), 3);
  EXPECT_EQ(again->lines().front(),
            std::string("refused ") + serv::kErrorInvalidArgument + " " + out + ": exists (use --force to replace it)");
  std::unique_ptr<Child> replaced = user_client({"--export", store, "1", out, "--replace"});
  EXPECT_EQ(replaced->wait(), 0) << all_lines(*replaced);
  EXPECT_EQ(shell("cmp " + quote(out) + " " + quote(root_copy)).status, 0);
  // Nothing but the file itself is left in the folder (no temporary file).
  EXPECT_EQ(shell("ls -A " + quote(tmp_ + "/eout")).out, "part.img\n");
}

// A client killed while its restore writes: the service cancels the job through the engine, and
// the destination partition no longer holds what looks like a file system (its first sectors are
// written last), so nothing half-written passes for a good copy. Ctrl-C on `tav restore` cancels
// its job too.
TEST_F(WriteJobsTest, ClientKilledMidRestoreCancelsIt) {
  const std::string source = make_disk("ksrc.img", 96);
  if (source.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_store("kstore", source);
  const std::string dest = user_disk("kdest.img", 96);
  ASSERT_TRUE(has_ext_superblock(dest));

  // The client does not answer the go-ahead; root's client answers it for the job (root may),
  // and the client is killed once the restore has begun writing (it zeroes the destination's
  // first sectors first).
  std::unique_ptr<Child> c = user_client({"--restore", store, "1", dest + ":1", "--answer", "none"});
  const std::optional<std::string> job_line = c->line_starting("job ");
  ASSERT_TRUE(job_line) << service_log();
  const uint32_t job = uint32_t(std::stoul(job_line->substr(4)));
  const std::optional<std::string> question = c->line_starting("question ");
  ASSERT_TRUE(question);
  std::unique_ptr<ServiceClient> watcher = client();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->answer(job, std::stoull(question->substr(9)), kAnswerYes).ok());
  for (int i = 0; i < 2000 && has_ext_superblock(dest); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c->stop(SIGKILL);

  std::string owner, state = "running";
  int32_t percent = 0;
  for (int i = 0; i < 1200 && state == "running"; ++i) {
    ASSERT_TRUE(watcher->get_job(job, &owner, &state, &percent).ok());
    if (state == "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(state, "cancelled") << "the restore ran to its end before the kill reached it (" << percent << " %)";
  EXPECT_FALSE(has_ext_superblock(dest)) << "a cancelled restore left what looks like a file system";
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  uint32_t id = 0, running_job = 0, status = 9;
  EXPECT_TRUE(watcher->get_running_task(&id, &running_job, &status).ok()) << "the service stopped serving";

  // Ctrl-C on `tav restore` run by the user cancels its job the same way, and the command says
  // what the cancel left, with the exit status of a cancel.
  Child command;
  ASSERT_TRUE(command.start({"/bin/sh", "-c", "exec " + tav_as_user() + "--yes restore " + quote(store) + " " +
                                                  quote(dest + ":1") + " --snapshot 1 --partition 1"},
                            {}, tmp_ + "/ctrl-c.err"));
  const uint32_t next = job + 1;
  state.clear();
  percent = 0;
  for (int i = 0; i < 2000 && !(state == "running" && percent > 0); ++i) {
    if (!watcher->get_job(next, &owner, &state, &percent).ok()) state.clear();
    if (state.empty() || state == "running") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state, "running") << service_log();
  ::kill(command.pid(), SIGINT);
  EXPECT_EQ(command.wait(), 130);
  ASSERT_TRUE(watcher->get_job(next, &owner, &state, &percent).ok());
  EXPECT_EQ(state, "cancelled");
  std::ifstream err(tmp_ + "/ctrl-c.err");
  const std::string said((std::istreambuf_iterator<char>(err)), {});
  EXPECT_NE(said.find("tav restore: cancelled; " + dest + ":1 may hold an incomplete copy, which is no valid file system"),
            std::string::npos)
      << said;
}

// `tav restore`, `clone`, `clone-disk` and `export` run by a user who is not root are jobs of the
// service and print what the commands print for root: the same plan of a dry run, the closing
// line, the refusals.
TEST_F(WriteJobsTest, UsersCommandsRunThroughTheService) {
  const std::string source = make_disk("usrc.img", 8);
  if (source.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_store("ustore", source);
  const std::string dest = user_disk("udest.img", 8);
  const std::string blank = blank_disk("ublank.img", 40);
  const std::string as_user = tav_as_user();
  const std::string as_root = "TAV_HOME=" + quote(home_) + " " + quote(bin("tav")) + " ";

  // Dry runs: the user's output is root's, line for line.
  const std::string dry_runs[] = {
      "restore " + quote(store) + " " + quote(dest + ":1") + " --snapshot 1 --partition 1 --dry-run",
      "restore " + quote(store) + " " + quote(blank) + " --snapshot 1 --disk 1 --layout match --dry-run",
      "clone " + quote(source + ":1") + " " + quote(dest + ":1") + " --dry-run",
      "clone-disk " + quote(source) + " " + quote(blank) + " --dry-run",
  };
  for (const std::string& args : dry_runs) {
    SCOPED_TRACE(args);
    const ShellRun user = shell(as_user + args);
    const ShellRun root = shell(as_root + args);
    EXPECT_EQ(user.status, 0) << user.out << service_log();
    EXPECT_EQ(root.status, 0) << root.out;
    EXPECT_EQ(user.out, root.out);
    EXPECT_NE(user.out.find("dry run: nothing was written"), std::string::npos) << user.out;
  }

  // Without a terminal and without --yes nobody says yes.
  const ShellRun unconfirmed =
      shell(as_user + "restore " + quote(store) + " " + quote(dest + ":1") + " --snapshot 1 --partition 1");
  EXPECT_EQ(unconfirmed.status, 1) << unconfirmed.out;
  EXPECT_NE(unconfirmed.out.find("tav restore: not confirmed (answer yes on the terminal, or give --yes); nothing was "
                                 "written"),
            std::string::npos)
      << unconfirmed.out;

  const ShellRun restored =
      shell(as_user + "--yes restore " + quote(store) + " " + quote(dest + ":1") + " --snapshot 1 --partition 1");
  EXPECT_EQ(restored.status, 0) << restored.out << service_log();
  EXPECT_NE(restored.out.find("restore done: " + dest + ":1 in 0:0"), std::string::npos) << restored.out;
  const ShellRun cloned = shell(as_user + "--yes clone-disk " + quote(source) + " " + quote(blank));
  EXPECT_EQ(cloned.status, 0) << cloned.out << service_log();
  EXPECT_NE(cloned.out.find("clone-disk done: " + blank + " in 0:0"), std::string::npos) << cloned.out;

  const std::string out_dir = user_dir("uout");
  const ShellRun exported = shell("cd " + quote(out_dir) + " && " + as_user + "export " + quote(store) +
                                  " --snapshot 1 --partition 1 part.img");
  EXPECT_EQ(exported.status, 0) << exported.out << service_log();
  EXPECT_EQ(exported.out, "part.img: " + std::to_string(big_partition_sectors(8)) + " sectors written\n");
  const ShellRun again = shell("cd " + quote(out_dir) + " && " + as_user + "export " + quote(store) +
                               " --snapshot 1 --partition 1 part.img");
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_EQ(again.out, "tav export: part.img: exists (use --force to replace it)\n");

  polkit_->deny(serv::action_id(serv::Action::kRestoreAndClone));
  const ShellRun refused =
      shell(as_user + "--yes clone " + quote(source + ":1") + " " + quote(dest + ":1"));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "tav clone: not authorized for org.tav.service.restore-and-clone; nothing was written\n");
}

}  // namespace
}  // namespace tav::serv_test
