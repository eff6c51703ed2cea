// The service's state and a task run by the service, from the command line.
#include "cli/service_command.h"

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "daemons/tavserv/protocol/serv_protocol.h"
#include "services/service_client.h"

namespace tav::cli {

namespace {

const char kServiceUsage[] =
    "usage: tav service status\n"
    "\n"
    "Says whether the scheduling and job service (tavserv, bus name org.tav.Service) answers on\n"
    "the system bus (or on the bus $TAV_SERVICE_BUS names) and which task it runs.\n"
    "\n"
    "Exit status: 0 when it answers; 1 when it does not; 2 on wrong use.\n";

// words collects every argument that does not start with "--"; only the single word "status" is
// accepted.
struct ServiceArgs {
  bool help = false;
  std::vector<std::string> words;
};

bool parse_service_args(const std::vector<std::string>& args, ServiceArgs* out, std::string* error) {
  for (const std::string& a : args) {
    // An argument such as "-v" does not start with "--", so it lands in words and then fails the
    // "status" check.
    if (a == "--help" || a == "-h") {
      out->help = true;
    } else if (a.rfind("--", 0) == 0) {
      *error = "unknown option '" + a + "'";
      return false;
    } else {
      out->words.push_back(a);
    }
  }
  // Help skips the word check, so `tav service --help extra` is accepted; `tav service` alone or
  // `tav service status now` is refused.
  if (!out->help && (out->words.size() != 1 || out->words[0] != "status")) {
    *error = "the service command is `tav service status`";
    return false;
  }
  return true;
}

}  // namespace

int run_service_command(const GlobalOptions&, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  const CommandOpening command("service", kServiceUsage, out, err);
  ServiceArgs a;
  if (const std::optional<int> exit = command.parse(parse_service_args, args, &a, a.help)) return *exit;
  services::ServiceError error;
  std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
  uint32_t task = 0, job = 0, status = 0;
  // get_running_task runs only on a connection; a failed connect and a failed query end the same
  // way, with the error text from whichever step failed.
  if (c) error = c->get_running_task(&task, &job, &status);
  if (!c || !error.ok()) return command.fail("the service does not answer: " + error.message);
  out << "tavserv answers as " << serv::kBusName << '\n';
  // The job number is printed only when the status reports a running task.
  if (status == serv::kTaskRunning) {
    out << "task " << task << " runs (job " << job << ")\n";
  } else {
    out << "no task runs\n";
  }
  return kExitOk;
}

int run_task_through_service(long id, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << "tav task: " << message << '\n';
    return kExitFailure;
  };
  services::ServiceError error;
  std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
  if (!c) return fail("the service cannot be reached: " + error.message);
  bool started = false;
  uint32_t reason = 0;
  // started and reason come back through pointers; a call error and a refusal (started false) are
  // reported separately.
  error = c->start_task(uint32_t(id), &started, &reason);
  if (!error.ok()) return fail("task " + std::to_string(id) + " not started: " + error.message);
  if (!started) {
    static const char* const kReasons[] = {"another task or job runs", "no task has this id",
                                           "its disks or storage cannot be used (see `tav log`)"};
    // reason indexes the three texts above; any value from 3 up is reported as an unknown reason.
    return fail("task " + std::to_string(id) + " not started: " + (reason < 3 ? kReasons[reason] : "unknown reason"));
  }
  out << "task " << id << " started\n";
  // The run's signals go to every listener, in order: its JobDone, then its TaskEvent end.
  services::ServiceSignal done;
  // result starts at -1, so a task whose end event arrives without any JobDone is not taken as
  // done.
  done.result = -1;
  for (;;) {
    services::ServiceSignal sig;
    // A false return with no error means no signal came within the wait, so the loop waits again;
    // a false return with an error ends the command.
    if (!c->next_signal(200, &sig, &error)) {
      if (!error.ok()) return fail("lost the service: " + error.message);
      continue;
    }
    if (sig.kind == services::ServiceSignal::Kind::kJobDone) done = sig;
    // Only this task's end event stops the loop; the last JobDone seen before it decides the
    // outcome below.
    if (sig.kind == services::ServiceSignal::Kind::kTaskEvent && sig.task_id == uint32_t(id) && sig.ended == 1) break;
  }
  if (done.result >= 0) {
    out << "task " << id << " done\n";
    return kExitOk;
  }
  if (done.cancelled) {
    err << "tav task: task " << id << " cancelled\n";
    return kExitCancelled;
  }
  return fail("task " + std::to_string(id) + " failed" + (done.message.empty() ? "" : ": " + done.message));
}

}  // namespace tav::cli
