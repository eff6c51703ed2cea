// Calls and signals of the service over sd-bus.
#include "services/service_client.h"

#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "daemons/tavserv/protocol/serv_protocol.h"

namespace tav::services {

namespace {

// Talks to the backup service over D-Bus with sd-bus. connect opens the bus and subscribes
// on_signal to the service's signals; on_signal decodes each signal into a ServiceSignal and
// queues it. next_signal hands queued signals out while driving the connection, and follow_job
// uses it to track one job until its JobDone. call sends one method call, with optional callbacks
// that append the arguments and read the reply; each Start, query and control method is a call
// with its own signature. from_errno turns sd-bus's negative errno r into a generic Failed error
// reading "what: reason".
ServiceError from_errno(const char* what, int r) { return {"org.freedesktop.DBus.Error.Failed", std::string(what) + ": " + std::strerror(-r)}; }

// How long a Start call may take: polkit may ask the user for a password first, and the service
// checks the request (loading a storage, opening disks) before it answers.
constexpr uint64_t kStartTimeoutUsec = 300ull * 1000 * 1000;

// Monotonic milliseconds, so deadlines do not move when the wall clock is set.
int64_t now_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// The bus comes from the address argument, else the TAV_SERVICE_BUS variable, else the system bus;
// a given address is opened as a bus client.
std::unique_ptr<ServiceClient> ServiceClient::connect(const std::string& address, ServiceError* error) {
  std::unique_ptr<ServiceClient> c(new ServiceClient);
  std::string where = address;
  if (where.empty()) {
    if (const char* env = std::getenv("TAV_SERVICE_BUS"); env != nullptr) where = env;
  }
  int r = 0;
  if (where.empty()) {
    r = sd_bus_open_system(&c->bus_);
  } else {
    r = sd_bus_new(&c->bus_);
    if (r >= 0) r = sd_bus_set_address(c->bus_, where.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(c->bus_, 1);
    if (r >= 0) r = sd_bus_start(c->bus_);
  }
  if (r < 0) {
    *error = from_errno("cannot connect to the bus", r);
    // On failure the partly built client is destroyed as it goes out of scope, and its destructor
    // releases what was opened.
    return nullptr;
  }
  // A null member matches every signal of the interface. The client's own address is the
  // callback's userdata, which stays valid because the client lives on the heap and the slot is
  // released in its destructor.
  r = sd_bus_match_signal(c->bus_, &c->match_, serv::kBusName, serv::kObjectPath, serv::kInterface, nullptr,
                          on_signal, c.get());
  if (r < 0) {
    *error = from_errno("cannot subscribe to the service's signals", r);
    return nullptr;
  }
  return c;
}

ServiceClient::~ServiceClient() {
  sd_bus_slot_unref(match_);
  // Flushes queued outgoing messages before closing.
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

std::string ServiceClient::unique_name() const {
  const char* name = nullptr;
  // Returns an empty string when the bus does not give its unique name.
  return sd_bus_get_unique_name(bus_, &name) >= 0 && name != nullptr ? name : "";
}

// Runs inside sd_bus_process. A signal of an unknown member, or one whose arguments do not match
// the expected signature, is dropped; strings are copied because they point into the message.
int ServiceClient::on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<ServiceClient*>(userdata);
  ServiceSignal s;
  const char* member = sd_bus_message_get_member(m);
  if (member == nullptr) return 0;
  int r = -1;
  if (std::strcmp(member, "TaskEvent") == 0) {
    uint32_t reserved = 0;
    s.kind = ServiceSignal::Kind::kTaskEvent;
    // The middle field of TaskEvent is read and thrown away.
    r = sd_bus_message_read(m, "uuu", &s.task_id, &reserved, &s.ended);
  } else if (std::strcmp(member, "JobProgress") == 0) {
    uint64_t total = 0, remaining = 0;
    const char *info = nullptr, *prompt = nullptr;
    s.kind = ServiceSignal::Kind::kJobProgress;
    r = sd_bus_message_read(m, "uiittiuss", &s.job, &s.percent, &s.sub_percent, &total, &remaining, &s.elapsed_seconds,
                            &s.remain_seconds, &info, &prompt);
    if (r >= 0) s.info_text = info, s.prompt = prompt;
  } else if (std::strcmp(member, "JobQuestion") == 0) {
    const char *caption = nullptr, *text = nullptr;
    s.kind = ServiceSignal::Kind::kJobQuestion;
    r = sd_bus_message_read(m, "utuuss", &s.job, &s.ticket, &s.icon, &s.buttons, &caption, &text);
    if (r >= 0) s.caption = caption, s.text = text;
  } else if (std::strcmp(member, "JobPlan") == 0) {
    const char* text = nullptr;
    s.kind = ServiceSignal::Kind::kJobPlan;
    r = sd_bus_message_read(m, "us", &s.job, &text);
    if (r >= 0) s.text = text;
  } else if (std::strcmp(member, "JobDone") == 0) {
    const char* message = nullptr;
    int cancelled = 0;
    s.kind = ServiceSignal::Kind::kJobDone;
    // The D-Bus boolean is read as an int, then turned into a bool.
    r = sd_bus_message_read(m, "uxbs", &s.job, &s.result, &cancelled, &message);
    if (r >= 0) s.cancelled = cancelled != 0, s.message = message;
  }
  if (r >= 0) self->received_.push_back(std::move(s));
  return 0;
}

// Returns queued signals first; otherwise it processes the bus until a signal arrives or the
// deadline passes. A timeout or a failed wait returns false with *error left as it was, so callers
// tell these apart from a broken connection by checking error. A negative timeout does not wait
// forever: after one wait of up to 200 ms with nothing queued, it returns false.
bool ServiceClient::next_signal(int64_t timeout_ms, ServiceSignal* out, ServiceError* error) {
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    if (!received_.empty()) {
      *out = std::move(received_.front());
      received_.pop_front();
      return true;
    }
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      if (error != nullptr) *error = from_errno("the bus connection failed", r);
      return false;
    }
    // Something was processed, and there may be more before the next wait.
    if (r > 0) continue;
    int64_t wait_ms = -1;
    if (deadline >= 0) {
      wait_ms = deadline - now_ms();
      if (wait_ms <= 0) return false;
    }
    // Short waits, so that a caller's cancel flag is looked at often.
    const int64_t step = wait_ms < 0 ? 200 : std::min<int64_t>(wait_ms, 200);
    if (sd_bus_wait(bus_, uint64_t(step) * 1000) < 0) return false;
    if (timeout_ms < 0 && received_.empty()) {
      (void)sd_bus_process(bus_, nullptr);
      if (received_.empty()) return false;  // let the caller look at its flags
    }
  }
}

// Follows one job's signals until its JobDone, which is copied into *done with an empty, ok error.
// Cancel is asked for once, when *cancel turns nonzero, and the loop still waits for the JobDone
// that follows.
ServiceError ServiceClient::follow_job(uint32_t job, const std::function<void(const ServiceSignal&)>& on_progress,
                                       const std::function<std::optional<uint32_t>(const ServiceSignal&)>& on_question,
                                       const std::atomic<uint32_t>* cancel, ServiceSignal* done,
                                       const std::function<void(const ServiceSignal&)>& on_plan) {
  bool cancel_sent = false;
  // A job can be quiet for long (a question on the user's screen, a slow device), but a service
  // that ended or restarted sends nothing ever again: after a silence the job is looked up, and a
  // service that no longer knows it ends the wait with an error instead of a wait without end.
  constexpr auto kSilence = std::chrono::seconds(5);
  auto heard = std::chrono::steady_clock::now();
  int ended_unreported = 0;
  for (;;) {
    if (cancel != nullptr && cancel->load() != 0 && !cancel_sent) {
      cancel_sent = true;
      (void)cancel_job(job);
    }
    ServiceSignal s;
    ServiceError error;
    // Polls in 200 ms steps so *cancel is checked often.
    if (!next_signal(200, &s, &error)) {
      if (!error.ok()) return error;
      if (std::chrono::steady_clock::now() - heard < kSilence) continue;
      heard = std::chrono::steady_clock::now();
      std::string owner, state;
      int32_t percent = 0;
      // After 5 s of silence GetJob is called. The silence clock restarts, so a job that stays
      // quiet is looked up every 5 s.
      const ServiceError lookup = get_job(job, &owner, &state, &percent);
      if (!lookup.ok()) {
        return {lookup.name, "the service no longer answers for job " + std::to_string(job) + " (it may have ended): " +
                                 lookup.message};
      }
      // Its end comes as a signal after the state changes; two looks later it is lost.
      ended_unreported = state == serv::job_state_name(serv::JobState::kRunning) ? 0 : ended_unreported + 1;
      // A running state resets the count; two looks in a row, about 10 s apart, that find the job
      // not running end the wait.
      if (ended_unreported >= 2) {
        return {"org.freedesktop.DBus.Error.Failed",
                "job " + std::to_string(job) + " ended (" + state + ") without its final report"};
      }
      continue;
    }
    heard = std::chrono::steady_clock::now();
    // Signals of other jobs and task events are taken off the queue and dropped.
    if (s.job != job || s.kind == ServiceSignal::Kind::kTaskEvent) continue;
    if (s.kind == ServiceSignal::Kind::kJobProgress) {
      if (on_progress) on_progress(s);
    } else if (s.kind == ServiceSignal::Kind::kJobQuestion) {
      const std::optional<uint32_t> a = on_question ? on_question(s) : std::nullopt;
      // No Answer is sent when there is no on_question or it returns nothing; a failed Answer is
      // not reported.
      if (a) (void)answer(job, s.ticket, *a);
    } else if (s.kind == ServiceSignal::Kind::kJobPlan) {
      if (on_plan) on_plan(s);
    } else if (s.kind == ServiceSignal::Kind::kJobDone) {
      *done = s;
      return {};
    }
  }
}

// Builds the call, lets append add the arguments, calls with timeout_usec and lets read parse the
// reply. A D-Bus error keeps its name and message, and a read failure becomes InvalidSignature;
// every message and the error are freed on each path.
ServiceError ServiceClient::call(const char* member, const std::function<int(sd_bus_message*)>& append,
                                 const std::function<int(sd_bus_message*)>& read, uint64_t timeout_usec) {
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  ServiceError out;
  int r = sd_bus_message_new_method_call(bus_, &m, serv::kBusName, serv::kObjectPath, serv::kInterface, member);
  if (r >= 0 && append) r = append(m);
  if (r < 0) {
    out = from_errno("cannot build the call", r);
  } else if (sd_bus_call(bus_, m, timeout_usec, &err, &reply) < 0) {
    out.name = err.name != nullptr ? err.name : "org.freedesktop.DBus.Error.Failed";
    out.message = err.message != nullptr ? err.message : "";
  } else if (read && read(reply) < 0) {
    out = {"org.freedesktop.DBus.Error.InvalidSignature", "the service's answer was not understood"};
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return out;
}

ServiceError ServiceClient::start_backup(const BackupJobArgs& a, uint32_t* job) {
  return call(
      "StartBackup",
      [&](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "sss", a.source.c_str(), a.dir.c_str(), a.base.c_str());
        // The array is passed as raw bytes, four per partition number.
        if (r >= 0) r = sd_bus_message_append_array(m, 'u', a.partitions.data(), a.partitions.size() * sizeof(uint32_t));
        if (r >= 0) {
          r = sd_bus_message_append(m, "uutsb", a.type, a.compress, a.volume_limit_bytes, a.comment.c_str(),
                                    a.no_snapshot ? 1 : 0);
        }
        return r;
      },
      [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", job); }, kStartTimeoutUsec);
}

ServiceError ServiceClient::start_validate(const std::string& dir, const std::string& base, uint32_t snapshot,
                                           uint32_t* job) {
  return call(
      "StartValidate",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "ssu", dir.c_str(), base.c_str(), snapshot); },
      [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", job); }, kStartTimeoutUsec);
}

ServiceError ServiceClient::start_write(const WriteJobArgs& a, uint32_t* job) {
  // There are four signatures. Restoring from a backup sends dir, base, snapshot and number, and
  // for a whole disk it sends the layout in place of the temporary directory. Cloning sends the
  // source path instead of those four.
  const auto append = [&](sd_bus_message* m) {
    if (a.source.empty() && !a.whole_disk) {
      return sd_bus_message_append(m, "ssuusus", a.dir.c_str(), a.base.c_str(), a.snapshot, a.number, a.dest.c_str(),
                                   a.flags, a.temp_dir.c_str());
    }
    if (a.source.empty()) {
      return sd_bus_message_append(m, "ssuussu", a.dir.c_str(), a.base.c_str(), a.snapshot, a.number, a.dest.c_str(),
                                   a.layout.c_str(), a.flags);
    }
    if (!a.whole_disk) return sd_bus_message_append(m, "ssus", a.source.c_str(), a.dest.c_str(), a.flags, a.temp_dir.c_str());
    return sd_bus_message_append(m, "sssu", a.source.c_str(), a.dest.c_str(), a.layout.c_str(), a.flags);
  };
  // The member follows the same choice: an empty source with whole_disk gives StartRestoreDisk,
  // and a source without whole_disk gives StartClone.
  const char* member = a.source.empty() ? (a.whole_disk ? "StartRestoreDisk" : "StartRestore")
                                        : (a.whole_disk ? "StartCloneDisk" : "StartClone");
  return call(member, append, [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", job); },
              kStartTimeoutUsec);
}

ServiceError ServiceClient::start_export(const ExportJobArgs& a, uint32_t* job) {
  return call(
      "StartExport",
      [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssuusb", a.dir.c_str(), a.base.c_str(), a.snapshot, a.partition,
                                     a.outfile.c_str(), a.replace ? 1 : 0);
      },
      [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "u", job); }, kStartTimeoutUsec);
}

ServiceError ServiceClient::answer(uint32_t job, uint64_t ticket, uint32_t value) {
  // No reply is read; only whether the call succeeded.
  return call("Answer", [&](sd_bus_message* m) { return sd_bus_message_append(m, "utu", job, ticket, value); }, nullptr);
}

ServiceError ServiceClient::cancel_job(uint32_t job) {
  return call("CancelJob", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", job); }, nullptr);
}

ServiceError ServiceClient::get_job(uint32_t job, std::string* owner, std::string* state, int32_t* percent) {
  return call(
      "GetJob", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", job); },
      [&](sd_bus_message* reply) {
        const char *o = nullptr, *s = nullptr;
        const int r = sd_bus_message_read(reply, "ssi", &o, &s, percent);
        if (r >= 0) *owner = o, *state = s;
        return r;
      });
}

ServiceError ServiceClient::start_task(uint32_t id, bool* started, uint32_t* reason) {
  return call(
      "StartTask", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); },
      [&](sd_bus_message* reply) {
        int b = 0;
        // b starts at 0, so *started is false when the reply cannot be read.
        const int r = sd_bus_message_read(reply, "bu", &b, reason);
        *started = b != 0;
        return r;
      });
}

ServiceError ServiceClient::get_running_task(uint32_t* id, uint32_t* job, uint32_t* status) {
  return call("GetRunningTask", nullptr,
              [&](sd_bus_message* reply) { return sd_bus_message_read(reply, "uuu", id, job, status); });
}

ServiceError ServiceClient::scheduler_changed() { return call("SchedulerChanged", nullptr, nullptr); }

ServiceError ServiceClient::set_app(int32_t app) {
  return call("SetTavCtrlApp", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", app); }, nullptr);
}

namespace {

int read_record(sd_bus_message* reply, std::vector<uint8_t>* out) {
  // Copies the bytes out because data points into the reply, which call frees afterwards.
  const void* data = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(reply, 'y', &data, &size);
  if (r >= 0) out->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return r;
}

}  // namespace

ServiceError ServiceClient::mount_image(const std::vector<uint8_t>& record, const std::string& mount_point,
                                        bool allow_exec, std::vector<uint8_t>* reply) {
  return call(
      "MountImage",
      [&](sd_bus_message* m) {
        int r = sd_bus_message_append_array(m, 'y', record.data(), record.size());
        if (r >= 0) r = sd_bus_message_append(m, "sb", mount_point.c_str(), allow_exec ? 1 : 0);
        return r;
      },
      [&](sd_bus_message* m) { return read_record(m, reply); });
}

ServiceError ServiceClient::unmount_image(const std::string& mount_point, std::vector<uint8_t>* reply) {
  return call(
      "UnmountImage", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", mount_point.c_str()); },
      [&](sd_bus_message* m) { return read_record(m, reply); });
}

ServiceError ServiceClient::query_mount(std::vector<uint8_t>* record, uint32_t* state) {
  return call("QueryMountStatus", nullptr, [&](sd_bus_message* m) {
    const int r = read_record(m, record);
    // The record comes before the state in the reply, so it is read first.
    return r < 0 ? r : sd_bus_message_read(m, "u", state);
  });
}

ServiceError ServiceClient::stop_task() { return call("StopTask", nullptr, nullptr); }

ServiceError ServiceClient::hold_task(bool pause, uint32_t id) {
  // pause true sends PauseTask and false sends ResumeTask, both for the task id.
  return call(pause ? "PauseTask" : "ResumeTask", [&](sd_bus_message* m) { return sd_bus_message_append(m, "u", id); },
              nullptr);
}

}  // namespace tav::services
