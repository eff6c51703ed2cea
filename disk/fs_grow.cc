// Growing a copied file system to the size of its (larger) partition, and shrinking one to a
// smaller size, with the file system's own resizing tool, run on the partition's device or on a
// loop device attached over it.
#include <cerrno>
#include <cinttypes>
#include <string>
#include <vector>

#include "core/trace.h"
#include "disk/fat_grow.h"
#include "disk/fat_shrink.h"
#include "disk/fs_copy.h"
#include "disk/tool_run.h"

namespace tav::disk {
namespace {

// Lines of a failing tool's output quoted in its message.
constexpr size_t kQuotedLines = 3;

uint64_t mib(uint64_t sectors) { return sectors / 2048; }

void trace_output(const ToolRun& run) {
  for (const std::string& line : run.lines()) TAV_TRACE(kTraceInfo, 0, "  %s", line.c_str());
}

// A loop device over a partition of a disk, attached for the lifetime of the object.
class PartitionLoop {
 public:
  ~PartitionLoop() { detach(); }

  Status attach(const BACKUP_PARTITION_INFO& part) {
    const std::vector<std::string> argv = {
        "losetup", "--find", "--show", "-o", std::to_string(part.first_sector * kSectorSize),
        "--sizelimit", std::to_string(part.sector_count * kSectorSize), part.disk->path};
    ToolRun run;
    if (!run.run(argv) || run.lines().empty() || run.lines().back().rfind("/dev/", 0) != 0) {
      return Status::io_error("cannot attach a loop device over " + part.disk->path + " (\"" +
                              describe_command(argv) + "\"): " + run.output());
    }
    device_ = run.lines().back();
    TAV_TRACE(kTraceInfo, 0, "%s attached over %s at sector %" PRIu64, device_.c_str(), part.disk->path.c_str(),
              part.first_sector);
    return Status::ok();
  }

  const std::string& device() const { return device_; }

 private:
  void detach() {
    if (device_.empty()) return;
    ToolRun run;
    if (!run.run({"losetup", "-d", device_})) {
      TAV_TRACE(kTraceWarn, 0, "cannot detach %s: %s", device_.c_str(), run.output().c_str());
    }
    device_.clear();
  }

  std::string device_;
};

// The resizing tool of a file system; empty for file systems that are not grown.
std::vector<std::string> grow_command(uint32_t type_code, const std::string& device) {
  switch (type_code) {
    case FS_EXT:
      return {"resize2fs", "-f", device};  // -f: the copy was not checked by e2fsck first
    case FS_NTFS:
      return {"ntfsresize", "-f", "-P", device};  // -f: no question, no check of the dirty flag
    default:
      return {};
  }
}

// The path a resizing tool works on: the partition's own device path (a device, or a file
// that holds the file system alone), else a loop device attached over the disk.
Status tool_device(const BACKUP_PARTITION_INFO& part, PartitionLoop* loop, std::string* device) {
  if (!part.dev_path.empty()) {
    *device = part.dev_path;
    return Status::ok();
  }
  if (Status st = loop->attach(part); !st.is_ok()) return st;
  *device = loop->device();
  return Status::ok();
}

// Runs a resizing tool; its output goes to the trace, a failure quotes its last lines.
Status run_resize_tool(const std::string& name, const char* doing, const std::vector<std::string>& argv) {
  TAV_TRACE(kTraceInfo, 0, "%s the file system on %s: %s", doing, name.c_str(), describe_command(argv).c_str());
  ToolRun run;
  const bool ok = run.run(argv);
  trace_output(run);
  if (!ok) {
    return Status::io_error("\"" + describe_command(argv) + "\" failed (exit status " +
                            std::to_string(run.ExitStatus()) + "): " + run.last_lines(kQuotedLines));
  }
  return Status::ok();
}

}  // namespace

Status grow_file_system(BACKUP_PARTITION_INFO* dest, uint32_t type_code) {
  if (dest == nullptr || dest->disk == nullptr) return Status::invalid_argument("no partition to grow");
  const std::string name = dest->dev_name.empty() ? dest->disk->path : dest->dev_name;
  if (type_code == FS_FAT16 || type_code == FS_FAT32) {
    // No tool grows FAT dependably on a partition alone: our own code does it in place.
    TAV_TRACE(kTraceInfo, 0, "growing the file system on %s to %" PRIu64 " MiB: FAT, in place", name.c_str(),
              mib(dest->sector_count));
    return grow_fat(dest);
  }
  if (type_code == FS_UNKNOWN) return Status::ok();
  if (grow_command(type_code, "-").empty()) {
    return Status::not_supported("no resizing tool for the file system on " + name);
  }
  const std::string tool = grow_command(type_code, "-").front();
  if (find_program(tool).empty()) {
    return Status::not_supported("The file system on " + name + " keeps its size: " + tool + " is not installed.");
  }

  PartitionLoop loop;
  std::string device;
  // Nothing was changed yet: the copy stays sound at its old size.
  if (Status st = tool_device(*dest, &loop, &device); !st.is_ok()) {
    return Status::not_supported("The file system on " + name + " keeps its size: " + st.message());
  }
  return run_resize_tool(name, "growing", grow_command(type_code, device));
}

Status shrink_file_system(BACKUP_PARTITION_INFO* part, uint32_t type_code, uint64_t new_sectors) {
  if (part == nullptr || part->disk == nullptr) return Status::invalid_argument("no partition to shrink");
  const std::string name = part->dev_name.empty() ? part->disk->path : part->dev_name;
  TAV_TRACE(kTraceInfo, 0, "shrinking the file system on %s to %" PRIu64 " sectors", name.c_str(), new_sectors);
  if (type_code == FS_FAT16 || type_code == FS_FAT32) return shrink_fat(part, new_sectors);
  if (type_code != FS_EXT && type_code != FS_NTFS) {
    return Status::not_supported("no resizing tool for the file system on " + name);
  }
  const std::vector<std::string> programs =
      type_code == FS_EXT ? std::vector<std::string>{"e2fsck", "resize2fs"} : std::vector<std::string>{"ntfsresize"};
  for (const std::string& program : programs) {
    if (find_program(program).empty()) {
      return Status::not_supported("The file system on " + name + " cannot be shrunk: " + program +
                                   " is not installed.");
    }
  }
  PartitionLoop loop;
  std::string device;
  if (Status st = tool_device(*part, &loop, &device); !st.is_ok()) {
    return Status::not_supported("The file system on " + name + " cannot be shrunk: " + st.message());
  }
  if (type_code == FS_EXT) {
    // Exit status 1 and 2: errors were corrected; 4 and up: some were left.
    const std::vector<std::string> check = {"e2fsck", "-f", "-y", device};
    TAV_TRACE(kTraceInfo, 0, "checking the file system on %s: %s", name.c_str(), describe_command(check).c_str());
    ToolRun run;
    run.run(check);
    trace_output(run);
    if (run.ExitStatus() < 0 || run.ExitStatus() >= 4) {
      return Status::io_error("\"" + describe_command(check) + "\" failed (exit status " +
                              std::to_string(run.ExitStatus()) + "): " + run.last_lines(kQuotedLines));
    }
    return run_resize_tool(name, "shrinking", {"resize2fs", "-f", device, std::to_string(new_sectors) + "s"});
  }
  return run_resize_tool(name, "shrinking",
                         {"ntfsresize", "-f", "-P", "-s", std::to_string(new_sectors * kSectorSize), device});
}

}  // namespace tav::disk
