// Shrinking a FAT volume in place: plan the smaller layout, pick free clusters for the used ones
// beyond its end, rewrite chains and directory entries, move the data area down, write the
// smaller FATs and patch the boot sector last.
#include "disk/fat_shrink.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/trace.h"
#include "disk/disk_list.h"
#include "disk/fat_boot_sector.h"
#include "disk/fat_resize.h"

namespace tav::disk {
namespace {

using fat::FatKind;
using fat::Geometry;
using fat::ResizedLayout;
namespace boot = fat::boot_layout;

// Sectors moved at a time (4 MiB).
constexpr uint32_t kChunkSectors = 8192;

uint32_t value_mask(FatKind kind) {
  switch (kind) {
    case FatKind::kFat12: return 0xFFF;
    case FatKind::kFat16: return 0xFFFF;
    case FatKind::kFat32: break;
  }
  return 0x0FFFFFFF;
}

// The fewest clusters the type keeps: a volume with fewer would be read as another type. A
// volume that has fewer already (a small FAT32) keeps at least its own count.
uint64_t type_floor(const Geometry& g) {
  uint64_t floor = 1;
  if (g.kind == FatKind::kFat16) floor = fat::kMinFat16Clusters;
  if (g.kind == FatKind::kFat32) floor = fat::kMinFat32Clusters;
  return std::min<uint64_t>(floor, g.cluster_count);
}

// The layout of a volume of `total` sectors with the smallest FAT (not larger than now) that
// describes its clusters.
ResizedLayout plan_shrink(const Geometry& g, uint64_t total) {
  const uint64_t fat_sectors = fat::smallest_fat_for(g, total, UINT64_MAX, 1, g.fat_sectors);
  return ResizedLayout{total, fat_sectors, fat::clusters_in(g, total, fat_sectors)};
}

// FAT entries of one FAT held in memory, raw (FAT32 keeps its upper four bits).
class FatTable {
 public:
  FatTable(FatKind kind, size_t bytes) : kind_(kind), bytes_(bytes, 0) {}
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  uint32_t get(uint64_t n) const {
    const uint8_t* b = bytes_.data();
    switch (kind_) {
      case FatKind::kFat12: {
        const uint32_t pair = get_le16(b + n + n / 2);
        return (n & 1) ? pair >> 4 : pair & 0xFFF;
      }
      case FatKind::kFat16: return get_le16(b + n * 2);
      case FatKind::kFat32: break;
    }
    return get_le32(b + n * 4);
  }
  void set(uint64_t n, uint32_t value) {
    uint8_t* b = bytes_.data();
    switch (kind_) {
      case FatKind::kFat12: {
        uint8_t* p = b + n + n / 2;
        const uint32_t pair = get_le16(p);
        put_le16(p, uint16_t((n & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF)));
        return;
      }
      case FatKind::kFat16: put_le16(b + n * 2, uint16_t(value)); return;
      case FatKind::kFat32: break;
    }
    put_le32(b + n * 4, value);
  }

 private:
  FatKind kind_;
  std::vector<uint8_t> bytes_;
};

// One directory entry whose first cluster changes: its byte offset in a directory cluster (or
// in the fixed root directory) and the new cluster.
struct EntryPatch {
  uint32_t offset;
  uint32_t cluster;
};

class FatShrink : public fat::FatResizer {
 public:
  FatShrink(BACKUP_PARTITION_INFO* part, std::string name) : FatResizer(part, std::move(name), "shrunk") {}

  Status run(uint64_t new_sectors);

