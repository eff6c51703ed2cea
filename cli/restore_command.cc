// `tav restore`: loads the storage, finds the snapshot's partition and the destination partition
// (or the snapshot's disk and the destination disk), and hands both to the restore engine after
// the user confirmed.
#include "cli/restore_command.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/disk_write.h"
#include "cli/image_session.h"
#include "cli/partition_target.h"
#include "cli/partition_write.h"
#include "cli/storage_args.h"
#include "disk/disk_list.h"
#include "engine/restore.h"
#include "services/write_plan.h"

namespace tav::cli {

namespace {

const char kRestoreUsage[] =
    "usage: tav restore DIR DEST [--name BASE] --snapshot N --partition K\n"
    "                   [--sector-by-sector] [--restore-mbr] [--make-active] [--temp-dir DIR]\n"
    "                   [--dry-run] [--yes]\n"
    "       tav restore DIR DEST [--name BASE] --snapshot N --disk D\n"
    "                   [--layout keep|match|proportional] [--temp-dir DIR] [--dry-run] [--yes]\n"
    "\n"
    "Writes partition K of snapshot N of the storage in DIR (volume files BASE0.ego, ...; BASE\n"
    "is \"imbackup\" unless --name says otherwise) onto DEST: DEVICE-OR-IMAGE[:P], partition P\n"
    "of a block device or a disk image file as `tav disks` numbers it (a partition's own device\n"
    "needs no :P, and neither does a disk with one partition). N and K are the numbers\n"
    "`tav list` shows. The partition table is kept; the destination must not be mounted and\n"
    "must not hold the storage. Only the used data is written, and a larger destination's file\n"
    "system is grown to fill it. A smaller destination takes ext2/3/4, NTFS and FAT file systems\n"
    "whose data fits: the file system is restored into a temporary file, shrunk there and then\n"
    "written. What will be overwritten is shown and asked about first.\n"
    "\n"
    "  --name BASE         base name of the volume files\n"
    "  --snapshot N        snapshot number, from 1, or \"latest\"\n"
    "  --partition K       partition number, as `tav list` shows it\n"
    "  --to DEST           the destination, instead of the second operand\n"
    "  --sector-by-sector  write every stored sector, not only the file system's used data\n"
    "  --restore-mbr       also write the boot code saved with the snapshot's disk\n"
    "  --make-active       make the destination the active (bootable) partition\n"
    "  --temp-dir DIR      where the temporary copy for a smaller destination goes (default\n"
    "                      $TMPDIR, else /var/tmp); it needs room for the used data\n"
    "  --dry-run           check the source and the destination and show what would be\n"
    "                      overwritten (with --disk: the plan); write nothing (exit 0 when the\n"
    "                      restore could go ahead)\n"
    "  --yes               overwrite without asking\n"
    "\n"
    "With --disk, every partition of disk D of the snapshot (as `tav list` numbers the disks,\n"
    "from 1) is written onto the whole disk or disk image file DEVICE-OR-IMAGE under a new\n"
    "partition table (MBR or GPT, as the snapshot's disk had). The plan (each partition's start,\n"
    "size and file system, and what is overwritten) is shown and asked about first.\n"
    "  --disk D            disk number within the snapshot, from 1\n"
    "  --layout L          keep: every partition at its place and size; match: one after another,\n"
    "                      each at least its size; proportional: the destination shared out in\n"
    "                      proportion. Without it: keep when it fits, else match, else proportional\n"
    "\n"
    "Ctrl-C cancels; the destination then holds no valid file system.\n"
    "Exit status: 0 when the partition was restored, 1 when it was refused (nothing written) or\n"
    "failed, 2 on wrong use, 130 when cancelled.\n";

// Largest snapshot or partition number taken.
constexpr uint32_t kNumberMax = 0x7FFFFFFFu;

// The whole-disk restore of disk a.disk_number of `snap` onto the disk a.to names.
int restore_whole_disk(const RestoreArgs& a, SNAP_DATA* snap, ImageSession* session, const CommandOpening& command,
                       std::ostream& out, std::ostream& err) {
  // count covers every disk of the snapshot for the error message; the walk then stops on the
  // disk_number-th disk, counting from 1. With two disks and disk_number 3, the walk steps to the
  // second disk, then to null, so the command fails with "has no disk 3 (it has 2)".
  _DISK_INFOMATION* source = snap->disks;
  uint32_t count = 0;
  for (_DISK_INFOMATION* d = snap->disks; d != nullptr; d = d->next) ++count;
  for (uint32_t i = 1; source != nullptr && i < a.disk_number; ++i) source = source->next;
  if (source == nullptr) {
    return command.fail("snapshot " + std::to_string(a.snapshot) + " has no disk " + std::to_string(a.disk_number) +
                        " (it has " + std::to_string(count) + ")");
  }
  select_whole_disk(source);
  // find_named_disk searches the list starting at machine.head, and machine lives until the end of
  // the function, through the write that receives dest.disk.
  MachineDisks machine;
  NamedDisk dest;
  if (Status st = find_named_disk(a.to, machine.head, &dest); !st.is_ok()) return command.fail(st.message());

  // Only the storage and snapshot fields are set here; the source disk and destination disk go to
  // plan_and_run_disk_write as separate arguments, unlike the partition route, which puts them
  // into the request.
  RESTORE_REQUEST request;
  request.image_dir = a.storage.directory;
  request.image_name = a.storage.base_name;
  request.snapshot = a.snapshot;
  DiskWriteText text;
  text.command = "restore";
  text.source = services::restore_disk_source(*snap, a.snapshot, a.disk_number, *source);
  DiskWriteOptions options;
  // layout is kAuto unless --layout was given.
  options.layout = a.layout;
  options.dry_run = a.dry_run;
  return plan_and_run_disk_write(text, options, source, dest.disk, &request, session, out, err);
}

}  // namespace

// Options that belong to restore alone are taken by the lambda below; parse_storage_args reads the
// shared storage options and collects the operands, and the checks after it decide between the
// partition route and the --disk route.
bool parse_restore_args(const std::vector<std::string>& args, RestoreArgs* out, std::string* error) {
  // The lambda answers kTaken when it consumed the option, kFailed when its value was missing or
  // wrong (with *error set where the text is its own), and kNotOurs to leave the option to
  // parse_storage_args.
  const OwnOptions own = [out](const std::string& option, const ValueReader& value, std::string* error) {
    if (option == "--to") return value(&out->to) ? OwnOption::kTaken : OwnOption::kFailed;
    if (option == "--disk") {
      if (!value(&out->disk)) return OwnOption::kFailed;
      // The raw text stays in out->disk because its emptiness later selects the whole-disk route;
      // the number is checked here against the same limit as the snapshot and partition numbers.
      if (!parse_index(out->disk, kNumberMax, &out->disk_number)) {
        *error = "--disk takes a disk number from 1, not '" + out->disk + "'";
        return OwnOption::kFailed;
      }
      return OwnOption::kTaken;
    }
    if (option == "--layout") {
      std::string name;
      if (!value(&name)) return OwnOption::kFailed;
      // layout_given is kept because the default kAuto cannot show whether --layout was typed; it
      // is needed to reject --layout without --disk and to pass the layout to the service only
      // when given.
      if (!engine::parse_restore_layout(name, &out->layout)) {
        *error = "--layout takes keep, match or proportional, not '" + name + "'";
        return OwnOption::kFailed;
      }
      out->layout_given = true;
      return OwnOption::kTaken;
    }
    if (option == "--temp-dir") return value(&out->temp_dir) ? OwnOption::kTaken : OwnOption::kFailed;
    // These four options take no value, so the option name only chooses which flag to set; any
    // other name is not restore's.
    bool* flag = option == "--sector-by-sector" ? &out->sector_by_sector
                 : option == "--restore-mbr"    ? &out->restore_mbr
                 : option == "--make-active"    ? &out->make_active
                 : option == "--dry-run"        ? &out->dry_run
                                                : nullptr;
    if (flag == nullptr) return OwnOption::kNotOurs;
    *flag = true;
    return OwnOption::kTaken;
  };
  StorageArgRules rules;
  rules.number_max = kNumberMax;
  rules.plain_base_name = true;
  std::vector<std::string> operands;
  if (!parse_storage_args(args, rules, own, &out->storage, &operands, error)) return false;
  // Help returns before the operand checks, so `tav restore --help` needs neither the directory
  // nor the destination.
  if (out->storage.help) return true;
  // The destination comes as the second operand, like clone's and export's, or with --to.
  if (operands.empty() || operands[0].empty() || operands.size() > 2) {
    *error = "give the storage directory and the destination partition";
    return false;
  }
  // For example `tav restore /backups /dev/sdb:2 --snapshot 1 --partition 1` gives the operands
  // "/backups" and "/dev/sdb:2", and the second becomes out->to; giving --to as well is refused.
  if (operands.size() == 2) {
    if (!out->to.empty()) {
      *error = "give the destination once: as the second operand or with --to";
      return false;
    }
    out->to = operands[1];
  }
  if (out->to.empty()) {
    *error = "give the destination partition (DEVICE-OR-IMAGE[:P]) after the storage directory";
    return false;
  }
  // The route is chosen only by whether --disk was given; the three checks below keep the options
  // of one route from being used with the other.
  const bool whole = !out->disk.empty();
  if (whole && !out->storage.partition.empty()) {
    *error = "give --partition or --disk, not both";
    return false;
  }
  if (!whole && out->layout_given) {
    *error = "--layout goes with --disk";
    return false;
  }
  if (whole && (out->sector_by_sector || out->restore_mbr || out->make_active)) {
    *error = "--sector-by-sector, --restore-mbr and --make-active go with --partition";
    return false;
  }
  // The snapshot is required on both routes, the partition only on the partition route.
  if (out->storage.snapshot.empty() || (!whole && out->storage.partition.empty())) {
    *error = "--snapshot and --partition (or --disk) are required";
    return false;
  }
  out->storage.directory = operands[0];
  // Both were checked as they were read.
  (void)parse_index(out->storage.snapshot, kNumberMax, &out->snapshot);
  // On the whole-disk route out->partition stays 0, and the disk number read with --disk is used
  // instead.
  if (!whole) (void)parse_index(out->storage.partition, kNumberMax, &out->partition);
  return true;
}

int run_restore_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  const CommandOpening command("restore", kRestoreUsage, out, err);
  RestoreArgs a;
  // A value from command.parse ends the run with that exit status; nullopt means `a` holds checked
  // arguments and the run goes on.
  if (const std::optional<int> exit = command.parse(parse_restore_args, args, &a, a.storage.help)) return *exit;

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  ImageSession session(session_options);
  SNAP_DATA* snap = nullptr;
  // a.snapshot is passed by pointer, so the number used below for find_partition, the request and
  // the source text is the one load_snapshot leaves there.
  if (Status st = load_snapshot(&session, a.storage, &a.snapshot, &snap); !st.is_ok()) {
    return command.fail(st.message());
  }
  // The whole-disk route leaves here, before any partition lookup.
  if (!a.disk.empty()) return restore_whole_disk(a, snap, &session, command, out, err);
  NumberedPartition source;
  // The snapshot's partition number is turned into the source disk and partition the request
  // needs; a number the snapshot does not have ends the command through command.fail.
  if (Status st = find_partition(*snap, a.snapshot, a.partition, &source); !st.is_ok()) {
    return command.fail(st.message());
  }

