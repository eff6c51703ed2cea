// Checking and running a client's backup inside the service.
#include "daemons/tavserv/backup_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemons/tavserv/caller_access.h"
#include "daemons/tavserv/engine_binding.h"
#include "disk/disk_list.h"
#include "engine/backup.h"
#include "format/image_name.h"
#include "image/image_catalogue.h"
#include "services/backup_location.h"
#include "services/partition_selection.h"

namespace tav::serv {

namespace {

// Upper bounds in bytes on a request's base name and comment, checked before anything on disk is
// looked at.
constexpr size_t kMaxBaseNameBytes = 200;
constexpr size_t kMaxCommentBytes = 4096;

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

// Each check returns on the first failure, so a request with several bad fields names only the
// first.
Status check_backup_request(const BackupJobRequest& r) {
  if (!is_absolute(r.source)) return Status::invalid_argument("the source \"" + r.source + "\" is not an absolute path");
  if (!is_absolute(r.dir)) {
    return Status::invalid_argument("the storage directory \"" + r.dir + "\" is not an absolute path");
  }
  // The base must be a single path component: no slash, and neither "." nor "..".
  if (r.base.empty() || r.base.size() > kMaxBaseNameBytes || r.base.find('/') != std::string::npos ||
      r.base == "." || r.base == "..") {
    return Status::invalid_argument("the base name \"" + r.base + "\" is not a file name");
  }
  if (r.type > 3) return Status::invalid_argument("backup type " + std::to_string(r.type) + " is not 0 to 3");
  if (r.compress > 2) return Status::invalid_argument("compression " + std::to_string(r.compress) + " is not 0 to 2");
  // 0 means no limit. Any other value must be at least kMinVolumeSizeBytes.
  if (r.volume_limit_bytes != 0 && r.volume_limit_bytes < services::kMinVolumeSizeBytes) {
    return Status::invalid_argument("a volume limit of " + std::to_string(r.volume_limit_bytes) +
                                    " bytes is below the least of 1 MiB");
  }
  if (r.comment.size() > kMaxCommentBytes) return Status::invalid_argument("the comment is too long");
  // Partition numbers are 1-based, so 0 is the only value refused here. Whether a number exists on
  // the disk is left to prepare_backup.
  for (uint32_t k : r.partitions) {
    if (k == 0) return Status::invalid_argument("partition numbers start at 1");
  }
  return Status::ok();
}

// Checks run in order: source, storage directory rights, disk and partitions, where the directory
// lies, volume limit, then the kind of backup. out->request is filled only after all of them pass.
Status prepare_backup(const Caller& caller, const BackupJobRequest& r, PreparedBackup* out, bool* access_denied) {
  *access_denied = false;
  struct stat source_st {};
  // stat follows symbolic links, so the checks apply to the file a link points to.
  if (::stat(r.source.c_str(), &source_st) != 0) return Status::not_found(r.source + ": " + std::strerror(errno));
  if (!S_ISBLK(source_st.st_mode) && !S_ISREG(source_st.st_mode)) {
    return Status::invalid_argument(r.source + ": not a block device or a disk image file");
  }
  // A device is the polkit action's to allow; a file is the user's own to read.
  if (S_ISREG(source_st.st_mode) && !caller_may_access(caller, r.source, R_OK)) {
    *access_denied = true;
    return Status::invalid_argument(r.source + ": the caller may not read it");
  }
  // Trailing slashes are dropped so the comparison with the ancestor below is exact; "/srv/b/" and
  // "/srv/b" then match.
  out->dir = services::without_trailing_slashes(r.dir);
  std::string ancestor;
  struct stat dir_st {};
  if (Status st = services::existing_ancestor(out->dir, &ancestor, &dir_st); !st.is_ok()) return st;
  out->dir_exists = ancestor == out->dir;
  // An existing directory needs read (to look for volume files), write and search. A missing one
  // needs write and search on the nearest existing ancestor, to create it there.
  const int need = out->dir_exists ? (R_OK | W_OK | X_OK) : (W_OK | X_OK);
  if (!caller_may_access(caller, ancestor, need)) {
    *access_denied = true;
    return Status::invalid_argument(ancestor + ": the caller may not " +
                                    (out->dir_exists ? "read and write this storage directory"
                                                     : "create the storage directory in it"));
  }
  std::unique_ptr<_DISK_INFOMATION> disk;
  if (Status st = disk::open_disk(r.source, &disk); !st.is_ok()) return st;
  std::vector<BACKUP_PARTITION_INFO*> selected;
  if (Status st = services::select_backup_partitions(disk.get(), r.partitions, &selected); !st.is_ok()) return st;
  // The disk goes into out before the emptiness check, so out owns it even when that check fails.
  out->disks.push_back(std::move(disk));
  if (selected.empty()) return Status::invalid_argument(r.source + " has no partition that can be backed up");
  if (!r.no_snapshot) {
    std::string mount_point;
    // dir_st is the ancestor's stat, so its st_dev is the filesystem the volumes would land on. A
    // selected partition holding that filesystem is refused.
    if (const BACKUP_PARTITION_INFO* p = services::partition_holding(selected, dir_st.st_dev, &mount_point)) {
      return Status::invalid_argument(r.dir + " lies on " + tav_get_partition_dev_name(p) + " (mounted on " +
                                      mount_point + "), which is being backed up");
    }
  }
  // A limit below the disk's smallest volume is refused; a limit of 0 skips this check.
  if (r.volume_limit_bytes != 0 && r.volume_limit_bytes < services::smallest_volume_bytes(*out->disks[0])) {
    return Status::invalid_argument("a volume limit of " + std::to_string(r.volume_limit_bytes) +
                                    " bytes is too small for " + r.source);
  }
  out->volume_limit_bytes = services::volume_limit_bytes(r.volume_limit_bytes, ancestor);
  if (out->dir_exists) {
    // Volumes of base can exist only in an existing directory, so storage_exists stays false
    // otherwise.
    if (Status st = services::has_volumes(out->dir, r.base, &out->storage_exists); !st.is_ok()) return st;
  }
  // choose_backup_kind sees the requested type together with whether storage already exists, and
  // sets out->kind.
  if (Status st = services::choose_backup_kind(r.type, out->storage_exists, out->dir, r.base, &out->kind); !st.is_ok()) {
    return st;
  }
  out->request = r;
  return Status::ok();
}

void run_backup(Job* job, PreparedBackup* b, JobEvent* finished) {
  // -1 is set first so every early return leaves a failed result.
  finished->result = -1;
  EngineBinding binding(job);
  const BackupJobRequest& r = b->request;

  // An existing storage must load, because the new snapshot is added to it. A storage that fails
  // to load stops the run before anything is written.
  if (b->storage_exists && !binding.load_storage(b->dir, r.base)) {
    finished->report = b->dir + " holds volume files of \"" + r.base +
                       "\" that do not load as a storage; no snapshot is added beside them";
    return;
  }
  services::CreatedDirectories created;
  if (!b->dir_exists) {
    if (b->ask_before_creating) {
      const std::string question = "The storage directory " + b->dir + " does not exist. Create it?";
      const uint32_t answer = libtavpub_throw_dlg_text(&job->record, kIconQuestion, kButtonsYesNo, question.c_str());
      // Any answer other than yes counts as a cancel, not a failure.
      if (answer != kAnswerYes) {
        finished->cancelled = true;
        finished->report = "the storage directory was not created";
        return;
      }
    }
    // created records the directories it makes; keep() is reached only after a run with a
    // non-negative result.
    if (Status st = created.create(b->dir); !st.is_ok()) {
      finished->report = st.message();
      return;
    }
    // The new directory is given to the caller's user, as the volume files are later.
    give_to_caller(job->owner, b->dir);
  }

  BACKUP_REQUEST request;
  request.dest_dir = b->dir;
  request.base_name = r.base;
  request.storage_exists = b->storage_exists ? 1 : 0;
  request.backup_type = b->kind;
  request.compress_mode = r.compress;
  request.comment = r.comment;
  request.volume_limit = b->volume_limit_bytes;
  request.no_vss = r.no_snapshot ? 1 : 0;
  // The owned disks are chained through next in vector order, and the engine receives the head of
  // the chain.
  for (size_t i = 0; i < b->disks.size(); ++i) {
    b->disks[i]->next = i + 1 < b->disks.size() ? b->disks[i + 1].get() : nullptr;
  }
  _DISK_INFOMATION* head = b->disks.empty() ? nullptr : b->disks[0].get();
  binding.run([&] { return TavBackupThread(&request, head); }, finished);
  // The links are cleared after the run, so no disk points at another while each unique_ptr frees
  // its own.
  for (auto& d : b->disks) d->next = nullptr;  // each is freed by its own owner
  if (finished->result >= 0) {
    created.keep();
    // The run's volume files belong to the caller, as if it had written them itself.
    for (int v = int(finished->result);; ++v) {
      const std::optional<std::string> name = img::image_volume_name(b->dir, r.base, v);
      if (!name || ::access(name->c_str(), F_OK) != 0) break;
      give_to_caller(job->owner, *name);
    }
  }
}

}  // namespace tav::serv
