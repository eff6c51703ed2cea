// Growing a FAT volume in place: plan the new layout, move the data area forward, rewrite the
// FATs at their new places and patch the boot sector last. The boot sector and FSInfo layouts are
// in fat_boot_sector.h.
#include "disk/fat_grow.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/trace.h"
#include "disk/disk_list.h"
#include "disk/fat_boot_sector.h"
#include "disk/fat_reader.h"
#include "disk/fat_resize.h"

namespace tav::disk {
namespace {

using fat::ClusterRun;
using fat::FatKind;
using fat::Geometry;
using fat::ResizedLayout;
using fat::clusters_in;
using fat::fat_sectors_for;
using fat::metadata_sectors;

// Sectors moved or written at a time (4 MiB).
constexpr uint32_t kChunkSectors = 8192;

// Most data clusters a volume of the type may have.
uint64_t type_max_clusters(FatKind kind) {
  switch (kind) {
    case FatKind::kFat12: return fat::kMinFat16Clusters - 1;
    case FatKind::kFat16: return fat::kMinFat32Clusters - 1;
    case FatKind::kFat32: break;
  }
  return 0x0FFFFFF5;
}

// Data clusters a FAT of `sectors` can describe.
uint64_t fat_capacity(FatKind kind, uint64_t sectors) {
  const uint64_t entries = sectors * kSectorSize * 8 / fat::bits_per_entry(kind);
  return entries > 2 ? entries - 2 : 0;
}

// The layout for a volume of at most `limit` sectors: the clusters it can hold within its type,
// with the smallest FAT (not smaller than now) that describes them; or, when growing the FATs
// would cost more clusters than it gains, the present FAT size filled to its capacity.
ResizedLayout plan_layout(const Geometry& g, uint64_t limit) {
  const uint64_t type_max = type_max_clusters(g.kind);
  auto wanted = [&](uint64_t fat_sectors) { return std::min(clusters_in(g, limit, fat_sectors), type_max); };
  // The size the present FAT's clusters need is enough; the smallest enough size is the one.
  const uint64_t low = g.fat_sectors;
  const uint64_t high =
      fat::smallest_fat_for(g, limit, type_max, low, std::max<uint64_t>(low, fat_sectors_for(g.kind, wanted(low))));
  ResizedLayout grown{0, high, wanted(high)};
  ResizedLayout kept{0, g.fat_sectors, std::min(wanted(g.fat_sectors), fat_capacity(g.kind, g.fat_sectors))};
  ResizedLayout best = grown.clusters > kept.clusters ? grown : kept;
  // A volume whose clusters fill the space keeps the sectors past its last cluster, as a
  // freshly made one does; one held back by its type or its FAT ends after its last cluster.
  best.total_sectors = best.clusters == clusters_in(g, limit, best.fat_sectors)
                           ? limit
                           : metadata_sectors(g, best.fat_sectors) + best.clusters * g.sectors_per_cluster;
  return best;
}

class FatGrow : public fat::FatResizer {
 public:
  FatGrow(BACKUP_PARTITION_INFO* part, std::string name) : FatResizer(part, std::move(name), "grown") {}

  Status run();

 private:
  Status move_data_area(const std::vector<ClusterRun>& runs, uint64_t shift);
  Status move_range(uint64_t first, uint64_t count, uint64_t shift);
  Status write_fats();

  ResizedLayout layout_;
  std::vector<uint8_t> buffer_;
};

// Moves [first, first + count) to first + shift, from its end down: a write lands only on
// sectors already read or above the range.
Status FatGrow::move_range(uint64_t first, uint64_t count, uint64_t shift) {
  uint64_t end = first + count;
  while (end > first) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, end - first));
    end -= n;
    if (Status st = read(end, n, buffer_.data()); !st) return st;
    if (Status st = write(end + shift, n, buffer_.data()); !st) return st;
  }
  return Status::ok();
}

// Moves every used cluster, then the fixed root directory below them, by `shift` sectors,
// from the highest address down.
Status FatGrow::move_data_area(const std::vector<ClusterRun>& runs, uint64_t shift) {
  const uint64_t per_cluster = geo_.sectors512_per_cluster();
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (Status st = move_range(geo_.cluster_sector512(it->first_cluster), it->count * per_cluster, shift); !st) {
      return st;
    }
  }
  if (geo_.root_dir_sectors == 0) return Status::ok();
  return move_range(geo_.root_dir_first_sector(), geo_.root_dir_sectors, shift);
}

