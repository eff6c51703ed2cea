// The service on a private bus, end to end: a dbus-daemon with a test configuration, the service
// program in the foreground on it, polkit answered by a stand-in, and clients in this process or
// running as another user (setpriv). Disks are image files made by tests/fixtures/test_disk.sh.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ui_sink.h"
#include "daemons/tavmount/protocol/mount_info.h"
#include "image/image_catalogue.h"
#include "image/image_storage.h"
#include "format/volume_inspector.h"
#include "daemons/tavserv/protocol/serv_protocol.h"
#include "services/service_client.h"
#include "tests/daemons/tavserv/service_fixture.h"
#include "tests/services/mount_test_support.h"

namespace tav::serv_test {
namespace {

// A daily task whose time comes two seconds after the service starts (its clock is set just
// before it): the service runs it as a backup, records the run in the task file and the
// operation log, and a client subscribed before sees the start, progress and the end in order.
TEST_F(TavservTest, DueTaskRunsAndIsRecorded) {
  const std::string disk = make_disk("task.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  const std::string store = tmp_ + "/task-store";
  const Occurrence occurrence = occurrence_in_an_hour();
  const int id = create_task(disk, store, "--daily " + occurrence.hhmm);
  ASSERT_NE(id, 0);

  std::unique_ptr<ServiceClient> listener = client();
  ASSERT_TRUE(listener);
  ASSERT_TRUE(start_service({"--clock-start", std::to_string(int64_t(occurrence.at) - 2)})) << service_log();

  std::vector<std::string> seen;
  for (;;) {
    ServiceSignal s;
    ASSERT_TRUE(listener->next_signal(60000, &s)) << "no end of the task; seen so far: " << seen.size();
    if (s.kind == ServiceSignal::Kind::kTaskEvent) {
      ASSERT_EQ(s.task_id, uint32_t(id));
      seen.push_back(s.ended ? "end" : "start");
      if (s.ended) break;
    } else if (s.kind == ServiceSignal::Kind::kJobProgress) {
      if (seen.empty() || seen.back() != "progress") seen.push_back("progress");
    } else if (s.kind == ServiceSignal::Kind::kJobDone) {
      EXPECT_GE(s.result, 0) << s.message;
      seen.push_back("done");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "progress", "done", "end"}));
  EXPECT_EQ(volume_files(store).size(), 1u);
  const ShellRun list = tav("list " + quote(store));
  EXPECT_EQ(list.status, 0) << list.out;
  const ShellRun show = tav("task show " + std::to_string(id));
  EXPECT_NE(show.out.find("(last run"), std::string::npos) << show.out;
  const ShellRun log = tav("log");
  EXPECT_NE(log.out.find("task " + std::to_string(id) + ": done"), std::string::npos) << log.out;
}

// Another user's backup job: polkit is asked for the backup action with the client's bus name,
// the job asks before it creates the storage directory, the client's yes lets it go on, progress
// reaches the client, and the snapshot's files belong to the user. The same request refused by
// polkit says why and creates nothing.
TEST_F(TavservTest, UsersBackupJobAsksReportsAndAddsTheSnapshot) {
  const std::string disk = make_disk("user.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string parent = user_dir("mine");
  const std::string store = parent + "/store";

  std::unique_ptr<Child> c = user_client({disk, store, "--answer", "yes"});
  const int status = c->wait();
  const std::vector<std::string>& lines = c->lines();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_EQ(status, 0) << all << service_log();
  ASSERT_GE(lines.size(), 3u) << all;
  EXPECT_EQ(lines.front().rfind("job ", 0), 0u) << all;
  EXPECT_NE(lines[1].find("question "), std::string::npos) << all;
  EXPECT_NE(lines[1].find(store + " does not exist. Create it?"), std::string::npos) << all;
  EXPECT_NE(all.find("progress "), std::string::npos) << all;
  EXPECT_EQ(lines.back().rfind("done 0 0", 0), 0u) << all;
  const std::vector<std::string> files = volume_files(store);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((store + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUid);
  const std::vector<std::string> asked = polkit_->asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].rfind(std::string(serv::action_id(serv::Action::kBackup)) + " :", 0), 0u) << asked[0];

  polkit_->deny(serv::action_id(serv::Action::kBackup));
  const std::string refused_store = parent + "/refused";
  std::unique_ptr<Child> r = user_client({disk, refused_store});
  EXPECT_EQ(r->wait(), 3);
  ASSERT_FALSE(r->lines().empty());
  EXPECT_EQ(r->lines()[0], std::string("refused ") + serv::kErrorNotAuthorized + " not authorized for " +
                               serv::action_id(serv::Action::kBackup));
  EXPECT_FALSE(fs::exists(refused_store));
  EXPECT_EQ(volume_files(store), files);
}

// A question nobody answers takes its safe answer when its time is up: No to creating the
// storage directory, so the job ends cancelled and nothing is made.
TEST_F(TavservTest, UnansweredQuestionTakesTheSafeAnswer) {
  const std::string disk = make_disk("quiet.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_dir("quiet") + "/store";
  std::unique_ptr<Child> c = user_client({disk, store, "--answer", "none"});
  EXPECT_EQ(c->wait(), 1);
  ASSERT_FALSE(c->lines().empty());
  EXPECT_EQ(c->lines().back(), "done -1 1 the storage directory was not created");
  EXPECT_FALSE(fs::exists(store));
}

// A client killed while its backup runs: the service cancels the job through the engine's cancel
// flag, and the storage keeps its earlier snapshot and nothing of the cancelled one.
TEST_F(TavservTest, ClientKilledMidJobCancelsIt) {
  const std::string disk = make_disk("big.img", 96);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_dir("kept") + "/store";
  fs::create_directories(store);
  ASSERT_EQ(::chown(store.c_str(), kOtherUid, kOtherGid), 0);
  std::unique_ptr<Child> first = user_client({disk, store});
  ASSERT_EQ(first->wait(), 0) << service_log();
  const std::vector<std::string> before = volume_files(store);
  ASSERT_EQ(before.size(), 1u);

  std::unique_ptr<Child> second = user_client({disk, store, "--type", "1"});
  const std::optional<std::string> job_line = second->line_starting("job ");
  ASSERT_TRUE(job_line);
  const uint32_t job = uint32_t(std::stoul(job_line->substr(4)));
  ASSERT_TRUE(second->line_starting("progress "));
  second->stop(SIGKILL);

  std::unique_ptr<ServiceClient> watcher = client();
  ASSERT_TRUE(watcher);
  std::string owner, state = "running";
  int32_t percent = 0;
  for (int i = 0; i < 1200 && state == "running"; ++i) {
    const ServiceError e = watcher->get_job(job, &owner, &state, &percent);
    ASSERT_TRUE(e.ok()) << e.message;
    if (state == "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(state, "cancelled") << "the job ran to its end before the kill reached it (" << percent << " %)";
  EXPECT_EQ(volume_files(store), before);
  const ShellRun list = tav("list " + quote(store));
  EXPECT_EQ(list.status, 0) << list.out;
}

// A service that ends while a client follows its job (a crash, a restart) ends the client's wait
// with an error that says so, instead of leaving it waiting for signals that never come.
TEST_F(TavservTest, ServiceGoneMidJobEndsTheClientsWait) {
  const std::string disk = make_disk("big.img", 256);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string store = user_dir("gone") + "/store";
  fs::create_directories(store);
  ASSERT_EQ(::chown(store.c_str(), kOtherUid, kOtherGid), 0);
  std::unique_ptr<Child> follower = user_client({disk, store});
  ASSERT_TRUE(follower->line_starting("job "));
  ASSERT_TRUE(follower->line_starting("progress "));
  service_->stop(SIGKILL);
  const std::optional<std::string> refusal = follower->line_starting("refused ");
  ASSERT_TRUE(refusal) << "the client did not notice that the service ended";
  EXPECT_NE(refusal->find("no longer answers for job"), std::string::npos) << *refusal;
  EXPECT_EQ(follower->wait(), 3);
}

// Malformed and refused calls get a clear error and leave the service serving: wrong types,
// unknown jobs, relative paths, numbers and names that are not there, a destination in use, and,
// as another user, storages, disk image files and folders that user may not read or write.
TEST_F(TavservTest, MalformedCallsAreRefusedAndTheServiceKeepsServing) {
  const std::string disk = make_disk("calls.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  std::unique_ptr<ServiceClient> c = client();
  ASSERT_TRUE(c);
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus_->address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  struct RawCall {
    const char* what;
    std::function<int(sd_bus_error*)> call;
    const char* error_name;
  };
  const RawCall raw_calls[] = {
      {"StartBackup with the wrong types",
       [&](sd_bus_error* e) {
         return sd_bus_call_method(raw, serv::kBusName, serv::kObjectPath, serv::kInterface, "StartBackup", e, nullptr,
                                   "ss", "/a", "/b");
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Answer with a string for the ticket",
       [&](sd_bus_error* e) {
         return sd_bus_call_method(raw, serv::kBusName, serv::kObjectPath, serv::kInterface, "Answer", e, nullptr, "usu",
                                   1u, "x", 2u);
       },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"an unknown method",
       [&](sd_bus_error* e) {
         return sd_bus_call_method(raw, serv::kBusName, serv::kObjectPath, serv::kInterface, "FormatDisk", e, nullptr, "");
       },
       "org.freedesktop.DBus.Error.UnknownMethod"},
  };
  for (const RawCall& rc : raw_calls) {
    SCOPED_TRACE(rc.what);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    EXPECT_LT(rc.call(&e), 0);
    EXPECT_STREQ(e.name, rc.error_name);
    sd_bus_error_free(&e);
  }
  sd_bus_flush_close_unref(raw);

  const std::string unreadable = tmp_ + "/root-only";
  fs::create_directories(unreadable);
  ::chmod(unreadable.c_str(), 0700);
  const std::string secret_disk = tmp_ + "/secret.img";
  fs::copy_file(disk, secret_disk);
  ::chmod(secret_disk.c_str(), 0600);
  const std::string free_dir = user_dir("free");
  // For the restores, clones and exports: a storage of the user's, a destination the user may
  // write, one the user may only read, one in use through a mounted loop device, an output folder
  // of root's.
  const std::string store = user_dir("calls-store") + "/store";
  std::unique_ptr<Child> stored = user_client({disk, store});
  ASSERT_EQ(stored->wait(), 0) << service_log();
  const std::string users_dest = tmp_ + "/users-dest.img";
  fs::copy_file(disk, users_dest);
  ASSERT_EQ(::chown(users_dest.c_str(), kOtherUid, kOtherGid), 0);
  const std::string roots_dest = tmp_ + "/roots-dest.img";
  fs::copy_file(disk, roots_dest);
  ::chmod(roots_dest.c_str(), 0644);
  const std::string mounted_dest = tmp_ + "/mounted-dest.img";
  fs::copy_file(disk, mounted_dest);
  const LoopMount mounted(mounted_dest, 2048 * 512, tmp_ + "/mounted");
  const std::string out_dir = tmp_ + "/roots-out";
  fs::create_directories(out_dir);
  ::chmod(out_dir.c_str(), 0755);

  struct Case {
    const char* what;
    std::function<ServiceError()> call;
    const char* error_name;
    const char* in_message;
  };
  uint32_t job = 0;
  auto write = [&](services::WriteJobArgs a) { return c->start_write(a, &job); };
  auto restore = [&](std::string dir, uint32_t number, std::string dest) {
    services::WriteJobArgs a;
    a.dir = std::move(dir);
    a.number = number;
    a.dest = std::move(dest);
    return a;
  };
  auto with = [](services::WriteJobArgs a, auto&& change) {
    change(a);
    return a;
  };
  auto backup = [&](std::string source, std::string dir, std::string base = "imbackup", uint32_t type = 0) {
    services::BackupJobArgs a;
    a.source = std::move(source);
    a.dir = std::move(dir);
    a.base = std::move(base);
    a.type = type;
    return c->start_backup(a, &job);
  };
  const Case cases[] = {
      {"a relative source", [&] { return backup("disk.img", free_dir); }, serv::kErrorInvalidArgument, "not an absolute path"},
      {"a relative storage directory", [&] { return backup(disk, "store"); }, serv::kErrorInvalidArgument,
       "not an absolute path"},
      {"a base name with a slash", [&] { return backup(disk, free_dir, "a/b"); }, serv::kErrorInvalidArgument,
       "not a file name"},
      {"a backup type out of range", [&] { return backup(disk, free_dir, "imbackup", 9); }, serv::kErrorInvalidArgument,
       "not 0 to 3"},
      {"a source that does not exist", [&] { return backup(tmp_ + "/none.img", free_dir); }, serv::kErrorInvalidArgument,
       "No such file"},
      {"an incremental snapshot without a storage", [&] { return backup(disk, free_dir, "imbackup", 2); },
       serv::kErrorInvalidArgument, "incremental"},
      {"an answer for an unknown job", [&] { return c->answer(777, 1, kAnswerYes); }, serv::kErrorNoSuchJob,
       "no job has the id 777"},
      {"cancelling an unknown job", [&] { return c->cancel_job(778); }, serv::kErrorNoSuchJob, "778"},
      {"a task id of 0", [&] { bool s; uint32_t r; return c->start_task(0, &s, &r); }, serv::kErrorInvalidArgument,
       "task ids"},
      {"a restore from a relative storage directory", [&] { return write(restore("store", 1, users_dest + ":1")); },
       serv::kErrorInvalidArgument, "is not an absolute path"},
      {"a restore onto a relative destination", [&] { return write(restore(store, 1, "users-dest.img:1")); },
       serv::kErrorInvalidArgument, "is not an absolute path"},
      {"a restore with a relative temporary folder",
       [&] { return write(with(restore(store, 1, users_dest + ":1"), [](auto& a) { a.temp_dir = "tmp"; })); },
       serv::kErrorInvalidArgument, "is not an absolute path"},
      {"a clone from a relative source",
       [&] { return write(with(restore("", 0, users_dest + ":1"), [](auto& a) { a.source = "disk.img:1"; })); },
       serv::kErrorInvalidArgument, "is not an absolute path"},
      {"an export into a relative file",
       [&] {
         services::ExportJobArgs a;
         a.dir = store;
         a.partition = 1;
         a.outfile = "part.img";
         return c->start_export(a, &job);
       },
       serv::kErrorInvalidArgument, "is not an absolute path"},
      {"an unknown layout",
       [&] {
         return write(with(restore(store, 1, users_dest), [](auto& a) {
           a.whole_disk = true;
           a.layout = "tight";
         }));
       },
       serv::kErrorInvalidArgument, "unknown layout \"tight\""},
      {"flags a clone does not take",
       [&] {
         return write(with(restore("", 0, users_dest + ":1"), [&](auto& a) {
           a.source = disk + ":1";
           a.flags = serv::kWriteRestoreMbr;
         }));
       },
       serv::kErrorInvalidArgument, "does not take"},
      {"a snapshot that is not there",
       [&] { return write(with(restore(store, 1, users_dest + ":1"), [](auto& a) { a.snapshot = 9; })); },
       serv::kErrorInvalidArgument, "no snapshot 9 in"},
      {"a partition that is not there", [&] { return write(restore(store, 7, users_dest + ":1")); },
       serv::kErrorInvalidArgument, "has no partition 7 (it has 1)"},
      {"partition 0", [&] { return write(restore(store, 0, users_dest + ":1")); }, serv::kErrorInvalidArgument,
       "partition numbers start at 1"},
      {"a disk that is not there",
       [&] { return write(with(restore(store, 3, users_dest), [](auto& a) { a.whole_disk = true; })); },
       serv::kErrorInvalidArgument, "has no disk 3 (it has 1)"},
      {"a destination partition that is not there", [&] { return write(restore(store, 1, users_dest + ":4")); },
       serv::kErrorInvalidArgument, "has no partition 4"},
      {"a destination that is not a disk", [&] { return write(restore(store, 1, tmp_)); }, serv::kErrorInvalidArgument,
       "not a block device or a disk image file"},
      {"an export of a partition that is not there",
       [&] {
         services::ExportJobArgs a;
         a.dir = store;
         a.partition = 5;
         a.outfile = out_dir + "/part.img";
         return c->start_export(a, &job);
       },
       serv::kErrorInvalidArgument, "has no partition 5"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const ServiceError e = k.call();
    EXPECT_EQ(e.name, k.error_name) << e.message;
    EXPECT_NE(e.message.find(k.in_message), std::string::npos) << e.message;
    uint32_t id = 9, running_job = 9, status = 9;
    ASSERT_TRUE(c->get_running_task(&id, &running_job, &status).ok()) << "the service stopped serving";
    EXPECT_EQ(status, uint32_t(serv::kNoTaskRunning));
  }

  // A destination in use: its disk image file's partition is mounted through a loop device.
  if (mounted.mounted()) {
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "a mounted whole disk" : "a mounted partition");
      const ServiceError e = write(with(restore(store, 1, mounted_dest + (whole ? "" : ":1")), [&](auto& a) {
        a.whole_disk = whole;
      }));
      EXPECT_EQ(e.name, serv::kErrorInvalidArgument) << e.message;
      EXPECT_NE(e.message.find(mounted_dest), std::string::npos) << e.message;
      EXPECT_NE(e.message.find("mounted at " + tmp_ + "/mounted; unmount it first"), std::string::npos) << e.message;
      uint32_t id = 9, running_job = 9, status = 9;
      ASSERT_TRUE(c->get_running_task(&id, &running_job, &status).ok()) << "the service stopped serving";
    }
  } else {
    std::cerr << "note: no loop device could be mounted here; the mounted destination is not tried\n";
  }

  // As the other user: what that user may not read is refused before anything happens.
  struct UserCase {
    const char* what;
    std::vector<std::string> args;
    const char* in_message;
  };
  const UserCase user_cases[] = {
      {"a storage directory the user cannot read", {disk, unreadable + "/store"}, "may not create the storage directory"},
      {"an existing storage directory the user cannot read", {disk, unreadable}, "may not read and write"},
      {"a disk image file the user cannot read", {secret_disk, free_dir + "/store"}, "may not read it"},
      {"a restore onto a disk image file the user may not write", {"--restore", store, "1", roots_dest + ":1"},
       "roots-dest.img: the caller may not write it"},
      {"a whole-disk restore onto it", {"--restore-disk", store, "1", roots_dest}, "the caller may not write it"},
      {"a restore from a storage the user cannot read", {"--restore", unreadable, "1", users_dest + ":1"},
       "may not read this storage directory"},
      {"a temporary folder the user may not write",
       {"--restore", store, "1", users_dest + ":1", "--temp-dir", unreadable}, "may not write in this folder"},
      {"a clone from a disk image file the user cannot read", {"--clone", secret_disk + ":1", users_dest + ":1"},
       "secret.img: the caller may not read it"},
      {"an export into a folder the user may not write", {"--export", store, "1", out_dir + "/part.img"},
       "may not create files in this folder"},
  };
  for (const UserCase& k : user_cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Child> u = user_client(k.args);
    EXPECT_EQ(u->wait(), 3);
    ASSERT_FALSE(u->lines().empty());
    EXPECT_EQ(u->lines()[0].rfind(std::string("refused ") + serv::kErrorAccessDenied, 0), 0u) << u->lines()[0];
    EXPECT_NE(u->lines()[0].find(k.in_message), std::string::npos) << u->lines()[0];
    uint32_t id = 9, running_job = 9, status = 9;
    ASSERT_TRUE(c->get_running_task(&id, &running_job, &status).ok()) << "the service stopped serving";
  }
  EXPECT_EQ(shell("cmp " + quote(disk) + " " + quote(users_dest)).status, 0) << "a refused request wrote";
  EXPECT_EQ(shell("cmp " + quote(disk) + " " + quote(roots_dest)).status, 0) << "a refused request wrote";
  EXPECT_TRUE(fs::is_empty(out_dir));
  EXPECT_TRUE(volume_files(unreadable).empty());
  EXPECT_FALSE(fs::exists(free_dir + "/store"));
  EXPECT_FALSE(fs::exists(unreadable + "/store"));

  // A task that does not exist is not started, with its reason.
  bool started = true;
  uint32_t reason = 0;
  ASSERT_TRUE(c->start_task(4242, &started, &reason).ok());
  EXPECT_FALSE(started);
  EXPECT_EQ(reason, uint32_t(serv::kStartReasonNoTask));
}

// `tav service status` and `tav task run ID` ask the service over the bus $TAV_SERVICE_BUS names.
TEST_F(TavservTest, CommandLineAsksTheService) {
  const std::string disk = make_disk("cli.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  const int id = create_task(disk, tmp_ + "/cli-store", "--manual");
  ASSERT_NE(id, 0);
  const std::string on_bus = "TAV_SERVICE_BUS=" + quote(bus_->address()) + " ";
  const ShellRun absent = tav_env(on_bus, "service status");
  EXPECT_EQ(absent.status, 1) << absent.out;
  EXPECT_NE(absent.out.find("does not answer"), std::string::npos) << absent.out;

  ASSERT_TRUE(start_service()) << service_log();
  const ShellRun status = tav_env(on_bus, "service status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("no task runs"), std::string::npos) << status.out;
  const ShellRun run = tav_env(on_bus, "task run " + std::to_string(id));
  EXPECT_EQ(run.status, 0) << run.out << service_log();
  EXPECT_NE(run.out.find("task " + std::to_string(id) + " done"), std::string::npos) << run.out;
  EXPECT_EQ(volume_files(tmp_ + "/cli-store").size(), 1u);
  const ShellRun unknown = tav_env(on_bus, "task run 999");
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("no task has this id"), std::string::npos) << unknown.out;
}

// The record that names the first partition with data of the first snapshot in `dir`, in hex.
std::string mount_record_hex(const std::string& dir) {
  STORAGE_DATA* storage = libtavimg_get_storage_data();
  std::string hex;
  if (libtavimg_load_image2(storage, (dir + "/").c_str(), "imbackup", 0) == 0 && !storage->snaps.empty()) {
    const SNAP_DATA& snap = *storage->snaps[0];
    const IMAGE_PART_DATA* data = nullptr;
    for (_DISK_INFOMATION* d = snap.disks; d != nullptr && data == nullptr; d = d->next) {
      for (const auto& p : d->parts) {
        if ((data = img::image_part_data(p.get())) != nullptr) break;
      }
    }
    int min_vol = 0, max_vol = 0;
    mount::MountInformation info;
    if (data != nullptr && libtavimg_get_imagefile_range(storage, &max_vol, &min_vol) == 0 &&
        mount::set_mount_path(&info, dir + "/", "imbackup")) {
      info.snap_seq = snap.snap_seq;
      info.snap_time = snap.create_time;
      info.signature = data->signature;
      info.min_seq = uint32_t(min_vol);
      info.max_seq = uint32_t(max_vol);
      mount::MountInfoBytes bytes{};
      mount::encode_mount_info(info, &bytes);
      for (uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
      }
    }
  }
  libtavimg_unload_image(storage);
  return hex;
}

// A user who is not root mounts a snapshot of their own through the service and reads a file of
// it and unmounts it again; a storage whose volume file the user cannot read is refused before
// anything is mounted.
TEST_F(TavservTest, UserMountsThroughTheService) {
  mount_test::MountEnvironment env;  // the mount daemon's run directory, cleaned in every outcome
  if (const std::string why = env.skip_reason(); !why.empty()) GTEST_SKIP() << why;
  const std::string disk = make_disk("mount.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service({}, {"PATH=" + std::string(TAV_BINARY_DIR) + "/bin:" + std::getenv("PATH")}))
      << service_log();
  const std::string store = user_dir("mstore") + "/store";
  std::unique_ptr<Child> job = user_client({disk, store});
  ASSERT_EQ(job->wait(), 0) << service_log();
  const std::string record = mount_record_hex(store);
  ASSERT_FALSE(record.empty());

  const std::string point = user_dir("mpoint");
  std::unique_ptr<Child> m = user_client({"--mount", record, point});
  ASSERT_EQ(m->wait(), 0) << (m->lines().empty() ? "" : m->lines()[0]) << service_log();
  EXPECT_TRUE(mount_test::is_mount_point(point));
  const ShellRun read = shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
                              quote("f=$(find " + quote(point) + " -type f -size +0 2>/dev/null | head -n 1); test -n \"$f\" && cat \"$f\" | wc -c"));
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_GT(std::atol(read.out.c_str()), 0) << read.out;
  std::unique_ptr<Child> u = user_client({"--unmount", point});
  ASSERT_EQ(u->wait(), 0) << (u->lines().empty() ? "" : u->lines()[0]);
  EXPECT_FALSE(mount_test::is_mount_point(point));
  EXPECT_TRUE(env.our_loops().empty());

  // The same through `tav mount` and `tav umount` run by the user.
  const std::string as_user = tav_as_user();
  const ShellRun mounted = shell(as_user + "mount " + quote(store) + " --snapshot 1 --partition 1 " + quote(point));
  EXPECT_EQ(mounted.status, 0) << mounted.out << service_log();
  EXPECT_TRUE(mount_test::is_mount_point(point));
  const ShellRun listed = shell(as_user + "mounts");
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("open: \"" + store + "/imbackup\""), std::string::npos) << listed.out;
  const ShellRun unmounted = shell(as_user + "umount " + quote(point));
  EXPECT_EQ(unmounted.status, 0) << unmounted.out;
  EXPECT_FALSE(mount_test::is_mount_point(point));

  // The same storage with its volume made unreadable for the user.
  for (const std::string& f : volume_files(store)) ::chmod((store + "/" + f).c_str(), 0600);
  for (const std::string& f : volume_files(store)) ASSERT_EQ(::chown((store + "/" + f).c_str(), 0, 0), 0);
  std::unique_ptr<Child> refused = user_client({"--mount", record, point});
  EXPECT_EQ(refused->wait(), 3);
  ASSERT_FALSE(refused->lines().empty());
  EXPECT_EQ(refused->lines()[0].rfind(std::string("refused ") + serv::kErrorAccessDenied, 0), 0u) << refused->lines()[0];
  EXPECT_NE(refused->lines()[0].find("may not read this volume file"), std::string::npos) << refused->lines()[0];
  EXPECT_FALSE(mount_test::is_mount_point(point));
}

// Damages the zlib stream of the first unit of `volume` and clears the CRC of its stored bytes,
// so that only inflating finds the damage and the reader asks Abort/Retry/Ignore.
bool damage_first_unit(const std::string& volume) {
  img::VolumeReport report;
  if (!img::inspect_volume(volume, {}, &report).is_ok() || report.unit_infos.empty()) return false;
  std::ifstream in(volume, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const uint64_t unit = report.unit_infos[0].record.seg_start;
  if (unit + 400 > bytes.size()) return false;
  for (uint64_t i = unit + 100; i < unit + 400; ++i) bytes[i] ^= 0x5A;
  static const uint8_t kEnd[] = {'I', 'O', 'L', 'F'};
  const auto end = std::search(bytes.begin() + std::ptrdiff_t(unit + 4), bytes.end(), std::begin(kEnd), std::end(kEnd));
  if (end + 12 > bytes.end()) return false;
  std::fill(end + 8, end + 12, 0);
  std::ofstream out(volume, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// A user's validation job: a clean snapshot checks; damaged data makes the reader ask
// Abort/Retry/Ignore through the engine's channel, the question reaches the user as a signal
// with a ticket, and either answer leaves the job failed, naming the damaged unit.
TEST_F(TavservTest, UsersValidationAsksAboutDamagedData) {
  const std::string disk = make_disk("validate.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service({"--question-timeout-ms", "20000"})) << service_log();
  const std::string store = user_dir("vstore") + "/store";
  std::unique_ptr<Child> backup = user_client({disk, store});
  ASSERT_EQ(backup->wait(), 0) << service_log();
  std::unique_ptr<Child> clean = user_client({"--validate", store});
  EXPECT_EQ(clean->wait(), 0);
  ASSERT_FALSE(clean->lines().empty());
  EXPECT_EQ(clean->lines().back(), "done 0 0 ");

  const std::vector<std::string> files = volume_files(store);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(damage_first_unit(store + "/" + files[0]));
  struct Case {
    const char* answer;
    const char* in_done;
  };
  const Case cases[] = {{"abort", "done -1 0"}, {"ignore", "is damaged"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::unique_ptr<Child> v = user_client({"--validate", store, "--answer", c.answer});
    EXPECT_EQ(v->wait(), 1);
    std::string all;
    for (const std::string& l : v->lines()) all += l + "\n";
    EXPECT_NE(all.find("question "), std::string::npos) << all;
    EXPECT_NE(all.find(" " + std::to_string(kButtonsAbortRetryIgnore) + " "), std::string::npos) << all;
    ASSERT_FALSE(v->lines().empty());
    EXPECT_EQ(v->lines().back().rfind("done -1 0", 0), 0u) << all;
    EXPECT_NE(v->lines().back().find(c.in_done), std::string::npos) << all;
  }
}

// `tav backup` and `tav validate` run by a user who is not root are jobs of the service: the
// snapshot is added and checked, the question is answered by --yes, polkit's refusal is told.
TEST_F(TavservTest, UsersCommandsRunThroughTheService) {
  const std::string disk = make_disk("route.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service()) << service_log();
  const std::string parent = user_dir("route");
  const std::string as_user = tav_as_user();
  const ShellRun backup = shell("cd " + quote(parent) + " && " + as_user + "--yes backup " + quote(disk) + " store");
  EXPECT_EQ(backup.status, 0) << backup.out << service_log();
  EXPECT_NE(backup.out.find("snapshot added to " + parent + "/store"), std::string::npos) << backup.out;
  EXPECT_EQ(volume_files(parent + "/store").size(), 1u);
  const ShellRun validate = shell(as_user + "validate " + quote(parent + "/store"));
  EXPECT_EQ(validate.status, 0) << validate.out;
  EXPECT_NE(validate.out.find("every stored unit reads and checks"), std::string::npos) << validate.out;

  polkit_->deny(serv::action_id(serv::Action::kBackup));
  const ShellRun refused = shell(as_user + "--yes backup " + quote(disk) + " " + quote(parent + "/other"));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("tav backup: not authorized for org.tav.service.backup"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(parent + "/other"));
}

}  // namespace
}  // namespace tav::serv_test
