// Refusals of a partition restore or clone, decided before anything is written.
#include "engine/restore_checks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/sector_text.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "disk/sysfs_scan.h"
#include "engine/restore_disk.h"
#include "engine/restore_shrink.h"
#include "image/image_catalogue.h"

namespace tav::engine {

namespace {

std::string dev_name(const BACKUP_PARTITION_INFO* part) { return tav_get_partition_dev_name(part); }

// Exclusive end: a partition at sector 2048 with 1000 sectors ends at 3048, the first sector past
// it.
uint64_t end_sector(const BACKUP_PARTITION_INFO* p) { return p->first_sector + p->sector_count; }

// Devices stacked deeper than this are not followed.
constexpr int kMaxStackDepth = 8;

// Every place byte `offset` of `path` is also reached at: the disk of a partition node (at the
// node's start) and the backing file or device of a loop device (at the loop's offset), followed
// down. Device-mapper devices are not followed: where their targets lie is not known here, and
// the kernel refuses an exclusive open of a device they are built on.
void add_places(const disk::SystemPaths& paths, const std::string& path, uint64_t offset, int depth,
                std::vector<disk::DeviceRange>* out) {
  // The path itself is always recorded, even when it cannot be stat'ed or is not a block device,
  // so a regular disk image file still counts as a place of its own bytes.
  out->push_back({path, offset});
  struct stat st {};
  // The chain ends at the depth cap, on a stat failure, or at anything that is not a block device,
  // such as a regular backing file.
  if (depth >= kMaxStackDepth || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
  const disk::BlockDevice dev = disk::find_block_device(paths, major(st.st_rdev), minor(st.st_rdev));
  // An empty name means the sysfs scan knows no device with these numbers, so nothing below it is
  // followed.
  if (dev.name.empty()) return;
  if (!dev.parent.empty()) {
    // A partition node's byte `offset` lies on its parent disk `start_sector` sectors further on:
    // byte 0 of a partition starting at sector 2048 is byte 2048 × kSectorSize of the disk.
    add_places(paths, paths.dev_dir + "/" + dev.parent, offset + dev.start_sector * kSectorSize, depth + 1, out);
  }
  disk::LoopBacking loop;
  // A loop device's bytes lie on its backing file shifted by the loop's offset. The recursion then
  // follows that file or device in turn, so a partition of a loop device reaches the image file
  // through both steps.
  if (disk::loop_backing(paths, dev.name, &loop)) {
    add_places(paths, loop.backing_file, offset + loop.offset_bytes, depth + 1, out);
  }
}

// Where the first byte of a partition of a real disk lies, under every name of it.
std::vector<disk::DeviceRange> partition_places(const BACKUP_PARTITION_INFO* p) {
  std::vector<disk::DeviceRange> places;
  // Partitions without a disk, or on a disk opened from a snapshot, have no place on this machine;
  // the empty result makes places_overlap false for them.
  if (p->disk == nullptr || p->disk->disk_type == disk::DEVICE_IMAGE) return places;
  const disk::SystemPaths paths = disk::system_paths();
  if (!p->disk->path.empty()) add_places(paths, p->disk->path, p->first_sector * kSectorSize, 0, &places);
  // The partition's own node is listed as well, with its first byte at offset 0, so a record known
  // only by its node is still resolved.
  if (!p->dev_path.empty()) add_places(paths, p->dev_path, 0, 0, &places);
  return places;
}

// True when the two partitions share a byte of one file or device, however they are named (a
// disk image file and a loop device attached over it, a disk and a partition node of it).
bool places_overlap(const BACKUP_PARTITION_INFO* a, const BACKUP_PARTITION_INFO* b) {
  const uint64_t a_bytes = a->sector_count * kSectorSize;
  const uint64_t b_bytes = b->sector_count * kSectorSize;
  // A partition of zero sectors shares no byte with anything.
  if (a_bytes == 0 || b_bytes == 0) return false;
  const std::vector<disk::DeviceRange> b_places = partition_places(b);
  for (const disk::DeviceRange& x : partition_places(a)) {
    for (const disk::DeviceRange& y : b_places) {
      // Half-open byte ranges: a at 1000 with 500 bytes and b at 1500 with 100 bytes give 1000 <
      // 1600 but not 1500 < 1500, so touching ranges do not overlap. The paths are only compared
      // once the ranges meet.
      if (x.offset_bytes < y.offset_bytes + b_bytes && y.offset_bytes < x.offset_bytes + a_bytes &&
          disk::same_file(x.path, y.path)) {
        return true;
      }
    }
  }
  return false;
}

// True when a byte of `part` lies on `disk` under another name (a loop device over the disk's
// image file, a partition node of it).
bool places_overlap_disk(const BACKUP_PARTITION_INFO* part, const _DISK_INFOMATION* disk) {
  if (part->sector_count == 0 || disk->path.empty()) return false;
  const disk::SystemPaths paths = disk::system_paths();
  std::vector<disk::DeviceRange> disk_places;
  // The disk is resolved from byte 0 under every name it has, its partition nodes excluded.
  add_places(paths, disk->path, 0, 0, &disk_places);
  const uint64_t disk_bytes = disk->total_sectors * kSectorSize;
  for (const disk::DeviceRange& x : partition_places(part)) {
    for (const disk::DeviceRange& y : disk_places) {
      // A place of the partition counts when it starts before the end of the disk's byte range on
      // the same file or device.
      if (x.offset_bytes < y.offset_bytes + disk_bytes && disk::same_file(x.path, y.path)) return true;
    }
  }
  return false;
}

}  // namespace

bool same_disk(const _DISK_INFOMATION* a, const _DISK_INFOMATION* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  // Equal non-empty path strings match without touching the file system.
  if (!a->path.empty() && a->path == b->path) return true;
  struct stat sa {}, sb {};
  // From here both paths must exist and be stat'able; an empty path only matches when both
  // pointers are the same object.
  if (a->path.empty() || b->path.empty() || stat(a->path.c_str(), &sa) != 0 || stat(b->path.c_str(), &sb) != 0) {
    return false;
  }
  // Two block device nodes match when they carry the same device number, whatever their names.
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode)) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A block device and a regular file never match here, even a loop device over that file;
  // places_overlap follows such stacks.
  return false;
}

