// Checking and running a client's restore or clone inside the service.
#include "daemons/tavserv/write_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_utils.h"
#include "daemons/tavserv/caller_access.h"
#include "daemons/tavserv/caller_files.h"
#include "daemons/tavserv/engine_binding.h"
#include "engine/restore.h"
#include "engine/restore_checks.h"
#include "engine/restore_disk.h"
#include "image/image_catalogue.h"
#include "services/partition_names.h"
#include "services/partition_text.h"
#include "services/storage_snapshots.h"
#include "services/write_plan.h"

namespace tav::serv {

namespace {

// An empty path is not absolute.
bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Disk kinds write a whole disk, and restores read from a storage. The other kinds copy from a
// device or image the caller names.
bool whole_disk(WriteKind kind) { return kind == WriteKind::kRestoreDisk || kind == WriteKind::kCloneDisk; }
bool is_restore(WriteKind kind) { return kind == WriteKind::kRestorePartition || kind == WriteKind::kRestoreDisk; }

// A refusal of the checks: the message, and whether it is the caller's rights that are missing.
struct Refusal {
  Status status;
  // When this is set, run_write_job reports kErrorAccessDenied instead of kErrorInvalidArgument.
  bool access_denied = false;
};

// A disk or partition the caller named, opened: a block device by its canonical name (what
// polkit's action allows), a disk image file through a descriptor the caller's rights opened.
struct OpenedName {
  // Kept open as long as the PreparedWrite holding it, so every later access goes through this
  // descriptor and not through the caller's path.
  UniqueFd file;       // a disk image file, held open for the length of the job
  // shown() replaces this name in messages with given.
  std::string held;    // the name that reaches it (held_file_path), empty for a device
  std::string given;   // the path as the caller gave it, which messages show instead
  // Either the canonical device path or held, each followed by ":K" for a partition.
  std::string lookup;  // what find_named_partition or find_named_disk is given
};

// Opens the path `text` names (with ":K" when `partition`), as the caller: a block device is
// taken by its canonical name; a regular file is opened with the caller's rights (read and
// write for a destination, read for a source) and reached through the descriptor from then on.
Refusal open_name(const Caller& caller, const std::string& text, bool partition, bool for_writing, OpenedName* out) {
  // For a partition, the text is split into path and number by parse_partition_name. For a whole
  // disk, the text is taken as the path unchanged.
  services::PartitionName name;
  if (partition) {
    if (!services::parse_partition_name(text, &name)) {
      return {Status::invalid_argument("'" + text + "' names no partition: give DEVICE-OR-IMAGE[:K] with K from 1")};
    }
  } else {
    name.path = text;
  }
  // A number of 0 adds no suffix. For example, "/dev/sda" with number 2 gives ":2".
  const std::string suffix = name.number != 0 ? ":" + std::to_string(name.number) : "";
  struct stat st {};
  {
    // The stat runs under the caller's identity, so a path the caller cannot reach is refused. If
    // the identity cannot be taken, the error counts as EPERM, which also means access denied. The
    // identity ends with this block.
    const ScopedFileIdentity as(identity_of(caller));
    if (!as.ok() || ::stat(name.path.c_str(), &st) != 0) {
      const int e = as.ok() ? errno : EPERM;
      if (e == EACCES || e == EPERM) {
        return {Status::invalid_argument(name.path + ": the caller may not reach it"), true};
      }
      return {Status::not_found(name.path + ": " + std::strerror(e))};
    }
  }
  out->given = name.path;
  if (S_ISBLK(st.st_mode)) {
    // A block device is resolved to its canonical name, so a link and the device it points to give
    // the same lookup.
    char* real = ::realpath(name.path.c_str(), nullptr);
    if (real == nullptr) return {Status::not_found(name.path + ": " + std::strerror(errno))};
    out->lookup = std::string(real) + suffix;
    std::free(real);
    return {Status::ok()};
  }
  // Anything other than a block device or a regular file is refused.
  if (!S_ISREG(st.st_mode)) return {Status::invalid_argument(name.path + ": not a block device or a disk image file")};
  // Opens the file with the caller's rights: read and write for a destination, read only for a
  // source.
  const int fd = open_as_caller(caller, name.path, for_writing ? O_RDWR : O_RDONLY);
  if (fd < 0) {
    const int e = errno;
    // A read-only file system counts as missing rights too, since the caller cannot write there.
    if (e == EACCES || e == EPERM || e == EROFS) {
      return {Status::invalid_argument(name.path + ": the caller may not " + (for_writing ? "write" : "read") + " it"),
              true};
    }
    return {Status::not_found(name.path + ": " + std::strerror(e))};
  }
  out->file.reset(fd);
  struct stat held {};
  // Checks the object that was actually opened, because the path was looked at before the open and
  // may now name something else.
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
    return {Status::invalid_argument(name.path + ": not a block device or a disk image file")};
  }
  // Later lookups go through the descriptor's name, not through the path the caller gave.
  out->held = held_file_path(fd);
  out->lookup = out->held + suffix;
  return {Status::ok()};
}

// Everything the checks found and the run needs, alive until the job ends.
struct PreparedWrite {
  // The machine's disks, which find_named_partition and find_named_disk search from head. The
  // request points into them.
  std::unique_ptr<services::MachineDisks> machine;
  OpenedName source_name;
  OpenedName dest_name;
  services::NamedPartition source_part;
  services::NamedPartition dest_part;
  services::NamedDisk source_disk;
  services::NamedDisk dest_disk;
  // Owned here because request.restore_disk points at it, so it must live until the run ends.
  std::unique_ptr<_DISK_INFOMATION> layout;
  RESTORE_REQUEST request;
  std::string plan;          // JobPlan
  std::string question;      // the go-ahead
  std::string written;       // what the run writes, as messages name it
  std::string after_cancel;  // what a cancel leaves there

