// The programs' connection to the scheduling and job service (tavserv): initialization with the
// start-and-retry rule, the event thread that turns the service's signals into task and job
// events for the programs, and the rescue-system test. Application services (TavPub2).
//
// The connection is one per process. TavInitialize, TavUninitialize and the two target setters
// are called from one thread (the program's main thread, or the thread BackgroundInitialize
// runs); requests through with_service() may come from any thread (they are serialised). The
// event targets are called on the connection's event thread, never with a lock held.
//
// Results: the exported functions return 1 (success) or 0 with the reason in the thread's last
// error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "services/service_client.h"

namespace tav::services {

// What the event thread hands to a program. A task target gets the task events; a GUI target
// gets the progress and the questions of the jobs this process owns.
class ServiceEventTarget {
 public:
  virtual ~ServiceEventTarget() = default;
  // A task started (ended 0) or ended (ended 1: the task list was reloaded first).
  virtual void task_event(uint32_t task_id, uint32_t ended) { (void)task_id, (void)ended; }
  virtual void job_progress(const ServiceSignal& progress) { (void)progress; }
  // The answer code (core/ui_sink.h) sent back to the service.
  virtual uint32_t job_question(const ServiceSignal& question);
};

// How TavInitialize reaches the service: the bus (empty: $TAV_SERVICE_BUS, else the system
// bus), the tries after the first failure and the wait before each (6 s; tests pass their own).
struct ServiceStartRule {
  std::string bus_address;
  int retries = 20;
  std::function<void(int attempt)> wait_before_retry;  // null: sleeps 6000 ms
};
// Replaces the rule for later TavInitialize calls (tests; not while one runs).
void set_service_start_rule(ServiceStartRule rule);

// Runs `call` with the connection's client, one call at a time. ENOTCONN ("Com service not
// init") without calling anything when the process is not initialized.
ServiceError with_service(const std::function<ServiceError(ServiceClient&)>& call);
bool service_initialized();

// TavInitialize on a thread of its own, so that the start-up's retries (up to two minutes)
// never hold a GUI thread; `done(result)` is called on that thread. The destructor joins it.
class BackgroundInitialize {
 public:
  BackgroundInitialize(long app, std::function<void(int result)> done);
  ~BackgroundInitialize();
  BackgroundInitialize(const BackgroundInitialize&) = delete;
  BackgroundInitialize& operator=(const BackgroundInitialize&) = delete;

 private:
  std::thread thread_;
};

// Whether the rescue marker file at `path` says that this system is the suite's rescue system:
// an INI file whose [System] section has IsTavWpe=Yes, or InstallType=Rescue (names and values
// without case). A missing or unreadable file says no.
bool rescue_marker_says_yes(const std::string& path);

// The marker file of the rescue system.
inline constexpr char kRescueMarkerPath[] = "/etc/tav-rescue.ini";

}  // namespace tav::services

// Connects to the service (starting it when needed: the bus activates it), tells it the
// program (`app`, 1 for both programs), opens the operation log and the scheduler. 1 also when
// already initialized; 0 when the service cannot be reached after the retries.
int TavInitialize(long app);
// Closes the log, the scheduler's mutex, the event thread and the connection. Always 1.
int TavUninitialize();
// Chooses the target of the GUI events (the jobs' progress and questions) or of the task events;
// null stops the forwarding. 0 when not initialized. The target must outlive its setting.
int TavSetGuiNotifyWnd(tav::services::ServiceEventTarget* target);
int TavSetTaskNotifyWnd(tav::services::ServiceEventTarget* target);
// 1 when the running system is the suite's rescue system (its marker file says so).
int TavIsWinpe();
