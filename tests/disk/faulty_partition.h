// A partition in memory whose writes start failing after a budget of sectors, for tests of
// operations that must leave no valid-looking volume when they are cut short.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/disk.h"

namespace tav::disk::test {

// A partition in memory whose writes fail once `write_budget` sectors have been written.
struct FaultyPartition {
  std::vector<uint8_t> content;
  uint64_t write_budget = UINT64_MAX;
  uint64_t written = 0;

  void attach(BACKUP_PARTITION_INFO* part) {
    part->ops = &kOps;
    part->part_data = this;
    part->sector_count = content.size() / 512;
  }
  static FaultyPartition* self(BACKUP_PARTITION_INFO* part) { return static_cast<FaultyPartition*>(part->part_data); }
  static bool in_range(BACKUP_PARTITION_INFO* part, uint64_t first, uint64_t count) {
    return first + count <= part->sector_count;
  }
  static int64_t read_sectors(BACKUP_PARTITION_INFO* part, uint64_t first, uint32_t count, void* buffer) {
    if (!in_range(part, first, count)) return errno = EINVAL, -1;
    std::memcpy(buffer, self(part)->content.data() + first * 512, size_t(count) * 512);
    return count;
  }
  static int64_t write_sectors(BACKUP_PARTITION_INFO* part, uint64_t first, uint32_t count, const void* buffer) {
    FaultyPartition* p = self(part);
    if (!in_range(part, first, count)) return errno = ENOSPC, -1;
    if (part->open_mode != kOpenWrite || p->written + count > p->write_budget) return errno = EIO, -1;
    std::memcpy(p->content.data() + first * 512, buffer, size_t(count) * 512);
    p->written += count;
    return count;
  }
  static int64_t pos_read(BACKUP_PARTITION_INFO* part, uint64_t offset, uint32_t bytes, void* buffer) {
    if (offset + bytes > part->sector_count * 512) return errno = EINVAL, -1;
    std::memcpy(buffer, self(part)->content.data() + offset, bytes);
    return bytes;
  }
  static int finish(BACKUP_PARTITION_INFO*) { return 0; }
  static int open(BACKUP_PARTITION_INFO* part, int mode) {
    part->open_mode = mode;
    return 0;
  }
  static int close(BACKUP_PARTITION_INFO* part) {
    part->open_mode = -1;
    return 0;
  }
  static constexpr PART_OPERATIONS kOps = {pos_read, nullptr, read_sectors, write_sectors, finish, open, close};
};

}  // namespace tav::disk::test
