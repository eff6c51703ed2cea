// The service's scheduler on a private bus: a change of the task file told by SchedulerChanged is
// looked at at once, StopTask stops the running task (and only a task), and a task that comes due
// while another job runs waits for it to end.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ui_sink.h"
#include "daemons/tavserv/protocol/serv_protocol.h"
#include "tests/daemons/tavserv/service_fixture.h"

namespace tav::serv_test {
namespace {

// Signals of `listener` until the end of task `id` (or none came for a minute), as words:
// "start", "progress" (once per run of them), "done R C" for a JobDone, "end".
std::vector<std::string> task_signals_until_end(ServiceClient* listener, int id) {
  std::vector<std::string> seen;
  for (;;) {
    ServiceSignal s;
    if (!listener->next_signal(60000, &s)) {
      seen.push_back("(nothing more)");
      return seen;
    }
    if (s.kind == ServiceSignal::Kind::kTaskEvent && s.task_id == uint32_t(id)) {
      seen.push_back(s.ended ? "end" : "start");
      if (s.ended) return seen;
    } else if (s.kind == ServiceSignal::Kind::kJobProgress) {
      if (seen.empty() || seen.back() != "progress") seen.push_back("progress");
    } else if (s.kind == ServiceSignal::Kind::kJobDone) {
      seen.push_back("done " + std::string(s.result >= 0 ? "ok" : "failed") + (s.cancelled ? " cancelled" : ""));
    }
  }
}

// Whether a TaskEvent comes within `ms` (other signals are passed over).
bool task_event_within(ServiceClient* listener, int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    ServiceSignal s;
    if (listener->next_signal(left, &s) && s.kind == ServiceSignal::Kind::kTaskEvent) return true;
  }
}

// The next signal of `kind` within `ms` (others are passed over); its kind stays kTaskEvent when
// none came.
ServiceSignal next_of_kind(ServiceClient* client, ServiceSignal::Kind kind, int64_t ms) {
  ServiceSignal s;
  while (client->next_signal(ms, &s)) {
    if (s.kind == kind) return s;
  }
  return ServiceSignal{};
}

// The service looks at its task list only every ten minutes here: a task written after the
// service started and due by now waits for that look, until SchedulerChanged says the file
// changed; then it starts at once.
TEST_F(TavservTest, SchedulerChangedLooksForDueTasksAtOnce) {
  const std::string disk = make_disk("changed.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  const Occurrence occurrence = occurrence_in_an_hour();
  ASSERT_TRUE(start_service({"--poll-ms", "600000", "--clock-start", std::to_string(int64_t(occurrence.at) - 1)}))
      << service_log();
  std::unique_ptr<ServiceClient> c = client();
  ASSERT_TRUE(c);
  const std::string store = tmp_ + "/changed-store";
  const int id = create_task(disk, store, "--daily " + occurrence.hhmm);
  ASSERT_NE(id, 0);

  // Due a second after the start, but the service has not looked again.
  EXPECT_FALSE(task_event_within(c.get(), 3000)) << "the task started without SchedulerChanged";
  EXPECT_TRUE(volume_files(store).empty());

  ASSERT_TRUE(c->scheduler_changed().ok());
  EXPECT_EQ(task_signals_until_end(c.get(), id), (std::vector<std::string>{"start", "progress", "done ok", "end"}))
      << service_log();
  EXPECT_EQ(volume_files(store).size(), 1u);
}

// StopTask cancels the running task through the engine: the job ends cancelled, the task's end
// is told, its storage keeps nothing of the run and the log says it was cancelled. A client's
// own job is not a task: StopTask leaves it running.
TEST_F(TavservTest, StopTaskCancelsTheRunningTaskOnly) {
  const std::string disk = make_disk("stop.img", 96);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  ASSERT_TRUE(start_service({"--question-timeout-ms", "60000"})) << service_log();
  std::unique_ptr<ServiceClient> c = client();
  ASSERT_TRUE(c);
  const std::string store = tmp_ + "/stop-store";
  const int id = create_task(disk, store, "--manual");
  ASSERT_NE(id, 0);

  bool started = false;
  uint32_t reason = 9;
  ASSERT_TRUE(c->start_task(uint32_t(id), &started, &reason).ok());
  ASSERT_TRUE(started) << "reason " << reason;
  ASSERT_EQ(next_of_kind(c.get(), ServiceSignal::Kind::kJobProgress, 60000).kind, ServiceSignal::Kind::kJobProgress)
      << service_log();
  ASSERT_TRUE(c->stop_task().ok());
  const std::vector<std::string> seen = task_signals_until_end(c.get(), id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "end");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "done failed cancelled"), seen.end())
      << "the task ran to its end before the stop reached it";
  EXPECT_TRUE(volume_files(store).empty());
  const ShellRun log = tav("log");
  EXPECT_NE(log.out.find("task " + std::to_string(id) + ": cancelled"), std::string::npos) << log.out;
  const ShellRun show = tav("task show " + std::to_string(id));
  EXPECT_EQ(show.out.find("(last run"), std::string::npos) << show.out;

