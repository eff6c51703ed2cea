// The FAT12/16/32 browser over the disk library's own FAT reader (disk/fat_reader.h): directory
// entries with their long names, files read cluster run by cluster run. Nodes are first
// clusters (0: the root directory, or an empty file). FAT keeps no owners, modes or links:
// directories show 0755, files 0644 (0444 with the read-only attribute); times are local time.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text_convert.h"
#include "disk/fat_reader.h"
#include "disk/fs_browse_internal.h"
#include "disk/part_open.h"

namespace tav::disk {
namespace {

// Bit of the entry's attribute byte that only changes the shown mode to 0444.
constexpr uint8_t kAttrReadOnly = 0x01;

// Both names are folded unit by unit and compared whole, so they match only with the same number
// of folded UTF-16 units.
std::u16string folded_units(std::string_view name) {
  std::u16string units = utf8_to_utf16(name);
  for (char16_t& u : units) u = fat::fold_name_unit(u);
  return units;
}

class FatBrowser : public FsBrowser {
 public:
  explicit FatBrowser(BACKUP_PARTITION_INFO* part) : part_(part), scope_(part) {}

  Status open() {
    if (!scope_.ok()) return scope_.status();
    // Sets volume_, which every later method dereferences.
    return fat::Volume::open(part_, &volume_);
  }

  std::string kind_name() const override { return fat::kind_name(volume_->geometry().kind); }

  // The root has no directory entry: its id stays 0, which read_directory is given for the root.
  Status root(FsNode* out) override {
    *out = FsNode();
    out->name.assign(1, '/');
    out->kind = NodeKind::kDirectory;
    out->mode = 0755;
    return Status::ok();
  }

  Status list(const FsNode& dir, std::vector<FsNode>* entries) override {
    entries->clear();
    // Only "/" may have id 0. A subdirectory whose entry names no first cluster cannot be listed.
    if (dir.name != "/" && dir.id == 0) return Status::corruption("the directory has no clusters");
    std::vector<fat::DirEntry> raw;
    if (Status st = volume_->read_directory(uint32_t(dir.id), &raw); !st) return st;
    for (const fat::DirEntry& e : raw) {
      FsNode node;
      node.id = e.first_cluster;
      node.name = e.display_name();
      node.kind = e.is_directory() ? NodeKind::kDirectory : NodeKind::kFile;
      node.mode = e.is_directory() ? 0755 : ((e.attributes & kAttrReadOnly) != 0 ? 0444 : 0644);
      node.size_bytes = e.is_directory() ? 0 : e.size_bytes;
      node.mtime_sec = fat::dos_time_to_unix(e.write_date, e.write_time);
      // FAT records only an access date, so the access time is that date at midnight. Without a
      // date it falls back to the write time.
      node.atime_sec = e.access_date != 0 ? fat::dos_time_to_unix(e.access_date, 0) : node.mtime_sec;
      entries->push_back(std::move(node));
    }
    return Status::ok();
  }

  Status read(const FsNode& file, uint64_t offset, size_t bytes, uint8_t* out) override {
    // Empty reads succeed even for files without clusters. Any other read must lie within the
    // recorded size.
    if (bytes == 0) return Status::ok();
    if (offset + bytes > file.size_bytes) return Status::invalid_argument("a read past the end of the file");
    if (file.id == 0) return Status::corruption("the file has data but no clusters");
    if (Status st = load_runs(file); !st) return st;
    const uint64_t cluster_bytes = volume_->geometry().cluster_bytes();
    uint64_t run_start = 0;  // file offset of the current run
    for (const fat::ClusterRun& r : runs_) {
      const uint64_t run_bytes = uint64_t{r.count} * cluster_bytes;
      // Runs ending at or before offset are skipped. For example, with 4096-byte clusters and runs
      // of 2 then 3 clusters, offset 10000 skips the first run (0-8191) and starts 1808 bytes into
      // the second.
      if (offset < run_start + run_bytes) {
        const uint64_t in_run = offset - run_start;
        const size_t n = size_t(std::min<uint64_t>(bytes, run_bytes - in_run));
        // The run's first cluster, in 512-byte sectors, times 512, plus the offset inside the run.
        const uint64_t at = volume_->geometry().cluster_sector512(r.first_cluster) * kSectorSize + in_run;
        if (Status st = read_at(at, n, out); !st) return st;
        out += n;
        offset += n;
        bytes -= n;
        if (bytes == 0) return Status::ok();
      }
      run_start += run_bytes;
    }
    // Reached when the chain's runs cover less than the requested range.
    return Status::corruption("the cluster chain ends before the file's size");
  }

  Status read_link(const FsNode&, std::string*) override {
    return Status::not_supported("FAT keeps no symbolic links");
  }

  bool names_match(const std::string& stored, std::string_view wanted) const override {
    return folded_units(stored) == folded_units(wanted);
  }

 private:
  // The runs of a file's chain, kept for the last file read.
  Status load_runs(const FsNode& file) {
    if (runs_valid_ && runs_cluster_ == file.id) return Status::ok();
    // Marked invalid first, so a failed chain_runs leaves nothing to be reused.
    runs_valid_ = false;
    const uint64_t cluster_bytes = volume_->geometry().cluster_bytes();
    // Rounded up: 5000 bytes with 4096-byte clusters needs 2 clusters.
    const uint64_t clusters = (file.size_bytes + cluster_bytes - 1) / cluster_bytes;
    if (Status st = volume_->chain_runs(uint32_t(file.id), clusters, &runs_); !st) return st;
    runs_valid_ = true;
    runs_cluster_ = file.id;
    return Status::ok();
  }

  Status read_at(uint64_t byte_offset, size_t bytes, uint8_t* out) {
    while (bytes > 0) {
      // At most 16 MiB per pos_read call. Any short count is an error.
      const uint32_t n = uint32_t(std::min<size_t>(bytes, 1u << 24));
      errno = 0;
      const int64_t got = part_->ops->pos_read(part_, byte_offset, n, out);
      if (got != int64_t(n)) return Status::io_error("cannot read: " + partition_read_error_text(errno));
      out += n;
      byte_offset += n;
      bytes -= n;
    }
    return Status::ok();
  }

  BACKUP_PARTITION_INFO* part_;
  PartitionReadScope scope_;
  std::unique_ptr<fat::Volume> volume_;
  std::vector<fat::ClusterRun> runs_;
  uint64_t runs_cluster_ = 0;
  bool runs_valid_ = false;
};

}  // namespace

Status open_fat_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out) {
  auto browser = std::make_unique<FatBrowser>(part);
  if (Status st = browser->open(); !st) return st;
  *out = std::move(browser);
  return Status::ok();
}

}  // namespace tav::disk
