// Exporting a snapshot partition into a sparse raw image file.
#include "services/partition_export.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "image/image_catalogue.h"
#include "image/image_reader.h"

namespace tav::services {

namespace {

// Sectors read and written at a time (4 MiB).
constexpr uint32_t kChunkSectors = 8192;

// A half-open range [begin, end) of sector numbers inside the partition; begin < end for every
// range that stored_ranges returns.
struct SectorRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The stored sectors of an opened partition: the data runs of its combined vector inside the
// partition, sorted and merged.
std::vector<SectorRange> stored_ranges(const IMAGE_RUN_VECTOR* runs, uint64_t sector_count) {
  std::vector<SectorRange> ranges;
  if (runs == nullptr || runs->runs == nullptr) return ranges;
  for (uint32_t i = 0; i < runs->run_count; ++i) {
    const IMAGE_RUN* r = runs->runs[i];
    // Null entries and runs of type RUN_TYPE_MINUS add no sectors; every other run counts as
    // stored data.
    if (r == nullptr || r->type == RUN_TYPE_MINUS) continue;
    const uint64_t begin = r->value.Begin;
    // The end is clipped to the partition's sector count. A run that starts at or past the end
    // then has begin >= end and is dropped.
    const uint64_t end = std::min(run_end(*r), sector_count);
    if (begin < end) ranges.push_back({begin, end});
  }
  // Sorting by begin lets a single pass merge overlapping or touching ranges. For example, [0,10),
  // [10,20) and [5,12) sort to [0,10), [5,12), [10,20) and merge to [0,20). No sector is read
  // twice, and writes stay in ascending order.
  std::sort(ranges.begin(), ranges.end(), [](const SectorRange& a, const SectorRange& b) { return a.begin < b.begin; });
  std::vector<SectorRange> merged;
  for (const SectorRange& r : ranges) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Compares in slices of at most 4096 bytes against one static zero block. A size of 0 gives true.
bool all_zero(const uint8_t* data, size_t size) {
  static const uint8_t kZeros[4096] = {};
  while (size > 0) {
    const size_t n = std::min(size, sizeof kZeros);
    if (std::memcmp(data, kZeros, n) != 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

// errno, or EIO when a call failed without setting it.
int errno_or_eio() { return errno != 0 ? errno : EIO; }

// Reads the stored ranges of the opened `part` into `write`, with progress and Ctrl-C through the
// record. Runs with the record in worker mode so that the reader's questions go to the face.
Status copy_partition(BACKUP_PARTITION_INFO* part, const std::vector<SectorRange>& ranges, const ImageWriter& write,
                      THREAD_GUI_DATA* record, const std::string& what) {
  // Progress is counted in stored sectors only, so its total is the summed length of the merged
  // ranges.
  uint64_t total = 0;
  for (const SectorRange& r : ranges) total += r.end - r.begin;
  GUI_OPS* ops = record->ops;
  ops->set_prompt_message(record, what.c_str());
  ops->set_progress_total(record, total);
  ops->set_sub_progress_total(record, int64_t(total), 1.0);
  ops->update_percentage(record);

  // One chunk buffer of kChunkSectors sectors, reused for every read.
  std::vector<uint8_t> buffer(size_t{kChunkSectors} * kSectorSize);
  for (const SectorRange& r : ranges) {
    for (uint64_t sector = r.begin; sector < r.end;) {
      // The cancel flag is checked before each chunk, so a cancel stops the copy within one
      // chunk's read.
      if (record->cancel.load() != 0) return Status::cancelled("cancelled");
      // The last chunk of a range is shorter. For example, a 10000-sector range reads 8192
      // sectors, then 1808.
      const uint32_t count = uint32_t(std::min<uint64_t>(kChunkSectors, r.end - sector));
      // errno is cleared so that a reader failing without setting it is reported as EIO.
      errno = 0;
      const int64_t got = part->ops->read_sectors(part, sector, count, buffer.data());
      if (got != int64_t(count)) {
        // errno is saved before anything else can change it. A failed read that happens once the
        // cancel flag is up is reported as cancelled, not as an I/O error.
        const int e = errno_or_eio();
        if (record->cancel.load() != 0) return Status::cancelled("cancelled");
        // The message gives the chunk's inclusive sector span, so it ends at sector + count - 1.
        return Status::io_error("reading sectors " + std::to_string(sector) + "-" + std::to_string(sector + count - 1) +
                                " failed: " + std::strerror(e));
      }
      const size_t bytes = size_t{count} * kSectorSize;
      // An all-zero chunk is not written and stays a hole. The file's final size is set later, so
      // holes read back as zeros. The byte offset in the image equals the offset in the partition.
      if (!all_zero(buffer.data(), bytes)) {
        Status st = write(buffer.data(), bytes, sector * kSectorSize);
        if (!st.is_ok()) return st.with_prefix("writing the file failed: ");
      }
      // Progress also advances for skipped zero chunks, so it reaches the total computed above.
      ops->sub_progress_update(record, count);
      sector += count;
    }
  }
  ops->update_percentage(record);
  return Status::ok();
}

}  // namespace

// pwrite may write fewer bytes than asked, so it loops until all are written. EINTR is retried,
// and a write of 0 bytes is reported as ENOSPC.
Status write_all_at(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::io_error(std::strerror(n < 0 ? errno : ENOSPC));
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return Status::ok();
}

Status export_partition(BACKUP_PARTITION_INFO* part, const ImageWriter& write, THREAD_GUI_DATA* record,
                        const std::string& what) {
  // errno is cleared so that an open failing without setting it reads as EIO.
  errno = 0;
  if (part->ops->open(part, disk::kOpenRead) < 0) {
    return Status::io_error(std::string("cannot open the partition: ") + std::strerror(errno_or_eio()));
  }
  // The stored ranges are taken from the run vector only after the open has succeeded.
  const std::vector<SectorRange> ranges = stored_ranges(libtavimg_get_part_run_vector(part), part->sector_count);
  Status result = copy_partition(part, ranges, write, record, what);
  // The partition is closed whether the copy succeeded, failed or was cancelled.
  part->ops->close(part);
  return result;
}

Status check_export_file(const std::string& path, bool replace, const FileIdentity* as) {
  // When `as` is given, the user's rights are held while stat and lstat run below.
  std::optional<ScopedFileIdentity> identity;
  if (as != nullptr) {
    identity.emplace(*as);
    if (!identity->ok()) return Status::io_error(path + ": cannot take on the user's rights to look at it");
  }
  struct stat st {};
  // stat follows symbolic links. ENOENT followed by a successful lstat therefore means the name is
  // a dangling link.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      struct stat lst {};
      // A dangling symbolic link: renaming over it would drop the link silently.
      if (::lstat(path.c_str(), &lst) == 0 && !replace) {
        return Status::invalid_argument(path + ": exists (use --force to replace it)");
      }
      // A name that does not exist at all, or a dangling link when `replace` is set, is accepted.
      return Status::ok();
    }
    // Any other stat failure, such as EACCES on a directory of the path, is an I/O error.
    return Status::io_error(path + ": " + std::strerror(errno));
  }
  // Devices, directories and other non-regular files are refused even with `replace`. Only an
  // existing regular file then depends on `replace`.
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    return Status::invalid_argument(path + ": is a device; tav export writes files only");
  }
  if (S_ISDIR(st.st_mode)) return Status::invalid_argument(path + ": is a directory");
  if (!S_ISREG(st.st_mode)) return Status::invalid_argument(path + ": is not a regular file");
  if (!replace) return Status::invalid_argument(path + ": exists (use --force to replace it)");
  return Status::ok();
}

ExportFile::~ExportFile() {
  // path_ holds a name only between a successful create and a successful commit, so a placed file
  // is never removed here.
  if (path_.empty()) return;
  std::optional<ScopedFileIdentity> identity;
  // The temporary file is removed with the same rights it was created with.
  if (as_) identity.emplace(*as_);
  ::unlink(path_.c_str());
}

Status ExportFile::create(const std::string& final_path) {
  // For example, "a/b/out.img" gives dir_ "a/b" and the pattern "a/b/.out.img.tav-XXXXXX".
  // "out.img" gives "." and "/out.img" gives "/".
  const size_t slash = final_path.rfind('/');
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : final_path.substr(0, slash));
  const std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
  std::string pattern =
      (slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1)) + "." + name + ".tav-XXXXXX";
  std::optional<ScopedFileIdentity> identity;
  if (as_) {
    identity.emplace(*as_);
    if (!identity->ok()) return Status::io_error("cannot take on the user's rights to create a file in " + dir_);
  }
  // mkostemp fills in the Xs of `pattern` in place, so the pattern becomes the temporary file's
  // real name, kept in path_. It runs under the user's identity, so the file belongs to that user.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Status::io_error("cannot create a file in " + dir_ + ": " + std::strerror(errno));
  fd_.reset(fd);
  path_ = pattern;
  return Status::ok();
}