 private:
  bool is_next(uint32_t value) const { return value >= 2 && value < uint64_t{geo_.cluster_count} + 2; }
  bool is_used(uint32_t value) const { return value != 0 && value != fat::bad_cluster_mark(geo_.kind); }
  // The cluster number `cluster` has after the shrink.
  uint32_t moved(uint32_t cluster) const {
    return cluster < target_.size() && target_[cluster] != 0 ? target_[cluster] : cluster;
  }
  uint64_t old_sector(uint32_t cluster) const { return geo_.cluster_sector512(cluster); }
  uint64_t new_sector(uint32_t cluster) const {
    return fat::metadata_sectors(geo_, layout_.fat_sectors) + uint64_t{cluster - 2} * geo_.sectors_per_cluster;
  }
  Status read_fat();
  Status plan_moves();
  Status read_region(uint32_t first_cluster, std::vector<uint8_t>* bytes, std::vector<uint32_t>* clusters);
  Status find_directory_patches();
  void apply_patches(uint32_t key, uint8_t* bytes, size_t size) const;
  Status move_down(uint64_t first, uint64_t count);
  Status move_data_area();
  Status write_fats();

  ResizedLayout layout_;
  std::unique_ptr<FatTable> old_fat_;
  std::vector<uint32_t> target_;  // old cluster beyond the new end -> its new cluster; 0 otherwise
  std::vector<uint32_t> source_;  // new cluster -> the old cluster whose data it receives; 0: itself
  // Directory clusters (old numbers; 0 for the fixed root directory) with entries to rewrite.
  std::map<uint32_t, std::vector<EntryPatch>> patches_;
  uint64_t shift_ = 0;  // sectors the data area moves down
  uint64_t moved_clusters_ = 0;
  std::vector<uint8_t> buffer_;
};

Status FatShrink::read_fat() {
  old_fat_ = std::make_unique<FatTable>(geo_.kind, size_t(geo_.fat_sectors) * kSectorSize);
  for (uint64_t s = 0; s < geo_.fat_sectors;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, geo_.fat_sectors - s));
    if (Status st = read(geo_.reserved_sectors + s, n, old_fat_->data() + s * kSectorSize); !st) return st;
    s += n;
  }
  const uint32_t bad = fat::bad_cluster_mark(geo_.kind);
  for (uint64_t c = 2; c < uint64_t{geo_.cluster_count} + 2; ++c) {
    const uint32_t v = old_fat_->get(c) & value_mask(geo_.kind);
    if (v != 0 && v < bad && !is_next(v)) {
      return Status::corruption("the FAT entry of cluster " + std::to_string(c) + " on " + name_ +
                                " points outside the volume (" + std::to_string(v) + ")");
    }
  }
  return Status::ok();
}

// Picks a free cluster below the new end for every used one beyond it.
Status FatShrink::plan_moves() {
  const uint64_t end = layout_.clusters + 2;  // first cluster number past the new end
  const uint64_t old_end = uint64_t{geo_.cluster_count} + 2;
  target_.assign(old_end, 0);
  source_.assign(end, 0);
  uint64_t free_cursor = 2;
  uint64_t used_total = 0;
  for (uint64_t c = 2; c < old_end; ++c) {
    if (is_used(old_fat_->get(c) & value_mask(geo_.kind))) ++used_total;
  }
  for (uint64_t c = end; c < old_end; ++c) {
    if (!is_used(old_fat_->get(c) & value_mask(geo_.kind))) continue;
    while (free_cursor < end && (old_fat_->get(free_cursor) & value_mask(geo_.kind)) != 0) ++free_cursor;
    if (free_cursor >= end) {
      return Status::invalid_argument(
          "The FAT file system on " + name_ + " holds " + std::to_string(used_total) + " used clusters; " +
          std::to_string(layout_.total_sectors) + " sectors hold " + std::to_string(layout_.clusters) +
          " clusters: it needs at least " + std::to_string(fat_shrink_min_sectors(geo_, used_total)) + " sectors.");
    }
    target_[c] = uint32_t(free_cursor);
    source_[free_cursor] = uint32_t(c);
    ++free_cursor;
    ++moved_clusters_;
  }
  return Status::ok();
}

