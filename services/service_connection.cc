// The process's connection to the service and its event thread.
#include "services/service_connection.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/ini_file.h"
#include "core/last_error.h"
#include "core/trace.h"
#include "core/ui_sink.h"
#include "services/oplog.h"
#include "services/scheduler.h"

namespace tav::services {

namespace {

// The wait between start-up tries when the rule gives no wait_before_retry. With the default 20
// retries, that is up to 120 s of waiting after the first failure.
constexpr int64_t kRetryWaitMs = 6000;

// The connection. Lock order: calls_mu_ before targets_mu_; neither is held while a target runs.
struct Connection {
  std::mutex calls_mu;  // serialises calls on `calls`
  // Used by with_service under calls_mu. TavInitialize uses it alone, before the Connection is
  // published.
  std::unique_ptr<ServiceClient> calls;
  // A second bus connection that only the event thread reads signals from, so its next_signal
  // never runs on the client that other threads are calling through; it also sends the answers to
  // questions.
  std::unique_ptr<ServiceClient> events;  // the event thread's own
  // Started last in TavInitialize, and stopped and joined in TavUninitialize; it is handed a raw
  // pointer to this Connection.
  std::jthread event_thread;

  std::mutex targets_mu;
  // Not owned. Written by set_target and read by the event thread, both under targets_mu.
  ServiceEventTarget* task_target = nullptr;
  ServiceEventTarget* gui_target = nullptr;
};

// Readers take a copy of the shared pointer under this lock, so a Connection stays alive for a
// caller that holds it even after TavUninitialize swaps the global out.
std::mutex g_state_mu;  // guards g_connection and g_rule
std::shared_ptr<Connection> g_connection;
// TavInitialize copies this rule before its first try, so a rule set while a start-up runs does
// not change that start-up.
ServiceStartRule g_rule;

// Null before a TavInitialize succeeds and again after TavUninitialize.
std::shared_ptr<Connection> connection() {
  std::lock_guard lock(g_state_mu);
  return g_connection;
}

// One look at the service: connect and ask which task runs (the call itself makes the bus start
// an activatable service).
std::unique_ptr<ServiceClient> reach_service(const std::string& address, ServiceError* error) {
  std::unique_ptr<ServiceClient> c = ServiceClient::connect(address, error);
  if (!c) return nullptr;
  // The reply's values are thrown away; only whether the call succeeded decides the result.
  uint32_t id = 0, job = 0, status = 0;
  *error = c->get_running_task(&id, &job, &status);
  // A client that connected but whose call failed is dropped, and *error then holds the call's
  // failure.
  return error->ok() ? std::move(c) : nullptr;
}

// Waits at most 200 ms per signal, so a stop request is seen within about that time even when the
// bus is quiet.
void run_events(std::stop_token stop, Connection* c) {
  while (!stop.stop_requested()) {
    ServiceSignal s;
    // A timeout and a broken connection look the same here: the loop simply tries again.
    if (!c->events->next_signal(200, &s)) continue;
    ServiceEventTarget* target = nullptr;
    if (s.kind == ServiceSignal::Kind::kTaskEvent) {
      // The task list changes under the scheduler's own mutex, which its readers take too.
      if (s.ended == 1) TavLoadSchedulerFromServ();
      // Only the pointer is copied under the lock, and the target runs after the lock is released.
      std::lock_guard lock(c->targets_mu);
      target = c->task_target;
    } else {
      std::lock_guard lock(c->targets_mu);
      target = c->gui_target;
    }
    // JobPlan and JobDone signals match none of these branches and are dropped.
    if (s.kind == ServiceSignal::Kind::kTaskEvent) {
      if (target != nullptr) target->task_event(s.task_id, s.ended);
    } else if (s.kind == ServiceSignal::Kind::kJobProgress) {
      if (target != nullptr) target->job_progress(s);
    } else if (s.kind == ServiceSignal::Kind::kJobQuestion) {
      // Nobody to ask: Cancel, the answer of a question nobody saw.
      const uint32_t answer = target != nullptr ? target->job_question(s) : kAnswerCancel;
      (void)c->events->answer(s.job, s.ticket, answer);
    }
  }
}

// `gui` picks which slot is written; the result follows the exported 1/0 convention.
int set_target(ServiceEventTarget* target, bool gui) {
  std::shared_ptr<Connection> c = connection();
  if (!c) {
    set_last_error(ENOTCONN);
    return 0;
  }
  std::lock_guard lock(c->targets_mu);
  (gui ? c->gui_target : c->task_target) = target;
  return 1;
}

}  // namespace

// The base class answers Cancel, the same answer given when no target is set, so a target that
// overrides only job_progress still ends every question.
uint32_t ServiceEventTarget::job_question(const ServiceSignal&) { return kAnswerCancel; }

void set_service_start_rule(ServiceStartRule rule) {
  std::lock_guard lock(g_state_mu);
  g_rule = std::move(rule);
}

bool service_initialized() { return connection() != nullptr; }

ServiceError with_service(const std::function<ServiceError(ServiceClient&)>& call) {
  std::shared_ptr<Connection> c = connection();
  if (!c) {
    TAV_TRACE(1, 0, "Com service not init");
    set_last_error(ENOTCONN);
    return {"org.freedesktop.DBus.Error.Disconnected", "the service is not connected"};
  }
  // The lock is held for the whole call, so requests from different threads run one after another
  // on the single client. `call` must not itself call with_service.
  std::lock_guard lock(c->calls_mu);
  return call(*c->calls);
}

// The thread starts inside the constructor and owns `done` by move. The done callback runs on that
// thread with TavInitialize's 1 or 0.
BackgroundInitialize::BackgroundInitialize(long app, std::function<void(int)> done)
    : thread_([app, done = std::move(done)] {
        const int result = TavInitialize(app);
        if (done) done(result);
      }) {}

// The join blocks until TavInitialize, including all its retries, has returned.
BackgroundInitialize::~BackgroundInitialize() {
  if (thread_.joinable()) thread_.join();
}

bool rescue_marker_says_yes(const std::string& path) {
  IniDocument doc;
  // A nonzero result from read_ini_file counts as a file that could not be read, which means no.
  if (read_ini_file(path, &doc)) return false;
  const std::optional<std::string> is_rescue = doc.value("System", "IsTavWpe");
  // IsTavWpe is checked first. A value other than Yes still lets InstallType decide, so
  // IsTavWpe=No with InstallType=Rescue returns true.
  if (is_rescue && ini_names_equal(*is_rescue, "Yes")) return true;
  const std::optional<std::string> kind = doc.value("System", "InstallType");
  return kind && ini_names_equal(*kind, "Rescue");
}

}  // namespace tav::services

