// The client side of the scheduling and job service (tavserv) on the bus: starting a job,
// following its progress and questions until it ends, cancelling it, and the control calls.
// Application services (TavPub2), used by the faces that run as a user who is not root.
//
// Thread-safety: one client object per thread; it owns its bus connection.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tav::services {

// What a refused or failed call said: the D-Bus error name and its text. Empty name: success.
struct ServiceError {
  std::string name;
  std::string message;
  bool ok() const { return name.empty(); }
};

struct BackupJobArgs {
  std::string source;
  std::string dir;
  std::string base = "imbackup";
  std::vector<uint32_t> partitions;
  uint32_t type = 0;
  uint32_t compress = 1;
  uint64_t volume_limit_bytes = 0;
  std::string comment;
  bool no_snapshot = false;
};

// A restore or a clone: what StartRestore, StartRestoreDisk, StartClone and StartCloneDisk take
// (see daemons/tavserv/protocol/serv_protocol.h).
struct WriteJobArgs {
  std::string dir;          // restores
  std::string base = "imbackup";
  uint32_t snapshot = 0;    // restores: 0 the newest
  uint32_t number = 0;      // restores: partition K, or with `whole_disk` disk D
  std::string source;       // clones
  std::string dest;
  bool whole_disk = false;  // StartRestoreDisk or StartCloneDisk
  uint32_t flags = 0;       // kWrite* of the protocol
  std::string layout;       // whole disks
  std::string temp_dir;     // partitions
};

// An export: StartExport's arguments.
struct ExportJobArgs {
  std::string dir;
  std::string base = "imbackup";
  uint32_t snapshot = 0;
  uint32_t partition = 0;
  std::string outfile;
  bool replace = false;
};

// A signal of the service, as received.
struct ServiceSignal {
  enum class Kind { kTaskEvent, kJobProgress, kJobQuestion, kJobPlan, kJobDone };
  Kind kind = Kind::kTaskEvent;
  uint32_t job = 0;  // job signals
  // TaskEvent
  uint32_t task_id = 0;
  uint32_t ended = 0;
  // JobProgress
  int32_t percent = 0;
  int32_t sub_percent = 0;
  int32_t elapsed_seconds = 0;
  uint32_t remain_seconds = 0;
  std::string info_text;
  std::string prompt;
  // JobQuestion (and JobPlan: text)
  uint64_t ticket = 0;
  uint32_t icon = 0;
  uint32_t buttons = 0;
  std::string caption;
  std::string text;
  // JobDone
  int64_t result = -1;
  bool cancelled = false;
  std::string message;
};

class ServiceClient {
 public:
  // Connects to the bus at `address` (empty: $TAV_SERVICE_BUS when set, else the system bus)
  // and subscribes to the service's signals. Null with *error filled when it cannot.
  static std::unique_ptr<ServiceClient> connect(const std::string& address, ServiceError* error);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  ServiceError start_backup(const BackupJobArgs& args, uint32_t* job);
  // `snapshot` from 1 as `tav list` numbers them; 0 the newest.
  ServiceError start_validate(const std::string& dir, const std::string& base, uint32_t snapshot, uint32_t* job);
  // A restore or clone: StartRestore, or with args.whole_disk StartRestoreDisk, when args.source
  // is empty; else StartClone or StartCloneDisk.
  ServiceError start_write(const WriteJobArgs& args, uint32_t* job);
  ServiceError start_export(const ExportJobArgs& args, uint32_t* job);
  ServiceError answer(uint32_t job, uint64_t ticket, uint32_t answer);
  ServiceError cancel_job(uint32_t job);
  ServiceError get_job(uint32_t job, std::string* owner, std::string* state, int32_t* percent);
  ServiceError start_task(uint32_t id, bool* started, uint32_t* reason);
  ServiceError get_running_task(uint32_t* id, uint32_t* job, uint32_t* status);
  ServiceError scheduler_changed();
  ServiceError set_app(int32_t app);
  // `record` and `reply`: 2048-byte MOUNT_INFORMATION records.
  ServiceError mount_image(const std::vector<uint8_t>& record, const std::string& mount_point, bool allow_exec,
                           std::vector<uint8_t>* reply);
  ServiceError unmount_image(const std::string& mount_point, std::vector<uint8_t>* reply);
  // `state`: a kMountStatus value of services/mount_client.h.
  ServiceError query_mount(std::vector<uint8_t>* record, uint32_t* state);
  ServiceError stop_task();
  ServiceError hold_task(bool pause, uint32_t id);  // PauseTask or ResumeTask

  // Waits up to `timeout_ms` (-1: no limit) for the next signal of the service; false when none
  // came (or the connection broke: then *error says so).
  bool next_signal(int64_t timeout_ms, ServiceSignal* out, ServiceError* error = nullptr);

  // Follows `job` until its JobDone: `on_progress` for each JobProgress, `on_question` for each
  // JobQuestion (its result is sent as the answer; nullopt sends none), `on_plan` (may be empty)
  // for a JobPlan. Checks `cancel` between signals and asks the service to cancel the job once it
  // is set. Fills *done with the JobDone.
  ServiceError follow_job(uint32_t job, const std::function<void(const ServiceSignal&)>& on_progress,
                          const std::function<std::optional<uint32_t>(const ServiceSignal&)>& on_question,
                          const std::atomic<uint32_t>* cancel, ServiceSignal* done,
                          const std::function<void(const ServiceSignal&)>& on_plan = nullptr);

  // The connection's unique name.
  std::string unique_name() const;

 private:
  ServiceClient() = default;
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  // Sends a method call with arguments appended by `append`, and reads its reply with `read`.
  // `timeout_usec`: 0 for the bus's default (25 s).
  ServiceError call(const char* member, const std::function<int(sd_bus_message*)>& append,
                    const std::function<int(sd_bus_message*)>& read, uint64_t timeout_usec = 0);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  std::deque<ServiceSignal> received_;
};

}  // namespace tav::services
