// The partitions a backup of one disk takes.
#include "services/partition_selection.h"

#include "disk/disk.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"

namespace tav::services {

Status select_backup_partitions(_DISK_INFOMATION* disk, const std::vector<uint32_t>& numbers,
                                std::vector<BACKUP_PARTITION_INFO*>* selected) {
  // With no numbers, only the whole-disk flag is set, and the loop at the end collects whatever
  // tav_partition_is_backup reports for it.
  if (numbers.empty()) {
    disk->whole_disk = 1;
  }
  for (uint32_t k : numbers) {
    BACKUP_PARTITION_INFO* found = nullptr;
    for (const auto& p : disk->parts) {
      // The last partition with the matching number is the one marked.
      if (disk::part_number(*p) == int32_t(k)) found = p.get();
    }
    if (found == nullptr) {
      return Status::invalid_argument("partition " + std::to_string(k) + " does not exist on " + disk->path);
    }
    // The mark is set before tav_partition_is_backup is asked and is taken off again when the
    // answer is no.
    found->selected = 1;
    if (tav_partition_is_backup(found) == 0) {
      found->selected = 0;
      return Status::invalid_argument("partition " + std::to_string(k) + " of " + disk->path +
                                      " cannot be backed up (an extended partition or an empty slot)");
    }
  }
  for (const auto& p : disk->parts) {
    // Collected in the disk's partition order, whatever order the numbers were given in.
    if (tav_partition_is_backup(p.get()) != 0) selected->push_back(p.get());
  }
  return Status::ok();
}

}  // namespace tav::services
