// Binding the engine's and the libraries' channels to a job.
#include "daemons/tavserv/engine_binding.h"

#include <unistd.h>

#include <optional>

#include "core/engine_report.h"
#include "core/file_identity.h"
#include "daemons/tavserv/caller_files.h"
#include "disk/disk_channel.h"
#include "engine/engine_channel.h"
#include "image/image_catalogue.h"
#include "image/image_channel.h"

namespace tav::serv {

// Messages are cleared first, so a report left by an earlier job is not taken for this one's. Each
// library then sends its reports and questions to this job's record.
EngineBinding::EngineBinding(Job* job) : job_(job) {
  store_message(job->bak_message, "");
  store_message(job->disk_message, "");
  store_message(job->img_message, "");
  libtavbak_set_thread_gui(&job->record, job->bak_message, &job->bak_flag);
  libtavdisk_set_thread_gui(&job->record, job->disk_message, &job->disk_flag);
  libtavimg_set_thread_gui(&job->record, job->img_message, &job->img_flag);
}

EngineBinding::~EngineBinding() {
  // Unloads only if load_storage was called, whether or not the load succeeded.
  if (loaded_) libtavimg_unload_image(libtavimg_get_storage_data());
}

bool EngineBinding::load_storage(const std::string& dir, const std::string& base) {
  STORAGE_DATA* storage = libtavimg_get_storage_data();
  loaded_ = true;  // a failed load may hold files: unload either way
  // A slash is appended when missing, so "/srv/b" becomes "/srv/b/"; an empty dir stays empty.
  const std::string with_slash = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::optional<ScopedFileIdentity> as;
  // Only a non-root owner with a bus name has its identity taken on, and that identity is held for
  // the whole load.
  if (job_->owner.uid != 0 && !job_->owner.bus_name.empty()) {
    as.emplace(identity_of(job_->owner));
    if (!as->ok()) return false;
  }
  // A load counts only if the library returns 0 and at least one snapshot came in.
  return libtavimg_load_image2(storage, with_slash.c_str(), base.c_str(), 0) == 0 && !storage->snaps.empty();
}

void EngineBinding::run(const std::function<int()>& start, JobEvent* finished) {
  finished->result = -1;
  // A cancel asked for before the start skips the run and marks it cancelled.
  if (job_->cancel_requested.load()) {
    finished->cancelled = true;
    return;
  }
  // A start() of 0 means the engine did not start; the engine's own message is used when it left
  // one.
  if (start() == 0) {
    finished->report = job_->bak_message[0] != '\0' ? job_->bak_message : "the engine did not start the run";
    return;
  }
  const std::optional<int64_t> result = job_->sink->work_done();
  finished->result = result.value_or(-1);
  // A negative result counts as a cancel when either cancel flag is set. A non-negative result is
  // never marked cancelled.
  finished->cancelled = (job_->record.cancel.load() != 0 || job_->cancel_requested.load()) && finished->result < 0;
  if (finished->result < 0 && !finished->cancelled) {
    // Report priority: engine message, then disk library, then image library, even if that last
    // one is empty.
    finished->report = job_->bak_message[0] != '\0'    ? job_->bak_message
                       : job_->disk_message[0] != '\0' ? job_->disk_message
                                                       : job_->img_message;
  }
}

void give_to_caller(const Caller& caller, const std::string& path) {
  // Root callers, callers with no bus name, and a service that is not root are skipped. chown
  // failures are ignored.
  if (caller.uid == 0 || caller.bus_name.empty() || ::geteuid() != 0) return;
  (void)!::chown(path.c_str(), caller.uid, caller.gid);
}

}  // namespace tav::serv