  // machine stays alive to the end of the function, through the write that gets dest.disk and
  // dest.part, because find_named_partition searches the list that starts at machine.head.
  MachineDisks machine;
  NamedPartition dest;
  if (Status st = find_named_partition(a.to, machine.head, &dest); !st.is_ok()) return command.fail(st.message());

  RESTORE_REQUEST request;
  request.image_dir = a.storage.directory;
  request.image_name = a.storage.base_name;
  request.snapshot = a.snapshot;
  request.source_disk = source.disk;
  request.image_part = source.part;
  request.dest_disk = dest.disk;
  request.dest_part = dest.part;
  // The request's switches are set as 1 or 0 from the parsed flags.
  request.sector_by_sector = a.sector_by_sector ? 1 : 0;
  request.restore_mbr = a.restore_mbr ? 1 : 0;
  request.make_active = a.make_active ? 1 : 0;
  request.temp_dir = a.temp_dir;

  PartitionWriteText text;
  text.command = "restore";
  text.dry_run = a.dry_run;
  text.source = services::restore_partition_source(*snap, a.snapshot, a.partition, *source.part);
  // The exit status is whatever confirm_and_run_partition_write returns.
  return confirm_and_run_partition_write(text, &request, &session, out, err);
}

}  // namespace tav::cli
