// `tav backup`, `validate`, `restore`, `clone`, `clone-disk` and `export` as jobs of the service,
// for users who are not root.
#include "cli/service_route.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "cli/backup_args.h"
#include "cli/backup_command.h"
#include "cli/cancel_signals.h"
#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/storage_args.h"
#include "cli/terminal_sink.h"
#include "cli/clone_command.h"
#include "cli/clone_disk_command.h"
#include "cli/engine_run.h"
#include "cli/export_command.h"
#include "cli/progress_format.h"
#include "cli/restore_command.h"
#include "cli/validate_command.h"
#include "daemons/tavserv/protocol/serv_protocol.h"
#include "services/service_client.h"

namespace tav::cli {

namespace {

// `path` made absolute against the working directory (the service has none of ours).
std::string absolute(const std::string& path) {
  // An empty or already absolute path is returned unchanged, and so is a relative one when the
  // working directory cannot be read; for example "backups" under /home/u becomes
  // "/home/u/backups".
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
  // A restore's or clone's go-ahead (the yes/no question after its plan): whether it was
  // declined, and when it was given.
  bool declined = false;
  // go_ahead starts when the Followed is built in follow, so a job that asks no yes/no question is
  // timed from the start of following.
  std::chrono::steady_clock::time_point go_ahead = std::chrono::steady_clock::now();
};

// `plan_out`: where a job's plan is printed (null for jobs that send none); its yes/no question
// is then the go-ahead, asked about the plan as the command run by root asks it.
Followed follow(services::ServiceClient* client, uint32_t job, const GlobalOptions& options,
                std::ostream* plan_out = nullptr) {
  TerminalSinkOptions sink_options;
  // Progress is drawn on stdout only when it is a terminal; -1 otherwise.
  sink_options.output_fd = ::isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : -1;
  sink_options.answer_mode = options.answer_mode;
  TerminalSink sink(sink_options);
  // cancel is shared between the signal guard and follow_job, so Ctrl-C during the job reaches the
  // service's cancel path.
  std::atomic<uint32_t> cancel{0};
  Followed f;
  std::string plan;
  {
    // The guard lives only for this block; signalled is read before it goes away, and sink.stop
    // runs after it.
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
          // Questions other than the yes/no, or every question when no plan is printed, go to the
          // sink unchanged.
          if (plan_out == nullptr || s.buttons != kButtonsYesNo) return sink.ask(s.icon, s.buttons, s.caption, s.text);
          // Where stdout is not the terminal that asks (a pipe, a file), the question carries the
          // plan itself.
          const std::string text = (sink.asks_beside_stdout() ? plan : std::string()) + s.text;
          const uint32_t answer = sink.ask(s.icon, s.buttons, s.caption, text);
          // Any answer other than yes counts as declined, and the time of the answer becomes the
          // start of the elapsed time printed later.
          f.declined = answer != kAnswerYes;
          f.go_ahead = std::chrono::steady_clock::now();
          return answer;
        },
        &cancel, &f.done,
        [&](const services::ServiceSignal& s) {
          // The sanitized plan is kept for the question and printed at once where plan_out is
          // given.
          plan = sanitize_text(s.text, true);
          if (plan_out != nullptr) *plan_out << plan << std::flush;
        });
    f.signalled = guard.signalled();
  }
  sink.stop();
  return f;
}

// The common refusal and end lines of a routed command.
int finish(const CommandOpening& command, const Followed& f, const std::string& cancelled_text,
           const std::string& failed_text) {
  // The checks run in this order: a lost connection wins over any job result, success over
  // cancellation, and cancellation (by the service or by Ctrl-C here) over plain failure.
  if (!f.error.ok()) return command.fail("lost the service: " + f.error.message);
  if (f.done.result >= 0) return kExitOk;
  if (f.done.cancelled || f.signalled) return command.cancelled(cancelled_text);
  return command.fail(failed_text + (f.done.message.empty() ? "" : ": " + f.done.message));
}

