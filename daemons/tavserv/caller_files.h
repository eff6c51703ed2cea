// Files a job touches with the rights of the user who asked for it, not the service's: the
// volume files of the storage it reads, and the disk image files it reads or writes. Opening them
// as that user (the calling thread's file identity switched for the open) leaves no gap between a
// check of the user's rights and the open: a file swapped for a link to one the user may not
// touch after the check is refused by the open itself.
#pragma once

#include <string>

#include "core/file_identity.h"
#include "daemons/tavserv/job.h"

namespace tav::serv {

// The caller's user as files see it.
FileIdentity identity_of(const Caller& caller);

// For its lifetime, the process's storage opens its volume files (from any thread) with the
// rights of `caller` (nothing changes for root or a task run of the service). One at a time:
// jobs run one at a time.
class VolumesAsCaller {
 public:
  explicit VolumesAsCaller(const Caller& caller);
  ~VolumesAsCaller();
  VolumesAsCaller(const VolumesAsCaller&) = delete;
  VolumesAsCaller& operator=(const VolumesAsCaller&) = delete;

 private:
  bool active_ = false;
};

// Opens `path` with open(2) `flags` (O_CLOEXEC added) by the rights of `caller`; -1 with errno
// otherwise (EPERM when those rights cannot be taken on).
int open_as_caller(const Caller& caller, const std::string& path, int flags);

// A path that names the very file `fd` holds open, for code that opens files by name: every open
// of it reaches that file, whatever happens to the names the user gave it.
std::string held_file_path(int fd);

}  // namespace tav::serv
