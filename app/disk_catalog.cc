// The disks the wizards offer.
#include "app/disk_catalog.h"

#include <unistd.h>

#include "disk/disk_list.h"
#include "disk/part_record.h"

namespace tav::app {

DiskCatalog::~DiskCatalog() {
  for (_DISK_INFOMATION* d : disks_) {
    d->next = nullptr;
    tav_destroy_all_disks(d);
  }
}

void DiskCatalog::take(_DISK_INFOMATION* disk) {
  disk->next = nullptr;
  disk->index = uint32_t(disks_.size());
  disks_.push_back(disk);
}

void DiskCatalog::add(std::unique_ptr<_DISK_INFOMATION> disk) { take(disk.release()); }

std::unique_ptr<DiskCatalog> DiskCatalog::build(const std::vector<std::string>& named,
                                                const std::function<void(const std::string&)>& reading) {
  auto catalog = std::make_unique<DiskCatalog>();
  if (named.empty()) {
    _DISK_INFOMATION* head = libtavdisk_get_disk_list();
    while (head != nullptr) {
      _DISK_INFOMATION* next = head->next;
      catalog->take(head);
      head = next;
    }
    return catalog;
  }
  for (const std::string& path : named) {
    if (reading) reading(path);
    std::unique_ptr<_DISK_INFOMATION> disk;
    const Status st = disk::open_disk(path, &disk);
    if (!st.is_ok()) {
      catalog->problems_.push_back(st.message());
      continue;
    }
    catalog->take(disk.release());
  }
  return catalog;
}

void DiskCatalog::clear_selection() {
  for (_DISK_INFOMATION* d : disks_) {
    d->whole_disk = 0;
    for (auto& p : d->parts) p->selected = 0;
  }
}

bool disk_unreadable(const _DISK_INFOMATION& disk) {
  return disk.parts.empty() && !disk.is_file && ::access(disk.path.c_str(), R_OK) != 0;
}

std::vector<BACKUP_PARTITION_INFO*> backup_candidates(_DISK_INFOMATION& disk) {
  std::vector<BACKUP_PARTITION_INFO*> out;
  for (auto& p : disk.parts) {
    if (tav_partition_is_active(p.get()) && !disk::part_is_extended(*p)) out.push_back(p.get());
  }
  return out;
}

}  // namespace tav::app
