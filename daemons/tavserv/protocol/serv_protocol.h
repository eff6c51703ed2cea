// The D-Bus face of the scheduling and job service tavserv: its well-known name, object and
// interface, the errors it answers with and the polkit actions it checks. Shared by the service
// and its clients.
//
// Interface org.tav.Service1 on /org/tav/Service (all integers are D-Bus u/i/t/x as written):
//
// The control interface (the service side of the programs' connection):
//   MountImage(ay record, s mount_point, b allow_exec) -> (ay reply, i status)
//                                     record and reply: a 2048-byte MOUNT_INFORMATION; the folder
//                                     and every volume of its range must be readable by the
//                                     caller, the mount point (an empty directory) the caller's
//   UnmountImage(s mount_point) -> (ay reply)     by the user who mounted it, or root
//   QueryMountStatus() -> (ay record, u state)    state: services/mount_client.h kMountStatus
//   StopTask() -> ()                  cancels the running task
//   PauseTask(u id) -> ()             refused: the engine's runs cannot be held
//   ResumeTask(u id) -> ()            refused, as PauseTask
//   StartTask(u id) -> (b started, u reason)
//                                     reason, when not started: 0 another task or job runs, 1 no
//                                     task has the id, 2 the task's disks or storage are not
//                                     usable (0 when started)
//   SchedulerChanged() -> ()          reloads the task file and looks for a due task at once
//   GetRunningTask() -> (u id, u job, u status)   status 0 when a task runs (its id and job)
//   SetTavCtrlApp(i app) -> ()        which program of the caller is connected (1 or 2)
//
// Jobs (each a run of the engine inside the service, owned by the caller that asked for it):
//   StartBackup(s source, s dir, s base, au partitions, u type, u compress, t volume_limit_bytes,
//               s comment, b no_snapshot) -> (u job)
//   StartValidate(s dir, s base, u snapshot) -> (u job)   snapshot from 1; 0 the newest
//   StartRestore(s dir, s base, u snapshot, u partition, s dest, u flags, s temp_dir) -> (u job)
//               dest: DEVICE-OR-IMAGE[:K]; flags: kWrite* below; temp_dir: "" the default
//   StartRestoreDisk(s dir, s base, u snapshot, u disk, s dest, s layout, u flags) -> (u job)
//               disk from 1; layout "keep", "match", "proportional" or "" (chosen); flags: dry run
//   StartClone(s source, s dest, u flags, s temp_dir) -> (u job)    both DEVICE-OR-IMAGE[:K]
//   StartCloneDisk(s source, s dest, s layout, u flags) -> (u job)
//               The four check everything before they answer (a refusal writes nothing), then
//               send JobPlan and ask yes/no (JobQuestion) before they write; a dry run ends after
//               the plan. Block devices need the restore-and-clone action; disk image files, the
//               storage and the temporary folder must be the caller's own to read or write.
//   StartExport(s dir, s base, u snapshot, u partition, s outfile, b replace) -> (u job)
//               outfile: a new file (or, with replace, an existing regular file), created and
//               renamed into place with the caller's rights; the validate action
//   Answer(u job, t ticket, u answer) -> ()     answer a JobQuestion (owner only)
//   CancelJob(u job) -> ()                      owner only
//   GetJob(u job) -> (s owner, s state, i percent)
//
// Signals. The task events go to every listener; a job's signals go to its owner only (a task
// run's job has no owner: its signals go to every listener and its questions take their safe
// answer at once).
//   TaskEvent(u task_id, u reserved, u ended)   ended 0: the task started; 1: it ended and the
//                                               task file holds its new times
//   JobProgress(u job, i percent, i sub_percent, t total, t remaining, i elapsed_seconds,
//               u remain_seconds, s info_text, s prompt)
//   JobQuestion(u job, t ticket, u icon, u buttons, s caption, s text)
//                                               icon, buttons and the answer: core/ui_sink.h
//   JobPlan(u job, s text)                      what a restore or clone will overwrite, lines
//                                               ending in '\n', sent before its go-ahead question
//   JobDone(u job, x result, b cancelled, s message)   result >= 0 success (a backup's first
//                                               volume number, a validation's and a restore's 0,
//                                               an export's sector count), < 0 failure; message:
//                                               why it failed or, for a restore or clone, what a
//                                               cancel left behind, and on success what it wrote
#pragma once

#include <cstdint>

namespace tav::serv {

inline constexpr char kBusName[] = "org.tav.Service";
inline constexpr char kObjectPath[] = "/org/tav/Service";
inline constexpr char kInterface[] = "org.tav.Service1";

// Error names. The message of each refusal says what was wrong in words.
inline constexpr char kErrorInvalidArgument[] = "org.tav.Service1.Error.InvalidArgument";
inline constexpr char kErrorNotAuthorized[] = "org.tav.Service1.Error.NotAuthorized";
inline constexpr char kErrorAccessDenied[] = "org.tav.Service1.Error.AccessDenied";
inline constexpr char kErrorNoSuchJob[] = "org.tav.Service1.Error.NoSuchJob";
inline constexpr char kErrorNotOwner[] = "org.tav.Service1.Error.NotOwner";
inline constexpr char kErrorBusy[] = "org.tav.Service1.Error.Busy";
inline constexpr char kErrorNotSupported[] = "org.tav.Service1.Error.NotSupported";
inline constexpr char kErrorFailed[] = "org.tav.Service1.Error.Failed";

// The polkit actions, one per kind of operation (setup/org.tav.service.policy holds them with
// their messages). Callers with uid 0 pass without asking.
enum class Action { kBackup, kRestoreAndClone, kMount, kManageTasks, kValidate };
const char* action_id(Action action);

// StartTask's reasons when the task did not start (the programs turn reason r of 0, 1 or 2 into
// the error 0xE000001E + r).
enum : uint32_t {
  kStartReasonBusy = 0,
  kStartReasonNoTask = 1,
  kStartReasonUnusable = 2,
};

// The flags of StartRestore, StartRestoreDisk, StartClone and StartCloneDisk.
enum : uint32_t {
  kWriteSectorBySector = 1,  // partitions: copy every stored (or used) sector
  kWriteRestoreMbr = 2,      // partition restore: also write the snapshot disk's boot code
  kWriteMakeActive = 4,      // partition restore: make the destination the active partition
  kWriteDryRun = 8,          // check and send the plan; write nothing
};

// GetRunningTask's status.
enum : uint32_t { kTaskRunning = 0, kNoTaskRunning = 1 };

// Job states as GetJob names them.
enum class JobState { kRunning, kDone, kFailed, kCancelled };
const char* job_state_name(JobState state);

// The default address of polkit's authority on the system bus; tests give the service another.
inline constexpr char kPolkitBusName[] = "org.freedesktop.PolicyKit1";
inline constexpr char kPolkitObjectPath[] = "/org/freedesktop/PolicyKit1/Authority";
inline constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";

}  // namespace tav::serv
