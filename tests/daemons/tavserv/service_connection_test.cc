// The programs' side of the service (services/service_connection.h) against the service on a
// private bus: the start-and-retry rule with a service that comes late and with none, the start
// failure codes, the task events reaching a target after the task list was reloaded, and the
// rescue-system marker.
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/language.h"
#include "core/last_error.h"
#include "services/service_connection.h"
#include "services/task_ops.h"
#include "tests/core/scoped_env.h"
#include "tests/daemons/tavserv/service_fixture.h"

namespace tav::serv_test {
namespace {

// Collects task events as the event thread delivers them.
class TaskEvents : public services::ServiceEventTarget {
 public:
  void task_event(uint32_t task_id, uint32_t ended) override {
    // The list is reloaded before an end is delivered: the task's last run shows already.
    TAVTASK t;
    t.id = int32_t(task_id);
    const bool shows_run = ended == 1 && TavGetTask(t) == 1 && !t.last_run.empty();
    std::lock_guard lock(mu_);
    events_.push_back(std::to_string(task_id) + (ended ? " end" : " start") + (shows_run ? " ran" : ""));
    cv_.notify_all();
  }
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class ServiceConnectionTest : public TavservTest {
 protected:
  void SetUp() override {
    TavservTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_env_ = std::make_unique<test::ScopedEnv>("TAV_HOME", home_.c_str());
  }
  void TearDown() override {
    TavUninitialize();
    services::set_service_start_rule({});
    home_env_.reset();
    TavservTest::TearDown();
  }
  // A rule with the test's bus and `retries`, calling `wait` instead of sleeping.
  void use_rule(int retries, std::function<void(int)> wait) {
    services::ServiceStartRule rule;
    rule.bus_address = bus_->address();
    rule.retries = retries;
    rule.wait_before_retry = std::move(wait);
    services::set_service_start_rule(rule);
  }

  std::unique_ptr<test::ScopedEnv> home_env_;
};

TEST_F(ServiceConnectionTest, NoServiceFailsAfterEveryRetry) {
  int waits = 0;
  use_rule(4, [&](int attempt) { EXPECT_EQ(attempt, ++waits); });
  EXPECT_EQ(TavInitialize(1), 0);
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(get_last_error(), uint32_t(ENOTCONN));
  // Nothing that needs the service is tried.
  EXPECT_EQ(TavGetRunningTask(), -1);
  EXPECT_EQ(TavStartTask(124), 0);
  EXPECT_EQ(get_last_error(), uint32_t(ENOTCONN));
  EXPECT_EQ(TavSetTaskNotifyWnd(nullptr), 0);
}

TEST_F(ServiceConnectionTest, ServiceThatComesLateIsReachedOnTheNextTry) {
  int waits = 0;
  use_rule(20, [&](int) {
    if (++waits == 2) {
      ASSERT_TRUE(start_service()) << service_log();
    }
  });
  ASSERT_EQ(TavInitialize(1), 1);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(TavInitialize(1), 1) << "a second call does nothing";
  EXPECT_EQ(TavGetRunningTask(), 0);
  // The service's reasons become the error codes of the programs' texts.
  EXPECT_EQ(TavStartTask(4242), 0);
  EXPECT_EQ(get_last_error(), kErrTaskNotFound);
  EXPECT_EQ(TavPauseTask(), 0);
  EXPECT_EQ(TavUninitialize(), 1);
  EXPECT_EQ(TavGetRunningTask(), -1);
}

TEST_F(ServiceConnectionTest, StartedTaskReportsItsEventsAfterTheListWasReloaded) {
  const std::string disk = make_disk("conn.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  const ShellRun created = tav("task create --dir " + quote(tmp_ + "/conn-store") + " --disk " + quote(disk) + " --manual");
  ASSERT_EQ(created.status, 0) << created.out;
  int id = 0;
  ASSERT_EQ(std::sscanf(created.out.c_str(), "task %d created", &id), 1) << created.out;
  ASSERT_TRUE(start_service()) << service_log();
  use_rule(0, nullptr);
  ASSERT_EQ(TavInitialize(1), 1);
  TaskEvents events;
  ASSERT_EQ(TavSetTaskNotifyWnd(&events), 1);
  ASSERT_EQ(TavStartTask(id), 1) << TavFormatMessage(-1);
  const std::vector<std::string> seen = events.wait_for(2);
  EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(id) + " start", std::to_string(id) + " end ran"}));
  EXPECT_EQ(TavSetTaskNotifyWnd(nullptr), 1);
}

TEST(RescueMarker, SaysYesOnlyForItsOwnValues) {
  char pattern[] = "/tmp/tav_marker.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string file = std::string(pattern) + "/rescue.ini";
  struct Case {
    const char* what;
    const char* text;  // null: no file
    bool yes;
  };
  const Case cases[] = {
      {"no file", nullptr, false},
      {"IsTavWpe yes in any case", "[System]\nIsTavWpe=yes\n", true},
      {"InstallType Rescue without IsTavWpe", "[system]\ninstalltype = RESCUE\n", true},
      {"IsTavWpe No", "[System]\nIsTavWpe=No\n", false},
      {"IsTavWpe as a number", "[System]\nIsTavWpe=1\n", false},
      {"the values in another section", "[Other]\nIsTavWpe=Yes\nInstallType=Rescue\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(file.c_str());
    if (c.text != nullptr) std::ofstream(file) << c.text;
    EXPECT_EQ(services::rescue_marker_says_yes(file), c.yes);
  }
  std::remove(file.c_str());
  ::rmdir(pattern);
}

}  // namespace
}  // namespace tav::serv_test
