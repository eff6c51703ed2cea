// `tav list`: argument parsing and the rendering of a storage's snapshots as text or JSON.
#include "cli/list_command.h"

#include <unistd.h>

#include <cstdio>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/json_writer.h"
#include "cli/partition_columns.h"
#include "cli/progress_format.h"
#include "cli/text_escape.h"
#include "disk/part_record.h"
#include "services/storage_snapshots.h"

namespace tav::cli {

namespace {

using namespace tav::disk;

// Printed to `out` for --help or -h, returning kExitOk; it describes the numbering rules computed
// by services::snapshot_table, not by this file.
const char kListUsage[] =
    "usage: tav list DIR [--name BASE] [--json]\n"
    "\n"
    "Lists the snapshots stored in DIR as volume files BASE0.ego, BASE1.ego, ... (BASE is\n"
    "\"imbackup\" unless --name says otherwise), oldest first. Each snapshot shows its number,\n"
    "creation time, kind, the snapshots it continues (parent), sequence number, volumes and\n"
    "comment, then its disks and their partitions: number, first sector, size, type, file\n"
    "system, used size and the size of its stored data. A snapshot that cannot be read (a\n"
    "volume file of it, or of a snapshot it continues, is missing) says which file is missing.\n"
    "\n"
    "A snapshot's number is one more than the number of its first volume file (snapshot 3\n"
    "begins with BASE2.ego), so it stays when other snapshots' files are removed; storages\n"
    "written before format 3.0 number their snapshots from 1 in order. A partition keeps the\n"
    "number its disk gave it, as `tav disks` showed it (an MBR logical partition is 5); older\n"
    "snapshots without stored numbers number them from 1. These are the numbers --snapshot and\n"
    "--partition of the other commands take (--snapshot latest: the newest). The volumes of a\n"
    "backup that did not finish are passed over with a note; the next backup removes them.\n"
    "\n"
    "  --name BASE  base name of the volume files\n"
    "  --json       print the list as one JSON object (see below)\n"
    "\n"
    "JSON: {\"directory\", \"base_name\", \"numbering\": \"first_volume\" or \"position\",\n"
    "\"unfinished_volumes\": [file names], \"snapshots\": [{\"number\", \"created\" (ISO 8601 with\n"
    "the zone offset), \"kind\", \"parent\" (number or null), \"parents\" [numbers],\n"
    "\"dependents\" [numbers], \"readable\", \"missing_volume\" (file name or null),\n"
    "\"unreadable_reason\" (text or null), \"snap_seq\", \"first_volume\", \"last_volume\", \"comment\",\n"
    "\"disks\": [{\"name\", \"sectors\", \"partitions\": [{\"number\", \"parent_snapshot\", \"kind\",\n"
    "\"start\", \"sectors\", \"type\", \"file_system\", \"used_bytes\", \"stored_bytes\", ...}]}]}]}.\n"
    "\n"
    "Exit status: 0 when DIR was listed (also when it holds no snapshot: an empty list), 1 when\n"
    "DIR is missing or its volume files do not load, 2 on wrong use.\n";

// A total_vol of zero marks a snapshot whose volume count is unknown; the range helpers below then
// fall back to first_vol2.
bool has_volume_range(const SNAP_DATA& s) { return s.total_vol > 0; }
// Widened to 64 bits before adding so a large first_vol cannot wrap; first_vol 2 with total_vol 3
// gives 4.
uint64_t last_volume(const SNAP_DATA& s) { return uint64_t{s.first_vol} + s.total_vol - 1; }

// "2..4" for a known range; with no count it starts from first_vol2 and ends in "..?", e.g.
// "5..?".
std::string volumes_text(const SNAP_DATA& s) {
  if (!has_volume_range(s)) return std::to_string(s.first_vol2) + "..?";
  return std::to_string(s.first_vol) + ".." + std::to_string(last_volume(s));
}

// Both byte counts are read from the raw partition record at the layout offsets of the image
// format, not from a parsed field.
uint64_t stored_bytes(const BACKUP_PARTITION_INFO& p) { return rec_u64(p, img::part_layout::kStoredBytes); }
uint64_t original_bytes(const BACKUP_PARTITION_INFO& p) { return rec_u64(p, img::part_layout::kOrigBytes); }

}  // namespace

// One header line per snapshot in table order (number, ISO time, kind, parents, seq, volumes,
// comment), a "cannot be read" line when the table marked it unreadable, then per disk a column
// table of its partitions. Partitions are numbered once per snapshot and each disk picks out its
// own by pointer.
std::string storage_text(const STORAGE_DATA& storage) {
  const services::SnapshotTable table = services::snapshot_table(storage);
  std::string out;
  for (const services::SnapshotFacts& f : table.snaps) {
    const SNAP_DATA& s = *f.snap;
    out += "snapshot " + std::to_string(f.number) + "  " + systime_iso8601(s.create_systime) + "  " +
           backup_kind_name(s.backup_type);
    // "parent" with one number and "parents" with several, both from the same list.
    if (!f.parents.empty()) {
      out += std::string(f.parents.size() == 1 ? "  parent " : "  parents ") + services::number_list(f.parents);
    }
    out += "  seq " + std::to_string(s.snap_seq) + "  volumes " + volumes_text(s);
    if (s.has_comment && !s.comment.empty()) out += "  comment " + quote_for_terminal(s.comment);
    out += '\n';
    if (!f.readable) out += "  cannot be read: " + f.why + "\n";
    const std::vector<NumberedPartition> parts = numbered_partitions(s);
    uint32_t disk_index = 0;
    // Disks are counted from 1 in this text only; the JSON has no disk number.
    for (const _DISK_INFOMATION* d = s.disks; d != nullptr; d = d->next, ++disk_index) {
      out += "  disk " + std::to_string(disk_index + 1) + "  " + quote_for_terminal(d->name) + "  " +
             format_size(d->total_sectors * kSectorSize) + "  " + std::to_string(d->total_sectors) + " sectors\n";
      // A disk without partitions gets a note and no column heading.
      if (d->parts.empty()) {
        out += "    no partitions\n";
        continue;
      }
      // Column widths 4, 12, 11, 6, 10 and 11; STORED is last and unpadded, so the rows below must
      // pad with the same widths.
      out += "    " + pad_column("#", 4) + pad_column("START", 12) + pad_column("SIZE", 11) + pad_column("TYPE", 6) + pad_column("FS", 10) +
             pad_column("USED", 11) + "STORED\n";
      for (const NumberedPartition& np : parts) {
        if (np.disk != d) continue;
        const BACKUP_PARTITION_INFO& p = *np.part;
        // An extended partition shows "-" for number, used and stored sizes and "extended" as its
        // file system, since it only holds the logical ones.
        const bool extended = part_is_extended(p);
        const std::string fs = file_system_text(p);
        // Sizes are sector counts times kSectorSize, rendered by format_size; file system names
        // pass through sanitize_text before reaching the terminal.
        out += "    " + pad_column(extended ? "-" : std::to_string(np.number), 4) + pad_column(std::to_string(p.first_sector), 12) +
               pad_column(format_size(p.sector_count * kSectorSize), 11) + pad_column(partition_type_text(part_type(p)), 6) +
               pad_column(extended ? "extended" : (fs.empty() ? "-" : sanitize_text(fs, false)), 10) +
               pad_column(extended ? "-" : format_size(part_used_sectors(p) * kSectorSize), 11) +
               (extended ? "-" : format_size(stored_bytes(p))) + '\n';
      }
    }
  }
  return out;
}

namespace {

void number_array(JsonWriter* w, const std::vector<uint32_t>& numbers) {
  w->begin_array();
  for (uint32_t n : numbers) w->uint_value(n);
  w->end_array();
}

// An empty text is written as JSON null, so "missing_volume" and "unreadable_reason" are null for
// readable snapshots.
void string_or_null(JsonWriter* w, const std::string& text) {
  if (text.empty()) {
    w->null_value();
  } else {
    w->string_value(text);
  }
}

}  // namespace

// Same data as storage_text plus raw fields (backup_type code, signature, version, original bytes)
// and the parent and dependent links; the key order matches what the usage text lists.
std::string storage_json(const STORAGE_DATA& storage) {
  const services::SnapshotTable table = services::snapshot_table(storage);
  JsonWriter w;
  w.begin_object();
  w.key("directory"), w.string_value(storage.directory);
  w.key("base_name"), w.string_value(storage.base_name);
  w.key("numbering"), w.string_value(table.by_first_volume ? "first_volume" : "position");
  w.key("unfinished_volumes");
  w.begin_array();
  // Only the file name is kept: with no '/' find_last_of yields npos and npos + 1 wraps to 0, so
  // the whole path is written.
  for (const std::string& path : storage.unfinished) w.string_value(path.substr(path.find_last_of('/') + 1));
  w.end_array();
  w.key("snapshots");
  w.begin_array();
  for (const services::SnapshotFacts& f : table.snaps) {
    const SNAP_DATA& s = *f.snap;
    w.begin_object();
    w.key("number"), w.uint_value(f.number);
    w.key("created"), w.string_value(systime_iso8601(s.create_systime));
    w.key("kind"), w.string_value(backup_kind_name(s.backup_type));
    w.key("parent");
    if (f.parents.empty()) {
      w.null_value();
    } else {
      w.uint_value(f.parents.back());  // the newest one, where its partitions continue
    }
    w.key("parents"), number_array(&w, f.parents);
    w.key("dependents"), number_array(&w, f.dependents);
    w.key("readable"), w.bool_value(f.readable);
    w.key("missing_volume"), string_or_null(&w, f.missing);
    w.key("unreadable_reason"), string_or_null(&w, f.why);
    w.key("backup_type"), w.uint_value(s.backup_type);
    w.key("snap_seq"), w.uint_value(s.snap_seq);
    w.key("signature"), w.uint_value(s.signature);
    w.key("version"), w.string_value(std::to_string(s.major) + "." + std::to_string(s.minor));
    // With no known volume count the first volume comes from first_vol2 and last_volume is null.
    w.key("first_volume"), w.uint_value(has_volume_range(s) ? s.first_vol : s.first_vol2);
    w.key("last_volume");
    if (has_volume_range(s)) {
      w.uint_value(last_volume(s));
    } else {
      w.null_value();
    }
    w.key("comment");
    if (s.has_comment && !s.comment.empty()) {
      w.string_value(s.comment);
    } else {
      w.null_value();
    }
    w.key("disks");
    w.begin_array();
    const std::vector<NumberedPartition> parts = numbered_partitions(s);
    for (const _DISK_INFOMATION* d = s.disks; d != nullptr; d = d->next) {
      w.begin_object();
      w.key("name"), w.string_value(d->name);
      w.key("sectors"), w.uint_value(d->total_sectors);
      w.key("size_bytes"), w.uint_value(d->total_sectors * kSectorSize);
      w.key("partitions");
      w.begin_array();
      for (const NumberedPartition& np : parts) {
        if (np.disk != d) continue;
        const BACKUP_PARTITION_INFO& p = *np.part;
        w.begin_object();
        w.key("number");
        // A partition numbered 0 has no number to select it by and is written as null.
        if (np.number == 0) {
          w.null_value();
        } else {
          w.uint_value(np.number);
        }
        w.key("parent_snapshot");
        // part_parent is keyed by the partition record's address in this storage, so the lookup
        // uses &p; partitions absent from it get null.
        if (const auto parent = table.part_parent.find(&p); parent != table.part_parent.end()) {
          w.uint_value(parent->second);
        } else {
          w.null_value();
        }
        // Extended takes precedence, then logical; anything else is primary.
        w.key("kind"), w.string_value(part_is_extended(p) ? "extended" : part_is_logical(p) ? "logical" : "primary");
        w.key("start"), w.uint_value(p.first_sector);
        w.key("sectors"), w.uint_value(p.sector_count);
        w.key("size_bytes"), w.uint_value(p.sector_count * kSectorSize);
        w.key("type"), w.uint_value(part_type(p));
        w.key("file_system");
        const std::string fs = file_system_text(p);
        if (fs.empty()) {
          w.null_value();
        } else {
          w.string_value(fs);
        }
        w.key("used_sectors"), w.uint_value(part_used_sectors(p));
        w.key("used_bytes"), w.uint_value(part_used_sectors(p) * kSectorSize);
        w.key("stored_bytes"), w.uint_value(stored_bytes(p));
        w.key("original_bytes"), w.uint_value(original_bytes(p));
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The writer's text has no trailing newline, so one is added to end the output line.
  return w.text() + "\n";
}

// Options may come in any order before "--"; after it every argument is a directory. --name
// consumes the next argument and rejects a missing or empty one; an empty argument elsewhere
// counts as a directory.
int run_list_command(const GlobalOptions& options, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string base_name = kDefaultBaseName;
  std::vector<std::string> dirs;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done) {
      dirs.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--name") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return usage_error(err, "list", "--name needs a base name");
      }
      base_name = args[++i];
    } else if (a == "--help" || a == "-h") {
      out << kListUsage;
      return kExitOk;
    } else if (!a.empty() && a[0] == '-') {
      return usage_error(err, "list", "unknown option '" + a + "'");
    } else {
      dirs.push_back(a);
    }
  }
  // Exactly one directory is accepted; none and several give different messages.
  if (dirs.size() != 1) {
    return usage_error(err, "list", dirs.empty() ? "no directory given" : "one directory only");
  }

  // Listing asks nothing: the catalogue's reports are printed on stderr, stdout stays the list.
  ImageSessionOptions session_options;
  // The caller's answer mode replaces the default taken from the global options when
  // ImageSessionOptions was built.
  session_options.answer_mode = options.answer_mode;
  // With asking off and progress sent to stderr, stdout carries nothing but the list, so --json
  // output stays parseable.
  session_options.can_ask = false;
  session_options.output_fd = STDERR_FILENO;
  ImageSession session(session_options);
  const Status st = session.load(dirs[0], base_name);
  STORAGE_DATA* storage = session.storage();
  // The load's message goes to stderr in every failing case, including the empty one.
  if (!st.is_ok()) {
    err << "tav list: " << st.message() << '\n';
    // A directory without a snapshot of the base name is an empty storage, not a failure.
    if (!session.empty_storage()) return kExitFailure;
    // For JSON an empty storage carrying the directory, base name and unfinished volume names is
    // rendered, so the output has the same shape with an empty "snapshots" array.
    if (json) {
      STORAGE_DATA empty;
      empty.directory = storage->directory;
      empty.base_name = storage->base_name;
      empty.unfinished = storage->unfinished;
      out << storage_json(empty);
    }
    return kExitOk;
  }
  // Text or JSON of the loaded storage; both renderers build the snapshot table from it
  // themselves.
  out << (json ? storage_json(*storage) : storage_text(*storage));
  return kExitOk;
}

}  // namespace tav::cli
