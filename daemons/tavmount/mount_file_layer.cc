// The mount daemon's file and memory layer: read-only opens as the client, positioned reads and
// seeks with the daemon's failure texts, and zero-filled blocks.
#include "daemons/tavmount/mount_file_layer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/engine_report.h"
#include "core/file_identity.h"
#include "daemons/tavmount/mount_report.h"

namespace tav::mount {
namespace {

// Set by set_volume_credentials and read by open_volume_as_client. Each side copies the
// credentials under the mutex, so an open never sees a half-written set.
std::mutex g_credentials_mutex;
FileCredentials g_credentials;  // guarded by g_credentials_mutex

// `who` as the file identity the scope takes on.
FileIdentity identity_of(const FileCredentials& who) { return FileIdentity{who.uid, who.gid, who.groups}; }

}  // namespace

// An unknown uid, or a failed lookup, returns the given uid and gid with no supplementary groups.
FileCredentials credentials_of(uid_t uid, gid_t gid) {
  FileCredentials who;
  who.uid = uid;
  who.gid = gid;
  std::vector<char> text(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A 16 KiB buffer holds the entry's strings. An entry too large for it also ends here, with no
  // groups.
  if (::getpwuid_r(uid, &entry, text.data(), text.size(), &found) != 0 || found == nullptr) return who;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 64 slots are too few, getgrouplist fails and stores the needed number in count. So one
  // resize and retry follows, and a second failure returns no groups.
  if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) return who;
  }
  // Trims the list to the count actually written. The gid passed as the base group is among them.
  groups.resize(size_t(count));
  who.groups = std::move(groups);
  return who;
}

void set_volume_credentials(const FileCredentials& credentials) {
  std::lock_guard<std::mutex> lock(g_credentials_mutex);
  g_credentials = credentials;
}

// Copies the credentials out first, so the mutex is not held across the identity switch and the
// open.
int open_volume_as_client(const char* path) {
  FileCredentials who;
  {
    std::lock_guard<std::mutex> lock(g_credentials_mutex);
    who = g_credentials;
  }
  // For this scope the open runs with the client's uid, gid and groups. If that identity cannot be
  // taken on, the open is refused with EPERM.
  ScopedFileIdentity identity(identity_of(who));
  if (!identity.ok()) {
    TAV_MOUNT_REPORT("file open: status = %lx\n", static_cast<unsigned long>(EPERM));
    errno = EPERM;
    return -1;
  }
  // Mode 0 is passed, and tav_try_file_open ignores the mode and opens read-only.
  return tav_try_file_open(path, 0);
}

// Returns the descriptor only for a regular file. Any other outcome gives -1, with errno set and
// the status reported.
int tav_try_file_open(const char* path, int /*mode*/) {
  if (path == nullptr) {
    TAV_MOUNT_REPORT("file open: status = %lx\n", static_cast<unsigned long>(EINVAL));
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps a FIFO planted under the name from blocking; regular files only.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // errno is saved now because fstat and close below may overwrite it.
  int err = errno;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
    // A failed fstat leaves st zeroed, which does not test as a directory, so that case reports
    // EINVAL.
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
  }
  TAV_MOUNT_REPORT("file open: status = %lx\n", static_cast<unsigned long>(err));
  errno = err;
  return -1;
}

// Reads once, retrying only on EINTR, so fewer bytes than length may come back. 0 is returned both
// at end of file and on error. The name is unused.
uint32_t tav_try_file_read(int handle, void* buffer, uint32_t length, const char* /*name*/) {
  ssize_t got = 0;
  do {
    got = ::read(handle, buffer, length);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    TAV_MOUNT_REPORT("file read: status = %lx\n", static_cast<unsigned long>(err));
    errno = err;
    return 0;
  }
  return uint32_t(got);
}

int64_t tav_file_get_position(int handle) {
  const off_t at = ::lseek(handle, 0, SEEK_CUR);
  if (at < 0) {
    // errno is saved before the report and restored after it, so callers see the failure's own
    // code.
    const int err = errno;
    TAV_MOUNT_REPORT("file_get_position: status = %lx\n", static_cast<unsigned long>(err));
    errno = err;
    return -1;
  }
  return at;
}

// Size from fstat of the open descriptor, or -1 with errno.
int64_t tav_get_file_size(int handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) {
    const int err = errno;
    TAV_MOUNT_REPORT("get_file_size: status = %lx\n", static_cast<unsigned long>(err));
    errno = err;
    return -1;
  }
  return st.st_size;
}

// Only absolute seeks are supported; any other origin fails with EINVAL before the descriptor is
// touched.
int64_t tav_file_llseek(int handle, int64_t offset, int origin) {
  if (origin != SEEK_SET) {
    TAV_MOUNT_REPORT("origin != SEEK_SET \n");
    errno = EINVAL;
    return -1;
  }
  const off_t at = ::lseek(handle, off_t(offset), SEEK_SET);
  if (at < 0) {
    const int err = errno;
    TAV_MOUNT_REPORT("file_llseek: status = %lx\n", static_cast<unsigned long>(err));
    errno = err;
    return -1;
  }
  return at;
}

// Negative handles are skipped, close errors are not reported, and 0 is returned in every case.
int tav_file_close(int handle) {
  if (handle >= 0) ::close(handle);
  return 0;
}

// 1 only when the path opens read-only as a regular file; directories, FIFOs and files that fail
// to open count as absent.
int tav_file_exists(const char* path) {
  const int fd = tav_try_file_open(path, 0);
  if (fd < 0) return 0;
  tav_file_close(fd);
  return 1;
}

void* mount_xmalloc(size_t bytes) {
  // calloc returns zero-filled memory. A request for 0 bytes allocates 1, so a null result means
  // the allocation failed.
  void* block = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (block == nullptr) TAV_MOUNT_REPORT("Allocating memory failed: %d", int(bytes));
  return block;
}

char16_t* mount_strdup(const char16_t* text) {
  if (text == nullptr) {
    TAV_MOUNT_REPORT("null string pointer");
    return nullptr;
  }
  // Counts UTF-16 code units up to the terminator. bytes includes the terminator: u"ab" gives
  // (2+1)*2 = 6, so the copy ends in a 0 unit.
  size_t length = 0;
  while (text[length] != 0) ++length;
  const size_t bytes = (length + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(std::calloc(1, bytes));
  if (copy == nullptr) {
    TAV_MOUNT_REPORT("Allocating memory failed: %d", int(bytes));
    return nullptr;
  }
  std::memcpy(copy, text, bytes);
  return copy;
}

void mount_xfree(void* block) { std::free(block); }

// Writes nothing to the buffer and reports zero leaks.
int mount_leak_report(char* /*buffer*/, size_t /*buffer_chars*/) { return 0; }

}  // namespace tav::mount