// The bytes of a directory: the fixed root directory (first_cluster 0 on FAT12/16) or the
// clusters of a chain, with the cluster each part came from (0 for the fixed root).
Status FatShrink::read_region(uint32_t first_cluster, std::vector<uint8_t>* bytes, std::vector<uint32_t>* clusters) {
  bytes->clear();
  clusters->clear();
  if (first_cluster == 0) {
    bytes->resize(size_t(geo_.root_dir_sectors) * kSectorSize);
    clusters->push_back(0);
    if (geo_.root_dir_sectors == 0) return Status::ok();
    return read(geo_.root_dir_first_sector(), geo_.root_dir_sectors, bytes->data());
  }
  const size_t cluster_bytes = size_t(geo_.cluster_bytes());
  const uint64_t max_clusters = uint64_t{fat::kMaxDirEntries} * fat::kDirEntryBytes / cluster_bytes + 1;
  for (uint32_t c = first_cluster;;) {
    if (!is_next(c) || clusters->size() >= max_clusters) {
      return Status::corruption("the directory at cluster " + std::to_string(first_cluster) + " on " + name_ +
                                " has a broken or endless chain");
    }
    clusters->push_back(c);
    bytes->resize(bytes->size() + cluster_bytes);
    if (Status st = read(old_sector(c), uint32_t(geo_.sectors512_per_cluster()),
                         bytes->data() + bytes->size() - cluster_bytes);
        !st) {
      return st;
    }
    const uint32_t next = old_fat_->get(c) & value_mask(geo_.kind);
    if (next > fat::bad_cluster_mark(geo_.kind)) break;
    c = next;
  }
  return Status::ok();
}

// Walks the directory tree from the root and notes every entry whose first cluster moves.
Status FatShrink::find_directory_patches() {
  const uint32_t root = geo_.kind == FatKind::kFat32 ? geo_.root_cluster : 0;
  std::vector<bool> visited(uint64_t{geo_.cluster_count} + 2, false);
  std::deque<uint32_t> pending = {root};
  if (root != 0) visited[root] = true;
  const size_t cluster_bytes = size_t(geo_.cluster_bytes());
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> clusters;
  while (!pending.empty()) {
    const uint32_t dir = pending.front();
    pending.pop_front();
    if (Status st = read_region(dir, &bytes, &clusters); !st) return st;
    for (size_t off = 0; off + fat::kDirEntryBytes <= bytes.size(); off += fat::kDirEntryBytes) {
      const uint8_t* e = bytes.data() + off;
      if (e[0] == 0x00) break;
      const uint8_t attributes = e[11];
      if (e[0] == 0xE5 || attributes == 0x0F || (attributes & 0x08) != 0) continue;
      uint32_t cluster = get_le16(e + 26);
      if (geo_.kind == FatKind::kFat32) cluster |= uint32_t(get_le16(e + 20)) << 16;
      if (cluster == 0 || !is_next(cluster)) continue;
      const uint32_t now = moved(cluster);
      if (now != cluster) {
        const uint32_t key = dir == 0 ? 0 : clusters[off / cluster_bytes];
        const uint32_t in_part = dir == 0 ? uint32_t(off) : uint32_t(off % cluster_bytes);
        patches_[key].push_back(EntryPatch{in_part, now});
      }
      const bool dot = e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
      if ((attributes & 0x10) != 0 && !dot && !visited[cluster]) {
        visited[cluster] = true;
        pending.push_back(cluster);
      }
    }
  }
  return Status::ok();
}

void FatShrink::apply_patches(uint32_t key, uint8_t* bytes, size_t size) const {
  auto it = patches_.find(key);
  if (it == patches_.end()) return;
  for (const EntryPatch& p : it->second) {
    if (p.offset + fat::kDirEntryBytes > size) continue;
    put_le16(bytes + p.offset + 26, uint16_t(p.cluster));
    if (geo_.kind == FatKind::kFat32) put_le16(bytes + p.offset + 20, uint16_t(p.cluster >> 16));
  }
}

