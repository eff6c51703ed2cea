// The file steps of the long operations (moving the backup directory, installing and checking the
// rescue system): copying a file and taking a file's CRC-32 in 64 KiB blocks, with the file shown
// as the current item, progress against a byte total, a cancel check before every block, and
// failures reported on the current ITavNotify (services/tav_notify.h).
// Application services (TavPub2).
#pragma once

#include <cstdint>
#include <string>

namespace tav::services {

// Bytes done of a long operation's total; each block adds its size and sends the percentage.
struct ByteProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  void add(uint64_t bytes);
};

// Copies `source` to `target` (created or truncated, mode 0644 unless it existed), reporting the
// target as the item. "Failed to open source file %s.", "Failed to create destination file %s."
// and "Failed to copy %s to %s." are reported with the last error's text. With `sync` the copy
// is flushed to the disk before the call returns. 1 on success; 0 on failure or cancel (nothing
// reported for a cancel; last error ECANCELED). A partial target stays for the caller to remove.
int copy_file_reported(const std::string& source, const std::string& target, ByteProgress* progress, bool sync);

// CRC-32 (the zlib sum) of the file at `path`, reporting it as the item: "Failed to open file
// %s." or "Failed to read file %s." on failure. 1 with *crc; 0 on failure or cancel.
int file_crc_reported(const std::string& path, ByteProgress* progress, uint32_t* crc);

// The same sum over bytes in memory, and of a whole file without reports (0 when unreadable).
uint32_t crc32_of(const std::string& bytes);
bool file_crc(const std::string& path, uint32_t* crc);

}  // namespace tav::services
