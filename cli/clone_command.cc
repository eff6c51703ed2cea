// `tav clone`: finds the source and the destination partitions and hands both to the restore
// engine (as a clone) after the user confirmed.
#include "cli/clone_command.h"

#include <unistd.h>

#include <optional>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/partition_target.h"
#include "cli/partition_write.h"
#include "disk/disk_list.h"
#include "engine/restore.h"

namespace tav::cli {

namespace {

// Usage text handed to CommandOpening, both for help and for reporting wrong use.
const char kCloneUsage[] =
    "usage: tav clone SOURCE DEST [--sector-by-sector] [--temp-dir DIR] [--dry-run] [--yes]\n"
    "\n"
    "Copies the partition SOURCE onto the partition DEST. Each is named DEVICE-OR-IMAGE:K: a\n"
    "block device or a disk image file and the partition number `tav disks` shows (a\n"
    "partition's own device needs no :K, and neither does a disk with one partition). The\n"
    "partition tables are kept; DEST must not be mounted and must not overlap SOURCE. A mounted\n"
    "SOURCE is read from a snapshot of its logical volume. Only the used data is copied, and a\n"
    "larger DEST's file system is grown to fill it. A smaller DEST takes ext2/3/4, NTFS and FAT\n"
    "file systems whose data fits: the file system is copied into a temporary file, shrunk there\n"
    "and then written. What will be overwritten is shown and asked about first.\n"
    "\n"
    "  --sector-by-sector  copy every used sector as it is, not through the file system\n"
    "  --temp-dir DIR      where the temporary copy for a smaller DEST goes (default $TMPDIR,\n"
    "                      else /var/tmp); it needs room for the used data\n"
    "  --dry-run           check both partitions and show what would be overwritten; write\n"
    "                      nothing (exit 0 when the clone could go ahead)\n"
    "  --yes               overwrite without asking\n"
    "\n"
    "Ctrl-C cancels; DEST then holds no valid file system.\n"
    "Exit status: 0 when DEST holds the copy, 1 when it was refused (nothing written) or failed,\n"
    "2 on wrong use, 130 when cancelled.\n";

}  // namespace

// Fields of *out are set as the words come, so *out may be partly filled when this returns false.
// A repeated --temp-dir keeps the last value.
bool parse_clone_args(const std::vector<std::string>& args, CloneArgs* out, std::string* error) {
  std::vector<std::string> operands;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done) {
      operands.push_back(a);
    } else if (a == "--") {
      // After "--", every word is an operand, even one starting with '-'.
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      out->help = true;
      // Returns at once, so later words and missing operands are not checked.
      return true;
    } else if (a == "--sector-by-sector") {
      out->sector_by_sector = true;
    } else if (a == "--dry-run") {
      out->dry_run = true;
    } else if (a == "--temp-dir") {
      if (i + 1 >= args.size()) {
        *error = "--temp-dir needs a directory";
        return false;
      }
      // The next word is taken as it is, even if it starts with '-'. A "--temp-dir=DIR" has
      // already been split into two words by split_command_line.
      out->temp_dir = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return false;
    } else {
      operands.push_back(a);
    }
  }
  // Needs exactly two non-empty operands; an empty word is collected above and rejected here.
  if (operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
    *error = "give the source and the destination partition";
    return false;
  }
  out->source = operands[0];
  out->dest = operands[1];
  return true;
}

int run_clone_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
  const CommandOpening command("clone", kCloneUsage, out, err);
  CloneArgs a;
  // Goes on only when parse returns no exit code; help and wrong use end the command here.
  if (const std::optional<int> exit = command.parse(parse_clone_args, args, &a, a.help)) return *exit;
  auto fail = [&err](const std::string& message) {
    err << "tav clone: " << message << '\n';
    return kExitFailure;
  };

  MachineDisks machine;
  NamedPartition source;
  // Both names are looked up in the same machine.head, so the two results come from one disk list.
  if (Status st = find_named_partition(a.source, machine.head, &source); !st.is_ok()) return fail(st.message());
  NamedPartition dest;
  if (Status st = find_named_partition(a.dest, machine.head, &dest); !st.is_ok()) return fail(st.message());
  // Two names of one disk image file give two disk objects: compare the places on the disk.
  if (same_file(source.disk->path, dest.disk->path) &&
      source.part->first_sector <= dest.part->last_sector && dest.part->first_sector <= source.part->last_sector) {
    // Sector ranges are inclusive. For example, source 100–199 and dest 150–300 overlap because
    // 100 <= 300 and 150 <= 199, whereas dest 200–300 does not. The test runs only when both names
    // reach one file.
    return fail(partition_display_name(*dest.part) + " overlaps the source " +
                partition_display_name(*source.part) + "; nothing was written");
  }

  ImageSessionOptions session_options;
  // Clone has no --yes of its own. split_command_line has already turned --yes or --no into
  // options.answer_mode.
  session_options.answer_mode = options.answer_mode;
  ImageSession session(session_options);

  RESTORE_REQUEST request;
  // The source partition is passed as image_part, with is_clone set.
  request.is_clone = 1;
  request.source_disk = source.disk;
  request.image_part = source.part;
  request.dest_disk = dest.disk;
  request.dest_part = dest.part;
  request.sector_by_sector = a.sector_by_sector ? 1 : 0;
  request.temp_dir = a.temp_dir;

  PartitionWriteText text;
  text.command = "clone";
  text.dry_run = a.dry_run;
  text.source = describe_partition(*source.part);
  // This shows what will be overwritten, asks or stops for a dry run, and its result is the
  // command's exit status.
  return confirm_and_run_partition_write(text, &request, &session, out, err);
}

}  // namespace tav::cli
