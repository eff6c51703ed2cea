// `tav extract`: files and directories copied out of a partition of a snapshot. Everything is
// created relative to open directory descriptors with O_NOFOLLOW and O_EXCL, so that neither a
// name from the snapshot nor a link already in the destination can lead a write outside it.
#include "cli/extract_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/snapshot_files.h"
#include "cli/text_escape.h"
#include "core/file_utils.h"

namespace tav::cli {

namespace {

const char kExtractUsage[] =
    "usage: tav extract DIR [--name BASE] --snapshot N --partition K [--force] --to DESTDIR PATH...\n"
    "\n"
    "Copies each PATH of partition K of snapshot N of the storage in DIR into DESTDIR under its\n"
    "own name (PATH / copies the whole file system into DESTDIR), directories with everything\n"
    "in them. The partition is read through the snapshot and the snapshots it depends on,\n"
    "without mounting it: reading the volume files is all it needs. ext2/3/4, NTFS and\n"
    "FAT12/16/32 are read. Names are kept byte for byte, symbolic links stay links, modes and\n"
    "modification times are kept, owners too when run by root (otherwise the files are the\n"
    "caller's, without set-user-ID and set-group-ID bits); blocks of zeros become holes, so\n"
    "sparse files stay sparse. Device nodes, fifos and sockets are not extracted (a note names\n"
    "them). DESTDIR is made when missing; nothing is written outside it. A name holding \"/\" or\n"
    "named \".\" or \"..\" is refused.\n"
    "\n"
    "  --name BASE      base name of the volume files (default imbackup)\n"
    "  --snapshot N     snapshot number, from 1\n"
    "  --partition K    partition number within the snapshot, from 1\n"
    "  --to DESTDIR     directory to extract into\n"
    "  --force          replace existing files and links (never a directory)\n"
    "\n"
    "A file that cannot be read (damaged data, a missing volume) is named in an error and not\n"
    "left behind; the other files are still extracted.\n"
    "\n"
    "Exit status: 0 when everything was extracted; 1 when something was not; 2 on wrong use;\n"
    "130 when cancelled.\n";

// Bytes read from the snapshot at a time, and the block size in which zeros become holes.
constexpr size_t kChunkBytes = size_t{1} << 20;
// Holes are found in 4096-byte blocks; a 1 MiB chunk holds 256 of them.
constexpr size_t kHoleBytes = 4096;

struct ExtractArgs {
  StorageArgs storage;
  std::string destination;
  std::vector<std::string> paths;
  bool force = false;
};

// --force and --to are this command's own options. The first operand is the storage directory and
// the rest are paths. Both --snapshot and --partition must be given before read_storage_numbers
// turns them into numbers.
bool parse_extract_args(const std::vector<std::string>& args, ExtractArgs* out, std::string* error) {
  const OwnOptions own = [out](const std::string& option, const ValueReader& value, std::string*) {
    if (option == "--force") {
      out->force = true;
      return OwnOption::kTaken;
    }
    // --to needs a value; when the reader cannot supply one, parsing fails.
    if (option == "--to") return value(&out->destination) ? OwnOption::kTaken : OwnOption::kFailed;
    return OwnOption::kNotOurs;
  };
  std::vector<std::string> operands;
  if (!parse_storage_args(args, StorageArgRules{}, own, &out->storage, &operands, error)) return false;
  if (out->storage.help) return true;
  // At least one path must follow the storage directory.
  if (operands.size() < 2) {
    *error = "give the storage directory and at least one path";
    return false;
  }
  if (out->destination.empty()) {
    *error = "--to DESTDIR is required";
    return false;
  }
  out->storage.directory = operands[0];
  out->paths.assign(operands.begin() + 1, operands.end());
  if (out->storage.snapshot.empty() || out->storage.partition.empty()) {
    *error = "--snapshot and --partition are required";
    return false;
  }
  return read_storage_numbers(&out->storage, true, error);
}

bool is_zero(const uint8_t* data, size_t size) {
  return std::all_of(data, data + size, [](uint8_t b) { return b == 0; });
}

// Must be called right after the failing call, before anything else can change errno.
Status errno_status(const std::string& what) { return Status::io_error(what + ": " + std::strerror(errno)); }

// A path as shown in messages: printable names as they are, others quoted with escapes.
std::string shown(const std::string& path) {
  // When quoting added only the two quotes, nothing needed escaping, and the path is shown bare.
  // For example, docs quotes to six characters, four plus two, so docs is shown.
  const std::string quoted = quote_for_terminal(path);
  return quoted.size() == path.size() + 2 ? path : quoted;
}

std::string child_path(const std::string& parent, const std::string& name) {
  // Joins without doubling the root's slash: ("/", "etc") gives "/etc", and ("/etc", "passwd")
  // gives "/etc/passwd".
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Walks the snapshot's file system depth first. Each entry is created relative to its parent's
// open descriptor, so only single names, never paths, reach the system calls. on_stack_ holds the
// ids of the directories on the current descent. Counters record what was made; each fail() adds
// one failure and prints a message.
class Extractor {
 public:
  // The effective user is read once; it decides whether owners and set-ID bits are kept.
  Extractor(disk::FsBrowser* fs, const SnapshotFiles& files, const CommandOpening& command, bool force)
      : fs_(fs), files_(files), command_(command), force_(force), as_root_(::geteuid() == 0) {}

  // Extracts `node` (found at `path`) into the directory `dir_fd` as `name`; the root's
  // contents go into `dir_fd` itself.
  void extract(int dir_fd, const disk::FsNode& node, const std::string& path, bool is_root) {
    // The root's id goes on the stack too, so an entry that leads back to the root is refused as a
    // loop.
    if (is_root) {
      if (!on_stack_.insert(node.id).second) return;
      extract_contents(dir_fd, node, path);
      on_stack_.erase(node.id);
      return;
    }
    // Only the node's own name is created in dir_fd; path serves the messages.
    extract_entry(dir_fd, node, node.name, path);
  }

  bool cancelled() const { return files_.cancelled(); }
  uint64_t failures() const { return failures_; }
  uint64_t files() const { return files_done_; }
  uint64_t directories() const { return directories_done_; }
  uint64_t links() const { return links_done_; }

 private:
  void fail(const std::string& path, const std::string& message) {
    ++failures_;
    command_.fail(shown(path) + ": " + message);
  }

  void extract_entry(int dir_fd, const disk::FsNode& node, const std::string& name, const std::string& path) {
    // A cancel stops every entry not yet begun.
    if (cancelled()) return;
    // A name with a slash, a NUL, or of "." or ".." would not name exactly one new entry in
    // dir_fd. Refusing it keeps every write inside the destination.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      fail(path, "a name that cannot be written safely; not extracted");
      return;
    }
    switch (node.kind) {
      case disk::NodeKind::kFile: extract_file(dir_fd, node, name, path); break;
      case disk::NodeKind::kDirectory: extract_directory(dir_fd, node, name, path); break;
      case disk::NodeKind::kSymlink: extract_link(dir_fd, node, name, path); break;
      case disk::NodeKind::kOther:
        // Reported through command_ directly rather than fail(), so it does not add to failures_
        // and does not by itself make the exit status 1.
        command_.fail(shown(path) + ": a device node, fifo or socket; not extracted (note)");
        break;
    }
  }

  // Makes room for a new entry when --force allows it: a file or link there is removed, a
  // directory never. true when the name is free now.
  bool make_room(int dir_fd, const std::string& name, const std::string& path) {
    // With AT_SYMLINK_NOFOLLOW a link is seen as a link, not as its target. A missing name
    // (ENOENT) means the room is already free.
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!force_) {
      fail(path, "exists in the destination (use --force to replace it)");
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      fail(path, "a directory of that name exists in the destination");
      return false;
    }
    // Flag 0 removes only non-directories; directories were refused above.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      fail(path, std::string("cannot replace it: ") + std::strerror(errno));
      return false;
    }
    return true;
  }

