// Remounting the backup drive and unmounting a restore's destination in the rescue system.
#include "services/rescue_mounts.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "disk/disk.h"
#include "disk/mount_table.h"

namespace tav::services {

namespace {

// Lets the rescue system change what its start script mounted read-only: mount_writable finds the
// topmost mount of a path in the mount table and mounts its device again read-write, and
// unmount_partition unmounts every mount of a partition. without_slash drops trailing slashes so
// that a path compares equal to the table's entry, but keeps a lone "/": "/media/sda1//" gives
// "/media/sda1".
std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

Status mount_writable(const std::string& mount_point) {
  const std::string target = without_slash(mount_point);
  const disk::MountEntry* found = nullptr;
  const std::vector<disk::MountEntry> mounts = disk::read_mounts();
  for (const disk::MountEntry& m : mounts) {
    if (m.mount_point == target) found = &m;  // the last one is on top
  }
  if (found == nullptr) return Status::not_found(target + " is not a mount point");
  if (!found->read_only) return Status::ok();
  if (::umount2(target.c_str(), 0) != 0) {
    return Status::io_error("cannot unmount " + target + " to mount it read-write: " + std::strerror(errno));
  }
  if (::mount(found->source.c_str(), target.c_str(), found->fs_type.c_str(), 0, nullptr) == 0) return Status::ok();
  // Kept before the read-only mount below can overwrite errno; that mount's own result is not
  // checked.
  const int e = errno;
  ::mount(found->source.c_str(), target.c_str(), found->fs_type.c_str(), MS_RDONLY, nullptr);
  return Status::io_error("cannot mount " + found->source + " read-write on " + target + ": " + std::strerror(e));
}

Status unmount_partition(const BACKUP_PARTITION_INFO* part) {
  for (const disk::MountEntry& m : disk::partition_mounts(part)) {
    // Stops at the first mount that will not go; mounts unmounted before it stay unmounted.
    if (::umount2(m.mount_point.c_str(), 0) != 0) {
      return Status::invalid_argument("cannot unmount " + m.mount_point + " before it is overwritten: " +
                                      std::strerror(errno));
    }
  }
  return Status::ok();
}

}  // namespace tav::services
