// The texts of restore and clone plans.
#include "services/write_plan.h"

#include "disk/part_record.h"
#include "services/display_format.h"
#include "services/partition_text.h"
#include "services/storage_snapshots.h"

namespace tav::services {

namespace {

// Shows a count both ways, e.g. "N sectors (SIZE)", where SIZE is format_size of N times
// kSectorSize, so a plan line gives the sector count and the byte size together.
std::string sectors_and_size(uint64_t sectors) {
  return std::to_string(sectors) + " sectors (" + format_size(sectors * kSectorSize) + ")";
}

// An extended partition is reported only as "extended", with no file system or label. Any other
// partition gets its file-system name, or a fallback phrase when none was recognised, then its
// label in double quotes if the label is not empty.
std::string contents_text(const BACKUP_PARTITION_INFO& part) {
  if (disk::part_is_extended(part)) return "extended";
  const std::string fs = file_system_text(part);
  std::string text = fs.empty() ? "no file system recognised" : fs;
  const std::string label = disk::part_fs_label(part);
  if (!label.empty()) text += " \"" + label + "\"";
  return text;
}

// One row per partition: number, start, sectors, size and contents (and, for a layout, where
// its data comes from).
std::string partition_rows(const _DISK_INFOMATION& disk, bool layout) {
  // The header matches the rows below. For a layout, the file-system column is padded to 24 and a
  // "from" column follows. Otherwise "file system" is the last column and is not padded.
  std::string out = "  " + pad_column("#", 4) + pad_column("start", 12) + pad_column("sectors", 12) +
                    pad_column("size", 11) + (layout ? pad_column("file system", 24) + "from" : "file system") + '\n';
  for (const auto& p : disk.parts) {
    // A record whose number is 0 or below shows "-" in the number column.
    const int32_t number = disk::part_number(*p);
    out += "  " + pad_column(number > 0 ? std::to_string(number) : std::string("-"), 4) +
           pad_column(std::to_string(p->first_sector), 12) + pad_column(std::to_string(p->sector_count), 12) +
           pad_column(format_size(p->sector_count * kSectorSize), 11);
    // A table of current partitions ends each row with the contents text, unpadded.
    if (!layout) {
      out += contents_text(*p) + '\n';
      continue;
    }
    out += pad_column(contents_text(*p), 24);
    // Only a layout row whose partition has a source gets the "from" text, giving that source's
    // number, first sector and sector count. Any other row ends after the padded contents column.
    if (p->source != nullptr) {
      out += "partition " + std::to_string(disk::part_number(*p->source)) + " at " +
             std::to_string(p->source->first_sector) + ", " + std::to_string(p->source->sector_count) + " sectors";
    }
    out += '\n';
  }
  return out;
}

}  // namespace

// `number` is the caller's numbering of the snapshot. Only the kind and the creation time are read
// from `snap`.
std::string snapshot_text(const SNAP_DATA& snap, uint32_t number) {
  return "snapshot " + std::to_string(number) + " (" + backup_kind_name(snap.backup_type) + ", " +
         systime_text(snap.create_systime) + ")";
}

std::string restore_partition_source(const SNAP_DATA& snap, uint32_t snap_number, uint32_t part_number,
                                     const BACKUP_PARTITION_INFO& part) {
  return snapshot_text(snap, snap_number) + ", partition " + std::to_string(part_number) + ": " +
         describe_contents(part);
}

std::string restore_disk_source(const SNAP_DATA& snap, uint32_t snap_number, uint32_t disk_number,
                                const _DISK_INFOMATION& disk) {
  // A restore names the disk by `disk.name`, but a clone (clone_disk_source) shows `disk.path`.
  return snapshot_text(snap, snap_number) + ", disk " + std::to_string(disk_number) + " (" + disk.name + ", " +
         std::to_string(disk.total_sectors) + " sectors, " + table_kind_text(disk) + ")";
}

std::string clone_disk_source(const _DISK_INFOMATION& disk) {
  return disk.path + ", " + std::to_string(disk.total_sectors) + " sectors, " + table_kind_text(disk);
}

// The destination is described by describe_partition, while the source arrives already formatted
// from one of the *_source functions.
std::string partition_write_summary(const std::string& source, const BACKUP_PARTITION_INFO& dest) {
  return "source:      " + source + "\ndestination: " + describe_partition(dest) +
         "\nEverything on the destination partition will be overwritten.\n";
}

std::string disk_write_plan(const std::string& source, const _DISK_INFOMATION& dest, const _DISK_INFOMATION& layout,
                            const char* layout_name) {
  // The final sentence is left open so that the two returns below can finish it. Each finishes
  // with '\n', so every line of the plan is closed.
  std::string out = "source:      " + source + '\n' + "destination: " + dest.path + ", " +
                    sectors_and_size(dest.total_sectors) + '\n' + "layout:      " + layout_name + " (" +
                    table_kind_text(layout) + ")\n" + "new partitions:\n" + partition_rows(layout, true) +
                    "Everything on " + dest.path + " will be overwritten";
  // A destination with no partitions gets a parenthetical note instead of an empty table.
  if (dest.parts.empty()) return out + " (it holds no partitions now).\n";
  return out + ", including its partitions now:\n" + partition_rows(dest, false);
}

std::string overwrite_question(const std::string& what, const char* command, bool whole_disk) {
  // For example, what "/dev/sdb", command "clone-disk" and whole_disk true give "Overwrite all of
  // /dev/sdb with the clone-disk?". The command text is inserted as given.
  return std::string("Overwrite ") + (whole_disk ? "all of " : "") + what + " with the " + command + "?";
}

std::string partition_after_cancel(const std::string& what) {
  return what + " may hold an incomplete copy, which is no valid file system";
}

std::string disk_after_cancel(const std::string& what) { return what + " holds an incomplete copy and no partition table"; }

}  // namespace tav::services
