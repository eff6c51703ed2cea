// Checking and running a client's validation inside the service.
#include "daemons/tavserv/validate_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include "daemons/tavserv/caller_access.h"
#include "daemons/tavserv/engine_binding.h"
#include "disk/part_record.h"
#include "engine/validate.h"
#include "format/image_name.h"
#include "image/image_catalogue.h"
#include "image/image_storage.h"

namespace tav::serv {

Status check_validate_request(const ValidateJobRequest& r) {
  if (r.dir.empty() || r.dir[0] != '/') {
    return Status::invalid_argument("the storage directory \"" + r.dir + "\" is not an absolute path");
  }
  if (r.base.empty() || r.base.find('/') != std::string::npos || r.base == "." || r.base == "..") {
    return Status::invalid_argument("the base name \"" + r.base + "\" is not a file name");
  }
  return Status::ok();
}

Status prepare_validate(const Caller& caller, const ValidateJobRequest& r, bool* access_denied) {
  *access_denied = false;
  struct stat st {};
  if (::stat(r.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::not_found(r.dir + ": no such directory");
  if (!caller_may_access(caller, r.dir, R_OK | X_OK)) {
    *access_denied = true;
    return Status::invalid_argument(r.dir + ": the caller may not read this storage directory");
  }
  std::vector<img::VolumeFileName> names;
  if (Status s = img::list_volume_names(r.dir, r.base, false, &names); !s.is_ok()) return s;
  if (names.empty()) return Status::not_found("no volume file of \"" + r.base + "\" in " + r.dir);
  for (const img::VolumeFileName& v : names) {
    const std::string path = r.dir + "/" + v.name;
    if (!caller_may_access(caller, path, R_OK)) {
      *access_denied = true;
      return Status::invalid_argument(path + ": the caller may not read this volume file");
    }
  }
  return Status::ok();
}

void run_validate(Job* job, const ValidateJobRequest& r, JobEvent* finished) {
  finished->result = -1;
  EngineBinding binding(job);
  if (!binding.load_storage(r.dir, r.base)) {
    finished->report = "no snapshot of \"" + r.base + "\" loads from " + r.dir;
    return;
  }
  STORAGE_DATA* storage = libtavimg_get_storage_data();
  const size_t count = storage->snaps.size();
  if (r.snapshot > count) {
    finished->report = "the storage has " + std::to_string(count) + " snapshot(s), not " + std::to_string(r.snapshot);
    return;
  }
  SNAP_DATA* snap = storage->snaps[r.snapshot == 0 ? count - 1 : r.snapshot - 1].get();
  if (snap->from_first_vol == 0) {
    finished->report = "the snapshot cannot be read: its first volume is missing or unfinished";
    return;
  }
  // Every partition of the snapshot; the extended container holds no data of its own.
  for (_DISK_INFOMATION* d = snap->disks; d != nullptr; d = d->next) {
    for (const auto& p : d->parts) {
      if (!disk::part_is_extended(*p)) p->selected = 1;
    }
  }
  VALIDATE_REQUEST request;
  request.image_dir = r.dir;
  request.image_name = r.base;
  request.psnap = snap;
  binding.run([&] { return TavValidateThread(&request); }, finished);
  // A cancelled validation ends its operation with 0: it checked only part of the snapshot.
  if (job->record.cancel.load() != 0 || job->cancel_requested.load()) {
    finished->result = -1;
    finished->cancelled = true;
  } else if (finished->result >= 0 && job->ignored_answers.load() > 0) {
    finished->result = -1;
    finished->report = std::to_string(job->ignored_answers.load()) + " damaged piece(s) of data were let go on";
  }
}

}  // namespace tav::serv