bool partitions_overlap(const BACKUP_PARTITION_INFO* a, const BACKUP_PARTITION_INFO* b) {
  if (a == nullptr || b == nullptr) return false;
  // One record is always taken to overlap itself, even when it has no sectors.
  if (a == b) return true;
  // On one disk, the half-open sector ranges decide: 2048..4096 and 4096..6144 do not overlap. On
  // different disks, overlap is only found through aliases of the same bytes.
  if (same_disk(a->disk, b->disk)) return a->first_sector < end_sector(b) && b->first_sector < end_sector(a);
  return places_overlap(a, b);
}

std::string restore_image_directory(const RESTORE_REQUEST& request) {
  // An explicit image_dir wins. Otherwise the directory comes from the storage of the snapshot the
  // image partition belongs to.
  if (!request.image_dir.empty()) return request.image_dir;
  if (request.image_part == nullptr) return {};
  const SNAP_DATA* snap = libtavimg_get_part_snap(request.image_part);
  if (snap == nullptr || snap->pstorage == nullptr) return {};
  return snap->pstorage->directory;
}

std::string destination_too_small_text(const BACKUP_PARTITION_INFO& dest, const BACKUP_PARTITION_INFO& source) {
  return "the destination is too small: " + dev_name(&dest) + " has " + sectors_text(dest.sector_count) +
         ", the source needs " + sectors_text(source.sector_count) + "; choose a partition at least that large";
}

