// The service's bus thread: connecting, the loop that serves the bus and the jobs' events, the
// questions and their time limits, the end of a job, and the scheduler's polling.
#include "daemons/tavserv/service.h"

#include <poll.h>
#include <time.h>

#include <cstring>

#include "core/last_error.h"
#include "daemons/tavserv/backup_job.h"
#include "daemons/tavserv/task_job.h"
#include "services/oplog.h"
#include "services/scheduler.h"

namespace tav::serv {

namespace {

// Log record types of the operation log.
constexpr unsigned kLogError = 0;
constexpr unsigned kLogWarning = 1;
constexpr unsigned kLogInformation = 2;

// Watches NameOwnerChanged for clients leaving the bus. A message that cannot be read is ignored.
int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // Only unique names (leading ':') count, and only when the new owner is empty, which means the
  // connection is gone. Well-known names changing hands are ignored.
  if (name != nullptr && name[0] == ':' && (new_owner == nullptr || new_owner[0] == '\0')) {
    static_cast<Service*>(userdata)->owner_left(name);
  }
  return 0;
}

// Builds the log title: task runs by task id ("task 7"), others by kind and owner uid ("backup for
// uid 1000").
std::string job_title(const Job& job) {
  if (job.task_id != 0) return "task " + std::to_string(job.task_id);
  return job.what + " for uid " + std::to_string(job.owner.uid);
}

}  // namespace

int64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 5 s and 250,000,000 ns give 5250 ms.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

