// Mounts in the rescue system, whose start script mounts every partition it can read read-only
// (ext without replaying its journal): the backup directory's file system is mounted again
// read-write before a one-key backup writes to it, and the partition a one-key restore
// overwrites is unmounted first. Application services (TavPub2).
#pragma once

#include <string>

#include "core/status.h"

struct BACKUP_PARTITION_INFO;

namespace tav::services {

// Makes the file system mounted at `mount_point` writable: nothing when it is; otherwise it is
// unmounted and mounted again read-write from the same device (a remount cannot lift ext's
// "noload"). Errors name the mount point and the reason; a file system that was unmounted is
// mounted read-only again when the read-write mount fails.
Status mount_writable(const std::string& mount_point);

// Unmounts every mount of the partition (its device, or a loop device over it). invalid_argument
// naming the mount point when one cannot be unmounted.
Status unmount_partition(const BACKUP_PARTITION_INFO* part);

}  // namespace tav::services
