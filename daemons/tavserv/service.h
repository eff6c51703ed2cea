// The scheduling and job service: its bus object, its jobs and its scheduler loop, all on one
// thread (the bus thread). Jobs run on threads of their own and talk to the bus thread only
// through the JobEvents queue.
//
// Thread-safety: every member is the bus thread's, but `events_` (thread-safe) and what a Job
// says of its own members (job.h).
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/status.h"
#include "daemons/tavserv/job.h"

namespace tav::serv {

struct PreparedBackup;

struct ServiceOptions {
  std::string bus_address;                   // empty: the system bus
  std::string polkit_name = kPolkitBusName;  // the authority's bus name (a stand-in in tests)
  int64_t poll_ms = 10000;                   // between two looks at the task list
  int64_t question_timeout_ms = 300000;      // an unanswered question then takes its safe answer
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects, publishes the object, takes the bus name, opens the task list and the operation
  // log. Fails (with the reason) when the name is taken or the bus cannot be reached.
  Status start();

  // Serves until `stop_fd` (a signalfd, or -1) becomes readable; then cancels the running job,
  // waits for it to end and returns.
  Status run(int stop_fd);

  // ---- For the method handlers (service_methods.cc) ----
  struct PendingQuestion {
    uint32_t job = 0;
    uint32_t buttons = 0;
    int64_t deadline_ms = 0;
    uint64_t round_trip = 0;                 // the record's ticket, for a question of the channel
    std::shared_ptr<DirectAnswer> direct;    // for a question asked directly on the job thread
  };

  sd_bus* bus() const { return bus_; }
  const ServiceOptions& options() const { return options_; }
  Job* find_job(uint32_t id);
  Job* running_job() { return running_ != 0 ? find_job(running_) : nullptr; }
  bool busy() const { return running_ != 0; }

  // What a job's thread does: its work on the job, filling the JobDone.
  using JobBody = std::function<void(Job* job, JobEvent* finished)>;
  // Starts a job for `owner` (empty bus name: a task run, `task_id` its task); its id.
  uint32_t start_job(const Caller& owner, int32_t task_id, const std::string& what, JobBody body);
  uint32_t start_backup_job(const Caller& owner, int32_t task_id, std::unique_ptr<PreparedBackup> backup);
  // What the thread of a job that checks its request itself does: the checks, told through
  // `checked` once, then (when they passed) the work, filling the JobDone.
  using CheckedJobBody = std::function<void(Job* job, const ChecksDone& checked, JobEvent* finished)>;
  // Starts a job whose checks need its own thread (loading a storage, opening disks as the
  // caller). `call` (the Start method call) is answered when the checks are done: with the job's
  // id, or with their refusal, after which the job is forgotten as if it never was.
  void start_checked_job(const Caller& owner, const std::string& what, sd_bus_message* call, CheckedJobBody body);
  // Starts the task with `id` now; the reason (serv_protocol.h) when it did not.
  std::optional<uint32_t> start_task(int32_t id);
  // Asks the job to stop through the engine's cancel flag; open questions take their safe answer.
  void cancel_job(Job* job);
  // Answers the question `ticket` of `job`; false when no such question is open.
  bool answer(uint32_t job, uint64_t ticket, uint32_t answer);
  // Cancels the jobs of a bus name that has left.
  void owner_left(const std::string& bus_name);
  // Re-reads the task list.
  void scheduler_changed();

  void emit_task_event(int32_t task_id, uint32_t ended);

  // Who mounted a snapshot at a mount point through the service (nullopt: forget it).
  void mounted_by(const std::string& mount_point, std::optional<uid_t> uid) {
    if (uid) {
      mount_owners_[mount_point] = *uid;
    } else {
      mount_owners_.erase(mount_point);
    }
  }
  std::optional<uid_t> mount_owner(const std::string& mount_point) const {
    auto it = mount_owners_.find(mount_point);
    if (it == mount_owners_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void handle_events();
  void handle_event(JobEvent& event);
  void ask_owner(Job* job, PendingQuestion question, uint32_t icon, const std::string& caption,
                 const std::string& text);
  void give_answer(uint64_t ticket, uint32_t answer);
  void answer_all(uint32_t job);
  void expire_questions(int64_t now_ms);
  void job_finished(JobEvent& event);
  void job_checked(Job* job, const JobEvent& event);
  void emit_plan(Job* job, const std::string& text);
  void poll_tasks();
  void emit_progress(uint32_t job, const ProgressView& view);
  int64_t next_wakeup_ms(int64_t now_ms) const;

  ServiceOptions options_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* object_slot_ = nullptr;
  sd_bus_slot* match_slot_ = nullptr;
  JobEvents events_;
  std::map<uint32_t, std::unique_ptr<Job>> jobs_;
  uint32_t next_job_id_ = 1;
  uint32_t running_ = 0;  // id of the running job, 0 none
  std::map<uint64_t, PendingQuestion> questions_;
  uint64_t next_ticket_ = 1;
  int64_t next_poll_ms_ = 0;
  bool stopping_ = false;
  std::map<std::string, uid_t> mount_owners_;
};

// The vtable of the service's interface (service_methods.cc).
const sd_bus_vtable* service_vtable();

// Milliseconds of the monotonic clock.
int64_t monotonic_ms();

}  // namespace tav::serv