Status check_destination_facts(const RESTORE_REQUEST& request, const DestinationFacts& facts) {
  // The rules run in this order and the first one that fails gives the message. A whole-disk
  // request is refused here because it has no single destination partition.
  if (request.whole_disk != 0) return Status::invalid_argument("a whole-disk request has no single partitions");
  const BACKUP_PARTITION_INFO* source = request.image_part;
  const BACKUP_PARTITION_INFO* dest = request.dest_part;
  if (source == nullptr) return Status::invalid_argument("no source partition was given");
  if (dest == nullptr) return Status::invalid_argument("no destination partition was given");
  // A snapshot's partition, a partition without a disk, and one on a restore layout or image disk
  // are all refused as destinations.
  if (dest->is_image != 0 || dest->disk == nullptr || dest->disk->disk_type != disk::DEVICE_REAL) {
    return Status::invalid_argument(dev_name(dest) + " is not a partition of a disk of this machine");
  }
  if (disk::part_is_extended(*dest)) {
    return Status::invalid_argument(dev_name(dest) + " is an extended partition: writing it would destroy the " +
                                    "logical partitions it holds");
  }
  if (request.is_clone == 0 && source->is_image == 0) {
    return Status::invalid_argument(dev_name(source) + " is not a partition of a snapshot");
  }
  if (request.is_clone != 0 && source->is_image != 0) {
    return Status::invalid_argument("a clone copies a partition of a disk, not of a snapshot");
  }
  if (request.is_clone != 0) {
    // A clone onto the same start sector of the same disk counts as onto itself even when the two
    // records differ.
    if (source == dest || (same_disk(source->disk, dest->disk) && source->first_sector == dest->first_sector)) {
      return Status::invalid_argument("cannot clone " + dev_name(source) + " onto itself");
    }
    if (partitions_overlap(source, dest)) {
      return Status::invalid_argument(dev_name(dest) + " overlaps the source " + dev_name(source));
    }
  }
  // image_home is only set for a restore (see check_restore_destination), so this check never
  // fires for a clone.
  if (facts.image_home != nullptr && partitions_overlap(facts.image_home, dest)) {
    return Status::invalid_argument(dev_name(dest) + " holds the image being read (" + restore_image_directory(request) +
                                    ")");
  }
  if (!facts.dest_mounts.empty()) {
    // Only the first mount point is named, though any mount refuses the destination.
    return Status::invalid_argument(dev_name(dest) + " is mounted at " + facts.dest_mounts.front().mount_point +
                                    "; unmount it first");
  }
  if (!facts.dest_loop_devices.empty()) {
    const std::string& loop = facts.dest_loop_devices.front();
    return Status::invalid_argument(dev_name(dest) + " is on the disk image file " + dest->disk->path +
                                    ", which loop device " + loop +
                                    " is attached to: what uses it (a mount, swap) would be overwritten; detach it "
                                    "first (losetup -d " + loop + ")");
  }
  // Last rule: a smaller destination is only accepted when check_shrink_fits allows it; in sector
  // mode no shrink is possible.
  return check_shrink_fits(*source, *dest, request.sector_by_sector != 0);
}