// Writes each FAT copy at its new place, from the last copy to the first: the entries of the
// first FAT as it was (copy 0 is the source; copies 1 and up never overlap its old sectors,
// since no FAT shrinks), entries past the old clusters cleared, then zeros for the new clusters.
Status FatGrow::write_fats() {
  const uint64_t entry_sectors = fat_sectors_for(geo_.kind, geo_.cluster_count);
  const uint64_t first_free_bit = (uint64_t{geo_.cluster_count} + 2) * fat::bits_per_entry(geo_.kind);
  const uint64_t reserved = geo_.reserved_sectors;
  for (uint32_t copy = geo_.fat_count; copy-- > 0;) {
    const uint64_t base = reserved + copy * layout_.fat_sectors;
    for (uint64_t s = 0; s < entry_sectors;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, entry_sectors - s));
      if (Status st = read(reserved + s, n, buffer_.data()); !st) return st;
      if (s + n == entry_sectors) {
        fat::clear_bits_from(buffer_.data(), size_t(n) * kSectorSize, first_free_bit - s * kSectorSize * 8);
      }
      if (Status st = write(base + s, n, buffer_.data()); !st) return st;
      s += n;
    }
    std::fill(buffer_.begin(), buffer_.end(), uint8_t{0});
    for (uint64_t s = entry_sectors; s < layout_.fat_sectors;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, layout_.fat_sectors - s));
      if (Status st = write(base + s, n, buffer_.data()); !st) return st;
      s += n;
    }
  }
  return Status::ok();
}

Status FatGrow::run() {
  if (Status st = read_boot_sectors(); !st) return st;
  std::unique_ptr<fat::Volume> volume;
  if (Status st = fat::Volume::open(part_, &volume); !st) return st.with_prefix(name_ + ": ");

  const uint64_t limit = std::min<uint64_t>(part_->sector_count, UINT32_MAX);
  layout_ = plan_layout(geo_, limit);
  if (layout_.total_sectors <= geo_.total_sectors) {
    TAV_TRACE(kTraceInfo, 0, "the %s file system on %s cannot grow (%" PRIu64 " clusters of %" PRIu64
              " allowed); it keeps %" PRIu64 " of %" PRIu64 " sectors",
              fat::kind_name(geo_.kind), name_.c_str(), uint64_t{geo_.cluster_count}, type_max_clusters(geo_.kind),
              geo_.total_sectors, part_->sector_count);
    return Status::ok();
  }
  if (layout_.total_sectors < part_->sector_count) {
    TAV_TRACE(kTraceInfo, 0, "%s allows %" PRIu64 " clusters here: the volume on %s grows to %" PRIu64
              " of the partition's %" PRIu64 " sectors",
              fat::kind_name(geo_.kind), layout_.clusters, name_.c_str(), layout_.total_sectors,
              part_->sector_count);
  }

  // Which clusters hold data, read (and the FAT checked) before anything is written.
  std::vector<ClusterRun> runs;
  uint64_t used_clusters = 0;
  uint32_t last_used = 0;
  Status st = volume->scan_used_clusters(
      [&runs](const ClusterRun& run) {
        runs.push_back(run);
        return Status::ok();
      },
      &used_clusters, &last_used);
  if (!st) return st.with_prefix(name_ + ": ");
  volume.reset();
  buffer_.resize(size_t(kChunkSectors) * kSectorSize);

  const uint64_t shift = (layout_.fat_sectors - geo_.fat_sectors) * geo_.fat_count;
  TAV_TRACE(kTraceInfo, 0, "growing the %s file system on %s: %" PRIu64 " -> %" PRIu64 " sectors, %u -> %" PRIu64
            " clusters, FAT %u -> %" PRIu64 " sectors; %" PRIu64 " used clusters move by %" PRIu64 " sectors",
            fat::kind_name(geo_.kind), name_.c_str(), geo_.total_sectors, layout_.total_sectors, geo_.cluster_count,
            layout_.clusters, geo_.fat_sectors, layout_.fat_sectors, used_clusters, shift);

  // From here on the volume is unusable until its boot sector is written again.
  if (st = invalidate_boot_sectors(); !st) return st;
  if (shift > 0) {
    if (st = move_data_area(runs, shift); !st) return broken(st);
  }
  if (st = write_fats(); !st) return broken(st);
  if (st = write_boot_sectors(layout_); !st) return broken(st);
  TAV_TRACE(kTraceInfo, 0, "grown: the %s file system on %s now has %" PRIu64 " sectors", fat::kind_name(geo_.kind),
            name_.c_str(), layout_.total_sectors);
  return Status::ok();
}

}  // namespace

Status grow_fat(BACKUP_PARTITION_INFO* dest) {
  const std::string name = dest != nullptr ? partition_name(dest) : std::string();
  if (Status st = fat::check_resizable(dest, name, "grown"); !st) return st;
  try {
    fat::WriteOpenScope scope(dest);
    if (!scope.status()) return scope.status().with_prefix(name + ": ");
    return FatGrow(dest, name).run();
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory("out of memory while growing the FAT file system on " + name);
  }
}

}  // namespace tav::disk