  void extract_file(int dir_fd, const disk::FsNode& node, const std::string& name, const std::string& path) {
    if (!make_room(dir_fd, name, path)) return;
    // O_EXCL and O_NOFOLLOW make the open fail, not follow, if anything appeared under the name
    // since make_room. Mode 0600 holds until set_attributes applies the recorded one.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      fail(path, std::string("cannot create it: ") + std::strerror(errno));
      return;
    }
    Status st = copy_data(node, fd.get());
    // Status tests true when it is ok, so each step runs only while the previous ones succeeded.
    if (st) st = set_attributes(fd.get(), node);
    // release() hands the descriptor over so UniqueFd does not close it again. A failing close
    // counts as a failed write.
    if (st && ::close(fd.release()) != 0) st = errno_status("cannot write it");
    if (!st) {
      ::unlinkat(dir_fd, name.c_str(), 0);  // no partial file is left for a complete one
      if (st.code() == StatusCode::kCancelled) return;
      fail(path, st.message() + "; not extracted");
      return;
    }
    ++files_done_;
  }

  // Reads up to 1 MiB at a time, skips all-zero 4096-byte blocks and writes each run of non-zero
  // blocks with one pwrite. For a 10000-byte file whose middle block is zero: bytes 0 to 4095 go
  // at 0, 4096 to 8191 are skipped, 1808 bytes go at 8192, and ftruncate sets 10000.
  Status copy_data(const disk::FsNode& node, int fd) {
    std::vector<uint8_t> buffer(kChunkBytes);
    for (uint64_t offset = 0; offset < node.size_bytes;) {
      if (cancelled()) return Status::cancelled("cancelled");
      const size_t n = size_t(std::min<uint64_t>(kChunkBytes, node.size_bytes - offset));
      if (Status st = fs_->read(node, offset, n, buffer.data()); !st) return st;
      for (size_t at = 0; at < n;) {
        const size_t block = std::min(kHoleBytes, n - at);
        if (is_zero(buffer.data() + at, block)) {
          at += block;
          continue;
        }
        size_t end = at + block;  // write a run of non-zero blocks at once
        while (end < n && !is_zero(buffer.data() + end, std::min(kHoleBytes, n - end))) end += std::min(kHoleBytes, n - end);
        if (Status st = write_at(fd, buffer.data() + at, end - at, offset + at); !st) return st;
        at = end;
      }
      offset += n;
    }
    // Needed because skipped zero blocks at the end would otherwise leave the file short.
    if (::ftruncate(fd, off_t(node.size_bytes)) != 0) return errno_status("cannot set its size");
    return Status::ok();
  }

  // The same partial-write and EINTR loop as elsewhere, but positional, so the holes between runs
  // stay unwritten.
  static Status write_at(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd, data, size, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Status::io_error(std::string("cannot write it: ") + std::strerror(n < 0 ? errno : ENOSPC));
      data += n;
      size -= size_t(n);
      offset += uint64_t(n);
    }
    return Status::ok();
  }

  // Owner (root only; first, since a change of owner clears the set-ID bits), mode, times.
  Status set_attributes(int fd, const disk::FsNode& node) {
    if (as_root_ && node.has_owner && ::fchown(fd, node.uid, node.gid) != 0) return errno_status("cannot set its owner");
    // Without root, the mask 01777 drops set-user-ID (04000) and set-group-ID (02000) but keeps
    // the sticky bit. For example, 06755 becomes 0755.
    const mode_t mode = as_root_ ? (node.mode & 07777) : (node.mode & 01777);
    if (::fchmod(fd, mode) != 0) return errno_status("cannot set its mode");
    // futimens takes the access time first and the modification time second.
    const timespec times[2] = {{time_t(node.atime_sec), long(node.atime_nsec)},
                               {time_t(node.mtime_sec), long(node.mtime_nsec)}};
    if (::futimens(fd, times) != 0) return errno_status("cannot set its times");
    return Status::ok();
  }

  // The target is read and checked before make_room, so a bad link leaves an existing entry
  // untouched.
  void extract_link(int dir_fd, const disk::FsNode& node, const std::string& name, const std::string& path) {
    std::string target;
    if (Status st = fs_->read_link(node, &target); !st) {
      fail(path, "cannot read the link: " + st.message() + "; not extracted");
      return;
    }
    if (target.empty() || target.find('\0') != std::string::npos) {
      fail(path, "a link without a usable target; not extracted");
      return;
    }
    if (!make_room(dir_fd, name, path)) return;
    // The target is stored as text and is not resolved.
    if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) {
      fail(path, std::string("cannot create the link: ") + std::strerror(errno));
      return;
    }
    // AT_SYMLINK_NOFOLLOW changes the link itself. A link's mode is not set.
    if (as_root_ && node.has_owner && ::fchownat(dir_fd, name.c_str(), node.uid, node.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(path, std::string("cannot set the link's owner: ") + std::strerror(errno));
      return;
    }
    const timespec times[2] = {{time_t(node.atime_sec), long(node.atime_nsec)},
                               {time_t(node.mtime_sec), long(node.mtime_nsec)}};
    if (::utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(path, std::string("cannot set the link's times: ") + std::strerror(errno));
      return;
    }
    ++links_done_;
  }

  // The directory is made at 0700 and filled first. Its recorded mode and times are set only
  // afterwards, because a read-only mode would block creating the children, and creating them
  // would change its modification time.
  void extract_directory(int dir_fd, const disk::FsNode& node, const std::string& name, const std::string& path) {
    // A directory that holds itself on the way down is a damaged file system, not a deep tree.
    if (!on_stack_.insert(node.id).second) {
      fail(path, "the directory contains itself; not extracted");
      return;
    }
    bool created = ::mkdirat(dir_fd, name.c_str(), 0700) == 0;
    // An existing entry is opened below rather than treated as an error.
    if (!created && errno != EEXIST) {
      fail(path, std::string("cannot create the directory: ") + std::strerror(errno));
    } else {
      // An existing directory is filled (its files are not replaced without --force); an existing
      // link or file of that name is not followed.
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // O_DIRECTORY gives ENOTDIR for a file, and O_NOFOLLOW gives ELOOP for a link.
      if (!sub.valid()) {
        fail(path, errno == ENOTDIR || errno == ELOOP ? "exists in the destination and is not a directory"
                                                      : std::string("cannot open the directory: ") + std::strerror(errno));
      } else {
        extract_contents(sub.get(), node, path);
        // Only a directory made here gets the recorded attributes; an existing one keeps its own.
        // A cancel skips them.
        if (created && !cancelled()) {
          if (Status st = set_attributes(sub.get(), node); !st) fail(path, st.message());
        }
        if (created) ++directories_done_;
      }
    }
    // Erased on every branch, so the stack holds only the current descent. The same directory
    // reached again, but not inside itself, is allowed.
    on_stack_.erase(node.id);
  }

  void extract_contents(int dir_fd, const disk::FsNode& node, const std::string& path) {
    std::vector<disk::FsNode> entries;
    if (Status st = fs_->list(node, &entries); !st) {
      fail(path, "cannot read the directory: " + st.message());
      return;
    }
    for (const disk::FsNode& e : entries) {
      if (cancelled()) return;
      // The child path is built for messages and later lookups; creation uses dir_fd and the bare
      // name.
      extract_entry(dir_fd, e, e.name, child_path(path, e.name));
    }
  }

  disk::FsBrowser* fs_;
  const SnapshotFiles& files_;
  const CommandOpening& command_;
  const bool force_;
  const bool as_root_;
  std::set<uint64_t> on_stack_;  // directories being extracted, from the top down
  uint64_t failures_ = 0;
  uint64_t files_done_ = 0;
  uint64_t directories_done_ = 0;
  uint64_t links_done_ = 0;
};

