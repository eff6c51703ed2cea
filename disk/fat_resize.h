// What growing and shrinking a FAT volume in place share: the layout arithmetic, the sector I/O
// through the partition's operations with messages that name the volume, and the boot sectors
// (the boot sector, the FAT32 backup boot sector and FSInfo sectors) read first and patched last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "disk/disk.h"
#include "disk/fat_reader.h"

namespace tav::disk::fat {

// Sectors of one FAT that hold the entries of `clusters` data clusters and the two reserved
// entries before them.
uint64_t fat_sectors_for(FatKind kind, uint64_t clusters);

// Reserved sectors, FATs of `fat_sectors` sectors and the fixed root directory of `g`.
uint64_t metadata_sectors(const Geometry& g, uint64_t fat_sectors);

// Data clusters a volume of `total` sectors holds with FATs of `fat_sectors` sectors.
uint64_t clusters_in(const Geometry& g, uint64_t total, uint64_t fat_sectors);

// The smallest FAT size in [low, high] whose FATs describe the clusters (at most
// `max_clusters`) that a volume of `total` sectors holds with FATs of that size. A larger FAT
// leaves fewer clusters to describe, so once a size is enough every larger one is; `high` must
// be enough.
uint64_t smallest_fat_for(const Geometry& g, uint64_t total, uint64_t max_clusters, uint64_t low, uint64_t high);

// Zeroes the FAT bits from `first_bit` to the end of `bytes` (entries are little-endian bit
// fields: entry n holds bits [n * width, (n + 1) * width), for FAT12 too).
void clear_bits_from(uint8_t* bytes, size_t size, uint64_t first_bit);

// The size of a resized volume.
struct ResizedLayout {
  uint64_t total_sectors = 0;
  uint64_t fat_sectors = 0;
  uint64_t clusters = 0;
};

// Opens a partition for writing unless it is open for writing already; when the scope ends it
// closes what it opened and reopens for reading a partition it found open for reading.
class WriteOpenScope {
 public:
  explicit WriteOpenScope(BACKUP_PARTITION_INFO* part);
  ~WriteOpenScope();
  WriteOpenScope(const WriteOpenScope&) = delete;
  WriteOpenScope& operator=(const WriteOpenScope&) = delete;

  const Status& status() const { return status_; }

 private:
  BACKUP_PARTITION_INFO* part_;
  bool opened_ = false;
  bool was_open_for_reading_ = false;
  Status status_;
};

// The volume being resized: sector I/O and its boot sectors. `verb` ("grown", "shrunk") names
// the operation in messages.
class FatResizer {
 public:
  FatResizer(BACKUP_PARTITION_INFO* part, std::string name, const char* verb)
      : part_(part), name_(std::move(name)), verb_(verb) {}

 protected:
  Status read(uint64_t first, uint32_t count, uint8_t* buffer);
  Status write(uint64_t first, uint32_t count, const uint8_t* buffer);
  Status flush();
  // Reads and decodes the boot sector into boot_ and geo_; refuses volumes with sectors other
  // than 512 bytes; on FAT32 reads the backup boot sector and the FSInfo sectors and refuses FATs
  // that are not mirrored onto an active copy other than the first. Nothing is written.
  Status read_boot_sectors();
  // Zeroes the boot sector and the FAT32 backup boot sector and flushes: from here on no probe
  // takes the volume for valid until write_boot_sectors.
  Status invalidate_boot_sectors();
  // FSInfo (free count and hint unknown: the next check counts them), the backup boot sector and
  // last the boot sector, patched to `layout`, each step flushed.
  Status write_boot_sectors(const ResizedLayout& layout);
  // Marks a failure after the boot sector was zeroed: the volume is no longer usable.
  Status broken(const Status& st) const;

  BACKUP_PARTITION_INFO* part_;
  std::string name_;
  const char* verb_;
  Geometry geo_;
  std::vector<uint8_t> boot_;           // the boot sector as read
  std::vector<uint8_t> backup_boot_;    // FAT32 backup boot sector; empty when there is none
  std::vector<uint8_t> fsinfo_;         // FAT32 FSInfo; empty when there is none
  std::vector<uint8_t> backup_fsinfo_;  // its backup; empty when there is none
  uint32_t backup_boot_sector_ = 0;
  uint32_t fsinfo_sector_ = 0;
};

// Checks shared by the grow and the shrink before anything is read: a partition with the
// operations a resize needs, not mounted.
Status check_resizable(BACKUP_PARTITION_INFO* part, const std::string& name, const char* verb);

}  // namespace tav::disk::fat
