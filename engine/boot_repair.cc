// Repairing the boot configuration store after a restore: the entries' device and osdevice are
// set to the drive letters of the partitions that now hold the boot manager and the loaders.
#include "engine/boot_repair.h"

#include <string>

#include "core/trace.h"
#include "engine/boot_repair_internal.h"

namespace tav::engine {

namespace {

constexpr char kNtldr[] = "\\ntldr";
constexpr char kWinload[] = "\\Windows\\system32\\winload.exe";

bool holds(const BACKUP_PARTITION_INFO& part, const char* windows_path) {
  return !partition_file(boot::letter_of(part), windows_path).empty();
}

// The restore disk's first primary partition holding `windows_path` that no entry was given yet,
// or failing that the first one holding it at all; null when none does.
BACKUP_PARTITION_INFO* loader_partition(_DISK_INFOMATION* disk, const char* windows_path) {
  BACKUP_PARTITION_INFO* any = nullptr;
  for (auto& part : disk->parts) {
    if (!boot::is_primary(*part) || !holds(*part, windows_path)) continue;
    if (boot::entries_flag(*part) != kBootEntriesTaken) return part.get();
    if (any == nullptr) any = part.get();
  }
  return any;
}

// Opens the store on `part` and checks that its boot manager can be set; null when it cannot.
std::unique_ptr<BCD_STORE> open_for_repair(const BACKUP_PARTITION_INFO* part, std::string* path) {
  std::unique_ptr<BCD_STORE> store;
  if (open_partition_store(part, path, &store) == 0) return nullptr;
  const BCD_ENTRY& manager = *store->entries[0];
  if (!manager.identifier.has_value() || !manager.timeout.has_value()) return nullptr;
  return store;
}

}  // namespace

int bcd_needs_repair(const BACKUP_PARTITION_INFO* image_part, const BACKUP_PARTITION_INFO* dest) {
  if (image_part == nullptr || dest == nullptr || !boot::is_primary(*image_part) || !boot::is_primary(*dest)) return 0;
  const _DISK_INFOMATION* image_disk = image_part->disk;
  const bool recorded_here =
      image_disk != nullptr && image_disk->boot_kind == 2 && image_disk->boot_part_start == image_part->first_sector;
  if (!recorded_here && find_partition_store(dest, nullptr).empty()) return 0;
  return holds(*dest, kNtldr) || holds(*dest, kWinload) ? 1 : 0;
}

void repair_partition_bcd(BACKUP_PARTITION_INFO* dest) {
  if (dest == nullptr) return;
  std::string path;
  std::unique_ptr<BCD_STORE> store;
  if (open_partition_store(dest, &path, &store) == 0) return;
  const char letter = boot::letter_of(*dest);
  const bool nt = holds(*dest, kNtldr);
  const bool wl = holds(*dest, kWinload);
  if (!nt && !wl) return;
  for (int i = 0; i < store->count; ++i) {
    const BCD_ENTRY& entry = *store->entries[size_t(i)];
    if (!entry.identifier.has_value()) continue;
    if (entry.timeout.has_value()) {
      bcd_set_partition(path, entry, "device", letter);
    } else if (bcd_path_ends_with(entry.path, "ntldr")) {
      if (nt) bcd_set_partition(path, entry, "device", letter);
    } else if (bcd_path_ends_with(entry.path, "winload.exe")) {
      if (wl) {
        bcd_set_partition(path, entry, "device", letter);
        bcd_set_partition(path, entry, "osdevice", letter);
      }
    }
  }
}

void repair_disk_bcd_recorded(_DISK_INFOMATION* restore_disk) {
  if (restore_disk == nullptr) return;
  BACKUP_PARTITION_INFO* boot_part = nullptr;
  for (auto& part : restore_disk->parts) {
    if (boot::is_primary(*part) && part->source != nullptr &&
        part->source->first_sector == restore_disk->boot_part_start) {
      boot_part = part.get();
      break;
    }
  }
  if (boot_part == nullptr) {
    TAV_TRACE(kTraceInfo, 0, "no restored partition starts where the boot manager was: store not repaired");
    return;
  }
  std::string path;
  std::unique_ptr<BCD_STORE> store = open_for_repair(boot_part, &path);
  if (store == nullptr) return;
  bcd_set_partition(path, *store->entries[0], "device", boot::letter_of(*boot_part));

  for (auto& part : restore_disk->parts) {
    if (!boot::is_primary(*part) || boot::entries_flag(*part) == 0) continue;
    for (int slot = 0; slot < boot::kBootSlots; ++slot) {
      const uint32_t i = boot::slot_entry(*part, slot);
      if (i < 1 || int64_t(i) >= store->count) continue;
      // The recorded sector is where the system partition lay on the backed-up disk: find the
      // partition restored from there.
      const uint64_t system_start = boot::slot_system_start(*part, slot);
      const BACKUP_PARTITION_INFO* system = nullptr;
      if (system_start == 0) {
        system = part.get();
      } else {
        for (auto& other : restore_disk->parts) {
          if (other->source != nullptr && other->source->first_sector == system_start) system = other.get();
        }
      }
      if (system == nullptr) continue;
      const BCD_ENTRY& entry = *store->entries[i];
      bcd_set_partition(path, entry, "device", boot::letter_of(*part));
      bcd_set_partition(path, entry, "osdevice", boot::letter_of(*system));
    }
  }
}

void repair_disk_bcd_scan(_DISK_INFOMATION* restore_disk) {
  if (restore_disk == nullptr) return;
  BACKUP_PARTITION_INFO* active = boot::first_active_primary(restore_disk);
  if (active == nullptr) return;
  std::string path;
  std::unique_ptr<BCD_STORE> store = open_for_repair(active, &path);
  if (store == nullptr) return;
  bcd_set_partition(path, *store->entries[0], "device", boot::letter_of(*active));

  for (int i = 1; i < store->count; ++i) {
    const BCD_ENTRY& entry = *store->entries[size_t(i)];
    if (!entry.identifier.has_value()) continue;
    const bool ntldr = bcd_path_ends_with(entry.path, "ntldr");
    const bool winload = !ntldr && bcd_path_ends_with(entry.path, "winload.exe");
    if (!ntldr && !winload) continue;
    BACKUP_PARTITION_INFO* part = loader_partition(restore_disk, ntldr ? kNtldr : kWinload);
    if (part == nullptr) continue;
    boot::set_entries_flag(*part, kBootEntriesTaken);
    bcd_set_partition(path, entry, "device", boot::letter_of(*part));
    if (winload) bcd_set_partition(path, entry, "osdevice", boot::letter_of(*part));
  }
}

}  // namespace tav::engine
