// Choosing the browser for a partition's file system, and path lookup over any browser.
#include "disk/fs_browse.h"

#include <cerrno>
#include <cstring>

#include "disk/fs_browse_internal.h"
#include "disk/fs_registry.h"
#include "disk/part_record.h"

namespace tav::disk {

// 0 gets EIO's text, so a failed read never comes out as a success message.
std::string partition_read_error_text(int e) {
  switch (e) {
    case EUCLEAN: return "damaged data in the snapshot";
    case ECANCELED: return "damaged data in the snapshot (reading it was stopped)";
    case ENOENT: return "a volume of the snapshot is missing";
    case 0: return std::strerror(EIO);
    default: return std::strerror(e);
  }
}

Status open_fs_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out) {
  out->reset();
  if (part == nullptr || part->ops == nullptr || part->ops->pos_read == nullptr) {
    return Status::invalid_argument("partition without operations");
  }
  // The record's own file-system code wins. Probing runs only when it is FS_UNKNOWN, after
  // tav_init_disk. A probe that finds nothing leaves the code unknown, which ends in
  // not_supported.
  uint32_t code = rec_u32(*part, pp::kFsTypeCode);
  if (code == FS_UNKNOWN) {
    tav_init_disk();
    const FILE_SYSTEM_TYPE* probed = probe_file_system(part);
    if (probed != nullptr) code = probed->type_code;
  }
  switch (code) {
    case FS_EXT: return open_ext_browser(part, out);
    case FS_NTFS: return open_ntfs_browser(part, out);
    case FS_FAT16:
    case FS_FAT32: return open_fat_browser(part, out);
    default: return Status::not_supported("the partition holds no ext2/3/4, NTFS or FAT file system");
  }
}

Status browse_lookup(FsBrowser* fs, std::string_view path, FsNode* out) {
  FsNode current;
  if (Status st = fs->root(&current); !st) return st;
  std::vector<FsNode> entries;
  size_t pos = 0;
  // Empty components and "." are skipped, so leading, doubled and trailing slashes do no harm. For
  // "/a": the first component is empty and pos becomes 1, then "a" is looked up. ".." is not
  // special: list leaves it out, so it yields not_found.
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    if (current.kind != NodeKind::kDirectory) {
      return Status::not_found(std::string(path) + ": not a directory on the way");
    }
    if (Status st = fs->list(current, &entries); !st) return st.with_prefix(std::string(path) + ": ");
    const FsNode* match = nullptr;
    // An exact byte match wins at once. Otherwise the first entry names_match accepts is kept
    // while the scan goes on looking for an exact one.
    for (const FsNode& e : entries) {
      if (e.name == component) {
        match = &e;
        break;
      }
      if (match == nullptr && fs->names_match(e.name, component)) match = &e;
    }
    if (match == nullptr) return Status::not_found(std::string(path) + ": no such file or directory");
    // Copied out because the next list call refills entries and would leave match dangling.
    current = *match;
  }
  *out = std::move(current);
  return Status::ok();
}

}  // namespace tav::disk
