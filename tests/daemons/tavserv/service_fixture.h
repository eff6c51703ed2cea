// The fixture of the service's end-to-end tests: a private bus with a polkit stand-in, the
// service started on it on request, clients in the test process or as another user, disk
// images from tests/fixtures/test_disk.sh, and `tav` with the test's program directory.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/service_client.h"
#include "tests/daemons/tavserv/private_bus.h"

namespace tav::serv_test {

using services::ServiceClient;
using services::ServiceError;
using services::ServiceSignal;

namespace fs = std::filesystem;

inline constexpr uid_t kOtherUid = 65534;  // the user the clients run as
inline constexpr gid_t kOtherGid = 65534;
inline constexpr char kAuthorityName[] = "org.tav.TestAuthority";

inline std::string bin(const std::string& name) { return std::string(TAV_BINARY_DIR) + "/bin/" + name; }

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellRun {
  int status = -1;
  std::string out;
};

inline ShellRun shell(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int rc = ::pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// The volume files in `dir`, by name.
inline std::vector<std::string> volume_files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".ego") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file system at byte `offset` of the disk image `image` mounted on `mount_point` through a
// loop device of the test's own; unmounted and detached in every outcome. mounted() is false
// where the machine cannot do it.
class LoopMount {
 public:
  LoopMount(const std::string& image, uint64_t offset, const std::string& mount_point) {
    ::mkdir(mount_point.c_str(), 0755);
    const ShellRun r = shell("losetup --find --show -o " + std::to_string(offset) + " " + quote(image));
    if (r.status != 0 || r.out.rfind("/dev/loop", 0) != 0) return;
    device_ = r.out.substr(0, r.out.find('\n'));
    if (::mount(device_.c_str(), mount_point.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) == 0) {
      mount_point_ = mount_point;
    }
  }
  ~LoopMount() {
    if (!mount_point_.empty() && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
    if (!device_.empty()) shell("losetup -d " + quote(device_));
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  bool mounted() const { return !mount_point_.empty(); }

 private:
  std::string device_;
  std::string mount_point_;
};

class TavservTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service's tests need root (another user's client, setpriv)";
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    char pattern[] = "/tmp/tavserv_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    ::chmod(tmp_.c_str(), 0755);  // the other user's client reaches the bus and its files here
    home_ = tmp_ + "/home";
    fs::create_directories(home_);
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->start(tmp_)) << "dbus-daemon did not start";
    polkit_ = std::make_unique<PolkitStandIn>();
    ASSERT_TRUE(polkit_->start(bus_->address(), kAuthorityName));
  }

  void TearDown() override {
    if (service_) service_->stop(SIGTERM);
    service_.reset();
    polkit_.reset();
    bus_.reset();
    if (!tmp_.empty()) {
      std::error_code ec;
      fs::remove_all(tmp_, ec);
    }
  }

  // Starts the service in the foreground on the private bus; false when it did not get ready.
  bool start_service(const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {}) {
    service_ = std::make_unique<Child>();
    std::vector<std::string> argv = {bin("tavserv"), "--foreground", "--bus", bus_->address(), "--polkit-name",
                                     kAuthorityName, "--poll-ms", "100", "--question-timeout-ms", "2000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = {"TAV_HOME=" + home_};
    environment.insert(environment.end(), env.begin(), env.end());
    if (!service_->start(argv, environment, tmp_ + "/tavserv.err")) return false;
    const std::optional<std::string> ready = service_->line(20000);
    return ready && *ready == "tavserv: ready";
  }

  std::string service_log() {
    std::ifstream f(tmp_ + "/tavserv.err");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<ServiceClient> client() {
    ServiceError error;
    std::unique_ptr<ServiceClient> c = ServiceClient::connect(bus_->address(), &error);
    EXPECT_TRUE(c) << error.message;
    return c;
  }

  // A disk image with one ext4 partition holding `mib` MiB of random data, readable by all.
  // Empty when the fixture's tools are missing.
  std::string make_disk(const std::string& name, int mib) {
    const std::string path = tmp_ + "/" + name;
    const ShellRun r = shell("bash " + quote(std::string(TAV_SOURCE_DIR) + "/tests/fixtures/test_disk.sh") + " big " +
                        quote(path) + " " + std::to_string(mib));
    if (r.status != 0) return "";
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // A directory owned by the other user.
  std::string user_dir(const std::string& name) {
    const std::string path = tmp_ + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), kOtherUid, kOtherGid), 0);
    return path;
  }

  // The test client as the other user.
  std::unique_ptr<Child> user_client(const std::vector<std::string>& args) {
    auto c = std::make_unique<Child>();
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
                                     "--regid=" + std::to_string(kOtherGid), "--clear-groups", bin("tavserv_test_client"),
                                     bus_->address()};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(c->start(argv, {}, tmp_ + "/client.err"));
    return c;
  }

  // The start of a shell command that runs `tav` as the other user on the private bus.
  std::string tav_as_user() const {
    return "/usr/bin/setpriv --reuid=" + std::to_string(kOtherUid) + " --regid=" + std::to_string(kOtherGid) +
           " --clear-groups env TAV_SERVICE_BUS=" + quote(bus_->address()) + " TAV_HOME=" + quote(home_) + " " +
           quote(bin("tav")) + " ";
  }

  ShellRun tav(const std::string& args) { return tav_env("", args); }
  // `tav` with more environment ("NAME=value " words) before it.
  ShellRun tav_env(const std::string& env, const std::string& args) {
    return shell("TAV_HOME=" + quote(home_) + " " + env + quote(bin("tav")) + " " + args);
  }

  // A daily occurrence an hour ahead (so that the real clock never makes a task at it due by
  // itself): its time and its "HH:MM" for `tav task create --daily`.
  struct Occurrence {
    time_t at = 0;
    std::string hhmm;
  };
  static Occurrence occurrence_in_an_hour() {
    const time_t ahead = ::time(nullptr) + 3600;
    struct tm at {};
    ::localtime_r(&ahead, &at);
    at.tm_sec = 0;
    Occurrence o;
    o.at = ::mktime(&at);
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", at.tm_hour, at.tm_min);
    o.hhmm = hhmm;
    return o;
  }

  // `tav task create` of a backup of `disk` into `store` with `schedule` ("--daily 10:00",
  // "--manual"); the new task's id, or 0 (with a test failure) when it was not created.
  int create_task(const std::string& disk, const std::string& store, const std::string& schedule) {
    const ShellRun created = tav("task create --dir " + quote(store) + " --disk " + quote(disk) + " " + schedule);
    int id = 0;
    EXPECT_EQ(created.status, 0) << created.out;
    EXPECT_EQ(std::sscanf(created.out.c_str(), "task %d created", &id), 1) << created.out;
    return id;
  }

  std::string tmp_, home_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<PolkitStandIn> polkit_;
  std::unique_ptr<Child> service_;
};

}  // namespace tav::serv_test
