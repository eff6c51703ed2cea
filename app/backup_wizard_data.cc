// The backup wizard's data.
#include "app/backup_wizard_data.h"

#include "app/disk_catalog.h"
#include "disk/part_record.h"

namespace tav::app {

// Returns the first disk in catalogue order that is marked whole or has any selected partition. It
// returns null with no catalogue or no selection.
_DISK_INFOMATION* selected_disk(const BackupWizardData& data) {
  if (data.catalog == nullptr) return nullptr;
  for (_DISK_INFOMATION* d : data.catalog->disks()) {
    if (d->whole_disk) return d;
    for (auto& p : d->parts) {
      if (p->selected) return d;
    }
  }
  return nullptr;
}

std::vector<BACKUP_PARTITION_INFO*> selected_partitions(const BackupWizardData& data) {
  std::vector<BACKUP_PARTITION_INFO*> out;
  _DISK_INFOMATION* d = selected_disk(data);
  if (d == nullptr) return out;
  // A whole disk takes every backup candidate, otherwise only the selected ones. Candidates are
  // active, non-extended partitions in table order.
  for (BACKUP_PARTITION_INFO* p : backup_candidates(*d)) {
    if (p->selected || d->whole_disk) out.push_back(p);
  }
  return out;
}

services::BackupJobArgs backup_job_args(const BackupWizardData& data) {
  services::BackupJobArgs args;
  if (_DISK_INFOMATION* d = selected_disk(data)) {
    args.source = d->path;
    // A whole disk sends no partition numbers; the source path alone names it.
    if (!d->whole_disk) {
      for (BACKUP_PARTITION_INFO* p : selected_partitions(data)) args.partitions.push_back(uint32_t(disk::part_number(*p)));
    }
  }
  args.dir = data.imageDir;
  while (args.dir.size() > 1 && args.dir.back() == '/') args.dir.pop_back();
  args.base = data.imageName;
  args.type = uint32_t(data.backupMode);
  args.compress = uint32_t(data.compressLevel);
  // Automatic splitting sends 0 whatever splitSize holds.
  args.volume_limit_bytes = data.autoSplit ? 0 : data.splitSize;
  args.comment = data.comment;
  return args;
}

}  // namespace tav::app