Status check_whole_disk_facts(const RESTORE_REQUEST& request, const WholeDiskFacts& facts) {
  _DISK_INFOMATION* layout = request.restore_disk;
  if (layout == nullptr) return Status::invalid_argument("no layout of the destination disk was given");
  // made_from is the destination disk that construct_restore_disk recorded when it built the
  // layout.
  const _DISK_INFOMATION* dest = layout->made_from;
  if (dest == nullptr || dest->disk_type != disk::DEVICE_REAL || layout->disk_type != disk::DEVICE_RESTORE) {
    return Status::invalid_argument("the layout was not made from a disk of this machine");
  }
  // These are the partitions actually copied: extended, unselected, sourceless and empty entries
  // are left out, so each `p->source` below is non-null.
  const std::vector<BACKUP_PARTITION_INFO*> copies = restore_disk_copies(layout);
  if (copies.empty()) return Status::invalid_argument("the layout holds no partition to copy");
  for (const BACKUP_PARTITION_INFO* p : copies) {
    if (request.is_clone == 0 && p->source->is_image == 0) {
      return Status::invalid_argument(dev_name(p->source) + " is not a partition of a snapshot");
    }
    if (request.is_clone != 0 && p->source->is_image != 0) {
      return Status::invalid_argument("a clone copies a disk of this machine, not a snapshot");
    }
    if (request.is_clone != 0 && same_disk(p->source->disk, dest)) {
      return Status::invalid_argument(dest->path + " is the source disk itself");
    }
    if (request.is_clone != 0 && places_overlap_disk(p->source, dest)) {
      return Status::invalid_argument(dest->path + " holds the source partition " + dev_name(p->source));
    }
  }
  // A copy onto a smaller place: a partition copied sector by sector, or one whose file system
  // the shrink does not handle, never fits (W6); the others fit when their used data does.
  // Decided here, before the old table is wiped.
  for (const BACKUP_PARTITION_INFO* p : copies) {
    // The shrink rule's message is prefixed with the layout partition's number, so the user can
    // see which partition fails.
    if (Status fits = check_shrink_fits(*p->source, *p, request.sector_by_sector != 0); !fits) {
      return Status::invalid_argument("the layout's partition " + std::to_string(disk::part_number(*p)) + ": " +
                                      fits.message());
    }
  }
  if (facts.image_home != nullptr &&
      (same_disk(facts.image_home->disk, dest) || places_overlap_disk(facts.image_home, dest))) {
    return Status::invalid_argument(dest->path + " holds the image being read (" + restore_image_directory(request) +
                                    ")");
  }
  if (!facts.dest_mount_points.empty()) {
    return Status::invalid_argument(dest->path + " has a file system mounted at " + facts.dest_mount_points.front() +
                                    "; unmount it first");
  }
  if (!facts.dest_loop_devices.empty()) {
    const std::string& loop = facts.dest_loop_devices.front();
    return Status::invalid_argument(dest->path + " is a disk image file that loop device " + loop +
                                    " is attached to: what uses it would be overwritten; detach it first (losetup -d " +
                                    loop + ")");
  }
  return Status::ok();
}

Status check_restore_destination(const RESTORE_REQUEST& request) {
  // Facts about the machine are gathered first, and then the rules are applied to them. Tests can
  // call the *_facts functions with facts of their own.
  if (request.whole_disk != 0) {
    WholeDiskFacts facts;
    // Without a layout, the facts stay empty and check_whole_disk_facts reports the missing
    // layout.
    const _DISK_INFOMATION* dest = request.restore_disk != nullptr ? request.restore_disk->made_from : nullptr;
    if (dest != nullptr) {
      if (request.is_clone == 0) {
        const std::string dir = restore_image_directory(request);
        // A clone reads no image, so it has no image home.
        if (!dir.empty()) facts.image_home = tav_path_to_part(dir.c_str());
      }
      const disk::SystemPaths paths = disk::system_paths();
      // Mounts of every file system on the destination disk are gathered, not only those of one
      // partition.
      for (const disk::MountEntry& m : disk::MountResolver(disk::read_mounts(paths.mountinfo), paths).disk_mounts(dest)) {
        facts.dest_mount_points.push_back(m.mount_point);
      }
      if (!dest->path.empty()) facts.dest_loop_devices = disk::loop_devices_over_file(disk::system_paths(), dest->path);
    }
    return check_whole_disk_facts(request, facts);
  }
  DestinationFacts facts;
  if (request.dest_part != nullptr && request.whole_disk == 0) {
    if (request.is_clone == 0) {
      const std::string dir = restore_image_directory(request);
      if (!dir.empty()) facts.image_home = tav_path_to_part(dir.c_str());
    }
    // Mounts and loop devices are only looked up for a live destination; a snapshot's partition is
    // refused by the rules anyway.
    if (request.dest_part->is_image == 0) {
      facts.dest_mounts = disk::partition_mounts(request.dest_part);
      const _DISK_INFOMATION* disk = request.dest_part->disk;
      if (disk != nullptr && !disk->path.empty()) {
        facts.dest_loop_devices = disk::loop_devices_over_file(disk::system_paths(), disk->path);
      }
    }
  }
  return check_destination_facts(request, facts);
}

}  // namespace tav::engine
