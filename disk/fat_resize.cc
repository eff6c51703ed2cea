// The parts of a FAT resize that growing and shrinking share.
#include "disk/fat_resize.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/byte_order.h"
#include "core/trace.h"
#include "disk/fat_boot_sector.h"
#include "disk/mount_table.h"

namespace tav::disk::fat {
namespace {

namespace boot = boot_layout;
namespace fsinfo = fsinfo_layout;

// An FSInfo sector counts only when its lead signature, its struct signature and the boot
// signature all match. read_boot_sectors empties a sector that fails this, so that sector is never
// patched or written back.
bool is_fsinfo(const uint8_t* s) {
  return get_le32(s + fsinfo::kLeadSignature) == fsinfo::kLeadSignatureValue &&
         get_le32(s + fsinfo::kStructSignature) == fsinfo::kStructSignatureValue && has_boot_signature(s);
}

// Writes the new total and FAT size into a boot sector.
void patch_boot_sector(uint8_t* b, FatKind kind, const ResizedLayout& layout) {
  // A boot sector that kept its total in the 16-bit field keeps doing so while the new total still
  // fits. Otherwise the 16-bit field is zeroed and the 32-bit field carries the total; for
  // example, 70000 sectors go to the 32-bit field.
  const bool used_16bit_total = get_le16(b + boot::kTotalSectors16) != 0;
  if (used_16bit_total && layout.total_sectors <= UINT16_MAX) {
    put_le16(b + boot::kTotalSectors16, uint16_t(layout.total_sectors));
  } else {
    put_le16(b + boot::kTotalSectors16, 0);
    put_le32(b + boot::kTotalSectors32, uint32_t(layout.total_sectors));
  }
  // FAT32 keeps the FAT size in its own 32-bit field, FAT12/16 in the 16-bit one, so the kind
  // chooses the offset.
  if (kind == FatKind::kFat32) {
    put_le32(b + boot::kFat32FatSize, uint32_t(layout.fat_sectors));
  } else {
    put_le16(b + boot::kFatSize16, uint16_t(layout.fat_sectors));
  }
}

}  // namespace

uint64_t fat_sectors_for(FatKind kind, uint64_t clusters) {
  // The two reserved entries before cluster 2 are counted too. Example: FAT16 with 1000 clusters
  // gives 1002 * 16 = 16032 bits, which rounds up to 4 sectors of 4096 bits.
  const uint64_t bits = (clusters + 2) * bits_per_entry(kind);
  const uint64_t sector_bits = uint64_t{kSectorSize} * 8;
  return (bits + sector_bits - 1) / sector_bits;
}

uint64_t metadata_sectors(const Geometry& g, uint64_t fat_sectors) {
  return g.reserved_sectors + g.fat_count * fat_sectors + g.root_dir_sectors;
}

uint64_t clusters_in(const Geometry& g, uint64_t total, uint64_t fat_sectors) {
  const uint64_t meta = metadata_sectors(g, fat_sectors);
  // A total that does not cover the metadata holds no clusters. The division drops a partial
  // cluster at the end.
  return total > meta ? (total - meta) / g.sectors_per_cluster : 0;
}

uint64_t smallest_fat_for(const Geometry& g, uint64_t total, uint64_t max_clusters, uint64_t low, uint64_t high) {
  // covers(f) holds when FATs of f sectors describe every cluster left after them. A larger f
  // leaves fewer clusters, so once covers is true it stays true for all larger f.
  auto covers = [&](uint64_t f) {
    return fat_sectors_for(g.kind, std::min(clusters_in(g, total, f), max_clusters)) <= f;
  };
  // The invariant is that high covers and every size below low does not; mid rounds down, so the
  // range always narrows. Example: low 1, high 8, covering from 3 up: mid 4 covers, so high 4; mid
  // 2 fails, so low 3; mid 3 covers, so the result is 3.
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (covers(mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return high;
}

void clear_bits_from(uint8_t* bytes, size_t size, uint64_t first_bit) {
  // A start inside a byte keeps that byte's lower bits, which belong to the earlier entry.
  // Example: first_bit 12 keeps byte 1 masked with 0x0F and zeroes bytes 2 onward; a start past
  // the end changes nothing.
  size_t byte = size_t(first_bit / 8);
  if (byte >= size) return;
  if (first_bit % 8 != 0) {
    bytes[byte] &= uint8_t((1u << (first_bit % 8)) - 1);
    ++byte;
  }
  std::memset(bytes + byte, 0, size - byte);
}

WriteOpenScope::WriteOpenScope(BACKUP_PARTITION_INFO* part) : part_(part) {
  // Here nothing is opened, opened_ stays false and the destructor leaves the partition alone.
  if (part->open_mode == kOpenWrite) return;
  // Taken before the reopen so the destructor can give back read access after closing.
  was_open_for_reading_ = part->open_mode == kOpenRead || part->fd >= 0;
  // Cleared so an open that fails without setting errno reports EIO, not an error left over from
  // earlier.
  errno = 0;
  if (part->ops->open(part, kOpenWrite) < 0) {
    status_ = Status::io_error(std::string("cannot open it for writing: ") + std::strerror(errno != 0 ? errno : EIO));
    return;
  }
  opened_ = true;
}

WriteOpenScope::~WriteOpenScope() {
  if (!opened_) return;
  // errno is restored so the cleanup does not replace an error the caller is about to report.
  const int saved = errno;
  if (part_->ops->close != nullptr) part_->ops->close(part_);
  if (was_open_for_reading_) part_->ops->open(part_, kOpenRead);
  errno = saved;
}

Status FatResizer::read(uint64_t first, uint32_t count, uint8_t* buffer) {
  errno = 0;
  // A short transfer counts as a failure, the same as an error.
  if (part_->ops->read_sectors(part_, first, count, buffer) == int64_t{count}) return Status::ok();
  return Status::io_error("reading " + std::to_string(count) + " sectors at " + std::to_string(first) + " of " +
                          name_ + " failed: " + std::strerror(errno != 0 ? errno : EIO));
}

Status FatResizer::write(uint64_t first, uint32_t count, const uint8_t* buffer) {
  errno = 0;
  if (part_->ops->write_sectors(part_, first, count, buffer) == int64_t{count}) return Status::ok();
  return Status::io_error("writing " + std::to_string(count) + " sectors at " + std::to_string(first) + " of " +
                          name_ + " failed: " + std::strerror(errno != 0 ? errno : EIO));
}

Status FatResizer::flush() {
  errno = 0;
  // A partition without a finish operation has nothing to flush, and that counts as success.
  if (part_->ops->finish == nullptr || part_->ops->finish(part_) == 0) return Status::ok();
  return Status::io_error("flushing " + name_ + " failed: " + std::strerror(errno != 0 ? errno : EIO));
}

Status FatResizer::read_boot_sectors() {
  boot_.resize(kSectorSize);
  if (Status st = read(0, 1, boot_.data()); !st) return st;
  if (Status st = decode_boot_sector(boot_, &geo_); !st) {
    return st.with_prefix("no FAT file system on " + name_ + " to resize: ");
  }
  // Checked after decoding because the layout arithmetic and all I/O here work in 512-byte
  // sectors.
  if (geo_.bytes_per_sector != kSectorSize) {
    return Status::not_supported("The FAT file system on " + name_ + " keeps its size: it has " +
                                 std::to_string(geo_.bytes_per_sector) +
                                 "-byte sectors, and only volumes with 512-byte sectors can be " + verb_ + ".");
  }
  // FAT12/16 have no backup boot sector or FSInfo; the sector numbers stay 0 and the buffers stay
  // empty.
  if (geo_.kind != FatKind::kFat32) return Status::ok();

  const uint8_t* b = boot_.data();
  const uint32_t flags = get_le16(b + boot::kFat32Flags);
  // Bit 0x80 turns mirroring off and the low four bits name the active FAT. The resize reads only
  // the first FAT, so only copy 0 may be the active one.
  if ((flags & 0x80) != 0 && (flags & 0x0F) != 0) {
    return Status::not_supported("The FAT file system on " + name_ + " keeps its size: its FATs are not mirrored " +
                                 "and copy " + std::to_string(flags & 0x0F) + " is the active one.");
  }
  const uint32_t reserved = geo_.reserved_sectors;
  backup_boot_sector_ = get_le16(b + boot::kFat32BackupBootSector);
  fsinfo_sector_ = get_le16(b + boot::kFat32FsInfoSector);
  // A sector number of 0, or one past the reserved area, is treated as absent, so nothing is read
  // or written there.
  if (backup_boot_sector_ == 0 || backup_boot_sector_ >= reserved) backup_boot_sector_ = 0;
  if (fsinfo_sector_ == 0 || fsinfo_sector_ >= reserved) fsinfo_sector_ = 0;
  if (backup_boot_sector_ != 0) {
    backup_boot_.resize(kSectorSize);
    if (Status st = read(backup_boot_sector_, 1, backup_boot_.data()); !st) return st;
    Geometry backup_geo;
    // An unusable backup is replaced by a copy of the primary, so both receive the same patched
    // fields later.
    if (!decode_boot_sector(backup_boot_, &backup_geo)) {
      // Not a usable copy: it becomes one of the patched boot sector.
      TAV_TRACE(kTraceWarn, 0, "%s: the backup boot sector at %u is not valid; it is rewritten", name_.c_str(),
                backup_boot_sector_);
      backup_boot_ = boot_;
    }
  }
  if (fsinfo_sector_ != 0) {
    fsinfo_.resize(kSectorSize);
    if (Status st = read(fsinfo_sector_, 1, fsinfo_.data()); !st) return st;
    if (!is_fsinfo(fsinfo_.data())) fsinfo_.clear();
    // The backup FSInfo lies at the same distance from the backup boot sector as the FSInfo lies
    // from sector 0. It is read only when that place is still inside the reserved area.
    if (backup_boot_sector_ != 0 && backup_boot_sector_ + fsinfo_sector_ < reserved) {
      backup_fsinfo_.resize(kSectorSize);
      if (Status st = read(backup_boot_sector_ + fsinfo_sector_, 1, backup_fsinfo_.data()); !st) return st;
      if (!is_fsinfo(backup_fsinfo_.data())) backup_fsinfo_.clear();
    }
  }
  return Status::ok();
}

Status FatResizer::invalidate_boot_sectors() {
  const std::vector<uint8_t> zeros(kSectorSize, 0);
  if (Status st = write(0, 1, zeros.data()); !st) return st;
  if (backup_boot_sector_ != 0) {
    // Sector 0 is already zeroed at this point, so any later failure is reported through broken.
    if (Status st = write(backup_boot_sector_, 1, zeros.data()); !st) return broken(st);
  }
  if (Status st = flush(); !st) return broken(st);
  return Status::ok();
}

Status FatResizer::write_boot_sectors(const ResizedLayout& layout) {
  // The free count and the next-free hint become unknown in both copies, because the resize
  // changes them.
  for (std::vector<uint8_t>* info : {&fsinfo_, &backup_fsinfo_}) {
    if (info->empty()) continue;
    put_le32(info->data() + fsinfo::kFreeCount, fsinfo::kUnknown);
    put_le32(info->data() + fsinfo::kNextFree, fsinfo::kUnknown);
  }
  if (!fsinfo_.empty()) {
    if (Status st = write(fsinfo_sector_, 1, fsinfo_.data()); !st) return st;
  }
  if (!backup_fsinfo_.empty()) {
    if (Status st = write(backup_boot_sector_ + fsinfo_sector_, 1, backup_fsinfo_.data()); !st) return st;
  }
  // The FSInfo sectors reach disk first, then the backup boot sector. Sector 0 is written last, so
  // the volume becomes valid again only once everything else is in place.
  if (Status st = flush(); !st) return st;
  patch_boot_sector(boot_.data(), geo_.kind, layout);
  if (!backup_boot_.empty()) {
    patch_boot_sector(backup_boot_.data(), geo_.kind, layout);
    if (Status st = write(backup_boot_sector_, 1, backup_boot_.data()); !st) return st;
    if (Status st = flush(); !st) return st;
  }
  if (Status st = write(0, 1, boot_.data()); !st) return st;
  return flush();
}

Status FatResizer::broken(const Status& st) const {
  return st.with_prefix("The FAT file system on " + name_ + " could not be " + verb_ + " and is no longer usable: ");
}

Status check_resizable(BACKUP_PARTITION_INFO* part, const std::string& name, const char* verb) {
  // Every operation the resize calls unconditionally must exist. close and finish are optional and
  // are checked where they are used.
  if (part == nullptr || part->ops == nullptr || part->ops->open == nullptr || part->ops->read_sectors == nullptr ||
      part->ops->write_sectors == nullptr) {
    return Status::invalid_argument(std::string("no writable partition to be ") + verb);
  }
  // Mounts are looked up only for partitions on a disk, not for images. The message names the
  // first mount point found.
  if (!part->is_image && part->disk != nullptr) {
    const std::vector<MountEntry> mounts = partition_mounts(part);
    if (!mounts.empty()) {
      return Status::invalid_argument("The FAT file system on " + name + " is mounted at " +
                                      mounts.front().mount_point + "; it is not " + verb + ".");
    }
  }
  return Status::ok();
}

}  // namespace tav::disk::fat
