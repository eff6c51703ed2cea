// Names and descriptions of partitions and disks.
#include "services/partition_text.h"

#include <cstdio>

#include "disk/part_record.h"
#include "services/display_format.h"

namespace tav::services {

std::string partition_type_text(uint8_t type) {
  char buf[8];
  // For example, 12 gives "0x0c". Four characters and the terminator fit in buf.
  std::snprintf(buf, sizeof buf, "0x%02x", type);
  return buf;
}

std::string pad_column(std::string text, size_t width) {
  // A text that fills its column still gets one space, so it never runs into the next one.
  text.append(text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

std::string file_system_text(const BACKUP_PARTITION_INFO& part) {
  if (part.fs == nullptr) return {};
  std::string name = disk::part_fs_name(part);
  // An empty name from part_fs_name falls back to the handler's name.
  return name.empty() ? std::string(part.fs->name) : name;
}

const char* table_kind_text(const _DISK_INFOMATION& disk) {
  switch (disk.table_kind) {
    case disk::TableKind::kMbr: return "MBR";
    case disk::TableKind::kGpt: return "GPT";
    case disk::TableKind::kNone: break;
  }
  // kNone, and any value outside the enum, reads as "no partition table".
  return "no partition table";
}

std::string partition_spelling(const BACKUP_PARTITION_INFO& part) {
  // A partition without a disk is spelt "?:K".
  const std::string disk = part.disk != nullptr ? part.disk->path : std::string("?");
  return disk + ":" + std::to_string(disk::part_number(part));
}

std::string partition_display_name(const BACKUP_PARTITION_INFO& part) {
  return part.dev_path.empty() ? partition_spelling(part) : part.dev_path;
}

std::string describe_contents(const BACKUP_PARTITION_INFO& part) {
  std::string text = format_size(part.sector_count * kSectorSize) + " (" + std::to_string(part.sector_count) +
                     " sectors), ";
  const std::string fs = file_system_text(part);
  text += fs.empty() ? "no file system recognised" : fs;
  const std::string label = disk::part_fs_label(part);
  // The label is sanitised before it is quoted into the line.
  if (!label.empty()) text += ", label \"" + sanitize_text(label, false) + "\"";
  return text;
}

std::string describe_partition(const BACKUP_PARTITION_INFO& part) {
  std::string text = "partition " + std::to_string(disk::part_number(part));
  if (part.disk != nullptr) text += " of " + part.disk->path;
  text += " (" + partition_display_name(part) + "): " + describe_contents(part);
  // The mount point is added only for a mounted partition.
  if (!part.mount_point.empty()) text += ", mounted on " + part.mount_point;
  return text;
}

}  // namespace tav::services
