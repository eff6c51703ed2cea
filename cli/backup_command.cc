// `tav backup`: checks the source and the destination, loads the storage the snapshot extends,
// and runs the imaging engine's backup on the progress channel's worker while the terminal face
// draws its progress; SIGINT and SIGTERM cancel the run.
#include "cli/backup_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/backup_args.h"
#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/engine_run.h"
#include "cli/image_session.h"
#include "cli/partition_target.h"
#include "cli/json_writer.h"
#include "cli/progress_format.h"
#include "format/image_name.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "engine/backup.h"
#include "services/backup_location.h"
#include "services/disk_identity.h"
#include "services/storage_guard.h"
#include "services/storage_snapshots.h"

namespace tav::cli {

namespace {

// The usage text CommandOpening is given for this command.
const char kBackupUsage[] =
    "usage: tav backup SOURCE[:K] DIR [--name BASE] [--partition K]... [--type KIND]\n"
    "                  [--compress MODE] [--volume-size SIZE] [--comment TEXT] [--no-snapshot]\n"
    "                  [--json]\n"
    "\n"
    "Adds a snapshot of SOURCE (a block device or a disk image file) to the storage in DIR:\n"
    "volume files BASE0.ego, BASE1.ego, ... (BASE is \"imbackup\" unless --name says\n"
    "otherwise). DIR is created, readable by its owner only, when missing. Without --partition\n"
    "or :K every partition of the disk that can be backed up is; K is the number `tav disks`\n"
    "shows, and `tav list` shows the partition by the same number.\n"
    "A storage holds the snapshots of one disk: when DIR holds snapshots of another disk, a\n"
    "full snapshot is added only with --type full or when the question is answered yes.\n"
    "The volumes of an earlier backup into DIR that did not finish are removed first (only\n"
    "volumes no complete snapshot names), and said so. While a backup writes, another one (or\n"
    "`tav delete`) into DIR fails at once.\n"
    "Only the sectors the file systems use are stored, without pagefile.sys and hiberfil.sys.\n"
    "A partition mounted read-write is read from a snapshot of its logical volume, or refused.\n"
    "\n"
    "  --name BASE         base name of the volume files\n"
    "  --partition K       back up partition K (repeatable)\n"
    "  --type KIND         full, incremental or differential; default: full when DIR holds no\n"
    "                      snapshot of BASE, else incremental\n"
    "  --compress MODE     none, normal (default) or high\n"
    "  --volume-size SIZE  largest volume file, in bytes or with K, M, G or T: at least 1M,\n"
    "                      and at least twice the disk's sectors before its first partition\n"
    "                      plus 416K, in whole M (3M when the first partition starts at\n"
    "                      1 MiB); default: no limit, 4G - 1 on a FAT file system\n"
    "  --comment TEXT      comment of the snapshot (UTF-8, at most 512 characters kept)\n"
    "  --no-snapshot       read the partitions directly, without a snapshot of a mounted one\n"
    "  --json              print the summary as JSON (see the README for its shape)\n"
    "\n"
    "Ctrl-C cancels: the volume files of the run are deleted and earlier snapshots stay.\n"
    "Exit status: 0 when the snapshot was added, 1 when it could not be (nothing of it is\n"
    "left), 2 on wrong use, 130 when cancelled.\n";

// ---- The source ----

// The partitions of `disk` to back up: with no numbers, every backup-capable one (the disk's
// whole-disk flag); else the numbered ones, each of which must exist and be backup-capable.
// false with *error naming the first number that does not.
bool select_partitions(_DISK_INFOMATION* disk, const std::vector<uint32_t>& numbers,
                       std::vector<BACKUP_PARTITION_INFO*>* selected, std::string* error) {
  // With no numbers, the disk's whole-disk flag is raised and every partition
  // tav_partition_is_backup accepts is taken, in the disk's order.
  if (numbers.empty()) {
    disk->whole_disk = 1;
    for (const auto& p : disk->parts) {
      if (tav_partition_is_backup(p.get()) != 0) selected->push_back(p.get());
    }
    return true;
  }
  for (uint32_t k : numbers) {
    BACKUP_PARTITION_INFO* found = nullptr;
    // The walk does not stop at a match, so when several entries share the number, the last one is
    // used.
    for (const auto& p : disk->parts) {
      if (disk::part_number(*p) == int32_t(k)) found = p.get();
    }
    if (found == nullptr) {
      *error = "partition " + std::to_string(k) + " does not exist on " + disk->path;
      return false;
    }
    // The flag is raised before the check and lowered again when the partition is refused, so a
    // refused number leaves its partition unmarked.
    found->selected = 1;
    if (tav_partition_is_backup(found) == 0) {
      found->selected = 0;
      *error = "partition " + std::to_string(k) + " of " + disk->path +
               " cannot be backed up (an extended partition or an empty slot)";
      return false;
    }
  }
  // The engine takes them in the disk's order.
  for (const auto& p : disk->parts) {
    if (tav_partition_is_backup(p.get()) != 0) selected->push_back(p.get());
  }
  return true;
}

// Lets a path that really exists win over the SOURCE:K form, so a file literally named like
// "disk:2" is read as a file.
bool exists_as_given(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A storage holds the snapshots of one disk: a snapshot of another disk is added only as a
// full one, and only when --type full says so or the user agrees (--yes). False with *refusal
// when it is not added; a->backup_type is full when it is.
bool settle_other_disk(const STORAGE_DATA& storage, const _DISK_INFOMATION& source, BackupArgs* a,
                       const std::string& dir, AnswerMode answer_mode, ImageSession* session, std::ostream& err,
                       std::string* refusal) {
  // An empty storage has no disk to compare against.
  if (storage.snaps.empty()) return true;
  // Only the newest snapshot's disk list is compared, and one matching disk in it is enough.
  const SNAP_DATA& newest = *storage.snaps.back();
  for (const _DISK_INFOMATION* d = newest.disks; d != nullptr; d = d->next) {
    if (services::same_disk_identity(source, *d)) return true;
  }
  std::string stored = "another disk";
  // The refusal names the first listed disk and its size in bytes, sectors times kSectorSize.
  if (newest.disks != nullptr) {
    stored += " (\"" + newest.disks->name + "\", " + format_size(newest.disks->total_sectors * kSectorSize) + ")";
  }
  const std::string what = dir + " holds snapshots of " + stored + ", not of " + a->source;
  // An incremental or differential snapshot would continue one of another disk, so these are
  // refused without asking.
  if (a->backup_type == img::kBackupIncremental || a->backup_type == img::kBackupDifferential) {
    *refusal = what + ", which a snapshot of it cannot continue; nothing was written. Give --type full to add a "
               "full snapshot of " + a->source + " beside them, or choose another directory";
    return false;
  }
  if (a->backup_type != img::kBackupFull) {
    // Without a terminal (and without --yes) the answer is no, unasked: the refusal says what to do.
    const bool yes = answer_mode == AnswerMode::kYes ||
                     (answer_mode == AnswerMode::kAsk && session->sink()->can_ask() &&
                      session->sink()->ask(kIconQuestion, kButtonsYesNo, "tav backup",
                                           what + ". Add a full snapshot of " + a->source + " beside them?") == kAnswerYes);
    if (!yes) {
      *refusal = what + "; nothing was written. Give --type full (or --yes) to add a full snapshot of " + a->source +
                 " beside them, or choose another directory";
      return false;
    }
    // Set here so that choose_backup_kind later gets an explicit full type.
    a->backup_type = img::kBackupFull;
  }
  // Written also when --type full was given, so the mixed storage is always reported.
  err << "tav backup: " << what << "; adding a full snapshot of " << a->source << '\n';
  return true;
}

// A volume that cannot be stat'ed counts as 0 bytes in the summary.
uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

int run_backup_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const CommandOpening command("backup", kBackupUsage, out, err);
  BackupArgs a;
  // A value means the command ends here with that exit status: on --help or wrong use.
  if (const std::optional<int> exit = command.parse(parse_backup_args, args, &a, a.help)) return *exit;

  // The source: only a whole disk, as a block device or an image file, is read. SOURCE:K names
  // partition K of it, as `tav disks` shows it.
  if (PartitionName name; !exists_as_given(a.source) && parse_partition_name(a.source, &name) && name.number != 0) {
    a.source = name.path;
    if (std::find(a.partitions.begin(), a.partitions.end(), name.number) == a.partitions.end()) {
      a.partitions.push_back(name.number);
    }
  }
  struct stat source_st {};
  if (::stat(a.source.c_str(), &source_st) != 0) return command.fail(a.source + ": " + std::strerror(errno));
  // stat follows symbolic links, so a link to a block device or an image file is accepted too.
  if (!S_ISBLK(source_st.st_mode) && !S_ISREG(source_st.st_mode)) {
    return command.fail(a.source + ": not a block device or a disk image file");
  }
  std::unique_ptr<_DISK_INFOMATION> disk;
  if (Status st = disk::open_disk(a.source, &disk); !st.is_ok()) return command.fail(st.message());
  std::vector<BACKUP_PARTITION_INFO*> selected;
  std::string error;
  // A number that names no partition is refused like a missing file elsewhere: exit 1.
  if (!select_partitions(disk.get(), a.partitions, &selected, &error)) return command.fail(error + "; `tav disks " + a.source + "` shows the partitions");
  if (selected.empty()) return command.fail(a.source + " has no partition that can be backed up");
  // A smaller limit than the disk's descriptor areas and a unit could not be kept.
  if (a.volume_size_bytes != 0) {
    const uint64_t least = services::smallest_volume_bytes(*disk);
    if (a.volume_size_bytes < least) {
      return command.usage_error("--volume-size " + std::to_string(a.volume_size_bytes) + " is too small for " +
                                 a.source + ": each volume holds its " + std::to_string(disk->mbr.size()) +
                                 " bytes of boot sectors twice; give at least " + std::to_string(least >> 20) + "M");
    }
  }

  // The destination, as far as it exists.
  std::string ancestor;
  struct stat dir_st {};
  // The directory itself may not exist yet, so this gets the deepest existing part of its path and
  // that part's stat. Both the device check and the volume limit use it.
  if (Status st = services::existing_ancestor(a.directory, &ancestor, &dir_st); !st.is_ok()) {
    return command.fail(st.message());
  }
  // The destination's device is compared with the selected partitions only when a snapshot of them
  // is taken; --no-snapshot skips the comparison.
  if (!a.no_snapshot) {
    std::string mount_point;
    if (const BACKUP_PARTITION_INFO* p = services::partition_holding(selected, dir_st.st_dev, &mount_point)) {
      return command.fail(a.directory + " lies on " + partition_display_name(*p) + " (mounted on " +
                          mount_point +
                          "), which is being backed up: the image would be read while it is written. Choose a "
                          "directory on another file system (or give --no-snapshot to do it anyway)");
    }
  }
  // Uses the given size, or 0 when none was given, and the file system at the existing ancestor;
  // the usage gives the default as no limit, or 4G - 1 on FAT.
  const uint64_t volume_limit = services::volume_limit_bytes(a.volume_size_bytes, ancestor);
  // Trailing slashes are removed, so "store/" and "store" name one storage and one lock.
  const std::string dir = services::without_trailing_slashes(a.directory);
  struct stat st_dir {};
  const bool dir_exists = ::stat(dir.c_str(), &st_dir) == 0;

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  session_options.output_fd = progress_output_fd(options, a.json);
  session_options.note_unfinished = false;  // this run removes them and says so
  ImageSession session(session_options);

  // Directories this run made are removed again when it adds nothing (and they stayed empty).
  services::CreatedDirectories created;
  // Only missing directories are created. `created` records them so that they can be removed again
  // unless keep() is called.
  if (!dir_exists) {
    if (Status st = created.create(dir); !st.is_ok()) return command.fail(st.message());
  }
  // One writer at a time; the lock goes with the process, however it ends.
  services::StorageLock lock;
  // Taken before any volume is looked at or removed, so a concurrent writer cannot see a
  // half-cleaned storage.
  if (Status st = lock.acquire(dir); !st.is_ok()) return command.fail(st.message() + "; nothing was changed");

  // The storage the snapshot extends: never write beside volume files we cannot read. The
  // volumes of a run that was killed are no snapshot: they go first.
  bool storage_exists = false;
  if (Status st = services::has_volumes(dir, a.base_name, &storage_exists); !st.is_ok()) {
    return command.fail(st.message());
  }
  bool loaded = false;
  if (storage_exists) {
    // A failed load is not fatal yet: it matters only if volumes are still there once the
    // leftovers are gone.
    loaded = session.load(dir, a.base_name).is_ok();
    std::vector<std::string> leftovers;
    // Without a loaded storage, no snapshot names any volume, so this is asked with null.
    if (Status st = services::unfinished_leftovers(dir, a.base_name, loaded ? session.storage() : nullptr, &leftovers);
        !st.is_ok()) {
      return command.fail(st.message());
    }
    if (!leftovers.empty()) {
      std::string names;
      for (const std::string& n : leftovers) names += (names.empty() ? "" : ", ") + n;
      err << "tav backup: removing " << names << (leftovers.size() == 1 ? ", the unfinished volume" : ", the unfinished volumes")
          << " of a backup that did not finish\n";
      if (Status st = services::remove_volume_files(dir, leftovers); !st.is_ok()) return command.fail(st.message());
      // Asked again because removing the leftovers may leave no volumes, and the run then starts a
      // new storage.
      if (Status st = services::has_volumes(dir, a.base_name, &storage_exists); !st.is_ok()) {
        return command.fail(st.message());
      }
    }
  }
  if (storage_exists && !loaded) {
    return command.fail(dir + " holds volume files of \"" + a.base_name +
                        "\" that do not load as a storage; refusing to add a snapshot beside them. See `tav list " +
                        dir + "` and `tav inspect` of the files, or choose another directory or base name (--name)");
  }
  if (storage_exists) {
    std::string refusal;
    if (!settle_other_disk(*session.storage(), *disk, &a, dir, options.answer_mode, &session, err, &refusal)) return command.fail(refusal);
  }
  uint32_t kind = 0;
  // Decides the kind from the given type and whether a storage exists; the usage gives the default
  // as full for a new storage, else incremental.
  if (Status st = services::choose_backup_kind(a.backup_type, storage_exists, dir, a.base_name, &kind); !st.is_ok()) {
    return command.fail(st.message());
  }

  BACKUP_REQUEST request;
  request.dest_dir = dir;
  request.base_name = a.base_name;
  request.storage_exists = storage_exists ? 1 : 0;
  request.backup_type = kind;
  request.compress_mode = a.compress_mode;
  request.comment = a.comment;
  request.volume_limit = volume_limit;
  request.no_vss = a.no_snapshot ? 1 : 0;

  // The engine gets this one disk alone, with no further entries chained behind it.
  disk->next = nullptr;
  const EngineRunOutcome outcome =
      run_engine_operation(&session, [&request, &disk] { return TavStartBackup(&request, disk.get()); });
  if (!outcome.started) return command.fail("the backup could not be started" + outcome.unshown_report);
  // A run that ended with its snapshot written stands, also when a signal came late.
  if (!outcome.result.has_value() || *outcome.result < 0) {
    if (outcome.cancelled) {
      return command.cancelled(std::string("cancelled; the volume files of this run were deleted") +
                               (storage_exists ? ", the earlier snapshots are intact" : ""));
    }
    return command.fail("the backup failed" + outcome.unshown_report + "; the volume files of this run were deleted");
  }

  // From here on, directories this run created stay.
  created.keep();
  // The summary, from the storage as it now loads.
  const uint32_t first_vol = uint32_t(*outcome.result);
  const std::string first_name = img::image_volume_name(dir, a.base_name, int(first_vol)).value_or("?");
  // Loaded again so that the summary describes the snapshot as it is stored, not as it was
  // requested.
  if (Status st = session.load(dir, a.base_name); !st.is_ok()) {
    return command.fail("the snapshot was written (first volume " + first_name + ") but the storage does not load");
  }
  const services::SnapshotTable table = services::snapshot_table(*session.storage());
  const services::SnapshotFacts* written = nullptr;
  // Matched by the first volume number, and only among snapshots with from_first_vol set; the last
  // match found is kept.
  for (const services::SnapshotFacts& f : table.snaps) {
    if (f.snap->first_vol == first_vol && f.snap->from_first_vol != 0) written = &f;
  }
  if (written == nullptr) {
    return command.fail("the snapshot was written (first volume " + first_name + ") but does not load");
  }
  const uint32_t number = written->number;
  const SNAP_DATA& snap = *written->snap;
  uint64_t file_bytes = 0;
  // The snapshot's volumes are numbered consecutively from first_vol, so total_vol of them are
  // summed. Example: first_vol 4 and total_vol 2 add the sizes of volumes 4 and 5.
  for (uint32_t v = 0; v < snap.total_vol; ++v) {
    file_bytes += file_size(img::image_volume_name(dir, a.base_name, int(first_vol + v)).value_or(""));
  }
  uint64_t original_bytes = 0;
  uint32_t partitions = 0;
  for (const NumberedPartition& np : numbered_partitions(snap)) {
    // Entries numbered 0 are skipped, so they count neither in the bytes nor in the partition
    // count.
    if (np.number == 0) continue;
    original_bytes += disk::rec_u64(*np.part, img::part_layout::kOrigBytes);
    ++partitions;
  }
  // The JSON form gives the same facts as the text form, plus the parent numbers and the partition
  // numbers; elapsed is truncated to whole seconds.
  if (a.json) {
    JsonWriter w;
    w.begin_object();
    w.key("snapshot"), w.uint_value(number);
    w.key("kind"), w.string_value(backup_kind_name(snap.backup_type));
    w.key("created"), w.string_value(systime_iso8601(snap.create_systime));
    w.key("directory"), w.string_value(dir);
    w.key("base_name"), w.string_value(a.base_name);
    w.key("first_volume"), w.string_value(first_name);
    w.key("volumes_written"), w.uint_value(snap.total_vol);
    w.key("stored_bytes"), w.uint_value(file_bytes);
    w.key("original_bytes"), w.uint_value(original_bytes);
    w.key("parents");
    w.begin_array();
    for (const uint32_t parent : written->parents) w.uint_value(parent);
    w.end_array();
    w.key("partitions");
    w.begin_array();
    for (const NumberedPartition& np : numbered_partitions(snap)) {
      if (np.number != 0) w.uint_value(np.number);
    }
    w.end_array();
    w.key("elapsed_seconds"), w.uint_value(uint64_t(std::chrono::duration_cast<std::chrono::seconds>(outcome.elapsed).count()));
    w.end_object();
    out << w.text() << '\n';
    return kExitOk;
  }
  // The text form gives the number, the kind, the parent snapshots when there are any, and the
  // partition count, singular for exactly one.
  out << "snapshot " << number << " (" << backup_kind_name(snap.backup_type);
  if (!written->parents.empty()) out << " of snapshot " << services::number_list(written->parents);
  out << ", " << partitions << (partitions == 1 ? " partition" : " partitions") << ") added to " << dir << '\n'
      << "  first volume:    " << first_name << '\n'
      << "  volumes written: " << snap.total_vol << '\n'
      << "  bytes stored:    " << file_bytes << " (" << format_size(file_bytes) << ") in volume files\n"
      << "  data stored:     " << original_bytes << " bytes (" << format_size(original_bytes)
      << ") before compression\n"
      << "  elapsed:         " << elapsed_text(outcome.elapsed) << '\n';
  return kExitOk;
}

}  // namespace tav::cli