// Moves [first, first + count) to first - shift_, from its start up: a write lands only on
// sectors already read or below the range.
Status FatShrink::move_down(uint64_t first, uint64_t count) {
  for (uint64_t pos = first; pos < first + count;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, first + count - pos));
    if (Status st = read(pos, n, buffer_.data()); !st) return st;
    if (Status st = write(pos - shift_, n, buffer_.data()); !st) return st;
    pos += n;
  }
  return Status::ok();
}

// The fixed root directory, then every cluster of the new volume in ascending order: a cluster
// that receives a moved one, or a used one whose directory entries change, is read from where
// its data lies now and written at its new place; runs of other used clusters move by shift_.
// Every write lands below the new data area's end and at or below where its data came from, so
// nothing is overwritten before it is read (moved clusters lie past the new data area's end).
Status FatShrink::move_data_area() {
  if (geo_.root_dir_sectors > 0 && (shift_ > 0 || patches_.count(0) != 0)) {
    std::vector<uint8_t> root(size_t(geo_.root_dir_sectors) * kSectorSize);
    if (Status st = read(geo_.root_dir_first_sector(), geo_.root_dir_sectors, root.data()); !st) return st;
    apply_patches(0, root.data(), root.size());
    if (Status st = write(geo_.root_dir_first_sector() - shift_, geo_.root_dir_sectors, root.data()); !st) return st;
  }
  const uint64_t per_cluster = geo_.sectors512_per_cluster();
  const uint64_t end = layout_.clusters + 2;
  std::vector<uint8_t> cluster(size_t(per_cluster) * kSectorSize);
  uint64_t run_first = 0, run_count = 0;  // a run of used clusters that only shift
  auto flush_run = [&]() -> Status {
    Status st;
    if (run_count > 0 && shift_ > 0) st = move_down(old_sector(uint32_t(run_first)), run_count * per_cluster);
    run_count = 0;
    return st;
  };
  for (uint64_t c = 2; c < end; ++c) {
    const uint32_t from = source_[c] != 0 ? source_[c] : uint32_t(c);
    if (!is_used(old_fat_->get(from) & value_mask(geo_.kind))) {
      if (Status st = flush_run(); !st) return st;
      continue;
    }
    if (from == c && patches_.count(from) == 0) {
      if (run_count == 0) run_first = c;
      ++run_count;
      continue;
    }
    if (Status st = flush_run(); !st) return st;
    if (Status st = read(old_sector(from), uint32_t(per_cluster), cluster.data()); !st) return st;
    apply_patches(from, cluster.data(), cluster.size());
    if (Status st = write(new_sector(uint32_t(c)), uint32_t(per_cluster), cluster.data()); !st) return st;
  }
  return flush_run();
}

// The new FAT: entries 0 and 1 as they were, every cluster's entry from the cluster whose data
// it holds with the next cluster renumbered, zeros past the last cluster; written to every copy.
Status FatShrink::write_fats() {
  FatTable fat(geo_.kind, size_t(layout_.fat_sectors) * kSectorSize);
  fat.set(0, old_fat_->get(0));
  fat.set(1, old_fat_->get(1));
  const uint32_t mask = value_mask(geo_.kind);
  for (uint64_t c = 2; c < layout_.clusters + 2; ++c) {
    const uint32_t from = source_[c] != 0 ? source_[c] : uint32_t(c);
    const uint32_t raw = old_fat_->get(from);
    const uint32_t value = raw & mask;
    fat.set(c, is_next(value) ? (raw & ~mask) | moved(value) : raw);
  }
  for (uint32_t copy = 0; copy < geo_.fat_count; ++copy) {
    const uint64_t base = geo_.reserved_sectors + copy * layout_.fat_sectors;
    for (uint64_t s = 0; s < layout_.fat_sectors;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(kChunkSectors, layout_.fat_sectors - s));
      if (Status st = write(base + s, n, fat.data() + s * kSectorSize); !st) return st;
      s += n;
    }
  }
  return Status::ok();
}