  // `text` with the descriptor names replaced by the paths the caller gave.
  std::string shown(std::string text) const {
    // Only file sources and destinations have a held name; devices are skipped.
    for (const OpenedName* n : {&source_name, &dest_name}) {
      if (n->held.empty()) continue;
      // The next search starts after the inserted text, so a given path that contains the held
      // name is not matched again.
      for (size_t at = text.find(n->held); at != std::string::npos; at = text.find(n->held, at + n->given.size())) {
        text.replace(at, n->held.size(), n->given);
      }
    }
    return text;
  }
};

// The snapshot's partition or disk the request names, from the loaded storage.
Refusal find_snapshot_source(const WriteJobRequest& r, PreparedWrite* w, std::string* source_text) {
  // Reads the storage that prepare_write loaded just before.
  STORAGE_DATA* storage = libtavimg_get_storage_data();
  uint32_t snap_number = r.snapshot;
  SNAP_DATA* snap = nullptr;
  // The number is passed by pointer so pick_snapshot can set the one it chose. The request and the
  // texts then use that number.
  if (Status st = services::pick_snapshot(*storage, r.dir, &snap_number, &snap); !st.is_ok()) return {st};
  w->request.image_dir = r.dir;
  w->request.image_name = r.base;
  w->request.snapshot = snap_number;
  // A partition restore takes its source from find_partition. The disk case below counts the
  // snapshot's disks itself.
  if (r.kind == WriteKind::kRestorePartition) {
    services::NumberedPartition source;
    if (Status st = services::find_partition(*snap, snap_number, r.number, &source); !st.is_ok()) return {st};
    w->request.source_disk = source.disk;
    w->request.image_part = source.part;
    *source_text = services::restore_partition_source(*snap, snap_number, r.number, *source.part);
    return {Status::ok()};
  }
  uint32_t count = 0;
  _DISK_INFOMATION* disk = nullptr;
  // Disks are counted from 1, and the loop walks the whole list so count ends as the total for the
  // message. With 2 disks and number 3, this returns "has no disk 3 (it has 2)".
  for (_DISK_INFOMATION* d = snap->disks; d != nullptr; d = d->next) {
    if (++count == r.number) disk = d;
  }
  if (disk == nullptr) {
    return {Status::not_found("snapshot " + std::to_string(snap_number) + " has no disk " + std::to_string(r.number) +
                              " (it has " + std::to_string(count) + ")")};
  }
  // The whole source disk is selected for the engine.
  services::select_whole_disk(disk);
  w->request.source_disk = disk;
  *source_text = services::restore_disk_source(*snap, snap_number, r.number, *disk);
  return {Status::ok()};
}

// The checks of a partition write once the source is known: the destination found, the engine's
// checks of it, and the texts.
Refusal prepare_partition_write(const WriteJobRequest& r, const std::string& source_text, PreparedWrite* w) {
  // The destination is looked up among the machine's disks by the name open_name produced.
  if (Status st = services::find_named_partition(w->dest_name.lookup, w->machine->head, &w->dest_part); !st.is_ok()) {
    return {st};
  }
  RESTORE_REQUEST& q = w->request;
  q.dest_disk = w->dest_part.disk;
  q.dest_part = w->dest_part.part;
  // Each request flag becomes the engine's 0 or 1.
  q.sector_by_sector = (r.flags & kWriteSectorBySector) != 0 ? 1 : 0;
  q.restore_mbr = (r.flags & kWriteRestoreMbr) != 0 ? 1 : 0;
  q.make_active = (r.flags & kWriteMakeActive) != 0 ? 1 : 0;
  q.temp_dir = r.temp_dir;
  // A clone reads from a partition of the machine rather than from a snapshot, so the source is
  // set from source_part here.
  if (r.kind == WriteKind::kClonePartition) {
    q.is_clone = 1;
    q.source_disk = w->source_part.disk;
    q.image_part = w->source_part.part;
    const BACKUP_PARTITION_INFO& s = *w->source_part.part;
    const BACKUP_PARTITION_INFO& d = *w->dest_part.part;
    // Two partitions overlap when they share a file and their inclusive sector ranges intersect.
    // For example, 2048–4095 and 4000–8191 on one disk overlap, because 2048 ≤ 8191 and 4000 ≤
    // 4095.
    if (services::same_file(s.disk->path, d.disk->path) && s.first_sector <= d.last_sector &&
        d.first_sector <= s.last_sector) {
      return {Status::invalid_argument(services::partition_display_name(d) + " overlaps the source " +
                                       services::partition_display_name(s))};
    }
  }
  // The engine checks the destination only once the request is complete.
  if (Status st = engine::check_restore_destination(q); !st.is_ok()) return {st};
  const std::string dest = services::partition_display_name(*q.dest_part);
  w->plan = services::partition_write_summary(source_text, *q.dest_part);
  // The last argument is false for a partition; prepare_disk_write passes true.
  w->question = services::overwrite_question(dest, write_command(r.kind), false);
  w->written = dest;
  w->after_cancel = services::partition_after_cancel(dest);
  return {Status::ok()};
}

// The same for a whole disk: the layout of the source on the destination disk.
Refusal prepare_disk_write(const WriteJobRequest& r, const std::string& source_text, PreparedWrite* w) {
  if (Status st = services::find_named_disk(w->dest_name.lookup, w->machine->head, &w->dest_disk); !st.is_ok()) {
    return {st};
  }
  _DISK_INFOMATION* dest = w->dest_disk.disk;
  RESTORE_REQUEST& q = w->request;
  // For a disk restore, source_disk was already set by find_snapshot_source. A clone sets it here
  // from the machine's disk.
  if (r.kind == WriteKind::kCloneDisk) {
    _DISK_INFOMATION* source = w->source_disk.disk;
    // Refuses cloning a disk onto itself, whether it is matched as the same disk or as the same
    // file.
    if (engine::same_disk(source, dest) || services::same_file(source->path, dest->path)) {
      return {Status::invalid_argument(dest->path + " is the source disk itself")};
    }
    services::select_whole_disk(source);
    q.is_clone = 1;
    q.source_disk = source;
  }
  engine::RestoreLayout wanted = engine::RestoreLayout::kAuto;
  // check_write_request has already refused unknown layouts; if parsing failed anyway, wanted
  // would stay kAuto.
  if (!r.layout.empty()) (void)engine::parse_restore_layout(r.layout, &wanted);  // checked with the request
  engine::RestoreLayout chosen = engine::RestoreLayout::kAuto;
  // Builds the partition layout for the destination disk. chosen reports the layout actually used,
  // and the plan names it.
  if (Status st = engine::construct_restore_disk(dest, q.source_disk, wanted, &w->layout, &chosen); !st.is_ok()) {
    return {st};
  }
  q.whole_disk = 1;
  q.dest_disk = dest;
  q.restore_disk = w->layout.get();
  if (Status st = engine::check_restore_destination(q); !st.is_ok()) return {st};
  w->plan = services::disk_write_plan(source_text, *dest, *w->layout, engine::restore_layout_name(chosen));
  w->question = services::overwrite_question(dest->path, write_command(r.kind), true);
  w->written = dest->path;
  w->after_cancel = services::disk_after_cancel(dest->path);
  return {Status::ok()};
}

// Every check of the request, by the caller's rights where files are concerned.
Refusal prepare_write(Job* job, EngineBinding* binding, const WriteJobRequest& r, PreparedWrite* w) {
  // Runs the checks in this order: the storage is checked and loaded for restores, then the
  // temporary folder, the machine's disks, the source, and the destination last. The first refusal
  // stops them.
  const Caller& caller = job->owner;
  std::string source_text;
  if (is_restore(r.kind)) {
    bool denied = false;
    if (Status st = check_storage_readable(caller, r.dir, r.base, &denied); !st.is_ok()) return {st, denied};
    if (!binding->load_storage(r.dir, r.base)) {
      return {Status::not_found("no snapshot of base name \"" + r.base + "\" loads from " + r.dir)};
    }
  }
  if (!r.temp_dir.empty()) {
    struct stat st {};
    // The folder is looked at with the service's rights, then its access is checked with the
    // caller's rights.
    if (::stat(r.temp_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return {Status::not_found(r.temp_dir + ": no such directory")};
    }
    if (!caller_may_access(caller, r.temp_dir, W_OK | X_OK)) {
      return {Status::invalid_argument(r.temp_dir + ": the caller may not write in this folder"), true};
    }
  }
  // Created before the source lookup, which searches it in the clone cases, and before
  // prepare_partition_write and prepare_disk_write, which search it for the destination.
  w->machine = std::make_unique<services::MachineDisks>();
  if (is_restore(r.kind)) {
    if (Refusal f = find_snapshot_source(r, w, &source_text); !f.status.is_ok()) return f;
  } else {
    const bool partition = r.kind == WriteKind::kClonePartition;
    if (Refusal f = open_name(caller, r.source, partition, false, &w->source_name); !f.status.is_ok()) return f;
    if (partition) {
      Status st = services::find_named_partition(w->source_name.lookup, w->machine->head, &w->source_part);
      if (!st.is_ok()) return {st};
      source_text = services::describe_partition(*w->source_part.part);
    } else {
      Status st = services::find_named_disk(w->source_name.lookup, w->machine->head, &w->source_disk);
      if (!st.is_ok()) return {st};
      source_text = services::clone_disk_source(*w->source_disk.disk);
    }
  }
  // The destination is opened for writing, as a partition name unless the whole disk is written.
  if (Refusal f = open_name(caller, r.dest, !whole_disk(r.kind), true, &w->dest_name); !f.status.is_ok()) return f;
  return whole_disk(r.kind) ? prepare_disk_write(r, source_text, w) : prepare_partition_write(r, source_text, w);
}

}  // namespace

// Gives the command name used in messages and in the go-ahead question.
const char* write_command(WriteKind kind) {
  switch (kind) {
    case WriteKind::kRestorePartition:
    case WriteKind::kRestoreDisk: return "restore";
    case WriteKind::kClonePartition: return "clone";
    case WriteKind::kCloneDisk: return "clone-disk";
  }
  // Reached only for a value outside the enumerators.
  return "restore";
}

// Checks the request by itself, without touching any file.
Status check_write_request(const WriteJobRequest& r) {
  if (is_restore(r.kind)) {
    if (Status st = check_storage_names(r.dir, r.base); !st.is_ok()) return st;
    if (r.number == 0) {
      return Status::invalid_argument(r.kind == WriteKind::kRestoreDisk ? "disk numbers start at 1"
                                                                        : "partition numbers start at 1");
    }
  } else if (!is_absolute(r.source)) {
    return Status::invalid_argument("the source \"" + r.source + "\" is not an absolute path");
  }
  if (!is_absolute(r.dest)) return Status::invalid_argument("the destination \"" + r.dest + "\" is not an absolute path");
  // Every kind takes a dry run. A partition restore also takes sector-by-sector, MBR and
  // make-active, and a partition clone takes sector-by-sector. So a disk restore with
  // kWriteRestoreMbr is refused.
  uint32_t allowed = kWriteDryRun;
  if (r.kind == WriteKind::kRestorePartition) allowed |= kWriteSectorBySector | kWriteRestoreMbr | kWriteMakeActive;
  if (r.kind == WriteKind::kClonePartition) allowed |= kWriteSectorBySector;
  if ((r.flags & ~allowed) != 0) {
    return Status::invalid_argument("flags " + std::to_string(r.flags) + " hold some that a " + write_command(r.kind) +
                                    (whole_disk(r.kind) ? " of a whole disk" : "") + " does not take");
  }
  engine::RestoreLayout layout = engine::RestoreLayout::kAuto;
  if (!r.layout.empty() && !engine::parse_restore_layout(r.layout, &layout)) {
    return Status::invalid_argument("unknown layout \"" + r.layout + "\" (keep, match or proportional)");
  }
  if (!r.temp_dir.empty() && !is_absolute(r.temp_dir)) {
    return Status::invalid_argument("the temporary folder \"" + r.temp_dir + "\" is not an absolute path");
  }
  return Status::ok();
}

// The checked callback is called once, before anything else is reported: with an error code and
// message when a check fails, otherwise with nullptr. After that, the plan is shown and the
// question is asked.
void run_write_job(Job* job, const WriteJobRequest& r, const ChecksDone& checked, JobEvent* finished) {
  finished->result = -1;
  EngineBinding binding(job);
  const VolumesAsCaller volumes(job->owner);
  PreparedWrite w;
  if (Refusal f = prepare_write(job, &binding, r, &w); !f.status.is_ok()) {
    // Messages name the paths the caller gave, not the descriptor names.
    checked(f.access_denied ? kErrorAccessDenied : kErrorInvalidArgument, w.shown(f.status.message()));
    return;
  }
  checked(nullptr, "");

  job->sink->show_plan(w.shown(w.plan));
  // A dry run succeeds after showing the plan and writes nothing.
  if ((r.flags & kWriteDryRun) != 0) {
    finished->result = 0;
    return;
  }
  const std::string question = w.shown(w.question);
  const uint32_t answer = libtavpub_throw_dlg_text(&job->record, kIconQuestion, kButtonsYesNo, question.c_str());
  // Any answer other than yes writes nothing. It counts as cancelled only when the job was asked
  // to cancel.
  if (answer != kAnswerYes) {
    finished->cancelled = job->cancel_requested.load();
    finished->report = finished->cancelled ? "nothing was written" : "not confirmed; nothing was written";
    return;
  }
  const std::string command = write_command(r.kind);
  // Fills finished with the engine's result and report.
  binding.run([&w] { return TavRestoreThread(&w.request); }, finished);
  // A cancelled run ends its operation with 0: the destination holds only part of the copy.
  if (job->record.cancel.load() != 0 || job->cancel_requested.load()) {
    finished->result = -1;
    finished->cancelled = true;
  }
  // Exactly one outcome is reported: a cancel names what is left at the destination, a failure
  // keeps the engine's report, a run with ignored answers fails with their count, and anything
  // else succeeds.
  if (finished->cancelled) {
    finished->report = w.shown(w.after_cancel);
  } else if (finished->result < 0) {
    finished->report = w.shown("the " + command + " failed" + (finished->report.empty() ? "" : ": " + finished->report));
  } else if (const uint32_t ignored = job->ignored_answers.load(); ignored > 0) {
    finished->result = -1;
    finished->report = w.shown(w.written + " written, but " + std::to_string(ignored) +
                               " piece(s) of data that could not be read or written were let go");
  } else {
    finished->result = 0;
    finished->report = w.shown(w.written);
  }
}

}  // namespace tav::serv
