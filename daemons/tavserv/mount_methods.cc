// The checks and the work of a mount asked through the service.
#include "daemons/tavserv/mount_methods.h"

#include <sys/stat.h>
#include <unistd.h>

#include "daemons/tavserv/caller_access.h"
#include "format/image_name.h"
#include "services/mount_client.h"

namespace tav::serv {

// The checks run in a fixed order and stop at the first failure: the mount point's form, the
// record's folder, base and volume range, then the caller's rights on the folder and on each
// volume, then the mount point itself. Every failure is invalid_argument, and only the three
// rights failures set *access_denied.
Status check_mount_request(const Caller& caller, const mount::MountInformation& info, const std::string& mount_point,
                           bool* access_denied) {
  *access_denied = false;
  // The empty test comes first, so mount_point[0] is never read on an empty string.
  if (mount_point.empty() || mount_point[0] != '/') {
    return Status::invalid_argument("the mount point \"" + mount_point + "\" is not an absolute path");
  }
  std::string folder, base;
  if (!mount::get_mount_path(info, &folder, &base) || folder.empty() || base.empty()) {
    return Status::invalid_argument("the record names no storage folder and base name");
  }
  if (folder[0] != '/') return Status::invalid_argument("the storage folder \"" + folder + "\" is not an absolute path");
  // Equal bounds are allowed and mean a single volume; for example, 3..3 checks only volume 3.
  if (info.min_seq > info.max_seq) return Status::invalid_argument("the record's volume range is empty");
  // Search (X_OK) as well as read is needed, because the daemon must reach the volume files inside
  // the folder, not only list it.
  if (!caller_may_access(caller, folder, R_OK | X_OK)) {
    *access_denied = true;
    return Status::invalid_argument(folder + ": the caller may not read this storage folder");
  }
  // Every volume the daemon may open for the record, by the user's rights.
  for (uint32_t v = info.min_seq; v <= info.max_seq; ++v) {
    const std::optional<std::string> name = img::image_volume_name(folder, base, int(v));
    // A volume with no name, or one that does not exist, is skipped rather than refused, so this
    // loop only vets files that are actually there.
    if (!name || ::access(name->c_str(), F_OK) != 0) continue;  // a gap the daemon reports itself
    if (!caller_may_access(caller, *name, R_OK)) {
      *access_denied = true;
      return Status::invalid_argument(*name + ": the caller may not read this volume file");
    }
  }
  struct stat st {};
  // The same refusal covers a path that cannot be stat'ed and one that exists but is not a
  // directory.
  if (::stat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::invalid_argument(mount_point + ": not an existing directory");
  }
  // Root may use any directory. Anyone else must own it; only ownership is compared here, not the
  // mode bits.
  if (caller.uid != 0 && st.st_uid != caller.uid) {
    *access_denied = true;
    return Status::invalid_argument(mount_point + ": the mount point does not belong to the caller");
  }
  return Status::ok();
}

Status mount_for(const mount::MountInformation& info, const std::string& mount_point, bool allow_exec,
                 mount::MountInformation* reply) {
  if (Status st = services::start_daemon(); !st.is_ok()) return st.with_prefix("the mount daemon is not available: ");
  *reply = info;
  services::MountOptions options;
  options.allow_exec = allow_exec;
  return services::mount_snapshot(reply, mount_point, services::kDiskDevice, options);
}

}  // namespace tav::serv
