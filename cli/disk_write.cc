// Planning, confirming and running a whole-disk restore or clone.
#include "cli/disk_write.h"

#include "cli/command_line.h"
#include "cli/partition_write.h"
#include "cli/partition_target.h"
#include "core/ui_sink.h"
#include "disk/disk_list.h"
#include "engine/restore_checks.h"
#include "services/write_plan.h"

namespace tav::cli {

int plan_and_run_disk_write(const DiskWriteText& text, const DiskWriteOptions& options, _DISK_INFOMATION* source_disk,
                            _DISK_INFOMATION* dest, RESTORE_REQUEST* request, ImageSession* session, std::ostream& out,
                            std::ostream& err) {
  const std::string prefix = std::string("tav ") + text.command + ": ";
  std::unique_ptr<_DISK_INFOMATION> layout;
  engine::RestoreLayout chosen = engine::RestoreLayout::kAuto;
  // Builds the destination layout into `layout` and reports which layout was actually chosen. On
  // failure the command ends before the request is touched.
  if (Status st = engine::construct_restore_disk(dest, source_disk, options.layout, &layout, &chosen); !st.is_ok()) {
    err << prefix << st.message() << "; nothing was written\n";
    return kExitFailure;
  }
  request->whole_disk = 1;
  request->source_disk = source_disk;
  request->dest_disk = dest;
  // restore_disk points into `layout`, which is owned here. It stays valid because
  // run_confirmed_write runs before this function returns.
  request->restore_disk = layout.get();
  if (Status st = engine::check_restore_destination(*request); !st.is_ok()) {
    err << prefix << st.message() << "; nothing was written\n";
    return kExitFailure;
  }

  // The plan is flushed so it is fully shown before the dry-run line or the yes/no question.
  out << services::disk_write_plan(text.source, *dest, *layout, engine::restore_layout_name(chosen)) << std::flush;
  if (options.dry_run) {
    out << "dry run: nothing was written" << std::endl;
    return kExitOk;
  }
  // A declined or unanswerable question ends with exit status 1. Nothing has been written at that
  // point.
  if (!confirmed(session, services::overwrite_question(dest->path, text.command, true), prefix, err)) {
    return kExitFailure;
  }

  WriteRunText run_text;
  run_text.command = text.command;
  run_text.written = dest->path;
  run_text.after_cancel = services::disk_after_cancel(dest->path);
  return run_confirmed_write(run_text, request, session, out, err);
}

}  // namespace tav::cli
