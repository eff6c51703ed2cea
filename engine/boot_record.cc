// Recording at backup time which partition of a disk holds which entry of its boot
// configuration store (the partition records' boot_entries and the disk's boot fields).
#include <string>

#include "core/trace.h"
#include "disk/mount_table.h"
#include "engine/boot_repair.h"
#include "engine/boot_repair_internal.h"
#include "engine/restore_checks.h"

namespace tav::engine {

namespace {

// The partition of `disk` with drive letter `letter`: by the letters of its records, else the
// partition mounted at the letter's mount point when that lies on this disk.
BACKUP_PARTITION_INFO* disk_part_by_letter(_DISK_INFOMATION* disk, char letter) {
  for (auto& part : disk->parts) {
    if (boot::letter_of(*part) == letter) return part.get();
  }
  const BACKUP_PARTITION_INFO* mounted = tav_drive_letter_to_part2(letter);
  if (mounted == nullptr || !same_disk(mounted->disk, disk)) return nullptr;
  for (auto& part : disk->parts) {
    if (part->first_sector == mounted->first_sector) return part.get();
  }
  return nullptr;
}

// The partition a device value names: "boot" is `active`, a partition value the partition with
// that letter; null for anything else or a letter not found.
BACKUP_PARTITION_INFO* device_part(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* active,
                                   const std::optional<std::string>& value) {
  if (bcd_is_boot_device(value)) return active;
  const char letter = bcd_partition_letter(value);
  return letter != 0 ? disk_part_by_letter(disk, letter) : nullptr;
}

}  // namespace

int record_boot_entries(_DISK_INFOMATION* disk, uint64_t* boot_part_start) {
  if (disk == nullptr) return 0;
  for (auto& part : disk->parts) {
    boot::set_entries_flag(*part, 0);
    for (int slot = 0; slot < boot::kBootSlots; ++slot) boot::set_slot(*part, slot, 0, 0);
  }
  BACKUP_PARTITION_INFO* active = boot::first_active_primary(disk);
  if (active == nullptr) return 0;
  std::string path;
  std::unique_ptr<BCD_STORE> store;
  if (open_partition_store(active, &path, &store) == 0) return 0;

  const BCD_ENTRY& manager = *store->entries[0];
  if (!manager.identifier.has_value() || !manager.device.has_value()) return 0;
  const BACKUP_PARTITION_INFO* boot_part = device_part(disk, active, manager.device);
  if (boot_part == nullptr) {
    TAV_TRACE(kTraceInfo, 0, "the boot manager's device %s of %s is not on %s: no entries recorded",
              manager.device->c_str(), path.c_str(), disk->path.c_str());
    return 0;
  }

  for (int i = 1; i < store->count; ++i) {
    const BCD_ENTRY& entry = *store->entries[size_t(i)];
    if (!entry.device.has_value()) continue;
    BACKUP_PARTITION_INFO* device = device_part(disk, active, entry.device);
    if (device == nullptr) continue;
    const BACKUP_PARTITION_INFO* system = nullptr;
    if (entry.osdevice.has_value()) {
      system = device_part(disk, active, entry.osdevice);
      if (system == nullptr) continue;
    }
    for (int slot = 0; slot < boot::kBootSlots; ++slot) {
      if (boot::slot_entry(*device, slot) != 0) continue;
      const uint64_t system_start = system != nullptr && system != device ? system->first_sector : 0;
      boot::set_slot(*device, slot, uint32_t(i), system_start);
      boot::set_entries_flag(*device, kBootEntriesRecorded);
      break;
    }
  }
  *boot_part_start = boot_part->first_sector;
  TAV_TRACE(kTraceInfo, 0, "boot entries of %s recorded from %s (%d entries)", disk->path.c_str(), path.c_str(),
            store->count);
  return 1;
}

void record_disk_boot_fields(_DISK_INFOMATION* disk) {
  uint64_t boot_part_start = 0;
  if (record_boot_entries(disk, &boot_part_start) != 0) {
    disk->boot_kind = 2;
    disk->boot_part_start = boot_part_start;
  } else {
    disk->boot_kind = 1;
    disk->boot_part_start = 0;
  }
}

}  // namespace tav::engine