std::unique_ptr<services::ServiceClient> connect(const CommandOpening& command, int* exit) {
  services::ServiceError error;
  std::unique_ptr<services::ServiceClient> c = services::ServiceClient::connect("", &error);
  // *exit is written only on failure, so callers set it to kExitFailure first.
  if (!c) *exit = command.fail("the service cannot be reached (needed when not root): " + error.message);
  return c;
}

int backup_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  BackupArgs a;
  std::string error;
  // Wrong use or help goes to the in-process command so that its usage and messages are the ones
  // shown; the empty usage below is never printed for help.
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
    // For a backup the job's result is the first volume number of the new snapshot.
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

// flag_if(true, serv::kWriteDryRun) gives kWriteDryRun and flag_if(false, ...) gives 0, so the
// calls below can be ORed into one flag word.
uint32_t flag_if(bool set, uint32_t flag) { return set ? flag : 0u; }

// A restore or clone as a job: the service checks it (a refusal writes nothing), sends the plan,
// which is printed, and asks to go ahead; the closing lines are those of the command run by root.
int write_through_service(const char* name, const services::WriteJobArgs& args, bool dry_run,
                          const GlobalOptions& options, std::ostream& out, std::ostream& err) {
  const CommandOpening command(name, "", out, err);
  int exit = kExitFailure;
  std::unique_ptr<services::ServiceClient> c = connect(command, &exit);
  if (!c) return exit;
  uint32_t job = 0;
  if (const services::ServiceError e = c->start_write(args, &job); !e.ok()) {
    return command.fail(e.message + "; nothing was written");
  }
  // Passing &out makes the plan print on stdout and turns the yes/no question into the go-ahead.
  const Followed f = follow(c.get(), job, options, &out);
  if (!f.error.ok()) return command.fail("lost the service: " + f.error.message);
  // A dry run prints its own line; a real write prints the job's message and the time from the
  // go-ahead to now.
  if (f.done.result >= 0) {
    if (dry_run) {
      out << "dry run: nothing was written" << std::endl;
    } else {
      out << name << " done: " << f.done.message << " in " << elapsed_text(std::chrono::steady_clock::now() - f.go_ahead)
          << '\n';
    }
    return kExitOk;
  }
  // Cancellation is checked before a declined go-ahead, so Ctrl-C after answering no is still
  // reported as cancelled.
  if (f.done.cancelled || f.signalled) return command.cancelled("cancelled; " + f.done.message);
  if (f.declined) return command.fail("not confirmed (answer yes on the terminal, or give --yes); nothing was written");
  return command.fail(f.done.message);
}

int restore_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) {
  RestoreArgs a;
  std::string error;
  if (!parse_restore_args(args, &a, &error) || a.storage.help) return run_restore_command(options, args, out, err);
  services::WriteJobArgs j;
  j.dir = absolute(a.storage.directory);
  j.base = a.storage.base_name;
  j.snapshot = a.snapshot;
  j.dest = absolute(a.to);
  j.whole_disk = !a.disk.empty();
  // number carries the disk number on the --disk route and the partition number otherwise.
  j.number = j.whole_disk ? a.disk_number : a.partition;
  // The layout is sent only when --layout was given, so the service picks it otherwise.
  if (a.layout_given) j.layout = engine::restore_layout_name(a.layout);
  j.temp_dir = a.temp_dir.empty() ? "" : absolute(a.temp_dir);
  j.flags = flag_if(a.sector_by_sector, serv::kWriteSectorBySector) | flag_if(a.restore_mbr, serv::kWriteRestoreMbr) |
            flag_if(a.make_active, serv::kWriteMakeActive) | flag_if(a.dry_run, serv::kWriteDryRun);
  return write_through_service("restore", j, a.dry_run, options, out, err);
}

