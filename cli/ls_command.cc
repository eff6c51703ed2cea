// `tav ls`: one directory of a partition of a snapshot, listed like `ls -l`.
#include "cli/ls_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/snapshot_files.h"
#include "cli/text_escape.h"

namespace tav::cli {

namespace {

// The help text handed to CommandOpening for `tav ls`; N and K are the same numbers `tav list`
// prints, so the two commands agree on numbering.
const char kLsUsage[] =
    "usage: tav ls DIR [--name BASE] --snapshot N --partition K [PATH]\n"
    "\n"
    "Lists the directory PATH (default: the root) of partition K of snapshot N of the storage in\n"
    "DIR, like `ls -l`: type and permissions, owner and group, size, modification time, name, and\n"
    "the target of symbolic links. A PATH that is not a directory lists itself. The partition is\n"
    "read through the snapshot and the snapshots it depends on, without mounting it: reading\n"
    "the volume files is all it needs. ext2/3/4, NTFS and FAT12/16/32 are read; NTFS and FAT\n"
    "keep no owners (shown as -) and no Unix permissions (shown as 755 for directories and 644\n"
    "for files). N and K are the numbers `tav list` shows.\n"
    "\n"
    "  --name BASE      base name of the volume files (default imbackup)\n"
    "  --snapshot N     snapshot number, from 1\n"
    "  --partition K    partition number within the snapshot, from 1\n"
    "\n"
    "Exit status: 0 when everything was listed; 1 when the storage, snapshot, partition or PATH\n"
    "is not there, the partition holds none of these file systems, or data could not be read\n"
    "(a damaged or missing volume); 2 on wrong use.\n";

// Parsed arguments of `tav ls`; path starts as "/" so a command line with only DIR lists the root
// of the partition.
struct LsArgs {
  StorageArgs storage;
  std::string path = "/";
};

// Fills *out from the arguments: the first operand is DIR and an optional second is PATH. --help
// returns true before any check, so `tav ls --help` needs no operands. Otherwise both --snapshot
// and --partition must be given, and read_storage_numbers turns their text into numbers. A false
// return leaves the reason in *error.
bool parse_ls_args(const std::vector<std::string>& args, LsArgs* out, std::string* error) {
  std::vector<std::string> operands;
  if (!parse_storage_args(args, StorageArgRules{}, nullptr, &out->storage, &operands, error)) return false;
  if (out->storage.help) return true;
  if (operands.empty() || operands.size() > 2) {
    *error = "give the storage directory and at most one path";
    return false;
  }
  out->storage.directory = operands[0];
  if (operands.size() == 2) out->path = operands[1];
  if (out->storage.snapshot.empty() || out->storage.partition.empty()) {
    *error = "--snapshot and --partition are required";
    return false;
  }
  return read_storage_numbers(&out->storage, true, error);
}

// A name as it is when it is printable UTF-8, else quoted with escapes.
std::string shown_name(const std::string& name) {
  // quote_for_terminal always wraps the name in two quote characters. When nothing inside needed
  // escaping, the result is exactly two characters longer, so the bare name is shown instead. For
  // example, a.txt (5 characters) quotes to 7 characters and is shown as a.txt, while a name
  // holding a control byte grows further and stays quoted.
  const std::string quoted = quote_for_terminal(name);
  return quoted.size() == name.size() + 2 ? name : quoted;
}

// Formats a modification time in the local time zone as "YYYY-MM-DD HH:MM:SS", which is 19
// characters for four-digit years and fits the 32-byte buffer. When localtime_r fails, the buffer
// keeps its initial "?".
std::string time_column(int64_t seconds) {
  const time_t t = time_t(seconds);
  std::tm tm{};
  char text[32] = "?";
  if (::localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Right-aligns text in a column of `width` by padding with spaces; "42" at width 5 becomes "
// 42". Text already at or beyond the width is returned unchanged, so a very long value shifts the
// later columns of that line.
std::string padded_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// One line of the listing; false when a link's target could not be read (the line shows "?").
bool print_entry(disk::FsBrowser* fs, const disk::FsNode& node, const std::string& name, std::ostream& out,
                 std::string* error) {
  // The columns are mode, uid and gid (right-aligned to 5, "-" when the file system keeps no
  // owner), size right-aligned to 12, time, and name.
  out << mode_column(node) << ' ' << padded_left(node.has_owner ? std::to_string(node.uid) : "-", 5) << ' '
      << padded_left(node.has_owner ? std::to_string(node.gid) : "-", 5) << ' '
      << padded_left(std::to_string(node.size_bytes), 12) << ' ' << time_column(node.mtime_sec) << ' '
      << shown_name(name);
  bool ok = true;
  // Only symbolic links get a target. When reading the target fails, the line still ends with " ->
  // ?" and a newline, so the listing stays line-aligned and the caller can go on to the next
  // entry.
  if (node.kind == disk::NodeKind::kSymlink) {
    std::string target;
    if (Status st = fs->read_link(node, &target); st) {
      out << " -> " << shown_name(target);
    } else {
      out << " -> ?";
      *error = name + ": cannot read the link: " + st.message();
      ok = false;
    }
  }
  out << '\n';
  return ok;
}

}  // namespace

// Builds the `ls -l` mode column from the node's kind, and for kOther from its S_IF* file type.
// Kinds or types not matched here keep '?' as the type character.
std::string mode_column(const disk::FsNode& node) {
  char type = '?';
  switch (node.kind) {
    case disk::NodeKind::kFile: type = '-'; break;
    case disk::NodeKind::kDirectory: type = 'd'; break;
    case disk::NodeKind::kSymlink: type = 'l'; break;
    case disk::NodeKind::kOther:
      switch (node.file_type) {
        case S_IFCHR: type = 'c'; break;
        case S_IFBLK: type = 'b'; break;
        case S_IFIFO: type = 'p'; break;
        case S_IFSOCK: type = 's'; break;
        default: break;
      }
      break;
  }
  std::string text(1, type);
  const uint32_t m = node.mode;
  const char* rwx = "rwx";
  // 0400u >> i walks the nine permission bits from owner read down to other execute, and rwx[i %
  // 3] picks the letter for each. For example, mode 0755 yields rwxr-xr-x.
  for (int i = 0; i < 9; ++i) text += (m & (0400u >> i)) != 0 ? rwx[i % 3] : '-';
  // The set-user-ID, set-group-ID and sticky bits overwrite the execute position of owner (index
  // 3), group (6) or other (9). The lowercase letter means that execute bit is also set; the
  // uppercase letter means it is not.
  if ((m & S_ISUID) != 0) text[3] = (m & 0100) != 0 ? 's' : 'S';
  if ((m & S_ISGID) != 0) text[6] = (m & 0010) != 0 ? 's' : 'S';
  if ((m & S_ISVTX) != 0) text[9] = (m & 0001) != 0 ? 't' : 'T';
  return text;
}

int run_ls_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  const CommandOpening command("ls", kLsUsage, out, err);
  LsArgs a;
  // command.parse returns an exit status only when the command ends at parsing (help or wrong
  // use); otherwise `a` is filled and the run continues.
  if (const std::optional<int> exit = command.parse(parse_ls_args, args, &a, a.storage.help)) return *exit;

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  ImageSession session(session_options);
  SnapshotFiles files;
  // SnapshotFiles opens the storage and resolves the snapshot, partition and file system in one
  // step. Any failure there exits through command.fail.
  if (Status st = files.open(&session, a.storage); !st) return command.fail(st.message());
  disk::FsBrowser* fs = files.fs();

  disk::FsNode node;
  // Resolves PATH inside the partition. A missing PATH fails here, before anything is printed.
  if (Status st = disk::browse_lookup(fs, a.path, &node); !st) return command.fail(st.message());
  std::string error;
  // A PATH that is not a directory is printed as one line, named by PATH as given rather than by
  // its own stored name.
  if (node.kind != disk::NodeKind::kDirectory) {
    if (!print_entry(fs, node, a.path, out, &error)) return command.fail(error);
    return kExitOk;
  }
  std::vector<disk::FsNode> entries;
  if (Status st = fs->list(node, &entries); !st) return command.fail(a.path + ": " + st.message());
  // Entries are sorted by byte order of the name (std::string operator<), independent of the order
  // the file system lists them in.
  std::sort(entries.begin(), entries.end(), [](const disk::FsNode& x, const disk::FsNode& y) { return x.name < y.name; });
  bool all_ok = true;
  for (const disk::FsNode& e : entries) {
    // A link whose target cannot be read is reported, but the listing goes on; the error only
    // changes the final status to 1.
    if (!print_entry(fs, e, e.name, out, &error)) {
      command.fail(error);
      all_ok = false;
    }
    // Cancellation is checked after each printed entry, so a cancelled run stops between lines and
    // ends through command.cancelled.
    if (files.cancelled()) return command.cancelled("cancelled");
  }
  return all_ok ? kExitOk : kExitFailure;
}

}  // namespace tav::cli
