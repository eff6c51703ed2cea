// A job of the service: one run of the engine (a client's request or a scheduled task) on a
// thread of its own, with its owner, its state and its face on the progress channel. The face
// (JobSink) does not draw: it hands every message to the service's bus thread through a
// JobEvents queue, and that thread turns them into signals to the owner and answers.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_report.h"
#include "core/progress_channel.h"
#include "daemons/tavserv/protocol/serv_protocol.h"

namespace tav::serv {

// Who asked for a job, as the bus told the service.
struct Caller {
  std::string bus_name;  // unique name (":1.42"); empty for the service's own task runs
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, from the user database
};

// What a job thread or a job's face hands to the bus thread.
struct JobEvent {
  enum class Kind {
    kChannel,   // a message of the progress channel (see UiSink::post)
    kQuestion,  // a question asked directly on a job thread (not through a round trip)
    kChecked,   // the checks of a job that runs them on its own thread are done (report, error_name)
    kPlan,      // what the job will do, for its owner to show before it asks to go ahead (text)
    kFinished,  // the job's thread is about to return
  };
  Kind kind = Kind::kChannel;
  uint32_t job = 0;
  UiMessage message = UiMessage::kProgress;  // kChannel
  int64_t param = 0;                         // kChannel: the message's param
  // kQuestion: the question, and where its answer goes.
  uint32_t icon = 0;
  uint32_t buttons = 0;
  std::string caption;
  std::string text;
  std::shared_ptr<struct DirectAnswer> answer;
  // kChecked: the refusal (an error name of serv_protocol.h) and its text in `report`, or no name
  // when the checks passed.
  std::string error_name;
  // kFinished
  int64_t result = -1;
  bool cancelled = false;
  std::string report;
};

// How a job that runs its checks on its own thread tells them done, once, before it writes or
// asks anything: the refusal (an error name of serv_protocol.h and its text), or an empty name
// when the checks passed. The Start call is answered then.
using ChecksDone = std::function<void(const char* error_name, const std::string& message)>;

// The answer slot of a question asked directly on a job thread.
struct DirectAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<uint32_t> answer;
  void give(uint32_t value) {
    {
      std::lock_guard lock(mu);
      if (!answer) answer = value;
    }
    cv.notify_all();
  }
};

// A queue from any thread to the bus thread, which it wakes through an eventfd.
// Thread-safe; push() never blocks for long.
class JobEvents {
 public:
  JobEvents();
  ~JobEvents();
  JobEvents(const JobEvents&) = delete;
  JobEvents& operator=(const JobEvents&) = delete;

  int fd() const { return fd_; }  // readable while events wait
  void push(JobEvent event);
  std::deque<JobEvent> take_all();

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::deque<JobEvent> queue_;  // guarded by mu_
};

// The face of one job on its progress-channel record. post() runs on the engine's threads with
// the channel's locks held: it only queues. ask() runs on a job thread (never the bus thread)
// and waits for the answer the bus thread gives; draw_progress() is called by the bus thread
// (through the channel's idle_update_progress) and hands the view to `draw`.
class JobSink : public UiSink {
 public:
  // `cancel_requested`: the job's own cancel flag, which outlives the sink. The engine clears the
  // record's cancel when a run starts; post() sets it again while the job's flag is set, so a
  // cancel that came before the run began is not lost.
  JobSink(uint32_t job, JobEvents* events, std::function<void(const ProgressView&)> draw,
          const std::atomic<bool>* cancel_requested)
      : job_(job), events_(events), draw_(std::move(draw)), cancel_requested_(cancel_requested) {}

  bool post(UiMessage message, THREAD_GUI_DATA* record, int64_t param) override;
  void draw_progress(const ProgressView& view) override { draw_(view); }
  uint32_t ask(uint32_t icon, uint32_t buttons, const std::string& caption, const std::string& text) override;

  // Hands what the job will do to its owner (JobPlan), before the job asks to go ahead.
  void show_plan(const std::string& text);

  // The result of the latest operation that ended on the record (its kWorkDone), if one did.
  std::optional<int64_t> work_done() const {
    if (!has_work_done_.load()) return std::nullopt;
    return work_done_.load();
  }

 private:
  const uint32_t job_;
  JobEvents* const events_;
  const std::function<void(const ProgressView&)> draw_;
  const std::atomic<bool>* const cancel_requested_;
  std::atomic<int64_t> work_done_{-1};
  std::atomic<bool> has_work_done_{false};  // set after work_done_
};

// One job. Set once at creation: id, kind, owner, task_id. The bus thread alone touches state,
// percent, report and the thread; the job thread touches the record (as the engine does) and
// the buffers the engine reports into.
struct Job {
  uint32_t id = 0;
  std::string what;     // "backup", "task"
  Caller owner;         // bus_name empty: a task run of the service's own
  int32_t task_id = 0;  // nonzero for a task run
  JobState state = JobState::kRunning;
  int32_t percent = 0;
  int64_t result = -1;
  std::string report;  // why it failed, for JobDone
  // The Start call of a job whose checks run on its thread, answered when they are done (then
  // null; owned reference).
  sd_bus_message* start_call = nullptr;
  bool refused = false;       // its checks refused it: it is forgotten when its thread ends
  std::string refusal_name;  // the refusal's error name (its text is `report`)
  // Set by the bus thread when the job is to stop (the owner asked or left, the service stops).
  std::atomic<bool> cancel_requested{false};
  // Abort/Retry/Ignore questions answered Ignore: damaged data let go on (set by the bus thread).
  std::atomic<uint32_t> ignored_answers{0};

  THREAD_GUI_DATA record;
  std::unique_ptr<JobSink> sink;
  char bak_message[kMessageBufferBytes] = {};
  int32_t bak_flag = 0;
  char disk_message[kMessageBufferBytes] = {};
  int32_t disk_flag = 0;
  char img_message[kMessageBufferBytes] = {};
  int32_t img_flag = 0;
  std::thread thread;
};

}  // namespace tav::serv
