// Confirming and running a partition restore or clone.
#include "cli/partition_write.h"

#include "cli/command_line.h"
#include "cli/engine_run.h"
#include "cli/partition_target.h"
#include "core/ui_sink.h"
#include "disk/disk_list.h"
#include "services/write_plan.h"

namespace tav::cli {

// The steps run in this order: check the destination, print the summary, stop on a dry run, ask,
// then write. A destination that fails the check therefore ends before any summary or question,
// with exit 1.
int confirm_and_run_partition_write(const PartitionWriteText& text, RESTORE_REQUEST* request, ImageSession* session,
                                    std::ostream& out, std::ostream& err) {
  const std::string prefix = std::string("tav ") + text.command + ": ";
  if (Status st = tav::engine::check_restore_destination(*request); !st.is_ok()) {
    err << prefix << st.message() << "; nothing was written\n";
    return kExitFailure;
  }
  const std::string summary = services::partition_write_summary(text.source, *request->dest_part);
  // The summary is flushed so it appears before the question on a terminal.
  out << summary << std::flush;
  // A dry run shows the summary and exits 0 without asking anything.
  if (text.dry_run) {
    out << "dry run: nothing was written\n";
    return kExitOk;
  }
  // The question is asked about the summary: where stdout is not the terminal that asks (a pipe,
  // a file), the question carries the summary itself.
  const std::string question = (session->sink()->asks_beside_stdout() ? summary : std::string()) +
                               services::overwrite_question(partition_display_name(*request->dest_part), text.command,
                                                            false);
  if (!confirmed(session, question, prefix, err)) {
    return kExitFailure;
  }

  WriteRunText run_text;
  run_text.command = text.command;
  run_text.written = partition_display_name(*request->dest_part);
  run_text.after_cancel = services::partition_after_cancel(run_text.written);
  return run_confirmed_write(run_text, request, session, out, err);
}

bool confirmed(ImageSession* session, const std::string& question, const std::string& prefix, std::ostream& err) {
  // Only kAnswerYes confirms the write; any other answer is treated as no.
  if (session->sink()->ask(kIconQuestion, kButtonsYesNo, "tav", question) == kAnswerYes) return true;
  err << prefix << "not confirmed (answer yes on the terminal, or give --yes); nothing was written\n";
  return false;
}

int run_confirmed_write(const WriteRunText& text, RESTORE_REQUEST* request, ImageSession* session, std::ostream& out,
                        std::ostream& err) {
  const std::string prefix = "tav " + text.command + ": ";
  // The outcomes are checked in order: not started, cancelled, failed or without a result, and
  // finished with ignored answers. For example, a run that returns 0 but let 2 unreadable pieces
  // go prints "2 piece(s)" and exits 1 even though the data was written.
  const EngineRunOutcome outcome = run_engine_operation(session, [request] { return TavStartRestoration(request); });
  if (!outcome.started) {
    err << prefix << "the " << text.command << " could not be started" << outcome.unshown_report
        << "; nothing was written\n";
    return kExitFailure;
  }
  if (outcome.cancelled) {
    err << prefix << "cancelled; " << text.after_cancel << '\n';
    return kExitCancelled;
  }
  if (!outcome.result.has_value() || *outcome.result < 0) {
    err << prefix << "the " << text.command << " failed" << outcome.unshown_report << '\n';
    return kExitFailure;
  }
  if (outcome.ignored_answers > 0) {
    err << prefix << text.written << " written, but " << outcome.ignored_answers
        << " piece(s) of data that could not be read or written were let go\n";
    return kExitFailure;
  }
  out << text.command << " done: " << text.written << " in " << elapsed_text(outcome.elapsed) << '\n';
  return kExitOk;
}

}  // namespace tav::cli
