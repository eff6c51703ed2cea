// `tav backup` and `tav validate` as jobs of the service, for users who are not root.
#include "cli/service_route.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "cli/backup_args.h"
#include "cli/backup_command.h"
#include "cli/cancel_signals.h"
#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/storage_args.h"
#include "cli/terminal_sink.h"
#include "cli/validate_command.h"
#include "services/service_client.h"

namespace tav::cli {

namespace {

// `path` made absolute against the working directory (the service has none of ours).
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Follows `job` with the terminal face: progress drawn, questions asked, Ctrl-C cancelling.
struct Followed {
  services::ServiceError error;
  services::ServiceSignal done;
  bool signalled = false;
};

Followed follow(services::ServiceClient* client, uint32_t job, const GlobalOptions& options) {
  TerminalSinkOptions sink_options;
  sink_options.output_fd = ::isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : -1;
  sink_options.answer_mode = options.answer_mode;
  TerminalSink sink(sink_options);
  std::atomic<uint32_t> cancel{0};
  Followed f;
  {
    CancelOnSignals guard(&cancel, &sink);
    f.error = client->follow_job(
        job,
        [&](const services::ServiceSignal& s) {
          ProgressView view;
          view.percent = s.percent;
          view.sub_percent = s.sub_percent;
          view.info_text = s.info_text;
          view.sub_prompt_text = s.prompt;
          sink.draw_progress(view);
        },
        [&](const services::ServiceSignal& s) -> std::optional<uint32_t> {
          return sink.ask(s.icon, s.buttons, s.caption, s.text);
        },
        &cancel, &f.done);
    f.signalled = guard.signalled();
  }
  sink.stop();
  return f;
}

// The common refusal and end lines of a routed command.
int finish(const CommandOpening& command, const Followed& f, const std::string& cancelled_text,
           const std::string& failed_text) {
  if (!f.error.ok()) return command.fail("lost the service: " + f.error.message);
  if (f.done.result >= 0) return kExitOk;
  if (f.done.cancelled || f.signalled) return command.cancelled(cancelled_text);
  return command.fail(failed_text + (f.done.message.empty() ? "" : ": " + f.done.message));
}

std::unique_ptr<services::ServiceClient> connect(const CommandOpening& command, int* exit) {
  services::ServiceError error;
  std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
  if (!c) *exit = command.fail("the service cannot be reached (needed when not root): " + error.message);
  return c;
}

int backup_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  BackupArgs a;
  std::string error;
  if (!parse_backup_args(args, &a, &error) || a.help) return run_backup_command(options, args, out, err);
  const CommandOpening command("backup", "", out, err);
  services::BackupJobArgs job_args;
  job_args.source = absolute(a.source);
  job_args.dir = absolute(a.directory);
  job_args.base = a.base_name;
  job_args.partitions = a.partitions;
  job_args.type = a.backup_type;
  job_args.compress = a.compress_mode;
  job_args.volume_limit_bytes = a.volume_size_bytes;
  job_args.comment = a.comment;
  job_args.no_snapshot = a.no_snapshot;
  int exit = kExitFailure;
  std::unique_ptr<services::ServiceClient> c = connect(command, &exit);
  if (!c) return exit;
  uint32_t job = 0;
  if (const services::ServiceError e = c->start_backup(job_args, &job); !e.ok()) return command.fail(e.message);
  const Followed f = follow(c.get(), job, options);
  const int status = finish(command, f, "cancelled; the volume files of this run were deleted",
                            "the backup failed; the volume files of this run were deleted");
  if (status == kExitOk) {
    out << "snapshot added to " << job_args.dir << " (first volume number " << f.done.result
        << "); `tav list` shows it\n";
  }
  return status;
}

int validate_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  StorageArgs a;
  StorageArgRules rules;
  rules.takes_partition = false;
  std::vector<std::string> operands;
  std::string error;
  if (!parse_storage_args(args, rules, nullptr, &a, &operands, &error) || a.help || operands.size() != 1 ||
      !read_storage_numbers(&a, false, &error)) {
    return run_validate_command(options, args, out, err);  // its usage and wrong-use messages
  }
  const CommandOpening command("validate", "", out, err);
  int exit = kExitFailure;
  std::unique_ptr<services::ServiceClient> c = connect(command, &exit);
  if (!c) return exit;
  const std::string dir = absolute(operands[0]);
  uint32_t job = 0;
  if (const services::ServiceError e = c->start_validate(dir, a.base_name, a.snapshot_number, &job); !e.ok()) {
    return command.fail(e.message);
  }
  const Followed f = follow(c.get(), job, options);
  const int status = finish(command, f, "cancelled; the snapshot was not completely checked", "the snapshot does not validate");
  if (status == kExitOk) out << dir << ": every stored unit reads and checks\n";
  return status;
}

}  // namespace

CommandRun service_route(const std::string& command) {
  if (::geteuid() == 0) return nullptr;
  if (command == "backup") return backup_through_service;
  if (command == "validate") return validate_through_service;
  return nullptr;
}

}  // namespace tav::cli