int clone_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err) {
  CloneArgs a;
  std::string error;
  if (!parse_clone_args(args, &a, &error) || a.help) return run_clone_command(options, args, out, err);
  services::WriteJobArgs j;
  j.source = absolute(a.source);
  j.dest = absolute(a.dest);
  j.temp_dir = a.temp_dir.empty() ? "" : absolute(a.temp_dir);
  j.flags = flag_if(a.sector_by_sector, serv::kWriteSectorBySector) | flag_if(a.dry_run, serv::kWriteDryRun);
  return write_through_service("clone", j, a.dry_run, options, out, err);
}

int clone_disk_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                               std::ostream& err) {
  CloneDiskArgs a;
  std::string error;
  if (!parse_clone_disk_args(args, &a, &error) || a.help) return run_clone_disk_command(options, args, out, err);
  services::WriteJobArgs j;
  j.source = absolute(a.source);
  j.dest = absolute(a.dest);
  j.whole_disk = true;
  // Here kAuto means no layout was named, and then none is sent.
  if (a.layout != engine::RestoreLayout::kAuto) j.layout = engine::restore_layout_name(a.layout);
  j.flags = flag_if(a.dry_run, serv::kWriteDryRun);
  GlobalOptions with_yes = options;
  // clone-disk's own --yes is turned into the kYes answer mode of a copy of the options, which the
  // sink in follow uses for the go-ahead.
  if (a.yes) with_yes.answer_mode = AnswerMode::kYes;
  return write_through_service("clone-disk", j, a.dry_run, with_yes, out, err);
}

// An export into a file as a job; to standard output it runs in this process, which reads the
// storage with the user's own rights anyway.
int export_through_service(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  ExportArgs a;
  std::string error;
  // Wrong use, help and export to "-" (standard output) run in this process.
  if (!parse_export_args(args, &a, &error) || a.storage.help || a.outfile == "-") {
    return run_export_command(options, args, out, err);
  }
  const CommandOpening command("export", "", out, err);
  services::ExportJobArgs j;
  j.dir = absolute(a.storage.directory);
  j.base = a.storage.base_name;
  j.snapshot = a.storage.snapshot_number;
  j.partition = a.storage.partition_number;
  j.outfile = absolute(a.outfile);
  j.replace = a.force;
  int exit = kExitFailure;
  std::unique_ptr<services::ServiceClient> c = connect(command, &exit);
  if (!c) return exit;
  // The service names the file by its absolute path; the messages name it as the user did.
  const auto as_given = [&](std::string text) {
    // Every occurrence of the absolute path is replaced, and the search resumes just after the
    // inserted text. With outfile "out.img" under /home/u, "/home/u/out.img exists" becomes
    // "out.img exists".
    for (size_t at = text.find(j.outfile); at != std::string::npos; at = text.find(j.outfile, at + a.outfile.size())) {
      text.replace(at, j.outfile.size(), a.outfile);
    }
    return text;
  };
  uint32_t job = 0;
  if (const services::ServiceError e = c->start_export(j, &job); !e.ok()) return command.fail(as_given(e.message));
  const Followed f = follow(c.get(), job, options);
  if (!f.error.ok()) return command.fail("lost the service: " + f.error.message);
  if (f.done.result >= 0) {
    // For an export the job's result is the number of sectors written.
    out << a.outfile << ": " << f.done.result << " sectors written\n";
    return kExitOk;
  }
  // A cancelled export ends through command.fail, not command.cancelled as the other routed
  // commands do.
  if (f.done.cancelled || f.signalled) return command.fail("cancelled; " + a.outfile + " not written");
  return command.fail(as_given(f.done.message));
}

}  // namespace

CommandRun service_route(const std::string& command) {
  // As root (effective uid 0) no command is routed and each runs in this process; otherwise only
  // these six commands have a route, and any other command gets null.
  if (::geteuid() == 0) return nullptr;
  if (command == "backup") return backup_through_service;
  if (command == "validate") return validate_through_service;
  if (command == "restore") return restore_through_service;
  if (command == "clone") return clone_through_service;
  if (command == "clone-disk") return clone_disk_through_service;
  if (command == "export") return export_through_service;
  return nullptr;
}

}  // namespace tav::cli
