// Restore and clone onto a smaller partition through a shrunk temporary copy.
#include "engine/restore_shrink.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/progress_channel.h"
#include "core/sector_text.h"
#include "core/trace.h"
#include "disk/device_io.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "engine/backup_texts.h"
#include "engine/engine_channel.h"
#include "engine/engine_run.h"
#include "engine/restore_checks.h"

namespace tav::engine {
namespace {

// Room kept free beyond the used data in the temporary directory: the file system's own
// metadata beyond what it reports as used, and what the resizing tools write while they work.
constexpr uint64_t kTempSlackBytes = 16ull << 20;

std::string mib_text(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

bool shrink_handles(uint32_t type_code) {
  return type_code == disk::FS_EXT || type_code == disk::FS_NTFS || type_code == disk::FS_FAT16 ||
         type_code == disk::FS_FAT32;
}

uint32_t type_of(const BACKUP_PARTITION_INFO& part) {
  return part.ops_fs != nullptr ? part.ops_fs->type_code : disk::FS_UNKNOWN;
}

// The temporary file: made without a name in its directory (O_TMPFILE), so it goes away in every
// outcome, and reached through /proc/PID/fd/N. Tools that look their device up in the mount
// table (ntfsresize) need a real path: name() links one for the time they run. Where the file
// system of the directory makes no unnamed files, the file has a name until the object goes.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    closing_ = true;
    unname();
    if (fd_ >= 0) ::close(fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Status create(const std::string& dir, uint64_t bytes) {
    dir_ = dir;
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string pattern = dir + "/tav-shrink-XXXXXX";
      fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd_ < 0) return Status::io_error("cannot make a temporary file in " + dir + ": " + std::strerror(errno));
      name_ = pattern;
    }
    if (::ftruncate(fd_, off_t(bytes)) != 0) {
      return Status::io_error("cannot size the temporary file in " + dir + " to " + mib_text(bytes) + ": " +
                              std::strerror(errno));
    }
    path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    return Status::ok();
  }
  Status resize(uint64_t bytes) {
    if (::ftruncate(fd_, off_t(bytes)) == 0) return Status::ok();
    return Status::io_error(std::string("cannot cut the temporary file: ") + std::strerror(errno));
  }
  // The path the disk library opens it by.
  const std::string& path() const { return path_; }
  // A name in its directory, until unname().
  Status name(std::string* out) {
    if (name_.empty()) {
      for (int i = 0; i < 100 && name_.empty(); ++i) {
        const std::string candidate =
            dir_ + "/tav-shrink-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".img";
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          name_ = candidate;
          linked_ = true;
        } else if (errno != EEXIST) {
          return Status::io_error("cannot name the temporary file in " + dir_ + ": " + std::strerror(errno));
        }
      }
      if (name_.empty()) return Status::io_error("cannot name the temporary file in " + dir_);
    }
    *out = name_;
    return Status::ok();
  }
  // Takes the name away again (the file made without a name), or removes the named file.
  void unname() {
    if (name_.empty() || (!linked_ && fd_ >= 0 && !closing_)) return;
    ::unlink(name_.c_str());
    name_.clear();
    linked_ = false;
  }
 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
  std::string name_;     // its name in dir_, empty when it has none
  bool linked_ = false;  // name_ was linked to the unnamed file
  bool closing_ = false;
};

class ShrinkCopy {
 public:
  ShrinkCopy(COPY_CONTEXT* context, std::string temp_dir)
      : c_(context), src_(context->source), dst_(context->dest), temp_dir_(std::move(temp_dir)) {}
  ~ShrinkCopy() {
    // Whatever the temporary partition left open is closed before the file goes.
    if (part_.fd >= 0 && part_.ops != nullptr && part_.ops->close != nullptr) part_.ops->close(&part_);
  }

  int run();

 private:
  int fail(const std::string& text) {
    TAV_ENGINE_REPORT(bak_report(), false, kIconError, "%s", text.c_str());
    if (c_->error_count != nullptr) c_->error_count->fetch_add(1);
    return -1;
  }
  bool cancelled() const { return c_->cancel != nullptr && c_->cancel->load() != 0; }
  int32_t errors() const { return c_->error_count != nullptr ? c_->error_count->load() : 0; }
  void prompt(const std::string& text) {
    TAV_TRACE(kTraceInfo, 0, "%s", text.c_str());
    if (c_->channel != nullptr) c_->channel->ops->set_prompt_message(c_->channel, text.c_str());
  }
  void step_total(uint64_t used) {
    if (c_->channel != nullptr) {
      c_->channel->ops->set_sub_progress_total(c_->channel, int64_t(std::min<uint64_t>(used, INT64_MAX)), 0.5);
    }
  }
  Status check_temp_room(uint64_t used_bytes) const;
  Status copy_ntfs_backup_boot();
  void make_temp_partition(uint64_t sectors);

