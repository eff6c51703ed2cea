// Opening files with the rights of a job's caller.
#include "daemons/tavserv/caller_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "image/image_catalogue.h"
#include "image/image_storage.h"

namespace tav::serv {

namespace {

// The identity read by open_volume_as_caller, which may run on any thread that opens volumes.
std::mutex g_mutex;
FileIdentity g_volume_identity;  // guarded by g_mutex

// Installed as the storage's open_volume hook. It copies the identity under the lock, takes it on
// for this open alone, and refuses with EPERM when it cannot.
int open_volume_as_caller(const char* path) {
  FileIdentity who;
  {
    std::lock_guard lock(g_mutex);
    who = g_volume_identity;
  }
  ScopedFileIdentity as(who);
  if (!as.ok()) {
    errno = EPERM;
    return -1;
  }
  return img::open_volume_default(path);
}

}  // namespace

FileIdentity identity_of(const Caller& caller) { return FileIdentity{caller.uid, caller.gid, caller.groups}; }

VolumesAsCaller::VolumesAsCaller(const Caller& caller) {
  // Root callers and callers with no bus name keep the default hook, and active_ stays false.
  if (caller.uid == 0 || caller.bus_name.empty()) return;
  {
    std::lock_guard lock(g_mutex);
    // The identity is stored before the hook is swapped in, so the hook never opens with an older
    // one.
    g_volume_identity = identity_of(caller);
  }
  libtavimg_get_storage_data()->open_volume = open_volume_as_caller;
  active_ = true;
}

VolumesAsCaller::~VolumesAsCaller() {
  // Restores the default hook only when this object installed the other one.
  if (active_) libtavimg_get_storage_data()->open_volume = img::open_volume_default;
}

int open_as_caller(const Caller& caller, const std::string& path, int flags) {
  ScopedFileIdentity as(identity_of(caller));
  if (!as.ok()) {
    errno = EPERM;
    return -1;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The /proc path of this process's descriptor, for example "/proc/1234/fd/7".
std::string held_file_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace tav::serv
