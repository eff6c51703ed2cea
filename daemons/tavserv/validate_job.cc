// Checking and running a client's validation inside the service.
#include "daemons/tavserv/validate_job.h"

#include "daemons/tavserv/caller_access.h"
#include "daemons/tavserv/caller_files.h"
#include "daemons/tavserv/engine_binding.h"
#include "disk/part_record.h"
#include "engine/validate.h"
#include "image/image_catalogue.h"
#include "image/image_storage.h"

namespace tav::serv {

// Checks the names only, touching no file.
Status check_validate_request(const ValidateJobRequest& r) { return check_storage_names(r.dir, r.base); }

// The storage is checked with the caller's rights here, before the job runs.
Status prepare_validate(const Caller& caller, const ValidateJobRequest& r, bool* access_denied) {
  return check_storage_readable(caller, r.dir, r.base, access_denied);
}

// The result starts at -1, so every early return below reports a failure. The volumes object lives
// for the whole function, so the storage load and the engine's reads both happen while it is held.
void run_validate(Job* job, const ValidateJobRequest& r, JobEvent* finished) {
  finished->result = -1;
  EngineBinding binding(job);
  const VolumesAsCaller volumes(job->owner);
  if (!binding.load_storage(r.dir, r.base)) {
    finished->report = "no snapshot of \"" + r.base + "\" loads from " + r.dir;
    return;
  }
  STORAGE_DATA* storage = libtavimg_get_storage_data();
  const size_t count = storage->snaps.size();
  // Snapshots are numbered from 1, and 0 means the newest. With 3 snapshots, 0 and 3 both pick
  // index 2, while 4 is refused here.
  if (r.snapshot > count) {
    finished->report = "the storage has " + std::to_string(count) + " snapshot(s), not " + std::to_string(r.snapshot);
    return;
  }
  SNAP_DATA* snap = storage->snaps[r.snapshot == 0 ? count - 1 : r.snapshot - 1].get();
  // A from_first_vol of 0 marks a snapshot that cannot be read from its first volume.
  if (snap->from_first_vol == 0) {
    finished->report = "the snapshot cannot be read: its first volume is missing or unfinished";
    return;
  }
  // Every partition of the snapshot; the extended container holds no data of its own.
  for (_DISK_INFOMATION* d = snap->disks; d != nullptr; d = d->next) {
    for (const auto& p : d->parts) {
      // Marks every other partition of every disk as selected, so the engine checks all of them.
      if (!disk::part_is_extended(*p)) p->selected = 1;
    }
  }
  VALIDATE_REQUEST request;
  request.image_dir = r.dir;
  request.image_name = r.base;
  request.psnap = snap;
  // Fills finished with the engine's result.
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