// Start calls still waiting for an answer are released unanswered. Running threads are told to
// stop through both the job's flag and the record's cancel, and are joined before the bus is
// closed.
Service::~Service() {
  for (auto& [id, job] : jobs_) {
    if (job->start_call != nullptr) job->start_call = sd_bus_message_unref(job->start_call);
    if (job->thread.joinable()) {
      job->cancel_requested.store(true);
      job->record.cancel.store(1);
      job->thread.join();
    }
  }
  sd_bus_slot_unref(match_slot_);
  sd_bus_slot_unref(object_slot_);
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

Status Service::start() {
  if (events_.fd() < 0) return Status::io_error("no event descriptor for the jobs");
  int r = 0;
  // An empty address selects the system bus. Otherwise a connection is opened to the given address
  // as a bus client.
  if (options_.bus_address.empty()) {
    r = sd_bus_open_system(&bus_);
  } else {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, options_.bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  }
  if (r < 0) return Status::io_error(std::string("cannot connect to the bus: ") + std::strerror(-r));
  r = sd_bus_add_object_vtable(bus_, &object_slot_, kObjectPath, kInterface, service_vtable(), this);
  if (r < 0) return Status::io_error(std::string("cannot publish the service object: ") + std::strerror(-r));
  r = sd_bus_match_signal(bus_, &match_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged", on_name_owner_changed, this);
  if (r < 0) return Status::io_error(std::string("cannot watch the bus for leaving clients: ") + std::strerror(-r));
  // Flags 0 mean neither replacing an owner nor queueing behind one, so a name that is already
  // taken fails with -EEXIST.
  r = sd_bus_request_name(bus_, kBusName, 0);
  if (r < 0) {
    return Status::io_error(std::string("cannot take the bus name ") + kBusName + ": " + std::strerror(-r) +
                            (r == -EEXIST ? " (another tavserv runs)" : ""));
  }
  // Without the operation log the service still runs its jobs; their records are lost (traced).
  (void)LogInitialize();
  TavScheduleInitFromServ();
  // The first look for due tasks happens on the first pass of run().
  next_poll_ms_ = monotonic_ms();
  return Status::ok();
}

Status Service::run(int stop_fd) {
  for (;;) {
    // A positive result means one message was handled; the loop goes round again so everything
    // queued is drained before events are handled and the thread sleeps.
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return Status::io_error(std::string("the bus connection failed: ") + std::strerror(-r));
    if (r > 0) continue;
    handle_events();
    const int64_t now = monotonic_ms();
    expire_questions(now);
    if (!stopping_ && now >= next_poll_ms_) {
      next_poll_ms_ = now + options_.poll_ms;
      poll_tasks();
    }
    // The service leaves only once a stop was asked and no job runs, so a cancelled job's thread
    // ends and its JobDone is sent first.
    if (stopping_ && running_ == 0) break;

    pollfd fds[3] = {};
    fds[0].fd = sd_bus_get_fd(bus_);
    fds[0].events = short(sd_bus_get_events(bus_));
    fds[1].fd = events_.fd();
    fds[1].events = POLLIN;
    // After the stop has been seen, the stop fd is no longer watched; poll ignores -1, so a fd
    // that stays readable cannot wake the loop again and again.
    fds[2].fd = stopping_ ? -1 : stop_fd;
    fds[2].events = POLLIN;
    // The sleep is the earliest of the next task poll, the nearest question deadline and the bus's
    // own timeout.
    int64_t wait_ms = next_wakeup_ms(monotonic_ms());
    uint64_t bus_usec = 0;
    if (sd_bus_get_timeout(bus_, &bus_usec) >= 0 && bus_usec != UINT64_MAX) {
      struct timespec ts {};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const uint64_t now_usec = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
      // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds. Remaining time is rounded
      // up, so 1500 µs becomes 2 ms and poll does not wake just before the deadline and spin; a
      // deadline already past gives 0.
      const int64_t bus_ms = bus_usec > now_usec ? int64_t((bus_usec - now_usec + 999) / 1000) : 0;
      wait_ms = std::min(wait_ms, bus_ms);
    }
    if (::poll(fds, 3, int(std::max<int64_t>(wait_ms, 0))) < 0 && errno != EINTR) {
      return Status::io_error(std::string("poll: ") + std::strerror(errno));
    }
    // The stop only cancels the running job; the loop keeps serving until that job's end has been
    // handled.
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0) {
      stopping_ = true;
      if (Job* job = running_job()) cancel_job(job);
    }
  }
  sd_bus_release_name(bus_, kBusName);
  return Status::ok();
}

int64_t Service::next_wakeup_ms(int64_t now_ms) const {
  // While stopping, the loop wakes at least once a second. For example, with a question due in 300
  // ms the wait is 300.
  int64_t next = stopping_ ? now_ms + 1000 : next_poll_ms_;
  for (const auto& [ticket, q] : questions_) next = std::min(next, q.deadline_ms);
  return next - now_ms;
}

Job* Service::find_job(uint32_t id) {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second.get();
}

// Ids come from a counter and are never reused within a run. The job is stored and made the
// running one before its thread starts, so every event it pushes finds it. The sink's draw
// callback captures the id, not the Job pointer, and emit_progress looks the job up each time.
uint32_t Service::start_job(const Caller& owner, int32_t task_id, const std::string& what, JobBody body) {
  const uint32_t id = next_job_id_++;
  auto job = std::make_unique<Job>();
  job->id = id;
  job->what = what;
  job->owner = owner;
  job->task_id = task_id;
  libtavpub_init_thread_gui_data(&job->record);
  libtavpub_set_strings(&job->record, nullptr, nullptr, nullptr, nullptr, nullptr, "tav");
  job->sink = std::make_unique<JobSink>(
      id, &events_, [this, id](const ProgressView& view) { emit_progress(id, view); }, &job->cancel_requested);
  libtavpub_set_window_handle(&job->record, job->sink.get());
  Job* raw = job.get();
  jobs_[id] = std::move(job);
  running_ = id;
  if (task_id != 0) emit_task_event(task_id, 0);
  // An owner that left before its job began would never be asked: the job is cancelled at once.
  if (!owner.bus_name.empty()) {
    sd_bus_creds* creds = nullptr;
    // If the owner's name is already gone from the bus, both cancel flags are set before the
    // thread starts; owner_left can no longer fire for it.
    if (sd_bus_get_name_creds(bus_, owner.bus_name.c_str(), SD_BUS_CREDS_UNIQUE_NAME, &creds) < 0) {
      raw->cancel_requested.store(true);
      raw->record.cancel.store(1);
    }
    sd_bus_creds_unref(creds);
  }
  // The kFinished event is always the last thing the thread pushes, and an exception becomes a
  // failed result with its text.
  raw->thread = std::thread([this, raw, body = std::move(body)]() mutable {
    JobEvent finished;
    finished.kind = JobEvent::Kind::kFinished;
    finished.job = raw->id;
    try {
      body(raw, &finished);
    } catch (const std::exception& e) {
      finished.result = -1;
      finished.report = std::string("the job stopped: ") + e.what();
    }
    body = nullptr;  // what the body holds (disks, files) is closed before the bus thread hears of the end
    events_.push(std::move(finished));
  });
  return id;
}

void Service::start_checked_job(const Caller& owner, const std::string& what, sd_bus_message* call,
                                CheckedJobBody body) {
  auto shared = std::make_shared<CheckedJobBody>(std::move(body));
  JobEvents* events = &events_;
  const uint32_t id = start_job(owner, 0, what, [shared, events](Job* job, JobEvent* finished) {
    bool told = false;
    // The flag makes only the first call count, so a job reports its checks once. It lives on the
    // thread's stack, which is valid because `checked` is used only inside this lambda.
    const ChecksDone checked = [&told, events, job](const char* error_name, const std::string& message) {
      if (told) return;
      told = true;
      JobEvent e;
      e.kind = JobEvent::Kind::kChecked;
      e.job = job->id;
      e.error_name = error_name != nullptr ? error_name : "";
      e.report = message;
      events->push(std::move(e));
    };
    (*shared)(job, checked, finished);
    // A body that returns without reporting its checks is refused with kErrorFailed, so the Start
    // call is always answered.
    if (!told) checked(kErrorFailed, finished->report.empty() ? "the job ended before its checks" : finished->report);
  });
  // The call is referenced here on the bus thread; the thread's kChecked event can only be handled
  // by this same thread later, so start_call is set before job_checked reads it.
  find_job(id)->start_call = sd_bus_message_ref(call);
}

uint32_t Service::start_backup_job(const Caller& owner, int32_t task_id, std::unique_ptr<PreparedBackup> backup) {
  // Only jobs with an owner ask before creating; a task run has nobody to answer.
  backup->ask_before_creating = !owner.bus_name.empty();
  std::shared_ptr<PreparedBackup> shared(std::move(backup));
  return start_job(owner, task_id, task_id != 0 ? "task" : "backup",
                   [shared](Job* job, JobEvent* finished) { run_backup(job, shared.get(), finished); });
}

// Returns nullopt when the task started, otherwise a StartTask reason.
std::optional<uint32_t> Service::start_task(int32_t id) {
  if (running_ != 0) return kStartReasonBusy;
  TavLoadSchedulerFromServ();
  SCHEDULER_TASK task;
  long reason = 0;
  if (TavRunTaskFromServ(&task, id, &reason) != 1) return kStartReasonNoTask;
  auto backup = std::make_unique<PreparedBackup>();
  if (Status st = prepare_task_backup(task, backup.get()); !st.is_ok()) {
    TavWriteLog(kLogError, "tavserv", "Task \"%s\" (%d) not started: %s", task.name.c_str(), id, st.message().c_str());
    // A task that cannot be prepared still shows as a started-and-ended run: listeners get both
    // TaskEvents, and its last time is recorded with the failure flag.
    emit_task_event(id, 0);
    TavUpdateTaskLastTime(id, 0, 1);
    TavSaveSchedulerIfDirty();
    emit_task_event(id, 1);
    return kStartReasonUnusable;
  }
  start_backup_job(Caller{}, id, std::move(backup));
  return std::nullopt;
}

// The scheduler file is reloaded on each look, so edits made outside the service are seen.
void Service::poll_tasks() {
  if (running_ != 0) return;  // a due task waits until the running job ends
  TavLoadSchedulerFromServ();
  SCHEDULER_TASK task;
  if (TavIsTaskTimeOut(&task) == 1) start_task(task.id);
}

void Service::scheduler_changed() {
  TavLoadSchedulerFromServ();
  next_poll_ms_ = monotonic_ms();  // a task the change made due starts now, not at the next look
}

// Open questions get their safe answers, so a job thread blocked in ask() or a round trip wakes
// and sees the cancel.
void Service::cancel_job(Job* job) {
  if (job->state != JobState::kRunning) return;
  job->cancel_requested.store(true);
  job->record.cancel.store(1);
  answer_all(job->id);
}

void Service::owner_left(const std::string& bus_name) {
  for (auto& [id, job] : jobs_) {
    if (job->state == JobState::kRunning && job->owner.bus_name == bus_name) cancel_job(job.get());
  }
}

void Service::handle_events() {
  std::deque<JobEvent> events = events_.take_all();
  for (JobEvent& e : events) handle_event(e);
}

// Events for an id that is no longer known are dropped; for example, a refused job is erased once
// its end is handled.
void Service::handle_event(JobEvent& e) {
  Job* job = find_job(e.job);
  if (job == nullptr) return;
  switch (e.kind) {
    case JobEvent::Kind::kChannel:
      if (e.message == UiMessage::kProgress) {
        dispatch_ui_message(&job->record, UiMessage::kProgress);  // draws through emit_progress
      } else if (e.message == UiMessage::kDialog) {
        DialogTicket request;
        // No pending dialog request on the record means there is nothing to ask.
        if (!take_dialog_request(&job->record, &request)) return;
        PendingQuestion q;
        q.job = job->id;
        q.buttons = request.buttons;
        // The engine's round-trip ticket is kept apart from the service's own ticket, which is the
        // one the owner answers with.
        q.round_trip = request.ticket;
        ask_owner(job, q, request.icon, request.caption, request.text);
      }
      return;
    case JobEvent::Kind::kQuestion: {
      PendingQuestion q;
      q.job = job->id;
      q.buttons = e.buttons;
      q.direct = e.answer;
      ask_owner(job, q, e.icon, e.caption, e.text);
      return;
    }
    case JobEvent::Kind::kChecked:
      job_checked(job, e);
      return;
    case JobEvent::Kind::kPlan:
      emit_plan(job, e.text);
      return;
    case JobEvent::Kind::kFinished:
      job_finished(e);
      return;
  }
}

void Service::job_checked(Job* job, const JobEvent& e) {
  // The start call is answered only once: once it is answered it is null, and once refused it
  // waits for job_finished.
  if (job->start_call == nullptr || job->refused) return;
  if (e.error_name.empty()) {
    (void)sd_bus_reply_method_return(job->start_call, "u", job->id);
    job->start_call = sd_bus_message_unref(job->start_call);
    return;
  }
  // The refusal is sent when the job's thread has ended (job_finished): a caller that is told
  // "no" finds the service idle, with nothing of the job still open.
  job->refused = true;
  job->refusal_name = e.error_name;
  job->report = e.report;
}

void Service::emit_plan(Job* job, const std::string& text) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, kObjectPath, kInterface, "JobPlan");
  if (r >= 0 && !job->owner.bus_name.empty()) r = sd_bus_message_set_destination(m, job->owner.bus_name.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "us", job->id, text.c_str());
  if (r >= 0) (void)sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
}

