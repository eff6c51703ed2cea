// Finding the partitions and disks a user names.
#include "services/partition_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/disk_list.h"
#include "disk/part_record.h"

namespace tav::services {

namespace {

// stat follows links, so a dangling link counts as not existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The canonical path, or `path` itself when it cannot be resolved.
std::string resolved(const std::string& path) {
  // realpath fails for a path that does not exist, and callers then compare the given text as it
  // stands.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out = r;
  std::free(r);
  return out;
}

// Partitions that can take data: not the extended container.
int data_partition_count(const _DISK_INFOMATION& disk) {
  int n = 0;
  // Unused slots are counted too; only the extended container is left out.
  for (const auto& p : disk.parts) n += disk::part_is_extended(*p) ? 0 : 1;
  return n;
}

Status select_number(_DISK_INFOMATION* disk, uint32_t number, BACKUP_PARTITION_INFO** out) {
  const int count = data_partition_count(*disk);
  // Number 0 means no ":K" was given. The only data partition is then chosen, and the loop below
  // picks it.
  if (number == 0) {
    if (count != 1) {
      return Status::invalid_argument(disk->path + " has " + std::to_string(count) +
                                      " partitions: name one as " + disk->path + ":K (K as `tav disks " +
                                      disk->path + "` shows it)");
    }
    for (const auto& p : disk->parts) {
      if (!disk::part_is_extended(*p)) *out = p.get();
    }
    return Status::ok();
  }
  for (const auto& p : disk->parts) {
    // The first partition whose number matches is taken. An extended one is refused rather than
    // skipped.
    if (disk::part_number(*p) != int32_t(number)) continue;
    if (disk::part_is_extended(*p)) {
      return Status::invalid_argument("partition " + std::to_string(number) + " of " + disk->path +
                                      " is an extended partition, which holds no data of its own");
    }
    *out = p.get();
    return Status::ok();
  }
  return Status::not_found(disk->path + " has no partition " + std::to_string(number) + " (see `tav disks " +
                           disk->path + "`)");
}

}  // namespace

bool parse_index(const std::string& text, uint32_t max, uint32_t* value) {
  // At most 10 digits keep v within uint64_t. Leading zeros are allowed, so "007" gives 7, while
  // "0" is below the minimum and fails.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v < 1 || v > max) return false;
  *value = uint32_t(v);
  return true;
}

MachineDisks::MachineDisks() : head(libtavdisk_get_disk_list()) {}
MachineDisks::~MachineDisks() {
  if (head != nullptr) tav_destroy_all_disks(head);
}

bool same_file(const std::string& a, const std::string& b) { return resolved(a) == resolved(b); }

bool parse_partition_name(const std::string& text, PartitionName* out) {
  *out = PartitionName{};
  if (text.empty()) return false;
  const size_t colon = text.rfind(':');
  // Only a last colon that is neither first nor last can split the text. For example,
  // "/tmp/d.img:5" gives "/tmp/d.img" and 5.
  if (colon != std::string::npos && colon > 0 && colon + 1 < text.size()) {
    const std::string digits = text.substr(colon + 1);
    const std::string path = text.substr(0, colon);
    uint32_t number = 0;
    const bool numbered = digits.find_first_not_of("0123456789") == std::string::npos;
    // When "x:5" exists and "x" does not, the whole text is the path. The 0x7FFFFFFF limit keeps
    // the number valid for the int32_t comparison in select_number, and an out-of-range number
    // fails instead of falling back.
    if (numbered && !(exists(text) && !exists(path))) {
      if (!parse_index(digits, 0x7FFFFFFFu, &number)) return false;
      out->path = path;
      out->number = number;
      return true;
    }
  }
  // Without a valid ":K" suffix, the whole text is the path and the number stays 0.
  out->path = text;
  return true;
}

Status find_named_partition(const std::string& text, _DISK_INFOMATION* machine, NamedPartition* out) {
  *out = NamedPartition{};
  PartitionName name;
  if (!parse_partition_name(text, &name)) {
    return Status::invalid_argument("'" + text + "' names no partition: give DEVICE-OR-IMAGE[:K] with K from 1");
  }
  struct stat st {};
  if (::stat(name.path.c_str(), &st) != 0) return Status::not_found(name.path + ": " + std::strerror(errno));
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Status::invalid_argument(name.path + ": not a block device or a disk image file");
  }
  // A block device is matched by canonical path, first against whole-disk paths and then against
  // partition nodes, disk by disk.
  if (S_ISBLK(st.st_mode)) {
    const std::string real = resolved(name.path);
    for (_DISK_INFOMATION* d = machine; d != nullptr; d = d->next) {
      if (resolved(d->path) == real) {
        out->disk = d;
        return select_number(d, name.number, &out->part);
      }
      for (const auto& p : d->parts) {
        if (p->dev_path.empty() || resolved(p->dev_path) != real) continue;
        // A partition node already names one partition, so adding ":K" to it is refused.
        if (name.number != 0) {
          return Status::invalid_argument(name.path + " is a partition itself: name it without :" +
                                          std::to_string(name.number) + ", or its disk " + d->path + " with it");
        }
        if (disk::part_is_extended(*p)) {
          return Status::invalid_argument(name.path + " is an extended partition, which holds no data of its own");
        }
        out->disk = d;
        out->part = p.get();
        return Status::ok();
      }
    }
  }
  // Regular files, and block devices not found in `machine` (or when it is null), are opened as a
  // disk owned by `out`.
  if (Status st2 = disk::open_disk(name.path, &out->owned); !st2.is_ok()) return st2;
  out->disk = out->owned.get();
  return select_number(out->disk, name.number, &out->part);
}

Status find_named_disk(const std::string& path, _DISK_INFOMATION* machine, NamedDisk* out) {
  *out = NamedDisk{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::not_found(path + ": " + std::strerror(errno));
  if (S_ISBLK(st.st_mode)) {
    for (_DISK_INFOMATION* d = machine; d != nullptr; d = d->next) {
      if (same_file(d->path, path)) {
        out->disk = d;
        return Status::ok();
      }
      for (const auto& p : d->parts) {
        if (!p->dev_path.empty() && same_file(p->dev_path, path)) {
          return Status::invalid_argument(path + " is a partition; name the whole disk " + d->path);
        }
      }
    }
  } else if (!S_ISREG(st.st_mode)) {
    return Status::invalid_argument(path + ": not a block device or a disk image file");
  }
  // Block devices missing from the list are opened here as well, like image files.
  if (Status s = disk::open_disk(path, &out->owned); !s.is_ok()) return s;
  out->disk = out->owned.get();
  return Status::ok();
}

void select_whole_disk(_DISK_INFOMATION* disk) {
  for (const auto& p : disk->parts) {
    // Every partition is assigned, so one that does not qualify has its earlier selection cleared.
    p->selected = p->sector_count != 0 && disk::part_type(*p) != 0 && !disk::part_is_extended(*p) && p->ops != nullptr;
  }
}

}  // namespace tav::services
