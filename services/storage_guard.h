// What keeps a storage directory usable by the writers (a backup, a snapshot's deletion): an
// exclusive lock on the directory while one writes, and the volume files a killed run left.
// Application services (TavPub2).
#pragma once

#include <string>
#include <vector>

#include "core/status.h"
#include "image/image_storage.h"

namespace tav::services {

// The text of a refusal because another writer holds the storage.
constexpr char kStorageBusyText[] = "another backup is writing here";

// An exclusive advisory lock (flock) on the storage directory, held while the object lives; the
// kernel lets it go when the process dies, so a killed run never leaves it behind. Readers do
// not take it.
class StorageLock {
 public:
  StorageLock() = default;
  ~StorageLock();
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  // Takes the lock without waiting. invalid_argument with "DIR: another backup is writing here"
  // when another process holds it; io_error when the directory cannot be opened.
  Status acquire(const std::string& dir);

 private:
  int fd_ = -1;
};

// The unfinished volume files (img::volume_unfinished) of `base_name` in `dir` that no complete
// snapshot of `loaded` names (may be null: none loaded), as file names in volume order.
Status unfinished_leftovers(const std::string& dir, const std::string& base_name, const STORAGE_DATA* loaded,
                            std::vector<std::string>* names);

// Removes the files `names` of `dir`; io_error naming the first that cannot be removed.
Status remove_volume_files(const std::string& dir, const std::vector<std::string>& names);

}  // namespace tav::services
