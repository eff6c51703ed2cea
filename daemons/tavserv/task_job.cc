// Turning a due task into the backup the service runs for it.
#include "daemons/tavserv/task_job.h"

#include <sys/stat.h>

#include <cstdlib>

#include "disk/disk_list.h"
#include "services/backup_location.h"
#include "services/scheduler.h"

namespace tav::serv {

// Builds the path from the disk's id by its prefix. For example, "by-id:NAME" becomes
// "/dev/disk/by-id/NAME", and "dev:/dev/sdb" or "file:/img/a.raw" lose the prefix up to the first
// colon. Any other id is used as it stands, and an empty id falls back to the device name. The
// result then goes through realpath.
std::string task_disk_path(const SCHEDULER_DISK& disk) {
  const std::string& id = disk.DiskId;
  std::string path;
  // rfind with position 0 only matches at the start, so it is a prefix test.
  if (id.rfind("by-id:", 0) == 0) {
    path = "/dev/disk/by-id/" + id.substr(6);
  } else if (id.rfind("dev:", 0) == 0 || id.rfind("file:", 0) == 0) {
    path = id.substr(id.find(':') + 1);
  } else {
    path = id.empty() ? disk.Device : id;
  }
  // A by-id entry is a link: open the device itself, whose name the disk then carries.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

// Turns the task into backup settings, then opens every disk of the task and checks the partition
// selection against them. It then fills the job request and looks at the storage folder, which may
// not exist yet.
Status prepare_task_backup(const SCHEDULER_TASK& task, PreparedBackup* out) {
  _BACKUP_SETTING_ setting;
  // TavTaskToBackupSetting signals success with 1; any other value refuses the task.
  if (TavTaskToBackupSetting(&task, &setting) != 1) return Status::invalid_argument("the task has no backup settings");
  if (task.disks.empty()) return Status::invalid_argument("the task names no disk");
  for (const SCHEDULER_DISK& d : task.disks) {
    std::unique_ptr<_DISK_INFOMATION> disk;
    if (Status st = disk::open_disk(task_disk_path(d), &disk); !st.is_ok()) return st;
    // Chains each new disk to the previous one through next, so TavSelectDisksParts can walk every
    // disk of the task from the first.
    if (!out->disks.empty()) out->disks.back()->next = disk.get();
    out->disks.push_back(std::move(disk));
  }
  const int selected = TavSelectDisksParts(out->disks[0].get(), &task);
  // The chain exists only for the selection call, so it is cut whether or not the selection
  // succeeded.
  for (auto& d : out->disks) d->next = nullptr;
  if (selected != 1) return Status::not_found("a disk or partition of the task is missing or has changed");

  BackupJobRequest& r = out->request;
  r.dir = setting.Path;
  r.base = setting.Basename;
  r.compress = uint32_t(setting.CompressLevel);
  r.comment = setting.Comment;
  // A MaxFileSize of zero or below gives 0.
  r.volume_limit_bytes = uint64_t(setting.MaxFileSize > 0 ? setting.MaxFileSize : 0);
  out->dir = services::without_trailing_slashes(setting.Path);
  std::string ancestor;
  struct stat st {};
  if (Status s = services::existing_ancestor(out->dir, &ancestor, &st); !s.is_ok()) return s;
  // The folder exists only when its nearest existing ancestor is the folder itself. For "/a/b/c"
  // with only "/a/b" present, the ancestor is "/a/b" and has_volumes is never asked.
  out->dir_exists = ancestor == out->dir;
  if (out->dir_exists) {
    if (Status s = services::has_volumes(out->dir, r.base, &out->storage_exists); !s.is_ok()) return s;
  }
  // The first run of a task starts the storage with a full snapshot; later runs take its kind.
  r.type = out->storage_exists ? uint32_t(setting.BackType) : 1;
  if (Status s = services::choose_backup_kind(r.type, out->storage_exists, out->dir, r.base, &out->kind); !s.is_ok()) {
    return s;
  }
  // The limit is worked out against the ancestor, the part of the path that exists now.
  out->volume_limit_bytes = services::volume_limit_bytes(r.volume_limit_bytes, ancestor);
  return Status::ok();
}

}  // namespace tav::serv