// True for a path that names the root: empty, or only "/" and "." components.
bool names_root(const std::string& path) {
  size_t pos = 0;
  // The <= lets the part after the last slash, or the whole of an empty path, be checked once.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

// Makes DESTDIR if needed and opens it. Each path is then looked up and extracted; a path not
// found is reported and counted, and the others still run. The loop stops at the first cancel.
int run_extract_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  const CommandOpening command("extract", kExtractUsage, out, err);
  ExtractArgs a;
  if (const std::optional<int> exit = command.parse(parse_extract_args, args, &a, a.storage.help)) return *exit;

  if (::mkdir(a.destination.c_str(), 0755) != 0 && errno != EEXIST) {
    return command.fail(a.destination + ": cannot create the directory: " + std::strerror(errno));
  }
  UniqueFd destination(::open(a.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destination.valid()) return command.fail(a.destination + ": " + std::strerror(errno));

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  ImageSession session(session_options);
  SnapshotFiles files;
  if (Status st = files.open(&session, a.storage); !st) return command.fail(st.message());

  Extractor extractor(files.fs(), files, command, a.force);
  uint64_t missing = 0;
  for (const std::string& path : a.paths) {
    disk::FsNode node;
    if (Status st = disk::browse_lookup(files.fs(), path, &node); !st) {
      command.fail(st.message());
      ++missing;
      continue;
    }
    // A path naming the root pours its contents straight into DESTDIR.
    extractor.extract(destination.get(), node, path, names_root(path));
    if (extractor.cancelled()) break;
  }
  // A cancel returns through command.cancelled before any summary is printed.
  if (extractor.cancelled()) return command.cancelled("cancelled");
  out << extractor.files() << " file(s), " << extractor.directories() << " directory(ies), " << extractor.links()
      << " link(s) extracted to " << a.destination << '\n';
  // Even with nothing failed, Ignored units mean some files hold zeros, so the exit status is 1.
  if (session.ignored_answers() > 0) {
    return command.fail(std::to_string(session.ignored_answers()) +
                        " damaged piece(s) of data were let go on; the files holding them hold zeros there");
  }
  return extractor.failures() + missing > 0 ? kExitFailure : kExitOk;
}

}  // namespace tav::cli