void Service::ask_owner(Job* job, PendingQuestion q, uint32_t icon, const std::string& caption,
                        const std::string& text) {
  // The question is recorded before any signal is sent, so an immediate give_answer below finds
  // it.
  const uint64_t ticket = next_ticket_++;
  q.deadline_ms = monotonic_ms() + options_.question_timeout_ms;
  questions_[ticket] = q;
  // Nobody to ask (a task run), or a job being cancelled: the safe answer at once.
  if (job->owner.bus_name.empty() || job->cancel_requested.load()) {
    give_answer(ticket, unanswered_dialog_result(q.buttons));
    return;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, kObjectPath, kInterface, "JobQuestion");
  if (r >= 0) r = sd_bus_message_set_destination(m, job->owner.bus_name.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "utuuss", job->id, ticket, icon, q.buttons, caption.c_str(), text.c_str());
  if (r >= 0) r = sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  // If the signal cannot be sent, the question is answered at once with its safe answer instead of
  // waiting for the time limit.
  if (r < 0) give_answer(ticket, unanswered_dialog_result(q.buttons));
}

// Every answer passes through here. The entry is erased before it is delivered, so a second answer
// for the same ticket finds nothing.
void Service::give_answer(uint64_t ticket, uint32_t answer) {
  auto it = questions_.find(ticket);
  if (it == questions_.end()) return;
  const PendingQuestion q = it->second;
  questions_.erase(it);
  // In an Abort/Retry/Ignore question, any answer other than Retry or Abort counts as letting
  // damaged data go on.
  if (q.buttons == kButtonsAbortRetryIgnore && answer != kAnswerRetry && answer != kAnswerAbort) {
    if (Job* job = find_job(q.job)) job->ignored_answers.fetch_add(1);
  }
  // A direct question wakes the thread waiting in JobSink::ask; a round trip is completed on the
  // record, but only if the job still exists.
  if (q.direct) {
    q.direct->give(answer);
  } else if (Job* job = find_job(q.job)) {
    complete_round_trip(&job->record, q.round_trip, answer);
  }
}

