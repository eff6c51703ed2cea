// Planning, confirming and running a whole-disk restore or clone.
#include "cli/disk_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/command_line.h"
#include "cli/partition_write.h"
#include "cli/partition_columns.h"
#include "cli/partition_target.h"
#include "cli/progress_format.h"
#include "core/ui_sink.h"
#include "disk/disk_list.h"
#include "disk/part_record.h"
#include "engine/restore_checks.h"

namespace tav::cli {

namespace {

std::string sectors_and_size(uint64_t sectors) {
  return std::to_string(sectors) + " sectors (" + format_size(sectors * kSectorSize) + ")";
}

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
void print_partitions(const _DISK_INFOMATION& disk, bool layout, std::ostream& out) {
  out << "  " << pad_column("#", 4) << pad_column("start", 12) << pad_column("sectors", 12) << pad_column("size", 11)
      << (layout ? pad_column("file system", 24) + "from" : std::string("file system")) << '\n';
  for (const auto& p : disk.parts) {
    const int32_t number = disk::part_number(*p);
    out << "  " << pad_column(number > 0 ? std::to_string(number) : std::string("-"), 4) << pad_column(std::to_string(p->first_sector), 12)
        << pad_column(std::to_string(p->sector_count), 12) << pad_column(format_size(p->sector_count * kSectorSize), 11);
    if (!layout) {
      out << contents_text(*p) << '\n';
      continue;
    }
    out << pad_column(contents_text(*p), 24);
    if (p->source != nullptr) {
      out << "partition " << disk::part_number(*p->source) << " at " << p->source->first_sector << ", "
          << p->source->sector_count << " sectors";
    }
    out << '\n';
  }
}

}  // namespace

const char* table_kind_text(const _DISK_INFOMATION& disk) {
  switch (disk.table_kind) {
    case disk::TableKind::kMbr: return "MBR";
    case disk::TableKind::kGpt: return "GPT";
    case disk::TableKind::kNone: break;
  }
  return "no partition table";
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
  if (Status s = disk::open_disk(path, &out->owned); !s.is_ok()) return s;
  out->disk = out->owned.get();
  return Status::ok();
}

void select_whole_disk(_DISK_INFOMATION* disk) {
  for (const auto& p : disk->parts) {
    p->selected = p->sector_count != 0 && disk::part_type(*p) != 0 && !disk::part_is_extended(*p) && p->ops != nullptr;
  }
}

int plan_and_run_disk_write(const DiskWriteText& text, const DiskWriteOptions& options, _DISK_INFOMATION* source_disk,
                            _DISK_INFOMATION* dest, RESTORE_REQUEST* request, ImageSession* session, std::ostream& out,
                            std::ostream& err) {
  const std::string prefix = std::string("tav ") + text.command + ": ";
  std::unique_ptr<_DISK_INFOMATION> layout;
  engine::RestoreLayout chosen = engine::RestoreLayout::kAuto;
  if (Status st = engine::construct_restore_disk(dest, source_disk, options.layout, &layout, &chosen); !st.is_ok()) {
    err << prefix << st.message() << "; nothing was written\n";
    return kExitFailure;
  }
  request->whole_disk = 1;
  request->source_disk = source_disk;
  request->dest_disk = dest;
  request->restore_disk = layout.get();
  if (Status st = engine::check_restore_destination(*request); !st.is_ok()) {
    err << prefix << st.message() << "; nothing was written\n";
    return kExitFailure;
  }

  out << "source:      " << text.source << '\n'
      << "destination: " << dest->path << ", " << sectors_and_size(dest->total_sectors) << '\n'
      << "layout:      " << engine::restore_layout_name(chosen) << " (" << table_kind_text(*layout) << ")\n"
      << "new partitions:\n";
  print_partitions(*layout, true, out);
  out << "Everything on " << dest->path << " will be overwritten";
  if (dest->parts.empty()) {
    out << " (it holds no partitions now)." << std::endl;
  } else {
    out << ", including its partitions now:\n";
    print_partitions(*dest, false, out);
    out.flush();
  }
  if (options.dry_run) {
    out << "dry run: nothing was written" << std::endl;
    return kExitOk;
  }
  if (!confirmed(session, "Overwrite all of " + dest->path + " with the " + text.command + "?", prefix, err)) {
    return kExitFailure;
  }

  WriteRunText run_text;
  run_text.command = text.command;
  run_text.written = dest->path;
  run_text.after_cancel = dest->path + " holds an incomplete copy and no partition table";
  return run_confirmed_write(run_text, request, session, out, err);
}

}  // namespace tav::cli