Status ExportFile::commit(const std::string& final_path, uint64_t size_bytes, bool replace) {
  // The size is set explicitly because trailing holes were never written. Without it, the file
  // would end at the last non-zero chunk.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size_bytes)) != 0) {
    return Status::io_error(std::string("cannot set the file size: ") + std::strerror(errno));
  }
  // Data is synced and closed before the rename, so the final name only ever shows complete data.
  if (::fsync(fd_.get()) != 0) return Status::io_error(std::string("cannot write the file: ") + std::strerror(errno));
  // The descriptor is released from fd_ before closing, so it is not closed a second time and a
  // close error can be reported.
  const int fd = fd_.release();
  if (::close(fd) != 0) return Status::io_error(std::string("cannot write the file: ") + std::strerror(errno));
  std::optional<ScopedFileIdentity> identity;
  if (as_) {
    identity.emplace(*as_);
    if (!identity->ok()) return Status::io_error("cannot take on the user's rights to rename " + path_);
  }
  // With `replace`, rename swaps in the new file over any existing one in a single step.
  if (replace) {
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
      return Status::io_error("cannot rename " + path_ + ": " + std::strerror(errno));
    }
  } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    const int e = errno;
    if (e == EEXIST) return Status::io_error(final_path + ": exists (use --force to replace it)");
    // The hard-link fallback is tried only when the no-replace rename is unsupported. The error
    // then reports the link's errno; otherwise it reports the rename's.
    if ((e != EINVAL && e != ENOSYS) || ::link(path_.c_str(), final_path.c_str()) != 0) {
      return Status::io_error("cannot rename " + path_ + ": " + std::strerror(e == EINVAL || e == ENOSYS ? errno : e));
    }
    ::unlink(path_.c_str());
  }
  // Clearing path_ keeps the destructor from unlinking the file that is now in place.
  path_.clear();
  // Syncing the directory makes the rename itself durable.
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());  // the data is in place; a refused sync changes nothing
  return Status::ok();
}

}  // namespace tav::services
