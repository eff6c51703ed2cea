// The storage lock and the leftovers of killed runs.
#include "services/storage_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "format/image_name.h"
#include "image/image_catalogue.h"

namespace tav::services {

StorageLock::~StorageLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the lock go
}

Status StorageLock::acquire(const std::string& dir) {
  // O_DIRECTORY makes a path that is not a directory fail here as an io_error. O_CLOEXEC keeps the
  // descriptor, and with it the lock, out of programs this process executes.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::io_error(dir + ": " + std::strerror(errno));
  // LOCK_NB fails at once with EWOULDBLOCK instead of waiting for the holder.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Status::invalid_argument(dir + ": " + kStorageBusyText);
    return Status::io_error(dir + ": cannot lock: " + std::strerror(err));
  }
  // A second acquire on the same object locks the new directory first and only then drops the old
  // descriptor. On failure, the old lock is kept.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Status::ok();
}

Status unfinished_leftovers(const std::string& dir, const std::string& base_name, const STORAGE_DATA* loaded,
                            std::vector<std::string>* names) {
  names->clear();
  std::vector<img::VolumeFileName> files;
  if (Status s = img::list_volume_names(dir, base_name, false, &files); !s) return s;
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (const img::VolumeFileName& f : files) {
    bool named = false;
    if (loaded != nullptr) {
      // A volume counts as named when a snapshot that has its first volume and a positive
      // total_vol covers it. For example, first_vol 5 with total_vol 3 covers volumes 5, 6 and 7.
      for (const auto& s : loaded->snaps) {
        if (s->from_first_vol != 0 && s->total_vol > 0 && f.number >= s->first_vol &&
            f.number < uint64_t{s->first_vol} + s->total_vol) {
          named = true;
        }
      }
    }
    if (!named && img::volume_unfinished(prefix + f.name, base_name)) names->push_back(f.name);
  }
  return Status::ok();
}

Status remove_volume_files(const std::string& dir, const std::vector<std::string>& names) {
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) {
    // ENOENT is ignored, so a file already gone counts as removed and a repeated call succeeds.
    // The first other failure stops the loop, and later names are left in place.
    if (::unlink((prefix + name).c_str()) != 0 && errno != ENOENT) {
      return Status::io_error("cannot remove " + prefix + name + ": " + std::strerror(errno));
    }
  }
  return Status::ok();
}

}  // namespace tav::services
