// `tav clone-disk`: finds the source and the destination disks and hands them to the restore
// engine (as a whole-disk clone) after the plan was shown and confirmed.
#include "cli/clone_disk_command.h"

#include <unistd.h>

#include "cli/command_line.h"
#include "cli/disk_write.h"
#include "cli/image_session.h"
#include "cli/partition_target.h"
#include "engine/restore_checks.h"
#include "services/write_plan.h"

namespace tav::cli {

namespace {

const char kCloneDiskUsage[] =
    "usage: tav clone-disk SOURCE DEST [--layout keep|match|proportional] [--dry-run] [--yes]\n"
    "\n"
    "Copies every partition of the disk SOURCE onto the disk DEST under a new partition table\n"
    "(MBR or GPT, as SOURCE has; a GPT gets new partition and disk identifiers, so the two disks\n"
    "never share them). Each is a whole-disk block device or a disk image file. DEST must not\n"
    "be SOURCE, must not be mounted and must not hold SOURCE. Mounted partitions of SOURCE are\n"
    "read from a snapshot of their logical volume. The plan (each partition's start, size and\n"
    "file system, and what is overwritten) is shown and asked about first.\n"
    "\n"
    "  --layout L  keep: every partition at its place and size; match: one after another, each at\n"
    "              least its size; proportional: DEST shared out in proportion. Without it: keep\n"
    "              when it fits, else match, else proportional\n"
    "  --dry-run   print the plan and write nothing\n"
    "  --yes       overwrite without asking\n"
    "\n"
    "Ctrl-C cancels; DEST then holds no partition table.\n"
    "Exit status: 0 when DEST holds the copy, 1 when it was refused (nothing written) or failed,\n"
    "2 on wrong use, 130 when cancelled.\n";

}  // namespace

// Unlike parse_clone_args, there is no "--" handling, so a "--" is reported as an unknown option.
// A repeated --layout keeps the last valid value.
bool parse_clone_disk_args(const std::vector<std::string>& args, CloneDiskArgs* out, std::string* error) {
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out->help = true;
      return true;
    } else if (a == "--yes") {
      out->yes = true;
    } else if (a == "--dry-run") {
      out->dry_run = true;
    } else if (a == "--layout") {
      if (i + 1 >= args.size()) {
        *error = "--layout needs a value";
        return false;
      }
      // The pre-increment makes args[i] the value, both for parsing and for the error message.
      if (!engine::parse_restore_layout(args[++i], &out->layout)) {
        *error = "--layout takes keep, match or proportional, not '" + args[i] + "'";
        return false;
      }
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return false;
    } else {
      operands.push_back(a);
    }
  }
  // Exactly two non-empty operands are needed, as in clone.
  if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
    *error = "give the source and the destination disk";
    return false;
  }
  out->source = operands[0];
  out->dest = operands[1];
  return true;
}

// Parses without CommandOpening. Wrong use prints the message and then the whole usage to err,
// with the usage exit status; help goes to out with status 0.
int run_clone_disk_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  CloneDiskArgs a;
  std::string error;
  if (!parse_clone_disk_args(args, &a, &error)) {
    err << "tav clone-disk: " << error << '\n' << kCloneDiskUsage;
    return kExitUsage;
  }
  if (a.help) {
    out << kCloneDiskUsage;
    return kExitOk;
  }
  DiskWriteOptions write_options;
  write_options.layout = a.layout;
  write_options.dry_run = a.dry_run;
  auto fail = [&err](const std::string& message) {
    err << "tav clone-disk: " << message << '\n';
    return kExitFailure;
  };

  MachineDisks machine;
  NamedDisk source;
  if (Status st = find_named_disk(a.source, machine.head, &source); !st.is_ok()) return fail(st.message());
  NamedDisk dest;
  if (Status st = find_named_disk(a.dest, machine.head, &dest); !st.is_ok()) return fail(st.message());
  // The second test catches two names of one disk image file.
  if (engine::same_disk(source.disk, dest.disk) || same_file(source.disk->path, dest.disk->path)) {
    return fail(dest.disk->path + " is the source disk itself; nothing was written");
  }
  // Done only after DEST was found to differ from SOURCE, and before the plan is built from
  // source.disk.
  select_whole_disk(source.disk);

  ImageSessionOptions session_options;
  // The command's own --yes overrides the global answer mode; without it the global --yes, --no or
  // ask applies.
  session_options.answer_mode = a.yes ? AnswerMode::kYes : options.answer_mode;
  // Progress is given a descriptor only when standard output is a terminal; otherwise -1 is
  // passed.
  session_options.output_fd = ::isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : -1;
  ImageSession session(session_options);

  RESTORE_REQUEST request;
  // Only is_clone is set here; the two disks and the layout reach the engine through
  // plan_and_run_disk_write.
  request.is_clone = 1;
  DiskWriteText text;
  text.command = "clone-disk";
  text.source = services::clone_disk_source(*source.disk);
  // Its result, whether plan printed, refused, failed, cancelled or done, is the command's exit
  // status.
  return plan_and_run_disk_write(text, write_options, source.disk, dest.disk, &request, &session, out, err);
}

}  // namespace tav::cli
