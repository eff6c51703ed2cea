// The disks the wizards offer.
#include "app/disk_catalog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "format/ego_format.h"

namespace tav::app {

// Each disk's next link is cleared first, so tav_destroy_all_disks is handed a one-disk list for
// every catalogue entry.
DiskCatalog::~DiskCatalog() {
  for (_DISK_INFOMATION* d : disks_) {
    d->next = nullptr;
    tav_destroy_all_disks(d);
  }
}

// Cuts the disk out of any list and numbers it by its catalogue position; the catalogue owns it
// from here and frees it in the destructor.
void DiskCatalog::take(_DISK_INFOMATION* disk) {
  disk->next = nullptr;
  disk->index = uint32_t(disks_.size());
  disks_.push_back(disk);
}

void DiskCatalog::add(std::unique_ptr<_DISK_INFOMATION> disk) { take(disk.release()); }

// With no named disks, the system list is taken whole. Otherwise each path is opened in turn,
// calling `reading` first. A path that fails adds its message to problems_ and is skipped, so the
// catalogue can end up empty.
std::unique_ptr<DiskCatalog> DiskCatalog::build(const std::vector<std::string>& named,
                                                const std::function<void(const std::string&)>& reading) {
  auto catalog = std::make_unique<DiskCatalog>();
  if (named.empty()) {
    _DISK_INFOMATION* head = libtavdisk_get_disk_list();
    while (head != nullptr) {
      // The next pointer is saved before take clears head->next.
      _DISK_INFOMATION* next = head->next;
      // A user who is not root sees no table: take the system's view of the partitions, so
      // that single partitions can still be chosen (the service reads the disk).
      if (disk_unreadable(*head)) add_system_partitions(head);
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

// Unmarks every disk and partition, so selected_disk then finds nothing.
void DiskCatalog::clear_selection() {
  for (_DISK_INFOMATION* d : disks_) {
    d->whole_disk = 0;
    for (auto& p : d->parts) p->selected = 0;
  }
}

// Image files are never counted unreadable; a device is unreadable when access refuses read
// permission.
bool disk_unreadable(const _DISK_INFOMATION& disk) {
  return !disk.is_file && ::access(disk.path.c_str(), R_OK) != 0;
}

namespace {

// An empty string when the file cannot be read, which callers take as "absent".
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// "ID_FS_TYPE" and "ID_FS_LABEL" of a device in the device database.
void udev_fs(const std::string& file, std::string* type, std::string* label) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("E:ID_FS_TYPE=", 0) == 0) *type = line.substr(13);
    if (line.rfind("E:ID_FS_LABEL=", 0) == 0) *label = line.substr(14);
  }
}

}  // namespace

// Fills only a device disk that has no partitions yet, and returns how many were added. The
// device's last path component, "sda" for "/dev/sda", names the folder listed under sys_block_dir.
int add_system_partitions(_DISK_INFOMATION* disk, const std::string& sys_block_dir, const std::string& udev_data_dir) {
  if (!disk->parts.empty() || disk->is_file) return 0;
  namespace fs = std::filesystem;
  const std::string name = disk->path.substr(disk->path.find_last_of('/') + 1);
  struct Found {
    uint32_t number;
    uint64_t start, size;
    std::string node, dev;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sys_block_dir + "/" + name, ec)) {
    const std::string dir = entry.path().string();
    const std::string number = first_line(dir + "/partition");
    // Entries without a "partition" file are not partitions and are skipped.
    if (number.empty()) continue;
    Found f{};
    f.number = uint32_t(std::strtoul(number.c_str(), nullptr, 10));
    f.start = std::strtoull(first_line(dir + "/start").c_str(), nullptr, 10);
    f.size = std::strtoull(first_line(dir + "/size").c_str(), nullptr, 10);
    f.node = entry.path().filename().string();
    f.dev = first_line(dir + "/dev");
    // Entries with number 0 or size 0 are dropped.
    if (f.number != 0 && f.size != 0) found.push_back(f);
  }
  // Sorting by number puts parts in table order, which selected_partitions relies on.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.number < b.number; });
  // An extended partition's stub means an MBR table: numbers from 5 are its logical partitions.
  const bool has_extended = std::any_of(found.begin(), found.end(), [](const Found& f) { return f.size <= 2; });
  namespace pl = img::part_layout;
  for (const Found& f : found) {
    auto p = std::make_unique<BACKUP_PARTITION_INFO>();
    disk::init_part_record(*p);
    disk::set_part_extent(*p, f.start, f.size);
    disk::set_rec_u8(*p, pl::kPartType, 0xff);  // not known here
    disk::set_rec_u32(*p, pl::kPartNumber, f.number);
    uint32_t flags = 0;
    if (f.size <= 2) flags |= disk::kPartFlagExtended;  // the extended partition's stub
    // Number 5 and up is marked logical only when a stub was found. Numbers 1, 2 and 5 with a
    // size-2 entry make 5 logical, while the same numbers without a stub stay plain.
    if (f.number >= 5 && has_extended) flags |= disk::kPartFlagLogical;
    disk::set_rec_u32(*p, pl::kPartFlags, flags);
    std::string type, label;
    // The device database file is "b" followed by the partition's "dev" value.
    if (!f.dev.empty()) udev_fs(udev_data_dir + "/b" + f.dev, &type, &label);
    // The file system name is stored in at most 16 bytes and the label in 48, as the length
    // arguments give.
    if (!type.empty()) disk::set_rec_text(*p, disk::part_private::kFsName, 16, type);
    if (!label.empty()) disk::set_rec_text(*p, disk::part_private::kFsLabel, 48, label);
    p->dev_name = "/dev/" + f.node;
    p->dev_path = p->dev_name;
    // Each record points back to its disk, and its index is its position in parts.
    p->disk = disk;
    p->index = uint32_t(disk->parts.size());
    p->dev_num = f.number;
    disk->parts.push_back(std::move(p));
  }
  return int(found.size());
}

// Returns the partitions tav_partition_is_active accepts that are not extended, in parts order.
std::vector<BACKUP_PARTITION_INFO*> backup_candidates(_DISK_INFOMATION& disk) {
  std::vector<BACKUP_PARTITION_INFO*> out;
  for (auto& p : disk.parts) {
    if (tav_partition_is_active(p.get()) && !disk::part_is_extended(*p)) out.push_back(p.get());
  }
  return out;
}

}  // namespace tav::app