bool Service::answer(uint32_t job, uint64_t ticket, uint32_t answer) {
  auto it = questions_.find(ticket);
  // Unknown, expired or already answered tickets, and tickets of another job, return false.
  if (it == questions_.end() || it->second.job != job) return false;
  give_answer(ticket, answer);
  return true;
}

void Service::answer_all(uint32_t job) {
  // Tickets are gathered first because give_answer erases from questions_, which would break the
  // loop's iterator.
  std::vector<std::pair<uint64_t, uint32_t>> open;
  for (const auto& [ticket, q] : questions_) {
    if (q.job == job) open.emplace_back(ticket, unanswered_dialog_result(q.buttons));
  }
  for (const auto& [ticket, answer] : open) give_answer(ticket, answer);
}

void Service::expire_questions(int64_t now_ms) {
  // Gathered first for the same reason as in answer_all.
  std::vector<std::pair<uint64_t, uint32_t>> expired;
  for (const auto& [ticket, q] : questions_) {
    if (q.deadline_ms <= now_ms) expired.emplace_back(ticket, unanswered_dialog_result(q.buttons));
  }
  for (const auto& [ticket, answer] : expired) give_answer(ticket, answer);
}

void Service::job_finished(JobEvent& e) {
  Job* job = find_job(e.job);
  // The thread pushes kFinished as its last step, so this join waits only for it to return.
  if (job->thread.joinable()) job->thread.join();
  // Questions the job left open are closed with their safe answers.
  answer_all(job->id);
  if (job->refused) {
    // Refused by its checks, which did nothing: the caller is told now, and the job forgotten.
    if (running_ == job->id) running_ = 0;
    if (job->start_call != nullptr) {
      (void)sd_bus_reply_method_errorf(job->start_call, job->refusal_name.c_str(), "%s", job->report.c_str());
      job->start_call = sd_bus_message_unref(job->start_call);
    }
    jobs_.erase(job->id);
    next_poll_ms_ = monotonic_ms();
    return;
  }
  job->result = e.result;
  job->report = e.report;
  // A cancelled run is not a failure for the task's record.
  const bool failed = e.result < 0 && !e.cancelled;
  // A non-negative result wins over the cancel flag: result 0 with cancelled is kDone, while -1
  // with cancelled is kCancelled.
  job->state = e.result >= 0 ? JobState::kDone : e.cancelled ? JobState::kCancelled : JobState::kFailed;
  if (job->state == JobState::kDone) job->percent = 100;
  if (running_ == job->id) running_ = 0;

  const std::string title = job_title(*job);
  if (job->state == JobState::kDone) {
    // For backups and task runs the result is the first volume number, so it goes into the log.
    if (job->what == "backup" || job->task_id != 0) {
      TavWriteLog(kLogInformation, "tavserv", "%s: done, first volume %lld", title.c_str(),
                  static_cast<long long>(e.result));
    } else {
      TavWriteLog(kLogInformation, "tavserv", "%s: done", title.c_str());
    }
  } else if (job->state == JobState::kCancelled) {
    TavWriteLog(kLogWarning, "tavserv", "%s: cancelled%s%s", title.c_str(), e.report.empty() ? "" : ", ",
                e.report.c_str());
  } else {
    TavWriteLog(kLogError, "tavserv", "%s: failed%s%s", title.c_str(), e.report.empty() ? "" : ": ", e.report.c_str());
  }
  if (job->task_id != 0) {
    TavLoadSchedulerFromServ();
    // The task file is reloaded before the update so changes made while the job ran are kept.
    TavUpdateTaskLastTime(job->task_id, e.cancelled ? 1 : 0, failed ? 1 : 0);
    TavSaveSchedulerIfDirty();
  }

  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, kObjectPath, kInterface, "JobDone");
  // A job without an owner gets no destination, so its JobDone goes to every listener.
  if (r >= 0 && !job->owner.bus_name.empty()) r = sd_bus_message_set_destination(m, job->owner.bus_name.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "uxbs", job->id, static_cast<int64_t>(e.result), e.cancelled ? 1 : 0,
                                        e.report.c_str());
  if (r >= 0) (void)sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
  if (job->task_id != 0) emit_task_event(job->task_id, 1);
  // A task that came due while this job ran goes next.
  next_poll_ms_ = monotonic_ms();
}

// Runs on the bus thread through the channel's drawing. The last percent is kept for GetJob.
void Service::emit_progress(uint32_t id, const ProgressView& view) {
  Job* job = find_job(id);
  if (job == nullptr) return;
  job->percent = view.percent;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(bus_, &m, kObjectPath, kInterface, "JobProgress");
  if (r >= 0 && !job->owner.bus_name.empty()) r = sd_bus_message_set_destination(m, job->owner.bus_name.c_str());
  if (r >= 0) {
    r = sd_bus_message_append(m, "uiittiuss", id, view.percent, view.sub_percent, view.total, view.remaining,
                              view.elapsed, view.remain_seconds, view.info_text.c_str(), view.sub_prompt_text.c_str());
  }
  if (r >= 0) (void)sd_bus_send(bus_, m, nullptr);
  sd_bus_message_unref(m);
}

// TaskEvent goes to every listener, with the reserved field always 0.
void Service::emit_task_event(int32_t task_id, uint32_t ended) {
  (void)sd_bus_emit_signal(bus_, kObjectPath, kInterface, "TaskEvent", "uuu", uint32_t(task_id), 0u, ended);
}

}  // namespace tav::serv
