// Building the restore disk of a whole-disk restore or clone: the keep, match and proportional
// layouts of the source disk's partitions on the destination.
#include "engine/restore_disk.h"

#include <algorithm>
#include <new>

#include "core/sector_text.h"
#include "core/trace.h"
#include "disk/device_io.h"
#include "disk/disk_list.h"
#include "disk/gpt_table.h"
#include "disk/layout_size.h"
#include "disk/mount_table.h"
#include "disk/part_record.h"

namespace tav::engine {

namespace {

using disk::LayoutGeometry;

// Sectors at the end of a GPT destination that hold its backup table.
uint64_t reserved_tail(const _DISK_INFOMATION& source) {
  // For a GPT source, the destination keeps kWrittenEntrySectors plus one sector free at its end;
  // for an MBR source, nothing is kept free.
  return source.table_kind == disk::TableKind::kGpt ? disk::gpt::kWrittenEntrySectors + 1 : 0;
}

// The partitions of `source` a layout takes, in table order: the selected ones and the extended
// partition when one of its logical partitions is selected.
std::vector<BACKUP_PARTITION_INFO*> layout_sources(_DISK_INFOMATION* source) {
  // The first pass only decides whether any logical partition is taken, because the extended
  // partition comes before its logicals in table order.
  bool logical_taken = false;
  for (const auto& p : source->parts) {
    if (disk::part_is_logical(*p) && disk::layout_part_is_used(*p) && tav_partition_is_backup(p.get()) != 0) {
      logical_taken = true;
    }
  }
  std::vector<BACKUP_PARTITION_INFO*> out;
  for (const auto& p : source->parts) {
    if (!disk::layout_part_is_used(*p)) continue;
    // The extended partition is taken only when one of its logicals is, and any other partition
    // only when it is marked for backup. Table order is kept, which place_in_order relies on.
    if (disk::part_is_extended(*p) ? logical_taken : tav_partition_is_backup(p.get()) != 0) out.push_back(p.get());
  }
  return out;
}

// A partition of the restore disk: the source's record and handlers at a new place.
std::unique_ptr<BACKUP_PARTITION_INFO> layout_copy(BACKUP_PARTITION_INFO* src, _DISK_INFOMATION* restore_disk,
                                                   uint64_t first_sector, uint64_t sector_count) {
  auto part = std::make_unique<BACKUP_PARTITION_INFO>();
  // The whole record is copied, and the extent is then overwritten. The file-system handlers are
  // shared with the source partition.
  part->record = src->record;
  part->disk = restore_disk;
  disk::set_part_extent(*part, first_sector, sector_count);
  part->ops_fs = src->ops_fs;
  part->fs = src->fs;
  part->ops = tav_get_part_operation();
  part->selected = disk::part_is_extended(*src) ? 0 : 1;
  // The extended entry is neither selected nor given a source, so restore_disk_copies never copies
  // it. Every other entry points back to the partition whose data it receives.
  part->source = disk::part_is_extended(*src) ? nullptr : src;
  // A partition of the new layout has no node of its own until its table is written.
  return part;
}

struct Placement {
  BACKUP_PARTITION_INFO* source;
  uint64_t first_sector;
  uint64_t sector_count;
};

// Places the partitions one after another from sector `lead` with the sizes `size_of` gives
// (layout sizes, gaps included); the extended partition spans its logical partitions. Returns the
// end (exclusive) of the last partition.
template <typename SizeOf>
uint64_t place_in_order(const std::vector<BACKUP_PARTITION_INFO*>& sources, const LayoutGeometry& g, uint64_t lead,
                        SizeOf size_of, std::vector<Placement>* out) {
  uint64_t p = lead;
  uint64_t end = 0;
  size_t extended_at = SIZE_MAX;
  for (BACKUP_PARTITION_INFO* src : sources) {
    if (disk::part_is_extended(*src)) {
      // The extended partition starts at the cursor with no sectors. It takes no room of its own
      // and grows as its logicals are placed after it.
      extended_at = out->size();
      out->push_back({src, p, 0});
      continue;
    }
    const uint64_t s = size_of(src);
    const uint64_t gap = disk::layout_gets_track_gap(*src) ? g.sectors_per_track : 0;
    // The track gap moves the start and comes out of the size. A size of 1,000,000 with a gap of
    // 63 starts at p + 63 with 999,937 sectors, and the cursor moves on 1,000,000. A size not
    // above the gap gives 0 sectors, which is refused later as "gets no room".
    out->push_back({src, p + gap, s > gap ? s - gap : 0});
    p += s;
    end = p;
    if (extended_at != SIZE_MAX && disk::part_is_logical(*src)) {
      Placement& ext = (*out)[extended_at];
      // The extended partition then runs from its start to the end of the latest logical placed.
      ext.sector_count = p - ext.first_sector;
    }
  }
  return end;
}

Status too_small(const char* layout, uint64_t needed, const _DISK_INFOMATION& dest) {
  return Status::invalid_argument(std::string("the ") + layout + " layout needs " + sectors_text(needed) + "; " +
                                  dest.path + " has " + sectors_text(dest.total_sectors));
}

}  // namespace

const char* restore_layout_name(RestoreLayout layout) {
  switch (layout) {
    case RestoreLayout::kKeep: return "keep";
    case RestoreLayout::kMatch: return "match";
    case RestoreLayout::kProportional: return "proportional";
    case RestoreLayout::kAuto: break;
  }
  // kAuto, and any value outside the enum, give "auto".
  return "auto";
}

bool parse_restore_layout(const std::string& text, RestoreLayout* out) {
  // Only the three fixed layouts are parsed: "auto" returns false, and on false `*out` is left
  // unchanged.
  for (RestoreLayout l : {RestoreLayout::kKeep, RestoreLayout::kMatch, RestoreLayout::kProportional}) {
    if (text == restore_layout_name(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

std::vector<BACKUP_PARTITION_INFO*> restore_disk_copies(_DISK_INFOMATION* restore_disk) {
  std::vector<BACKUP_PARTITION_INFO*> out;
  if (restore_disk == nullptr) return out;
  for (const auto& p : restore_disk->parts) {
    if (p->source != nullptr && p->selected != 0 && !disk::part_is_extended(*p) && p->sector_count != 0) {
      out.push_back(p.get());
    }
  }
  return out;
}

Status construct_restore_disk(_DISK_INFOMATION* destination, _DISK_INFOMATION* source_disk, RestoreLayout wanted,
                              std::unique_ptr<_DISK_INFOMATION>* out, RestoreLayout* chosen) {
  if (destination == nullptr || source_disk == nullptr) return Status::invalid_argument("no destination or source disk");
  if (destination->disk_type == disk::DEVICE_IMAGE) {
    return Status::invalid_argument("the destination is a disk of a snapshot, not of this machine");
  }
  const std::vector<BACKUP_PARTITION_INFO*> sources = layout_sources(source_disk);
  if (sources.empty()) return Status::invalid_argument("the source disk has no partition to restore");

  // 1-2: the restore disk, with the destination's geometry or the fallback.
  auto rd = std::make_unique<_DISK_INFOMATION>();
  rd->heads = destination->heads;
  rd->sectors_per_track = destination->sectors_per_track;
  rd->sectors_per_cylinder = destination->sectors_per_cylinder;
  // When any of the destination's geometry values is zero, all three are replaced by 255 heads and
  // 63 sectors per track; 16065 is 255 × 63.
  if (rd->heads == 0 || rd->sectors_per_track == 0 || rd->sectors_per_cylinder == 0) {
    rd->heads = 255;
    rd->sectors_per_track = 63;
    rd->sectors_per_cylinder = 16065;
  }
  // The cylinder count is clamped to the largest uint32_t for very large disks.
  rd->cylinders = uint32_t(std::min<uint64_t>(destination->total_sectors / rd->sectors_per_cylinder, UINT32_MAX));
  rd->total_sectors = destination->total_sectors;
  rd->name = destination->name;
  rd->path = destination->path;
  rd->disk_type = disk::DEVICE_RESTORE;
  rd->is_file = destination->is_file;
  rd->removable = destination->removable;
  rd->model = destination->model;
  // The table kind, boot code, signature and boot start come from the source, so the table written
  // last matches the disk that was saved.
  rd->table_kind = source_disk->table_kind;
  rd->mbr = source_disk->mbr;
  rd->boot_kind = source_disk->boot_kind;
  rd->disk_signature = source_disk->disk_signature;
  rd->boot_part_start = source_disk->boot_part_start;
  // made_from links the layout back to the real disk; check_whole_disk_facts refuses a layout
  // without it.
  rd->made_from = destination;
  rd->ops = destination->ops != nullptr ? destination->ops : tav_get_disk_operation();
  const LayoutGeometry g = disk::layout_geometry(rd.get());
  const uint64_t tail = reserved_tail(*source_disk);
  // room is the number of sectors before the GPT backup tail, and 0 when the disk is no larger
  // than the tail.
  const uint64_t room = rd->total_sectors > tail ? rd->total_sectors - tail : 0;
  // The match and proportional layouts leave the boot area the backup saved where it was.
  const uint64_t lead = disk::layout_lead_sectors(g, *source_disk);

  // 3: the layout.
  uint64_t source_end = 0;
  // source_end is the exclusive end of the furthest source partition.
  for (BACKUP_PARTITION_INFO* s : sources) source_end = std::max(source_end, s->first_sector + s->sector_count);
  const bool same_geometry = destination->heads == source_disk->heads &&
                             destination->sectors_per_track == source_disk->sectors_per_track;
  RestoreLayout layout = wanted;
  if (layout == RestoreLayout::kAuto) {
    // In the automatic choice, keep is chosen when every partition fits at its old address under
    // the same geometry, match when tav_match_match_disk_space says so, and proportional
    // otherwise.
    if (room >= source_end && same_geometry) {
      layout = RestoreLayout::kKeep;
    } else if (tav_match_match_disk_space(rd.get(), source_disk) != 0) {
      layout = RestoreLayout::kMatch;
    } else {
      layout = RestoreLayout::kProportional;
    }
  }

  std::vector<Placement> places;
  switch (layout) {
    case RestoreLayout::kKeep:
      // The message adds the tail back, so it reports the full disk size the layout needs.
      if (source_end > room) return too_small("keep", source_end + tail, *destination);
      for (BACKUP_PARTITION_INFO* s : sources) places.push_back({s, s->first_sector, s->sector_count});
      break;
    case RestoreLayout::kMatch: {
      // 4.
      const uint64_t end = place_in_order(sources, g, lead, [&](BACKUP_PARTITION_INFO* s) {
        return tav_get_match_part_sectors(rd.get(), s);
      }, &places);
      if (end <= room) break;
      // Chosen by itself, a match layout that leaves no room for a GPT's backup gives way.
      if (wanted != RestoreLayout::kAuto) return too_small("match", end + tail, *destination);
      places.clear();
      layout = RestoreLayout::kProportional;
      [[fallthrough]];
    }
    case RestoreLayout::kProportional:
    case RestoreLayout::kAuto: {
      // 5.
      std::vector<uint64_t> mins;
      uint64_t m = 0;
      uint64_t slack_sum = 0;
      for (BACKUP_PARTITION_INFO* s : sources) {
        // Each partition is given at least its minimum size, and the extended one counts for
        // nothing. The slack of a partition is what it holds above its minimum.
        const uint64_t min = disk::part_is_extended(*s) ? 0 : tav_get_min_part_sectors(rd.get(), s);
        mins.push_back(min);
        m += min;
        if (!disk::part_is_extended(*s)) slack_sum += s->sector_count > min ? s->sector_count - min : 0;
      }
      const uint64_t usable = disk::layout_room(room, lead, g);
      // Even when every partition is at its minimum, the lead and the minimums must fit in the
      // usable room.
      if (usable < lead + m) return too_small("proportional", lead + m + tail, *destination);
      const uint64_t extra = usable - lead - m;
      std::vector<uint64_t> sizes;  // in the order of `sources`, the extended one's unused
      for (size_t i = 0; i < sources.size(); ++i) {
        const uint64_t min = mins[i];
        const uint64_t count = sources[i]->sector_count;
        const uint64_t slack = count > min ? count - min : 0;
        const uint64_t share =
            slack_sum == 0 ? 0 : uint64_t((static_cast<unsigned __int128>(extra) * slack) / slack_sum);
        // Rounding down to cylinders may take back part of a share, but never below the minimum.
        // The extended partition's entry is never used, since place_in_order does not size it.
        sizes.push_back(std::max(min, disk::round_down_to_cylinders(min + share, g)));
      }
      const uint64_t end = place_in_order(sources, g, lead, [&](BACKUP_PARTITION_INFO* s) {
        // The index in `sources` is found by a linear search for the same pointer.
        return sizes[size_t(std::find(sources.begin(), sources.end(), s) - sources.begin())];
      }, &places);
      // The track gaps and rounding can still push the end past the room, so the end is checked
      // again.
      if (end > room) return too_small("proportional", end + tail, *destination);
      break;
    }
  }

  for (const Placement& pl : places) {
    // A partition squeezed to zero sectors, for example one not larger than its track gap, fails
    // the whole layout.
    if (pl.sector_count == 0) {
      return Status::invalid_argument("partition " + std::to_string(disk::part_number(*pl.source)) +
                                      " gets no room in the " + restore_layout_name(layout) + " layout");
    }
    rd->parts.push_back(layout_copy(pl.source, rd.get(), pl.first_sector, pl.sector_count));
  }
  for (const auto& p : rd->parts) {
    if (disk::part_is_extended(*p)) {
      rd->ext_start = p->first_sector;
      rd->ext_length = p->sector_count;
      // ext_end is inclusive: the last sector of the extended partition.
      rd->ext_end = p->first_sector + p->sector_count - 1;
    }
  }
  // 6: numbers and device names. The used sectors stay those of the source: the partitions of
  // the layout hold nothing yet that a handler could look at.
  if (tav_assign_dev_num_all(rd.get()) != 0) return Status::out_of_memory("out of memory naming the layout's partitions");
  // A missing drive letter only logs a warning and does not fail the layout.
  if (tav_assign_drive_letter(rd.get()) != 0) {
    TAV_TRACE(kTraceWarn, 0, "not every partition of the layout of %s gets a drive letter", destination->path.c_str());
  }
  TAV_TRACE(kTraceInfo, 0, "restore layout of %s on %s: %s, %zu partitions", source_disk->name.c_str(),
            destination->path.c_str(), restore_layout_name(layout), rd->parts.size());
  *out = std::move(rd);
  if (chosen != nullptr) *chosen = layout;
  return Status::ok();
}

}  // namespace tav::engine

_DISK_INFOMATION* tav_construct_restore_disk(_DISK_INFOMATION* destination, _DISK_INFOMATION* image_disk) {
  std::unique_ptr<_DISK_INFOMATION> out;
  // This is the C entry point. It always asks for the automatic layout and turns each failure,
  // including running out of memory, into a logged error and a null result.
  try {
    const tav::Status st = tav::engine::construct_restore_disk(destination, image_disk, tav::engine::RestoreLayout::kAuto,
                                                               &out, nullptr);
    if (!st) {
      TAV_TRACE(tav::kTraceError, 0, "no restore layout: %s", st.message().c_str());
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    TAV_TRACE(tav::kTraceError, 0, "no restore layout: out of memory");
    return nullptr;
  }
  // The caller takes ownership of the returned layout.
  return out.release();
}