  COPY_CONTEXT* c_;
  BACKUP_PARTITION_INFO* src_;
  BACKUP_PARTITION_INFO* dst_;
  std::string temp_dir_;
  TempFile file_;
  _DISK_INFOMATION disk_;
  BACKUP_PARTITION_INFO part_;
  uint64_t used_out_ = 0;  // used sectors of the shrunk copy
};

Status ShrinkCopy::check_temp_room(uint64_t used_bytes) const {
  struct statvfs vfs {};
  if (::statvfs(temp_dir_.c_str(), &vfs) != 0) {
    return Status::invalid_argument("the temporary directory " + temp_dir_ + " cannot be used: " +
                                    std::strerror(errno));
  }
  const uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t needed = used_bytes + kTempSlackBytes;
  if (free_bytes < needed) {
    return Status::invalid_argument("the temporary directory " + temp_dir_ + " has " + mib_text(free_bytes) +
                                    " free, and the shrink of " + tav_get_partition_dev_name(src_) +
                                    " needs " + mib_text(needed) + " there: choose another temporary directory");
  }
  return Status::ok();
}

// The partition over the temporary file: the source's file system and type, the
// destination's place (its boot sectors are fitted to it on the way out anyway).
void ShrinkCopy::make_temp_partition(uint64_t sectors) {
  disk_.path = file_.path();
  disk_.name = "temporary copy";
  disk_.is_file = 1;
  disk_.total_sectors = sectors;
  const _DISK_INFOMATION* geometry = dst_->disk;
  disk_.heads = geometry != nullptr && geometry->heads != 0 ? geometry->heads : 255;
  disk_.sectors_per_track = geometry != nullptr && geometry->sectors_per_track != 0 ? geometry->sectors_per_track : 63;
  disk_.sectors_per_cylinder = disk_.heads * disk_.sectors_per_track;
  disk_.ops = tav_get_disk_operation();
  disk::init_part_record(part_);
  part_.record = src_->record;
  part_.disk = &disk_;
  disk::set_part_extent(part_, 0, sectors);
  part_.ops = tav_get_part_operation();
  part_.ops_fs = src_->ops_fs;
  part_.fs = src_->fs;
  part_.dev_path = file_.path();
  part_.dev_name = "the temporary copy of " + std::string(tav_get_partition_dev_name(src_)) + " in " + temp_dir_;
}

// ntfsresize keeps the backup boot sector in the last sector of the size it was given, past
// the volume's own end, where the copy puts it as it lies in the temporary file (fitted to no
// place): it is rewritten there fitted to the destination's place, as the primary was.
Status ShrinkCopy::copy_ntfs_backup_boot() {
  const uint64_t last = dst_->sector_count - 1;
  uint8_t sector[kSectorSize];
  const bool read =
      part_.ops->open(&part_, disk::kOpenRead) == 0 && part_.ops->read_sectors(&part_, last, 1, sector) == 1;
  part_.ops->close(&part_);
  const disk::BootPlace place = disk::boot_place_of(dst_);
  if (!read || libtavntfs_fix_ntfs_bootsector(sector, place.sectors_per_track, place.heads, place.first_sector) != 0) {
    return Status::ok();  // no backup there: the copy placed it within the volume
  }
  if (dst_->ops->open(dst_, disk::kOpenWrite) < 0) {
    return Status::io_error("cannot open " + std::string(tav_get_partition_dev_name(dst_)) + ": " +
                            std::strerror(errno));
  }
  bool ok = dst_->ops->write_sectors(dst_, last, 1, sector) == 1;
  ok = (dst_->ops->finish == nullptr || dst_->ops->finish(dst_) == 0) && ok;
  const int saved = errno;
  dst_->ops->close(dst_);
  if (ok) return Status::ok();
  return Status::io_error("writing the NTFS backup boot sector of " + std::string(tav_get_partition_dev_name(dst_)) +
                          " failed: " + std::strerror(saved));
}

