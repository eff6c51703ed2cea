// Disk lists: building disk objects for block devices and disk image files (size, geometry,
// table, partition nodes, mount points, file systems), the current list, and the list and
// partition functions the engines call.
#include "disk/disk_list.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/program_dir.h"
#include "core/trace.h"
#include "disk/device_io.h"
#include "disk/fs_registry.h"
#include "disk/part_record.h"
#include "disk/part_table.h"
#include "disk/sysfs_scan.h"

namespace tav::disk {
namespace {

// Builds _DISK_INFOMATION lists for the machine's whole-disk block devices (scan_disks) and for
// one named device or image file (open_disk), and provides the C functions that walk, extend,
// renumber and free them. Each disk gets its size from stat or sysfs. read_disk then opens it,
// fills its geometry and reads its table. describe_partitions matches each partition to a device
// node, mount point and file system, and mark_program_disk flags the disk holding the program's
// directory. The list last returned by libtavdisk_get_disk_list is recorded as a process-wide
// head, shared through CurrentDiskList under one mutex, and tav_destroy_all_disks removes it from
// there before freeing. Partitions keep back-pointers to their disk and their position, which the
// walking, naming and numbering functions rely on.
std::mutex& current_list_mutex() {
  static std::mutex m;
  return m;
}

// The head last recorded through CurrentDiskList. Nothing here frees through it, so clearing it
// releases no disk.
_DISK_INFOMATION*& current_list_head() {
  static _DISK_INFOMATION* head = nullptr;
  return head;
}

// Returns the text after the last '/', or the whole string when there is none. "/dev/sda" gives
// "sda", "disk.img" stays "disk.img", and a trailing slash gives an empty name.
std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Prefers the path over the name, so an image opened as "imgs/disk.img" labels its partitions
// "imgs/disk.img:N".
const std::string& disk_label(const _DISK_INFOMATION* disk) { return !disk->path.empty() ? disk->path : disk->name; }

// The name of a partition without a node of its own: its disk and its number, as the command
// line spells it ("disk.img:5"). The number stays when a layout moves the partition.
std::string numbered_name(const _DISK_INFOMATION* disk, uint32_t number) {
  return disk_label(disk) + ":" + std::to_string(number);
}

// True for a name numbered_name gives on `disk`, whatever the number.
bool is_numbered_name(const _DISK_INFOMATION* disk, const std::string& name) {
  const std::string prefix = disk_label(disk) + ":";
  // At least one character must follow the prefix. With label "disk.img", "disk.img:12" passes,
  // while "disk.img:", "disk.img:1a" and "other.img:1" fail.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The partition's own device node, found by its number and checked by its start (and by any
// start when the numbers disagree).
const PartitionNode* node_of(const BACKUP_PARTITION_INFO& part, const std::string& disk_name,
                             const std::vector<PartitionNode>& nodes) {
  // Number 0 means the partition has no number, so name matching is skipped and only the start
  // sector decides.
  if (part.dev_num != 0) {
    const std::string by_rule = partition_node_name(disk_name, part.dev_num);
    // The "p" spelling is tried besides partition_node_name's rule; disk "mmcblk0" and number 2
    // give "mmcblk0p2". A name match still needs an equal start sector.
    const std::string other = disk_name + "p" + std::to_string(part.dev_num);
    for (const PartitionNode& n : nodes) {
      if ((n.name == by_rule || n.name == other) && n.start_sector == part.first_sector) return &n;
    }
  }
  // The first node starting where the partition starts wins, whatever its name. An empty node list
  // always ends in null.
  for (const PartitionNode& n : nodes) {
    if (n.start_sector == part.first_sector) return &n;
  }
  return nullptr;
}

// Device names and mount point of each partition, then its file system.
void describe_partitions(const SystemPaths& paths, const MountResolver& mounts, _DISK_INFOMATION* disk,
                         const std::string& sys_disk_dir) {
  // With no sysfs directory (an image file, or a path that is itself a partition) there are no
  // nodes, so every partition gets a numbered name.
  const std::vector<PartitionNode> nodes =
      sys_disk_dir.empty() ? std::vector<PartitionNode>() : partition_nodes(sys_disk_dir);
  for (size_t i = 0; i < disk->parts.size(); ++i) {
    BACKUP_PARTITION_INFO* part = disk->parts[i].get();
    part->disk = disk;
    part->index = uint32_t(i);
    // A number already set is kept. Otherwise the table's number is used, else the 1-based
    // position, so the third entry of a table without numbers becomes 3.
    if (part->dev_num == 0) part->dev_num = part_number(*part) > 0 ? uint32_t(part_number(*part)) : uint32_t(i + 1);
    if (part->ops == nullptr) part->ops = tav_get_part_operation();
    // Cleared first, so a partition with no matching node, or with a node of another size, is read
    // through the disk and not through an old path.
    part->dev_path.clear();
    if (const PartitionNode* node = node_of(*part, disk->name, nodes)) {
      part->dev_name = paths.dev_dir + "/" + node->name;
      // The node of an extended partition covers only its first sectors: read it through the disk.
      if (node->sector_count == part->sector_count) part->dev_path = part->dev_name;
    } else {
      part->dev_name = numbered_name(disk, part->dev_num);
    }
    const std::vector<MountEntry> where = mounts.partition_mounts(part);
    // Only the first mount entry is kept; an unmounted partition gets an empty mount point.
    part->mount_point = where.empty() ? std::string() : where.front().mount_point;
    attach_file_system(part);
  }
}

// Opens the disk, sets its geometry and reads its table. A disk that cannot be opened gets the
// default geometry and no partitions; the status says why.
Status read_disk(_DISK_INFOMATION* disk) {
  disk->ops = tav_get_disk_operation();
  // Cleared up front so a disk read a second time keeps nothing from the first read.
  disk->parts.clear();
  if (disk->ops->open(disk, kOpenRead) < 0) {
    // errno is saved before fill_geometry can change it, so the message carries the open's own
    // error.
    const int err = errno;
    fill_geometry(disk, -1);
    return Status::io_error("cannot open " + disk->path + ": " + std::strerror(err));
  }
  fill_geometry(disk, disk->fd);
  // A disk of zero sectors is opened but no table is read: it ends with no partitions and an ok
  // status.
  Status st = disk->total_sectors == 0 ? Status::ok() : read_partition_table(disk);
  // Closed whether or not the table read succeeded, before the result is checked.
  disk->ops->close(disk);
  if (!st) {
    // A failed read may have added some partitions. They are dropped together with the table kind,
    // so the disk looks empty rather than half read.
    disk->parts.clear();
    disk->table_kind = TableKind::kNone;
    return st.with_prefix(disk->path + ": ");
  }
  return st;
}

void mark_program_disk(const MountResolver& mounts, _DISK_INFOMATION* disk) {
  // Computed once per process. An empty result marks no disk.
  static const std::string program = executable_dir();
  if (program.empty()) return;
  // The disk is excluded when the mount holding the program's directory lies on it.
  if (mounts.mount_on_disk(mounts.mount_of_path(program), disk)) disk->excluded = 1;
}

}  // namespace

// Every instance initializes lock_ from the one shared mutex, and head, set and forget act on the
// one shared head.
CurrentDiskList::CurrentDiskList() : lock_(current_list_mutex()) {}
_DISK_INFOMATION* CurrentDiskList::head() const { return current_list_head(); }
void CurrentDiskList::set(_DISK_INFOMATION* head) { current_list_head() = head; }
// Clears the record only when it is this exact list, so freeing another list leaves the current
// one recorded.
void CurrentDiskList::forget(_DISK_INFOMATION* head) {
  if (current_list_head() == head) current_list_head() = nullptr;
}

Status open_disk(const SystemPaths& paths, const MountResolver& mounts, const std::string& path,
                 std::unique_ptr<_DISK_INFOMATION>* out) {
  // Cleared first, so every error return leaves *out empty; the disk is handed over only on
  // success.
  out->reset();
  if (path.empty()) return Status::invalid_argument("no disk path given");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A missing path is not_found; any other stat failure is an io_error.
    if (err == ENOENT) return Status::not_found("cannot open " + path + ": " + std::strerror(err));
    return Status::io_error("cannot open " + path + ": " + std::strerror(err));
  }
  auto disk = std::make_unique<_DISK_INFOMATION>();
  disk->path = path;
  disk->name = base_name(path);
  std::string sys_disk_dir;
  if (S_ISREG(st.st_mode)) {
    // Files under one sector are refused. Larger ones drop any partial last sector, so a file of
    // 2.5 sectors counts as 2.
    if (uint64_t(st.st_size) < kSectorSize) {
      return Status::invalid_argument(path + " is smaller than one sector (" + std::to_string(st.st_size) +
                                      " bytes): not a disk image");
    }
    disk->is_file = 1;
    disk->total_sectors = uint64_t(st.st_size) / kSectorSize;
  } else if (S_ISBLK(st.st_mode)) {
    // Looked up by major and minor number, so a node under another name still gets the kernel's
    // name.
    const BlockDevice dev = find_block_device(paths, major(st.st_rdev), minor(st.st_rdev));
    if (!dev.name.empty()) {
      disk->name = dev.name;
      // Only a whole disk (no parent) gets its sysfs directory. A partition opened directly gets
      // no nodes, no removable flag and no model.
      if (dev.parent.empty()) sys_disk_dir = paths.sys_dir + "/block/" + dev.name;
    }
    int fd = open_device(path, kOpenRead);
    uint64_t bytes = 0;
    const bool sized = fd >= 0 && device_size_bytes(fd, &bytes);
    // Taken before close, so the message keeps the error from the open or from the size query.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!sized) return Status::io_error("cannot open " + path + ": " + std::strerror(err));
    disk->total_sectors = bytes / kSectorSize;
    if (!sys_disk_dir.empty()) {
      disk->removable = read_attribute(sys_disk_dir + "/removable") == "1" ? 1 : 0;
      disk->model = read_attribute(sys_disk_dir + "/device/model");
    }
  } else {
    return Status::invalid_argument(path + " is neither a block device nor a disk image file");
  }
  // Here a disk whose table cannot be read is an error, unlike in scan_disks, which lists it
  // anyway.
  if (Status s = read_disk(disk.get()); !s) return s;
  describe_partitions(paths, mounts, disk.get(), sys_disk_dir);
  mark_program_disk(mounts, disk.get());
  *out = std::move(disk);
  return Status::ok();
}

Status scan_disks(const SystemPaths& paths, _DISK_INFOMATION** head) {
  *head = nullptr;
  tav_init_disk();
  const std::string block_dir = paths.sys_dir + "/block";
  struct stat st {};
  if (stat(block_dir.c_str(), &st) != 0) {
    return Status::not_found("cannot read " + block_dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Status::not_found("cannot read " + block_dir + ": not a directory");
  // The mount table is read once and shared by every disk of the scan.
  const MountResolver mounts(read_mounts(paths.mountinfo), paths);
  // tail points at the link to fill next, so disks are appended in directory order without walking
  // the list.
  _DISK_INFOMATION** tail = head;
  uint32_t index = 0;
  for (const std::string& name : list_disk_names(block_dir)) {
    const std::string sys_disk_dir = block_dir + "/" + name;
    auto disk = std::make_unique<_DISK_INFOMATION>();
    disk->name = name;
    disk->path = paths.dev_dir + "/" + name;
    // size stays 0 when the attribute cannot be read.
    uint64_t size = 0;
    read_attribute_u64(sys_disk_dir + "/size", &size);  // 512-byte units whatever the sector size
    disk->total_sectors = size;
    disk->removable = read_attribute(sys_disk_dir + "/removable") == "1" ? 1 : 0;
    disk->model = read_attribute(sys_disk_dir + "/device/model");
    struct stat node {};
    // A regular file sitting at the dev path counts as an image file.
    disk->is_file = stat(disk->path.c_str(), &node) == 0 && S_ISREG(node.st_mode) ? 1 : 0;
    if (Status s = read_disk(disk.get()); !s) {
      // Listed all the same (no medium, no permission, a damaged table): only without partitions.
      TAV_TRACE(kTraceWarn, 0, "%s listed without partitions: %s", disk->path.c_str(), s.message().c_str());
    } else {
      describe_partitions(paths, mounts, disk.get(), sys_disk_dir);
    }
    // Runs even when the read failed, since it looks only at mounts and the disk.
    mark_program_disk(mounts, disk.get());
    disk->index = index++;
    *tail = disk.release();
    tail = &(*tail)->next;
  }
  return Status::ok();
}

Status open_disk(const std::string& path, std::unique_ptr<_DISK_INFOMATION>* out) {
  // The body runs inside without_exceptions, which returns the out-of-memory status if the body
  // throws.
  return without_exceptions(Status::out_of_memory("out of memory opening " + path), [&] {
    tav_init_disk();
    const SystemPaths paths = system_paths();
    const MountResolver mounts(read_mounts(paths.mountinfo), paths);
    return open_disk(paths, mounts, path, out);
  });
}

Status scan_disks(const std::string& sys_block_dir, const std::string& dev_dir, _DISK_INFOMATION** head) {
  SystemPaths paths = system_paths();
  // Trailing slashes are dropped, keeping a lone "/". "/t/sys/block/" becomes "/t/sys/block",
  // whose parent "/t/sys" becomes sys_dir; a bare "block" gives ".".
  std::string block = sys_block_dir;
  while (block.size() > 1 && block.back() == '/') block.pop_back();
  const size_t slash = block.find_last_of('/');
  paths.sys_dir = slash == std::string::npos ? std::string(".") : block.substr(0, slash);
  // The last component must be exactly "block"; anything else returns an error with an empty list.
  if (base_name(block) != "block") {
    // The roots are <sys>/block; any other directory is taken as a block directory of its own.
    *head = nullptr;
    return Status::invalid_argument(sys_block_dir + " is not a sysfs block directory");
  }
  paths.dev_dir = dev_dir;
  return scan_disks(paths, head);
}

}  // namespace tav::disk

using tav::disk::part_is_extended;
using tav::disk::part_is_logical;
using tav::disk::part_number;
using tav::disk::part_type;

_DISK_INFOMATION* libtavdisk_get_disk_list() {
  _DISK_INFOMATION* head = nullptr;
  tav::Status st = tav::disk::without_exceptions(tav::Status::out_of_memory("out of memory"), [&] {
    return tav::disk::scan_disks(tav::disk::system_paths(), &head);
  });
  if (!st) {
    TAV_TRACE(tav::kTraceError, 0, "disk list: %s", st.message().c_str());
    tav_destroy_all_disks(head);  // what a failed scan left behind
    head = nullptr;
  }
  // The result, null included, becomes the current list, replacing the earlier record without
  // freeing it.
  tav::disk::CurrentDiskList current;
  current.set(head);
  return head;
}

int tav_uninit_disk() {
  tav::disk::CurrentDiskList current;
  // Only forgets the current list; its disks stay allocated until tav_destroy_all_disks frees
  // them.
  current.set(nullptr);
  return 0;
}

void tav_destroy_all_disks(_DISK_INFOMATION* head) {
  {
    tav::disk::CurrentDiskList current;
    current.forget(head);
  }
  while (head != nullptr) {
    _DISK_INFOMATION* next = head->next;
    // Open partition descriptors are closed before the disk's own, each only through a close that
    // exists.
    for (auto& part : head->parts) {
      if (part->fd >= 0 && part->ops != nullptr && part->ops->close != nullptr) part->ops->close(part.get());
    }
    if (head->fd >= 0 && head->ops != nullptr && head->ops->close != nullptr) head->ops->close(head);
    // Deleting the disk also frees the partitions its parts vector owns.
    delete head;
    head = next;
  }
}

BACKUP_PARTITION_INFO* tav_disk_next_partition(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* previous) {
  if (disk == nullptr || disk->parts.empty()) return nullptr;
  if (previous == nullptr) return disk->parts.front().get();
  // previous->index is tried first. If it is out of range or names another object, the list is
  // searched.
  size_t at = previous->index;
  if (at >= disk->parts.size() || disk->parts[at].get() != previous) {
    at = 0;
    while (at < disk->parts.size() && disk->parts[at].get() != previous) ++at;
    if (at == disk->parts.size()) return nullptr;  // not a partition of this disk
  }
  return at + 1 < disk->parts.size() ? disk->parts[at + 1].get() : nullptr;
}

int tav_partition_is_active(const BACKUP_PARTITION_INFO* part) {
  // Extended partitions count as active; an entry of type 0 or of zero length does not.
  return part != nullptr && part_type(*part) != 0 && part->sector_count != 0 ? 1 : 0;
}

int tav_partition_is_backup(const BACKUP_PARTITION_INFO* part) {
  if (!tav_partition_is_active(part) || part_is_extended(*part)) return 0;
  // A partition whose disk pointer is null relies on selected alone.
  return part->selected != 0 || (part->disk != nullptr && part->disk->whole_disk != 0) ? 1 : 0;
}

int tav_partition_is_primary(const BACKUP_PARTITION_INFO* part) {
  // Extended partitions are not logical, so they count as primary.
  return part != nullptr && !part_is_logical(*part) ? 1 : 0;
}

BACKUP_PARTITION_INFO* tav_extended_partition(_DISK_INFOMATION* disk) {
  if (disk == nullptr) return nullptr;
  for (auto& part : disk->parts) {
    if (part_is_extended(*part)) return part.get();
  }
  return nullptr;
}

int tav_partition_count(const _DISK_INFOMATION* disk) { return disk == nullptr ? 0 : int(disk->parts.size()); }

const char* tav_get_partition_dev_name(const BACKUP_PARTITION_INFO* part) {
  // Gives "" rather than null for a null partition.
  return part == nullptr ? "" : part->dev_name.c_str();
}

std::string tav::disk::partition_name(const BACKUP_PARTITION_INFO* part) {
  // Fallbacks in order: the device name, then the disk's numbered name (table number, else index +
  // 1), then fixed text.
  if (part == nullptr) return "the partition";
  if (!part->dev_name.empty()) return part->dev_name;
  if (part->disk == nullptr) return "the partition";
  const uint32_t number = part_number(*part) > 0 ? uint32_t(part_number(*part)) : part->index + 1;
  return numbered_name(part->disk, number);
}

int tav_add_disk_device(_DISK_INFOMATION** list, _DISK_INFOMATION* disk) {
  if (list == nullptr || disk == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint32_t index = 0;
  _DISK_INFOMATION** tail = list;
  // Walks to the end while counting links, so the new disk's index is the list's old length; an
  // empty list gives index 0.
  while (*tail != nullptr) {
    if (*tail == disk) {  // already there: appending again would make a loop
      errno = EEXIST;
      return -1;
    }
    tail = &(*tail)->next;
    ++index;
  }
  // next is reset so the appended disk always ends the list.
  disk->next = nullptr;
  disk->index = index;
  *tail = disk;
  return 0;
}

int tav_part_add(_DISK_INFOMATION* disk, BACKUP_PARTITION_INFO* part) {
  if (disk == nullptr || part == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A linear scan. Adding the same object twice would make the disk free it twice.
  for (const auto& p : disk->parts) {
    if (p.get() == part) {  // owned once only
      errno = EEXIST;
      return -1;
    }
  }
  // On failure (no memory) the caller still owns the partition.
  return tav::disk::without_exceptions(-1, [&] {
    // Memory is reserved before any field changes, so a failed allocation leaves the partition
    // untouched and still the caller's.
    disk->parts.reserve(disk->parts.size() + 1);
    part->disk = disk;
    part->index = uint32_t(disk->parts.size());
    if (part->dev_num == 0) part->dev_num = part_number(*part) > 0 ? uint32_t(part_number(*part)) : part->index + 1;
    // A partition without a name gets the numbered one, such as "disk.img:2".
    if (part->dev_name.empty()) part->dev_name = tav::disk::numbered_name(disk, part->dev_num);
    if (part->ops_fs == nullptr) {
      // An explicit fs wins; otherwise the registry is asked by partition type.
      part->ops_fs = part->fs != nullptr ? part->fs : libtavdisk_file_system_type_get(part_type(*part));
    }
    disk->parts.emplace_back(part);  // cannot throw after the reserve
    return 0;
  });
}

int tav_assign_dev_num_all(_DISK_INFOMATION* list) {
  return tav::disk::without_exceptions(-1, [&] {
    uint32_t disk_index = 0;
    for (_DISK_INFOMATION* disk = list; disk != nullptr; disk = disk->next) {
      // Disks and partitions are renumbered from 0 in list order, and back-pointers are refreshed.
      disk->index = disk_index++;
      for (size_t i = 0; i < disk->parts.size(); ++i) {
        BACKUP_PARTITION_INFO* part = disk->parts[i].get();
        part->disk = disk;
        part->index = uint32_t(i);
        // Unlike describe_partitions, this overwrites a set dev_num: the table number wins, else
        // the 1-based position.
        part->dev_num = part_number(*part) > 0 ? uint32_t(part_number(*part)) : uint32_t(i + 1);
        // A name made from the disk follows the partition's number.
        if (part->dev_path.empty() && (part->dev_name.empty() || tav::disk::is_numbered_name(disk, part->dev_name))) {
          // Renamed only without its own read path: "disk.img:1" now numbered 5 becomes
          // "disk.img:5", while "/dev/sda1" is kept.
          part->dev_name = tav::disk::numbered_name(disk, part->dev_num);
        }
      }
    }
    return 0;
  });
}
