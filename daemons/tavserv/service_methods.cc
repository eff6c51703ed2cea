// The methods of the service's interface: each reads and checks its arguments, then asks polkit
// (root passes), then acts, and answers a refusal with one of the service's error names and a
// message in words.
#include <systemd/sd-bus.h>

#include <memory>

#include "daemons/tavserv/backup_job.h"
#include "daemons/tavserv/caller_access.h"
#include "daemons/tavserv/export_job.h"
#include "daemons/tavserv/mount_methods.h"
#include "daemons/tavserv/polkit_check.h"
#include "daemons/tavserv/service.h"
#include "daemons/tavserv/validate_job.h"
#include "daemons/tavserv/write_job.h"
#include "services/mount_client.h"

namespace tav::serv {

namespace {

Service* service_of(void* userdata) { return static_cast<Service*>(userdata); }

// A reference to a method call held until the answer is sent.
struct CallRef {
  // Takes its own reference on the call so the message outlives the handler's return; the polkit
  // callback may reply long after sd-bus has moved on, and the reference is dropped only when the
  // last owner of the CallRef goes.
  explicit CallRef(sd_bus_message* m) : m(sd_bus_message_ref(m)) {}
  ~CallRef() { sd_bus_message_unref(m); }
  CallRef(const CallRef&) = delete;
  CallRef& operator=(const CallRef&) = delete;
  sd_bus_message* m;
};

// Returns what sending the error reply returned, so a handler can pass it straight back to sd-bus.
// The text goes through "%s" so a percent sign in a path or message is never read as a format
// directive.
int refuse(sd_bus_message* call, const char* name, const std::string& text) {
  return sd_bus_reply_method_errorf(call, name, "%s", text.c_str());
}

// The caller as the bus knows it: its unique name and its user.
bool caller_of(sd_bus_message* m, Caller* caller) {
  sd_bus_creds* creds = nullptr;
  // SD_BUS_CREDS_AUGMENT lets sd-bus fill fields the message does not carry from what it can learn
  // of the sender process, so the uid is found more often.
  const uint64_t mask = SD_BUS_CREDS_UID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_GID | SD_BUS_CREDS_EGID | SD_BUS_CREDS_AUGMENT;
  if (sd_bus_query_sender_creds(m, mask, &creds) < 0) return false;
  uid_t uid = 0;
  gid_t gid = 0;
  // The effective uid is preferred and the real uid is the fallback; when neither is known the
  // caller is refused below. The gid falls back from effective to real and, failing both, to the
  // uid's number, so a group is always set.
  bool ok = sd_bus_creds_get_euid(creds, &uid) >= 0 || sd_bus_creds_get_uid(creds, &uid) >= 0;
  if (sd_bus_creds_get_egid(creds, &gid) < 0 && sd_bus_creds_get_gid(creds, &gid) < 0) gid = gid_t(uid);
  // Released before either return, so the credentials never leak whether the caller was told or
  // not.
  sd_bus_creds_unref(creds);
  const char* sender = sd_bus_message_get_sender(m);
  if (!ok || sender == nullptr) return false;
  // Groups are filled from the ids first; the unique bus name is what ownership of jobs is later
  // compared against.
  fill_caller_groups(uid, gid, caller);
  caller->bus_name = sender;
  return true;
}

// Runs `then` on the bus thread once polkit allowed `caller` the action; a refusal is answered
// here. Returns what a method handler returns (1: the answer is sent, or will be).
int authorized(Service* s, sd_bus_message* call, const Caller& caller, Action action,
               std::function<void(sd_bus_message* call)> then) {
  // Held in a shared_ptr because the lambda is copied into a std::function and may be copied
  // again; every copy keeps the same message alive until the answer is sent.
  auto ref = std::make_shared<CallRef>(call);
  check_authorization(s->bus(), s->options().polkit_name, caller.bus_name, caller.uid, action,
                      [ref, then = std::move(then)](bool allowed, const std::string& why) {
                        if (!allowed) {
                          refuse(ref->m, kErrorNotAuthorized, why);
                          return;
                        }
                        then(ref->m);
                      });
  // Always 1: the handler took the call, and the reply (allow or refuse) is sent later from the
  // callback rather than from this return.
  return 1;
}

constexpr char kBusyText[] = "another backup, restore or task runs; try again when it has ended";

int no_caller(sd_bus_message* m) { return refuse(m, kErrorFailed, "the caller's user could not be told"); }

// The job `id`, which must exist and belong to the caller (or the caller is root).
Job* owned_job(Service* s, sd_bus_message* m, uint32_t id, int* reply) {
  // Existence is checked before ownership, so an unknown id gets NoSuchJob even from a caller who
  // owns nothing.
  Job* job = s->find_job(id);
  if (job == nullptr) {
    *reply = refuse(m, kErrorNoSuchJob, "no job has the id " + std::to_string(id));
    return nullptr;
  }
  Caller caller;
  if (!caller_of(m, &caller)) {
    *reply = no_caller(m);
    return nullptr;
  }
  // Ownership is by unique bus name, not by user: the same user on another connection is refused,
  // while uid 0 passes for any job.
  if (caller.uid != 0 && caller.bus_name != job->owner.bus_name) {
    *reply = refuse(m, kErrorNotOwner, "job " + std::to_string(id) + " was not started by this caller");
    return nullptr;
  }
  return job;
}

bool is_answer_code(uint32_t a) {
  // The Answer method accepts only these five codes; any other number is refused before the
  // service is asked.
  return a == kAnswerYes || a == kAnswerOk || a == kAnswerNo || a == kAnswerIgnore || a == kAnswerCancel;
}

int m_start_backup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  BackupJobRequest req;
  const char *source = nullptr, *dir = nullptr, *base = nullptr, *comment = nullptr;
  const void* parts = nullptr;
  size_t parts_bytes = 0;
  uint32_t type = 0, compress = 0;
  uint64_t limit = 0;
  int no_snapshot = 0;
  // Read in three steps because the partition array must come through sd_bus_message_read_array,
  // between the three strings and the five trailing values of "sssauuutsb".
  int r = sd_bus_message_read(m, "sss", &source, &dir, &base);
  if (r >= 0) r = sd_bus_message_read_array(m, 'u', &parts, &parts_bytes);
  if (r >= 0) r = sd_bus_message_read(m, "uutsb", &type, &compress, &limit, &comment, &no_snapshot);
  if (r < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  req.source = source;
  req.dir = dir;
  req.base = base;
  // The array arrives as raw bytes: 12 bytes give 3 partition numbers (12 / 4), each a uint32_t.
  req.partitions.assign(static_cast<const uint32_t*>(parts), static_cast<const uint32_t*>(parts) + parts_bytes / 4);
  req.type = type;
  req.compress = compress;
  req.volume_limit_bytes = limit;
  req.comment = comment;
  // A bus boolean is read into an int, so any nonzero value means true.
  req.no_snapshot = no_snapshot != 0;
  // The request's own shape is checked before the caller is looked up or polkit is asked, so a
  // malformed request never costs an authorization round trip.
  if (Status st = check_backup_request(req); !st.is_ok()) return refuse(m, kErrorInvalidArgument, st.message());
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  // Checked before polkit so a busy service refuses at once instead of prompting for a password it
  // cannot use.
  if (s->busy()) return refuse(m, kErrorBusy, kBusyText);
  // Caller and request are captured by value: the callback runs after this handler's frame and the
  // message's strings are gone.
  return authorized(s, m, caller, Action::kBackup, [s, caller, req](sd_bus_message* call) {
    // Checked again because another job may have started while polkit was deciding.
    if (s->busy()) {
      refuse(call, kErrorBusy, kBusyText);
      return;
    }
    auto prepared = std::make_unique<PreparedBackup>();
    bool denied = false;
    // `denied` picks the error name: AccessDenied when the caller may not touch the paths,
    // InvalidArgument for any other failure.
    if (Status st = prepare_backup(caller, req, prepared.get(), &denied); !st.is_ok()) {
      refuse(call, denied ? kErrorAccessDenied : kErrorInvalidArgument, st.message());
      return;
    }
    // Task id 0 marks a job started by a caller rather than by a task run.
    const uint32_t id = s->start_backup_job(caller, 0, std::move(prepared));
    sd_bus_reply_method_return(call, "u", id);
  });
}

int m_start_validate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  const char *dir = nullptr, *base = nullptr;
  ValidateJobRequest req;
  // The snapshot number is read straight into the request; the two strings are copied just after,
  // while the message still owns them.
  if (sd_bus_message_read(m, "ssu", &dir, &base, &req.snapshot) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  req.dir = dir;
  req.base = base;
  if (Status st = check_validate_request(req); !st.is_ok()) return refuse(m, kErrorInvalidArgument, st.message());
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  if (s->busy()) return refuse(m, kErrorBusy, kBusyText);
  return authorized(s, m, caller, Action::kValidate, [s, caller, req](sd_bus_message* call) {
    if (s->busy()) {
      refuse(call, kErrorBusy, kBusyText);
      return;
    }
    bool denied = false;
    if (Status st = prepare_validate(caller, req, &denied); !st.is_ok()) {
      refuse(call, denied ? kErrorAccessDenied : kErrorInvalidArgument, st.message());
      return;
    }
    // The request is copied into the body, which runs run_validate on the job's own thread.
    const uint32_t id = s->start_job(caller, 0, "validation",
                                     [req](Job* job, JobEvent* finished) { run_validate(job, req, finished); });
    sd_bus_reply_method_return(call, "u", id);
  });
}

// A job whose checks run on its thread: polkit's `action` first, then the job, which answers the
// call once its checks are done.
int start_checked(Service* s, sd_bus_message* m, Action action, const std::string& what,
                  Service::CheckedJobBody body) {
  // Unlike the other Start handlers, no request check happens here; each caller checks its request
  // before coming in.
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  if (s->busy()) return refuse(m, kErrorBusy, kBusyText);
  return authorized(s, m, caller, action, [s, caller, what, body = std::move(body)](sd_bus_message* call) {
    if (s->busy()) {
      refuse(call, kErrorBusy, kBusyText);
      return;
    }
    // The call is not answered here: start_checked_job answers it with the job id or the refusal
    // once the job's thread has run its checks.
    s->start_checked_job(caller, what, call, body);
  });
}

int start_write(Service* s, sd_bus_message* m, const WriteJobRequest& req) {
  if (Status st = check_write_request(req); !st.is_ok()) return refuse(m, kErrorInvalidArgument, st.message());
  // write_command(req.kind) names the job, and restore and clone all share the kRestoreAndClone
  // action.
  return start_checked(s, m, Action::kRestoreAndClone, write_command(req.kind),
                       [req](Job* job, const ChecksDone& checked, JobEvent* finished) {
                         run_write_job(job, req, checked, finished);
                       });
}

int m_start_restore(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *dir = nullptr, *base = nullptr, *dest = nullptr, *temp_dir = nullptr;
  WriteJobRequest req;
  req.kind = WriteKind::kRestorePartition;
  // Argument order follows "ssuusus": storage folder, base name, snapshot, partition number,
  // destination, flags, temporary folder.
  if (sd_bus_message_read(m, "ssuusus", &dir, &base, &req.snapshot, &req.number, &dest, &req.flags, &temp_dir) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  req.dir = dir;
  req.base = base;
  req.dest = dest;
  req.temp_dir = temp_dir;
  return start_write(service_of(userdata), m, req);
}

int m_start_restore_disk(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *dir = nullptr, *base = nullptr, *dest = nullptr, *layout = nullptr;
  WriteJobRequest req;
  req.kind = WriteKind::kRestoreDisk;
  // Like a partition restore but with a layout string in place of the temporary folder: "ssuussu".
  if (sd_bus_message_read(m, "ssuussu", &dir, &base, &req.snapshot, &req.number, &dest, &layout, &req.flags) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  req.dir = dir;
  req.base = base;
  req.dest = dest;
  req.layout = layout;
  return start_write(service_of(userdata), m, req);
}

int m_start_clone(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *source = nullptr, *dest = nullptr, *temp_dir = nullptr;
  WriteJobRequest req;
  req.kind = WriteKind::kClonePartition;
  // A clone has a source device instead of a storage and snapshot: "ssus".
  if (sd_bus_message_read(m, "ssus", &source, &dest, &req.flags, &temp_dir) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  req.source = source;
  req.dest = dest;
  req.temp_dir = temp_dir;
  return start_write(service_of(userdata), m, req);
}

int m_start_clone_disk(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *source = nullptr, *dest = nullptr, *layout = nullptr;
  WriteJobRequest req;
  req.kind = WriteKind::kCloneDisk;
  // "sssu": source, destination, layout, flags.
  if (sd_bus_message_read(m, "sssu", &source, &dest, &layout, &req.flags) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  req.source = source;
  req.dest = dest;
  req.layout = layout;
  return start_write(service_of(userdata), m, req);
}

// An export reads a storage the caller can read itself and writes a file where the caller may
// write: it asks for no more than a validation does.
int m_start_export(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char *dir = nullptr, *base = nullptr, *outfile = nullptr;
  int replace = 0;
  ExportJobRequest req;
  if (sd_bus_message_read(m, "ssuusb", &dir, &base, &req.snapshot, &req.partition, &outfile, &replace) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  req.dir = dir;
  req.base = base;
  req.outfile = outfile;
  req.replace = replace != 0;
  // The request is checked here; start_checked then only looks up the caller and the busy state.
  if (Status st = check_export_request(req); !st.is_ok()) return refuse(m, kErrorInvalidArgument, st.message());
  return start_checked(service_of(userdata), m, Action::kValidate, "export",
                       [req](Job* job, const ChecksDone& checked, JobEvent* finished) {
                         run_export_job(job, req, checked, finished);
                       });
}

int m_answer(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  uint32_t id = 0, answer = 0;
  uint64_t ticket = 0;
  // Arguments are job id, question ticket and answer code, in the order of "utu".
  if (sd_bus_message_read(m, "utu", &id, &ticket, &answer) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  int reply = 0;
  // owned_job has already sent the refusal, so its result is returned unchanged.
  if (owned_job(s, m, id, &reply) == nullptr) return reply;
  if (!is_answer_code(answer)) return refuse(m, kErrorInvalidArgument, std::to_string(answer) + " is not an answer code");
  // False covers a ticket already answered, expired by its timeout or never asked of this job.
  if (!s->answer(id, ticket, answer)) {
    return refuse(m, kErrorInvalidArgument,
                  "job " + std::to_string(id) + " has no open question " + std::to_string(ticket) +
                      " (answered, timed out or never asked)");
  }
  return sd_bus_reply_method_return(m, "");
}

int m_cancel_job(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  uint32_t id = 0;
  if (sd_bus_message_read(m, "u", &id) < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  int reply = 0;
  Job* job = owned_job(s, m, id, &reply);
  if (job == nullptr) return reply;
  // Only a running job can be cancelled; for any other state the reply names the state it ended
  // in.
  if (job->state != JobState::kRunning) {
    return refuse(m, kErrorFailed, "job " + std::to_string(id) + " has already ended (" + job_state_name(job->state) + ")");
  }
  s->cancel_job(job);
  return sd_bus_reply_method_return(m, "");
}

// Reads any job's owner name, state and percent without an ownership or polkit check.
int m_get_job(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  uint32_t id = 0;
  if (sd_bus_message_read(m, "u", &id) < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  Job* job = s->find_job(id);
  if (job == nullptr) return refuse(m, kErrorNoSuchJob, "no job has the id " + std::to_string(id));
  return sd_bus_reply_method_return(m, "ssi", job->owner.bus_name.c_str(), job_state_name(job->state), job->percent);
}

int m_start_task(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  uint32_t id = 0;
  if (sd_bus_message_read(m, "u", &id) < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  // Task ids are int32_t inside the service, so valid ids run from 1 to INT32_MAX; 0x80000000, for
  // one, is refused here.
  if (id == 0 || id > uint32_t(INT32_MAX)) return refuse(m, kErrorInvalidArgument, "task ids are from 1");
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  return authorized(s, m, caller, Action::kManageTasks, [s, id](sd_bus_message* call) {
    const std::optional<uint32_t> reason = s->start_task(int32_t(id));
    // The boolean is true with reason 0 when start_task returned nullopt (the task started),
    // otherwise false with the reason.
    sd_bus_reply_method_return(call, "bu", reason ? 0 : 1, reason.value_or(0));
  });
}

int m_stop_task(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  return authorized(s, m, caller, Action::kManageTasks, [s](sd_bus_message* call) {
    Job* job = s->running_job();
    // Only a job that came from a task (task_id nonzero) is cancelled; a caller's own backup or
    // restore keeps running. The reply succeeds even when nothing was stopped.
    if (job != nullptr && job->task_id != 0) s->cancel_job(job);
    sd_bus_reply_method_return(call, "");
  });
}

// Serves both PauseTask and ResumeTask. The id is read first so a malformed call gets
// InvalidArgument rather than NotSupported.
int m_hold_task(sd_bus_message* m, void*, sd_bus_error*) {
  uint32_t id = 0;
  if (sd_bus_message_read(m, "u", &id) < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  return refuse(m, kErrorNotSupported, "a running task cannot be paused or resumed; it can be stopped");
}

// Re-reads the task list without looking up the caller or asking polkit.
int m_scheduler_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  service_of(userdata)->scheduler_changed();
  return sd_bus_reply_method_return(m, "");
}

int m_get_running_task(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Job* job = service_of(userdata)->running_job();
  // A running job that a caller started counts as no task: the reply is then zeros with
  // kNoTaskRunning.
  if (job != nullptr && job->task_id != 0) {
    return sd_bus_reply_method_return(m, "uuu", uint32_t(job->task_id), job->id, kTaskRunning);
  }
  return sd_bus_reply_method_return(m, "uuu", 0u, 0u, kNoTaskRunning);
}

// Accepts only 1 or 2 and replies empty; the value is not stored.
int m_set_app(sd_bus_message* m, void*, sd_bus_error*) {
  int32_t app = 0;
  if (sd_bus_message_read(m, "i", &app) < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  if (app != 1 && app != 2) return refuse(m, kErrorInvalidArgument, "application " + std::to_string(app) + " is not 1 or 2");
  return sd_bus_reply_method_return(m, "");
}

// The record of a mount reply, as the bus carries it.
int reply_record(sd_bus_message* call, const mount::MountInformation& info, const char* extra_signature, uint32_t extra) {
  mount::MountInfoBytes bytes{};
  mount::encode_mount_info(info, &bytes);
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
  if (r >= 0 && extra_signature != nullptr) r = sd_bus_message_append(reply, extra_signature, extra);
  // A null bus makes sd_bus_send use the bus the reply message belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int m_mount_image(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  const void* data = nullptr;
  size_t size = 0;
  const char* mount_point = nullptr;
  int allow_exec = 0;
  if (sd_bus_message_read_array(m, 'y', &data, &size) < 0 || sd_bus_message_read(m, "sb", &mount_point, &allow_exec) < 0) {
    return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  }
  // Checked before the span is built, because a fixed-extent span must be given exactly
  // kMountInfoBytes bytes.
  if (size != mount::kMountInfoBytes) {
    return refuse(m, kErrorInvalidArgument,
                  "the record has " + std::to_string(size) + " bytes, not " + std::to_string(mount::kMountInfoBytes));
  }
  const mount::MountInformation info =
      mount::decode_mount_info(std::span<const uint8_t, mount::kMountInfoBytes>(static_cast<const uint8_t*>(data), size));
  const std::string point = mount_point;
  std::string folder, base;
  // Both the mount point and the storage folder named in the record must be absolute paths before
  // polkit is asked.
  if (point.empty() || point[0] != '/') {
    return refuse(m, kErrorInvalidArgument, "the mount point \"" + point + "\" is not an absolute path");
  }
  if (!mount::get_mount_path(info, &folder, &base) || folder.empty() || folder[0] != '/') {
    return refuse(m, kErrorInvalidArgument, "the record names no absolute storage folder");
  }
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  return authorized(s, m, caller, Action::kMount, [s, caller, info, point, allow_exec](sd_bus_message* call) {
    bool denied = false;
    // The caller's own right to the storage and mount point is checked only after polkit allowed
    // the action.
    if (Status st = check_mount_request(caller, info, point, &denied); !st.is_ok()) {
      refuse(call, denied ? kErrorAccessDenied : kErrorInvalidArgument, st.message());
      return;
    }
    mount::MountInformation reply;
    if (Status st = mount_for(info, point, allow_exec != 0, &reply); !st.is_ok()) {
      refuse(call, kErrorFailed, st.message());
      return;
    }
    // The caller's uid is recorded so UnmountImage can later hold a non-root user to their own
    // mounts.
    s->mounted_by(point, caller.uid);
    // The trailing "i" is always 0 on success; failures are refused above instead.
    reply_record(call, reply, "i", 0);
  });
}

int m_unmount_image(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Service* s = service_of(userdata);
  const char* mount_point = nullptr;
  if (sd_bus_message_read(m, "s", &mount_point) < 0) return refuse(m, kErrorInvalidArgument, "the arguments could not be read");
  const std::string point = mount_point;
  if (point.empty() || point[0] != '/') {
    return refuse(m, kErrorInvalidArgument, "the mount point \"" + point + "\" is not an absolute path");
  }
  Caller caller;
  if (!caller_of(m, &caller)) return no_caller(m);
  return authorized(s, m, caller, Action::kMount, [s, caller, point](sd_bus_message* call) {
    const std::optional<uid_t> owner = s->mount_owner(point);
    // A point with no recorded owner gives nullopt, which never equals a uid, so a non-root user
    // can unmount only what they mounted through the service; root may unmount any point.
    if (caller.uid != 0 && owner != caller.uid) {
      refuse(call, kErrorNotOwner, point + " was not mounted through the service by this user");
      return;
    }
    mount::MountInformation reply;
    std::string note;
    if (Status st = services::unmount_snapshot(point, services::kDiskDevice, &reply, &note); !st.is_ok()) {
      refuse(call, kErrorFailed, st.message());
      return;
    }
    // Forgotten only after the unmount succeeded; a failed unmount keeps the recorded owner.
    s->mounted_by(point, std::nullopt);
    reply_record(call, reply, nullptr, 0);
  });
}

int m_query_mount(sd_bus_message* m, void*, sd_bus_error*) {
  services::MountState state;
  (void)services::mount_state(services::kDiskDevice, &state);
  // Replies with the state's record and its status as "u", without looking up the caller or asking
  // polkit.
  return reply_record(m, state.info, "u", uint32_t(state.status));
}

// Each method's in and out signatures must match what its handler reads and replies.
// SD_BUS_VTABLE_UNPRIVILEGED lets any user call them, leaving access to each handler's polkit and
// ownership checks.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("MountImage", "aysb", "ayi", m_mount_image, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnmountImage", "s", "ay", m_unmount_image, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("QueryMountStatus", "", "ayu", m_query_mount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartBackup", "sssauuutsb", "u", m_start_backup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartValidate", "ssu", "u", m_start_validate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartRestore", "ssuusus", "u", m_start_restore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartRestoreDisk", "ssuussu", "u", m_start_restore_disk, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartClone", "ssus", "u", m_start_clone, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartCloneDisk", "sssu", "u", m_start_clone_disk, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartExport", "ssuusb", "u", m_start_export, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Answer", "utu", "", m_answer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelJob", "u", "", m_cancel_job, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetJob", "u", "ssi", m_get_job, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartTask", "u", "bu", m_start_task, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopTask", "", "", m_stop_task, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PauseTask", "u", "", m_hold_task, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResumeTask", "u", "", m_hold_task, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SchedulerChanged", "", "", m_scheduler_changed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRunningTask", "", "uuu", m_get_running_task, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetTavCtrlApp", "i", "", m_set_app, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("TaskEvent", "uuu", 0),
    SD_BUS_SIGNAL("JobProgress", "uiittiuss", 0),
    SD_BUS_SIGNAL("JobQuestion", "utuuss", 0),
    SD_BUS_SIGNAL("JobPlan", "us", 0),
    SD_BUS_SIGNAL("JobDone", "uxbs", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The table has static storage, so the returned pointer stays valid for as long as the object is
// published.
const sd_bus_vtable* service_vtable() { return kVtable; }

}  // namespace tav::serv