int ShrinkCopy::run() {
  const uint32_t type = type_of(*src_);
  const uint64_t used = disk::part_used_sectors(*src_);
  if (Status st = check_shrink_fits(*src_, *dst_, false); !st) return fail(st.message());
  if (!shrink_handles(type) || src_->ops_fs->copy == nullptr) {
    return fail(destination_too_small_text(*dst_, *src_));
  }
  if (Status st = check_temp_room(used * kSectorSize); !st) return fail(st.message());
  if (Status st = file_.create(temp_dir_, src_->sector_count * kSectorSize); !st) return fail(st.message());
  make_temp_partition(src_->sector_count);
  const std::string source_name = tav_get_partition_dev_name(src_);
  const std::string dest_name = tav_get_partition_dev_name(dst_);
  const std::string source_size = sectors_text(src_->sector_count);
  TAV_TRACE(kTraceInfo, 0, "%s (%s) goes onto the smaller %s (%s) through a temporary copy in %s",
            source_name.c_str(), source_size.c_str(), dest_name.c_str(),
            sectors_text(dst_->sector_count).c_str(), temp_dir_.c_str());

  // 1: the file system into the temporary file, at the source's size.
  COPY_CONTEXT into = *c_;
  into.dest = &part_;
  step_total(used);
  if (src_->ops_fs->copy(&into) != 0 || errors() > 0) return -1;  // reported and counted there
  if (cancelled()) return 0;
  fill_step(c_->channel);

  // 2: shrunk there, when what it needs fits the destination.
  prompt("Shrinking the file system of " + source_name + " to " + sectors_text(dst_->sector_count));
  const FILE_SYSTEM_TYPE* handler = src_->ops_fs;
  std::string named;
  if (Status st = file_.name(&named); !st) return fail(st.message());
  part_.dev_path = named;
  if (handler->min_size_bytes != nullptr) {
    const int64_t min_bytes = handler->min_size_bytes(&part_);
    const uint64_t needed = min_bytes > 0 ? (uint64_t(min_bytes) + kSectorSize - 1) / kSectorSize : 0;
    if (needed > dst_->sector_count) {
      return fail("The file system of " + source_name + " needs " + sectors_text(needed) + " even when shrunk, and " +
                  dest_name + " has " + sectors_text(dst_->sector_count) + ".");
    }
  }
  if (Status st = disk::shrink_file_system(&part_, type, dst_->sector_count); !st) {
    return fail("The file system of " + source_name + " could not be shrunk to fit " + dest_name + " (" +
                sectors_text(dst_->sector_count) + "): " + st.message());
  }
  part_.dev_path = file_.path();
  file_.unname();
  if (cancelled()) return 0;
  if (Status st = file_.resize(dst_->sector_count * kSectorSize); !st) return fail(st.message());
  disk_.total_sectors = dst_->sector_count;
  disk::set_part_extent(part_, 0, dst_->sector_count);
  if (handler->probe != nullptr && handler->probe(&part_) != 1) {
    return fail("The shrunk file system of " + source_name + " does not fit in " + sectors_text(dst_->sector_count) +
                ": nothing was written to " + dest_name + ".");
  }
  if (handler->prepare != nullptr && handler->prepare(&part_) == 0) used_out_ = disk::part_used_sectors(part_);

  // 3: its used sectors onto the destination, at equal sizes.
  COPY_CONTEXT out = *c_;
  out.source = &part_;
  out.source_runs = nullptr;
  step_total(used_out_ != 0 ? used_out_ : used);
  prompt("Copying the shrunk file system onto " + dest_name);
  if (handler->copy(&out) != 0) return -1;
  if (cancelled() || type != disk::FS_NTFS) return 0;
  if (Status st = copy_ntfs_backup_boot(); !st) return fail(st.message());
  return 0;
}

}  // namespace

std::string shrink_temp_directory(const std::string& chosen) {
  if (!chosen.empty()) return chosen;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/var/tmp";
}

bool copy_needs_shrink(const BACKUP_PARTITION_INFO& source, const BACKUP_PARTITION_INFO& dest) {
  return dest.sector_count < source.sector_count && shrink_handles(type_of(source));
}

Status check_shrink_fits(const BACKUP_PARTITION_INFO& source, const BACKUP_PARTITION_INFO& dest, bool sector_mode) {
  if (dest.sector_count >= source.sector_count) return Status::ok();
  if (sector_mode || !shrink_handles(type_of(source))) {
    return Status::invalid_argument(destination_too_small_text(dest, source));
  }
  uint64_t used = disk::part_used_sectors(source);
  const uint32_t type = type_of(source);
  if ((type == disk::FS_FAT16 || type == disk::FS_FAT32) && source.ops_fs->min_size_bytes != nullptr) {
    // Our own FAT shrink knows exactly how far it gets (the clusters its FAT type needs), so a
    // copy it cannot make is refused here rather than after the temporary copy.
    const int64_t bytes = source.ops_fs->min_size_bytes(const_cast<BACKUP_PARTITION_INFO*>(&source));
    if (bytes > 0) used = std::max(used, (uint64_t(bytes) + kSectorSize - 1) / kSectorSize);
  }
  if (used > dest.sector_count) {
    return Status::invalid_argument("the destination is too small: " + std::string(tav_get_partition_dev_name(&dest)) +
                                    " has " + sectors_text(dest.sector_count) + ", the file system of " +
                                    tav_get_partition_dev_name(&source) + " needs " + sectors_text(used) +
                                    "; choose a partition at least that large");
  }
  return Status::ok();
}

int copy_onto_smaller_partition(COPY_CONTEXT* context, const std::string& temp_dir) {
  if (context == nullptr || context->source == nullptr || context->dest == nullptr) return -1;
  try {
    return ShrinkCopy(context, temp_dir).run();
  } catch (const std::bad_alloc&) {
    TAV_ENGINE_REPORT(bak_report(), false, kIconError, "Out of memory while copying onto a smaller partition.");
    if (context->error_count != nullptr) context->error_count->fetch_add(1);
    return -1;
  }
}

}  // namespace tav::engine