Status FatShrink::run(uint64_t new_sectors) {
  if (Status st = read_boot_sectors(); !st) return st;
  std::unique_ptr<fat::Volume> volume;
  if (Status st = fat::Volume::open(part_, &volume); !st) return st.with_prefix(name_ + ": ");
  volume.reset();
  if (new_sectors >= geo_.total_sectors) {
    TAV_TRACE(kTraceInfo, 0, "the %s file system on %s has %" PRIu64 " sectors: no shrink to %" PRIu64 " needed",
              fat::kind_name(geo_.kind), name_.c_str(), geo_.total_sectors, new_sectors);
    return Status::ok();
  }
  layout_ = plan_shrink(geo_, new_sectors);
  if (layout_.clusters < type_floor(geo_)) {
    return Status::not_supported("The FAT file system on " + name_ + " cannot be shrunk to " +
                                 std::to_string(new_sectors) + " sectors: " + std::to_string(layout_.clusters) +
                                 " clusters are too few for " + fat::kind_name(geo_.kind) +
                                 ", and the FAT type is not changed.");
  }
  if (Status st = read_fat(); !st) return st;
  if (Status st = plan_moves(); !st) return st;
  if (Status st = find_directory_patches(); !st) return st;
  shift_ = (geo_.fat_sectors - layout_.fat_sectors) * geo_.fat_count;
  buffer_.resize(size_t(kChunkSectors) * kSectorSize);
  if (geo_.kind == FatKind::kFat32) {
    const uint32_t root = moved(geo_.root_cluster);
    put_le32(boot_.data() + boot::kFat32RootCluster, root);
    if (!backup_boot_.empty()) put_le32(backup_boot_.data() + boot::kFat32RootCluster, root);
  }
  TAV_TRACE(kTraceInfo, 0, "shrinking the %s file system on %s: %" PRIu64 " -> %" PRIu64 " sectors, %u -> %" PRIu64
            " clusters, FAT %u -> %" PRIu64 " sectors; %" PRIu64 " clusters move below the new end, the data area "
            "by %" PRIu64 " sectors",
            fat::kind_name(geo_.kind), name_.c_str(), geo_.total_sectors, layout_.total_sectors, geo_.cluster_count,
            layout_.clusters, geo_.fat_sectors, layout_.fat_sectors, moved_clusters_, shift_);

  // From here on the volume is unusable until its boot sector is written again.
  if (Status st = invalidate_boot_sectors(); !st) return st;
  if (Status st = move_data_area(); !st) return broken(st);
  if (Status st = flush(); !st) return broken(st);
  if (Status st = write_fats(); !st) return broken(st);
  if (Status st = write_boot_sectors(layout_); !st) return broken(st);
  TAV_TRACE(kTraceInfo, 0, "shrunk: the %s file system on %s now has %" PRIu64 " sectors", fat::kind_name(geo_.kind),
            name_.c_str(), layout_.total_sectors);
  return Status::ok();
}

}  // namespace

Status shrink_fat(BACKUP_PARTITION_INFO* part, uint64_t new_sectors) {
  const std::string name = part != nullptr ? partition_name(part) : std::string();
  if (Status st = fat::check_resizable(part, name, "shrunk"); !st) return st;
  try {
    fat::WriteOpenScope scope(part);
    if (!scope.status()) return scope.status().with_prefix(name + ": ");
    return FatShrink(part, name).run(std::min<uint64_t>(new_sectors, UINT32_MAX));
  } catch (const std::bad_alloc&) {
    return Status::out_of_memory("out of memory while shrinking the FAT file system on " + name);
  }
}

uint64_t fat_shrink_min_sectors(const fat::Geometry& geo, uint64_t used_clusters) {
  const uint64_t present = geo.volume_sectors512();
  if (geo.bytes_per_sector != kSectorSize) return present;
  const uint64_t kept = std::max<uint64_t>(used_clusters, type_floor(geo));
  const uint64_t sectors =
      fat::metadata_sectors(geo, fat::fat_sectors_for(geo.kind, kept)) + kept * geo.sectors_per_cluster;
  return std::min(sectors, present);
}

}  // namespace tav::disk
