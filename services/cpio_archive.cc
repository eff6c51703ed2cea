// The newc writer over a gzip stream.
#include "services/cpio_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/file_utils.h"

namespace tav::services {

namespace {

// A gzip stream into a file descriptor.
class GzipOut {
 public:
  // If deflateInit2 fails, ok_ stays false and every later write or finish returns false at once.
  // The destructor still calls deflateEnd, which ends the stream whether it finished or not.
  explicit GzipOut(int fd) : fd_(fd) {
    z_.zalloc = Z_NULL;
    z_.zfree = Z_NULL;
    z_.opaque = Z_NULL;
    // 16 + 15: a gzip header (time 0, no name) around a deflate stream with the largest window.
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipOut() { deflateEnd(&z_); }
  GzipOut(const GzipOut&) = delete;
  GzipOut& operator=(const GzipOut&) = delete;

  bool write(const void* bytes, size_t count) { return pump(bytes, count, Z_NO_FLUSH); }
  bool finish() { return pump(nullptr, 0, Z_FINISH); }
  bool ok() const { return ok_; }

 private:
  // Each deflate round fills a 64 KiB buffer from the whole input, and every byte it produced is
  // written to the descriptor before the next round. A write interrupted by a signal (EINTR) is
  // retried. A stream error or a failed write sets ok_ false for good, so all later calls fail
  // too.
  bool pump(const void* bytes, size_t count, int flush) {
    if (!ok_) return false;
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    z_.avail_in = uInt(count);
    uint8_t out[65536];
    for (;;) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      const size_t produced = sizeof out - z_.avail_out;
      for (size_t at = 0; at < produced;) {
        const ssize_t n = ::write(fd_, out + at, produced - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ok_ = false;
        at += size_t(n);
      }
      // For finish, the loop ends only on Z_STREAM_END. Otherwise it ends once all input is taken
      // and the buffer was not filled. A full buffer means deflate may still hold output, so it
      // runs another round.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }

  int fd_;
  z_stream z_{};
  bool ok_ = false;
};

// The fields in order are inode, mode, uid, gid, nlink, mtime, size, the four device numbers,
// namesize and check. uid, gid, mtime, the devices and check are always 0, which makes the output
// repeatable. size is cut to 32 bits, so files are checked against 0xFFFFFFFF before this call.
std::string header(uint32_t ino, uint32_t mode, uint32_t nlink, uint64_t size, size_t name_bytes) {
  char text[111];
  std::snprintf(text, sizeof text, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, 0u, 0u,
                nlink, 0u, uint32_t(size), 0u, 0u, 0u, 0u, uint32_t(name_bytes), 0u);
  return std::string(text, 110);
}

// Returns the zero bytes up to the next multiple of 4. For example, 114 gives 2 and 112 gives 0.
std::string padding(size_t length) { return std::string((4 - length % 4) % 4, '\0'); }

}  // namespace

// Strips leading and trailing slashes only. For example, "/bin/sh/" becomes "bin/sh", and "///"
// becomes "", which add ignores.
std::string CpioArchive::normal(const std::string& path) {
  size_t begin = 0;
  while (begin < path.size() && path[begin] == '/') ++begin;
  std::string p = path.substr(begin);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

void CpioArchive::add(const std::string& path, Member member) {
  const std::string p = normal(path);
  if (p.empty()) return;
  // For "a/b/c" this adds "a" and "a/b" as 0755 directories. try_emplace leaves a member already
  // at that path untouched. The member itself then replaces any earlier one with the same path.
  for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    members_.try_emplace(p.substr(0, slash), Member{Kind::kDirectory, S_IFDIR | 0755, {}});
  }
  members_[p] = std::move(member);
}

void CpioArchive::add_file(const std::string& path, const std::string& source, uint32_t mode) {
  add(path, Member{Kind::kFile, S_IFREG | (mode & 07777), source});
}

void CpioArchive::add_bytes(const std::string& path, std::string bytes, uint32_t mode) {
  add(path, Member{Kind::kBytes, S_IFREG | (mode & 07777), std::move(bytes)});
}

void CpioArchive::add_symlink(const std::string& path, const std::string& target) {
  add(path, Member{Kind::kSymlink, S_IFLNK | 0777, target});
}

void CpioArchive::add_directory(const std::string& path, uint32_t mode) {
  add(path, Member{Kind::kDirectory, S_IFDIR | (mode & 07777), {}});
}

Status CpioArchive::write(const std::string& out_path,
                          const std::function<bool(const std::string& source, uint64_t bytes)>& on_file) const {
  UniqueFd fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Status::io_error("cannot create " + out_path + ": " + std::strerror(errno));
  GzipOut gz(fd.get());
  if (!gz.ok()) return Status::io_error("cannot start the compression of " + out_path);
  auto failed = [&out_path] { return Status::io_error("cannot write " + out_path + ": " + std::strerror(errno)); };
  // Inodes count from 1 in name order, and the trailer uses 0.
  uint32_t ino = 1;
  // std::map orders "a" before "a/b": a directory always precedes its members.
  for (const auto& [path, m] : members_) {
    std::string data;
    // A file member is read whole into memory only now, and a read error stops the archive
    // part-way written.
    if (m.kind == Kind::kFile) {
      if (int e = read_whole_file(m.data, &data); e != 0) {
        return Status::io_error("cannot read " + m.data + ": " + std::strerror(e));
      }
      if (data.size() > 0xFFFFFFFFu) return Status::invalid_argument(m.data + " is too large for the archive");
    } else if (m.kind != Kind::kDirectory) {
      data = m.data;
    }
    // Directories get nlink 2, other members 1. namesize counts the name's NUL.
    const std::string head = header(ino++, m.mode, m.kind == Kind::kDirectory ? 2 : 1, data.size(), path.size() + 1);
    std::string name = path;
    name.push_back('\0');
    // The name's padding counts from the header's start. For example, "bin" gives 110 + 4 = 114
    // bytes, so 2 pad bytes follow.
    const std::string entry = head + name + padding(head.size() + name.size());
    if (!gz.write(entry.data(), entry.size()) || !gz.write(data.data(), data.size())) return failed();
    const std::string pad = padding(data.size());
    if (!gz.write(pad.data(), pad.size())) return failed();
    // This is called only for source files, after their data went into the stream. A false return
    // leaves the output file incomplete.
    if (m.kind == Kind::kFile && on_file && !on_file(m.data, data.size())) {
      errno = ECANCELED;
      return Status::cancelled("cancelled");
    }
  }
  const char trailer_name[] = "TRAILER!!!";
  // sizeof includes the NUL, so namesize is 11, and 110 + 11 = 121 needs 3 pad bytes.
  const std::string head = header(0, 0, 1, 0, sizeof trailer_name);
  const std::string trailer = head + std::string(trailer_name, sizeof trailer_name) +
                              padding(head.size() + sizeof trailer_name);
  if (!gz.write(trailer.data(), trailer.size()) || !gz.finish()) return failed();
  // release hands the descriptor to close so that UniqueFd does not close it again. Errors from
  // fsync and close are both reported.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return failed();
  return Status::ok();
}

}  // namespace tav::services
