// Browsing the files of a partition without mounting it (disk library): the ext2/3/4, NTFS and
// FAT12/16/32 readers over the partition's own operations, so a partition of a snapshot is read
// through the snapshot sector reader exactly like a live one, by a user who may only read it.
//
// A browser opens the root, lists directories, reads file ranges and symbolic-link targets.
// Nodes carry the file system's own number for a file (inode, MFT reference, first cluster), so
// the caller walks the tree by nodes and never re-resolves paths. Nothing is ever written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "disk/disk.h"

namespace tav::disk {

enum class NodeKind : uint8_t { kFile, kDirectory, kSymlink, kOther };

// One file, directory or link as the file system records it.
struct FsNode {
  uint64_t id = 0;      // the file system's number for it; meaningful only to the browser that made it
  std::string name;     // last path component, bytes as stored (UTF-8 on NTFS and FAT); "/" for the root
  NodeKind kind = NodeKind::kOther;
  uint32_t mode = 0;    // permission bits (07777): the file system's own, or 0755 / 0644 where it keeps none
  uint32_t file_type = 0;  // S_IFMT bits of kOther nodes (devices, fifos, sockets); 0 when unknown
  bool has_owner = false;  // uid and gid are the file system's (ext only)
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size_bytes = 0;
  int64_t mtime_sec = 0;  // seconds since 1970 UTC
  uint32_t mtime_nsec = 0;
  int64_t atime_sec = 0;
  uint32_t atime_nsec = 0;
};

// An open file system. Not safe for concurrent use; the partition must outlive the browser.
// Every failure names what could not be read; a damaged stored unit comes back as the partition
// read's error (io_error with the reason the snapshot reader gave).
class FsBrowser {
 public:
  virtual ~FsBrowser() = default;

  // "ext4", "NTFS", "FAT32", ...
  virtual std::string kind_name() const = 0;
  virtual Status root(FsNode* out) = 0;
  // The entries of a directory, without "." and ".." and without the file system's own hidden
  // metadata files (NTFS "$MFT" and the like), in the order stored.
  virtual Status list(const FsNode& dir, std::vector<FsNode>* entries) = 0;
  // Bytes [offset, offset + bytes) of a regular file, all inside its size; holes read as zeros.
  virtual Status read(const FsNode& file, uint64_t offset, size_t bytes, uint8_t* out) = 0;
  // The target of a symbolic link, as stored.
  virtual Status read_link(const FsNode& link, std::string* target) = 0;
  // Whether a stored name answers to `wanted` in a path: the same bytes, unless the file system
  // compares names otherwise (FAT ignores case).
  virtual bool names_match(const std::string& stored, std::string_view wanted) const { return stored == wanted; }
};

// The reason of a failed read of the partition (an errno value) in words: the snapshot sector
// reader's EUCLEAN, ECANCELED (its question about a damaged unit answered Abort, or nobody there
// to ask) and ENOENT (a volume missing) as what they mean to the user, anything else as strerror.
std::string partition_read_error_text(int e);

// Opens the file system of `part` (opening the partition for reading while the browser lives).
// The kind comes from the partition record's file-system code, else from probing. not_supported
// when the partition holds none of the three.
Status open_fs_browser(BACKUP_PARTITION_INFO* part, std::unique_ptr<FsBrowser>* out);

// Follows a '/'-separated path from the root ("" and "/" are the root); components match bytes
// exactly, and on FAT also without regard to case. Symbolic links along the way are not
// followed. not_found naming the path when a component is missing or a non-directory has
// components after it.
Status browse_lookup(FsBrowser* fs, std::string_view path, FsNode* out);

}  // namespace tav::disk
