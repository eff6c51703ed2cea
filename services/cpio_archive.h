// A gzip-compressed cpio archive in the "newc" format, the form the kernel unpacks as an
// initramfs. Members are added in any order and written sorted by name, every directory before
// what it holds, with owner 0:0, modification time 0 and inode numbers in that order, so the same
// members always give the same bytes. Application services (TavPub2).
//
// newc member: a 110-byte ASCII header ("070701" and thirteen 8-digit hexadecimal fields: inode,
// mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize
// (with its NUL), check 0), the name with its NUL padded to a multiple of 4 bytes from the
// header's start, then the data padded to a multiple of 4. The archive ends with the member
// "TRAILER!!!".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/status.h"

namespace tav::services {

class CpioArchive {
 public:
  // A file with the bytes of `source` (read when the archive is written).
  void add_file(const std::string& path, const std::string& source, uint32_t mode = 0755);
  // A file with the given bytes.
  void add_bytes(const std::string& path, std::string bytes, uint32_t mode = 0644);
  void add_symlink(const std::string& path, const std::string& target);
  // Directories are added for every member's parents (mode 0755); this adds an empty one.
  void add_directory(const std::string& path, uint32_t mode = 0755);
  bool has(const std::string& path) const { return members_.count(normal(path)) != 0; }

  // Writes the archive gzip-compressed to `out_path`. `on_file(source, bytes)` is called after
  // each file member read from a source (progress); it returns false to cancel (ECANCELED).
  Status write(const std::string& out_path,
               const std::function<bool(const std::string& source, uint64_t bytes)>& on_file) const;

 private:
  enum class Kind { kDirectory, kFile, kBytes, kSymlink };
  struct Member {
    Kind kind = Kind::kFile;
    uint32_t mode = 0;
    std::string data;  // source path, bytes or link target
  };
  static std::string normal(const std::string& path);
  void add(const std::string& path, Member member);

  std::map<std::string, Member> members_;  // "bin/busybox" (no leading '/')
};

}  // namespace tav::services