using tav::services::Connection;

int TavInitialize(long app) {
  using namespace tav::services;
  // A repeated call returns 1 without reading the rule or touching the connection.
  if (service_initialized()) return 1;
  ServiceStartRule rule;
  {
    std::lock_guard lock(g_state_mu);
    rule = g_rule;
  }
  ServiceError error;
  // This first try is not one of rule.retries, so retries=20 allows up to 21 tries in all.
  std::unique_ptr<ServiceClient> calls = reach_service(rule.bus_address, &error);
  if (!calls) {
    TAV_TRACE(1, 0, "First get ICTRL from %s failed: %s", "tavserv", error.message.c_str());
    // `attempt` counts from 1 and is passed to wait_before_retry. The loop stops at the first try
    // that reaches the service.
    for (int attempt = 1; attempt <= rule.retries && !calls; ++attempt) {
      if (rule.wait_before_retry) {
        rule.wait_before_retry(attempt);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitMs));
      }
      calls = reach_service(rule.bus_address, &error);
    }
    if (!calls) {
      TAV_TRACE(1, 0, "Second get ICTRL from %s failed: %s", "tavserv", error.message.c_str());
      tav::set_last_error(ENOTCONN);
      return 0;
    }
  }
  // The Connection is filled in completely before it is published under g_state_mu. Until then,
  // service_initialized and with_service see nothing.
  auto c = std::make_shared<Connection>();
  c->calls = std::move(calls);
  // The program is registered on the calls client before the event client exists. A refusal
  // returns 0 with EINVAL.
  ServiceError set = c->calls->set_app(int32_t(app));
  if (!set.ok()) {
    TAV_TRACE(1, 0, "SetTavCtrlApp for %s failed, App=%d", "tavserv", int(app));
    tav::set_last_error(EINVAL);
    return 0;
  }
  c->events = ServiceClient::connect(rule.bus_address, &error);
  // Short-circuit order: the log is opened only when the event client connected, and the scheduler
  // is loaded only when the log opened.
  if (!c->events || LogInitialize() != 1 || TavScheduleInitFromServ() != 1) {
    LogUninitialize();
    tav::set_last_error(ENOTCONN);
    return 0;
  }
  // The thread starts before the Connection is published. Because set_target refuses until then,
  // no target can be set before the thread runs.
  c->event_thread = std::jthread([raw = c.get()](std::stop_token stop) { run_events(stop, raw); });
  std::lock_guard lock(g_state_mu);
  g_connection = std::move(c);
  return 1;
}

int TavUninitialize() {
  using namespace tav::services;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(g_state_mu);
    // The swap makes every later connection() see null before any teardown begins. A process that
    // was never initialized still gets 1.
    c.swap(g_connection);
  }
  if (!c) return 1;
  LogUninitialize();
  scheduler().Uninitialize();
  TAV_TRACE(3, 0, "Scheduler uninit");
  // request_stop is seen by run_events within one 200 ms wait, and then the join returns.
  c->event_thread.request_stop();
  if (c->event_thread.joinable()) c->event_thread.join();
  return 1;
}

int TavSetGuiNotifyWnd(tav::services::ServiceEventTarget* target) { return tav::services::set_target(target, true); }
int TavSetTaskNotifyWnd(tav::services::ServiceEventTarget* target) { return tav::services::set_target(target, false); }

int TavIsWinpe() {
  if (!tav::services::rescue_marker_says_yes(tav::services::kRescueMarkerPath)) return 0;
  TAV_TRACE(3, 0, "Current system is winpe");
  return 1;
}
