// Helpers shared by the recording and the repair of boot configuration entries (engine only).
#pragma once

#include <cctype>
#include <cstdint>

#include "disk/disk.h"
#include "disk/part_record.h"
#include "format/ego_format.h"

namespace tav::engine::boot {

namespace pl = tav::img::part_layout;

constexpr int kBootSlots = 3;

// The partition's drive letter upper case, or 0 when it has none in A-Z.
inline char letter_of(const BACKUP_PARTITION_INFO& part) {
  const unsigned char c = static_cast<unsigned char>(disk::part_drive_letter(part));
  return std::isalpha(c) != 0 && c < 0x80 ? char(std::toupper(c)) : 0;
}

inline bool is_primary(const BACKUP_PARTITION_INFO& part) {
  return !disk::part_is_logical(part) && !disk::part_is_extended(part);
}

// The boot_entries field of a partition record.
inline uint32_t entries_flag(const BACKUP_PARTITION_INFO& p) { return disk::rec_u32(p, pl::kBootEntries); }
inline void set_entries_flag(BACKUP_PARTITION_INFO& p, uint32_t v) { disk::set_rec_u32(p, pl::kBootEntries, v); }
inline uint32_t slot_entry(const BACKUP_PARTITION_INFO& p, int slot) {
  return disk::rec_u32(p, pl::kBootEntryNumbers + 4 * size_t(slot));
}
inline uint64_t slot_system_start(const BACKUP_PARTITION_INFO& p, int slot) {
  return disk::rec_u64(p, pl::kBootSystemStarts + 8 * size_t(slot));
}
inline void set_slot(BACKUP_PARTITION_INFO& p, int slot, uint32_t entry, uint64_t system_start) {
  disk::set_rec_u32(p, pl::kBootEntryNumbers + 4 * size_t(slot), entry);
  disk::set_rec_u64(p, pl::kBootSystemStarts + 8 * size_t(slot), system_start);
}

// The first primary partition of the disk with the active flag, or null.
inline BACKUP_PARTITION_INFO* first_active_primary(_DISK_INFOMATION* disk) {
  for (auto& part : disk->parts) {
    if (is_primary(*part) && disk::part_is_bootable(*part)) return part.get();
  }
  return nullptr;
}

}  // namespace tav::engine::boot
