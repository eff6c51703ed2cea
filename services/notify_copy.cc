// Copy and CRC steps in 64 KiB blocks with item, progress, cancel and failure reports.
#include "services/notify_copy.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/file_utils.h"
#include "core/last_error.h"
#include "services/tav_notify.h"

namespace tav::services {

namespace {

// Each read asks for this many bytes, so this size sets how often progress is sent and cancel is
// checked. Because read_full retries, a shorter read happens only at the end of the file.
constexpr size_t kBlockBytes = 64 * 1024;

// Reads up to `count` bytes, retrying short reads until the end of the file.
ssize_t read_full(int fd, uint8_t* buffer, size_t count) {
  // Returns the number of bytes read, which is below count only at the end of the file. EINTR is
  // retried; any other read error gives -1, with errno left from the read.
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, buffer + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

// Loops over partial writes. A write that returns 0 is given errno EIO, so the caller's last error
// is never 0.
bool write_full(int fd, const uint8_t* buffer, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, buffer, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    buffer += n;
    count -= size_t(n);
  }
  return true;
}

}  // namespace

// Each call sends the running total against the fixed total: three 64 KiB blocks of a 192 KiB
// total send 64, 128 and 192 KiB.
void ByteProgress::add(uint64_t bytes) {
  done += bytes;
  notify_copy_progress(done, total);
}

// The source is opened before the target is created, so a source that cannot be opened leaves an
// existing target untouched.
int copy_file_reported(const std::string& source, const std::string& target, ByteProgress* progress, bool sync) {
  notify_report(kNotifyItem, "%s", target.c_str());
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    set_last_error(uint32_t(errno));
    notify_report(kNotifyStatusWithLastError, "Failed to open source file %s.", source.c_str());
    return 0;
  }
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) {
    set_last_error(uint32_t(errno));
    notify_report(kNotifyStatusWithLastError, "Failed to create destination file %s.", target.c_str());
    return 0;
  }
  std::vector<uint8_t> buffer(kBlockBytes);
  // A 150 KiB file reads 64, 64 and 22 KiB, and the short third read ends the loop. A 128 KiB file
  // needs a third read, which returns 0.
  for (;;) {
    const ssize_t n = read_full(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    // Checked after the read and before the write, so a cancelled block is never written. An empty
    // file never reaches this check.
    if (notify_canceled()) {
      set_last_error(ECANCELED);
      return 0;
    }
    if (n < 0 || !write_full(out.get(), buffer.data(), size_t(n))) {
      set_last_error(uint32_t(errno));
      notify_report(kNotifyStatusWithLastError, "Failed to copy %s to %s.", source.c_str(), target.c_str());
      return 0;
    }
    if (progress != nullptr) progress->add(uint64_t(n));
    if (size_t(n) < buffer.size()) break;
  }
  if (sync && ::fsync(out.get()) != 0) {
    set_last_error(uint32_t(errno));
    notify_report(kNotifyStatusWithLastError, "Failed to copy %s to %s.", source.c_str(), target.c_str());
    return 0;
  }
  // The descriptor is closed here rather than by the guard, so that a close error counts as a
  // failed copy.
  if (::close(out.release()) != 0) {
    set_last_error(uint32_t(errno));
    notify_report(kNotifyStatusWithLastError, "Failed to copy %s to %s.", source.c_str(), target.c_str());
    return 0;
  }
  return 1;
}

// Unlike the copy, cancel is checked before every read, the first one included.
int file_crc_reported(const std::string& path, ByteProgress* progress, uint32_t* crc) {
  notify_report(kNotifyItem, "%s", path.c_str());
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    set_last_error(uint32_t(errno));
    notify_report(kNotifyStatusWithLastError, "Failed to open file %s.", path.c_str());
    return 0;
  }
  std::vector<uint8_t> buffer(kBlockBytes);
  // zlib's starting value. An empty file leaves it unchanged, giving 0.
  uLong sum = ::crc32(0, nullptr, 0);
  for (;;) {
    if (notify_canceled()) {
      set_last_error(ECANCELED);
      return 0;
    }
    const ssize_t n = read_full(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      set_last_error(uint32_t(errno));
      notify_report(kNotifyStatusWithLastError, "Failed to read file %s.", path.c_str());
      return 0;
    }
    if (n == 0) break;
    sum = ::crc32(sum, buffer.data(), uInt(n));
    if (progress != nullptr) progress->add(uint64_t(n));
    if (size_t(n) < buffer.size()) break;
  }
  *crc = uint32_t(sum);
  return 1;
}

uint32_t crc32_of(const std::string& bytes) {
  uLong sum = ::crc32(0, nullptr, 0);
  // zlib takes at most 4 GiB - 1 per call.
  for (size_t at = 0; at < bytes.size();) {
    // The sum is fed in 1 GiB pieces: 2.5 GiB takes three calls of 1, 1 and 0.5 GiB.
    const size_t n = std::min<size_t>(bytes.size() - at, size_t{1} << 30);
    sum = ::crc32(sum, reinterpret_cast<const Bytef*>(bytes.data() + at), uInt(n));
    at += n;
  }
  return uint32_t(sum);
}

// Sends no item, progress or cancel check and sets no last error. It reads until a read returns 0,
// rather than stopping at a short block.
bool file_crc(const std::string& path, uint32_t* crc) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  std::vector<uint8_t> buffer(kBlockBytes);
  uLong sum = ::crc32(0, nullptr, 0);
  for (;;) {
    const ssize_t n = read_full(in.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    sum = ::crc32(sum, buffer.data(), uInt(n));
  }
  *crc = uint32_t(sum);
  return true;
}

}  // namespace tav::services