  // A client's backup held at its question: StopTask does not touch it.
  services::BackupJobArgs args;
  args.source = disk;
  args.dir = tmp_ + "/client-store";
  uint32_t job = 0;
  ASSERT_TRUE(c->start_backup(args, &job).ok());
  const ServiceSignal question = next_of_kind(c.get(), ServiceSignal::Kind::kJobQuestion, 20000);
  ASSERT_EQ(question.kind, ServiceSignal::Kind::kJobQuestion);
  ASSERT_TRUE(c->stop_task().ok());
  std::string owner, state;
  int32_t percent = 0;
  ASSERT_TRUE(c->get_job(job, &owner, &state, &percent).ok());
  EXPECT_EQ(state, "running");
  ASSERT_TRUE(c->answer(job, question.ticket, kAnswerNo).ok());
  const ServiceSignal done = next_of_kind(c.get(), ServiceSignal::Kind::kJobDone, 20000);
  EXPECT_EQ(done.kind, ServiceSignal::Kind::kJobDone);
  EXPECT_EQ(done.message, "the storage directory was not created");
}

// One job at a time: a task that comes due while a client's job waits at its question does not
// start; once the job ended (its JobDone told), the task runs.
TEST_F(TavservTest, DueTaskWaitsForTheRunningJob) {
  const std::string disk = make_disk("wait.img", 8);
  if (disk.empty()) GTEST_SKIP() << "the disk fixture's tools are missing";
  const Occurrence occurrence = occurrence_in_an_hour();
  ASSERT_TRUE(start_service({"--question-timeout-ms", "60000", "--clock-start",
                             std::to_string(int64_t(occurrence.at) - 2)}))
      << service_log();
  std::unique_ptr<ServiceClient> c = client();
  ASSERT_TRUE(c);
  services::BackupJobArgs args;
  args.source = disk;
  args.dir = tmp_ + "/held-store";
  uint32_t job = 0;
  ASSERT_TRUE(c->start_backup(args, &job).ok());
  const ServiceSignal question = next_of_kind(c.get(), ServiceSignal::Kind::kJobQuestion, 20000);
  ASSERT_EQ(question.kind, ServiceSignal::Kind::kJobQuestion) << service_log();

  // The task is written while the job is held; it is due two seconds after the service started.
  const std::string store = tmp_ + "/waiting-store";
  const int id = create_task(disk, store, "--daily " + occurrence.hhmm);
  ASSERT_NE(id, 0);
  EXPECT_FALSE(task_event_within(c.get(), 4000)) << "the task started while another job ran";
  uint32_t running = 9, running_job = 9, status = 9;
  ASSERT_TRUE(c->get_running_task(&running, &running_job, &status).ok());
  EXPECT_EQ(status, uint32_t(serv::kNoTaskRunning));
  EXPECT_TRUE(volume_files(store).empty());

  ASSERT_TRUE(c->answer(job, question.ticket, kAnswerYes).ok());
  std::vector<std::string> order;
  for (;;) {
    ServiceSignal s;
    ASSERT_TRUE(c->next_signal(60000, &s)) << "seen: " << order.size() << service_log();
    if (s.kind == ServiceSignal::Kind::kJobDone) {
      order.push_back(s.job == job ? "client job done" : "task job done");
    } else if (s.kind == ServiceSignal::Kind::kTaskEvent) {
      order.push_back(s.ended ? "task end" : "task start");
      if (s.ended) break;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"client job done", "task start", "task job done", "task end"}));
  EXPECT_EQ(volume_files(args.dir).size(), 1u);
  EXPECT_EQ(volume_files(store).size(), 1u);
}

}  // namespace
}  // namespace tav::serv_test
