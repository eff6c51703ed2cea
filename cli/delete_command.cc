// `tav delete`: the snapshot and the snapshots that continue it, the volume files that hold
// them, and their removal under the storage lock.
#include "cli/delete_command.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/storage_args.h"
#include "format/image_name.h"
#include "image/image_catalogue.h"
#include "services/storage_guard.h"
#include "services/storage_snapshots.h"

namespace tav::cli {

namespace {

const char kDeleteUsage[] =
    "usage: tav delete DIR [--name BASE] --snapshot N [--with-dependents]\n"
    "\n"
    "Removes the volume files of snapshot N of the storage in DIR (volume files BASE0.ego, ...;\n"
    "BASE is \"imbackup\" unless --name says otherwise). N is the number `tav list` shows, or\n"
    "\"latest\". A snapshot that other snapshots continue (incremental or differential ones\n"
    "made on top of it) is not removed: they are named, and --with-dependents removes them\n"
    "too. The numbers of the other snapshots stay as they are. Nothing is removed while a\n"
    "backup writes into DIR.\n"
    "\n"
    "  --name BASE        base name of the volume files\n"
    "  --snapshot N       the snapshot to remove\n"
    "  --with-dependents  remove the snapshots that continue it as well\n"
    "\n"
    "Exit status: 0 when the volume files were removed; 1 when they were not (the storage or\n"
    "the snapshot is not there, other snapshots depend on it, a backup is writing, a file\n"
    "cannot be removed); 2 on wrong use.\n";

// The parsed form of the delete arguments. The directory, base name and snapshot come from the
// shared storage parser; with_dependents is the one flag this command adds.
struct DeleteArgs {
  StorageArgs storage;
  bool with_dependents = false;
  bool help = false;
};

// Delete takes no partition and wants a plain base name. "--with-dependents" is handed to the
// shared parser as the extra flag it may set. Help is copied out and returned early, so "tav
// delete --help" succeeds without --snapshot. Otherwise --snapshot must be present before
// read_storage_numbers turns it into a number.
[[gnu::noinline]] bool parse_delete_args(const std::vector<std::string>& args, DeleteArgs* out, std::string* error) {
  StorageArgRules rules;
  rules.takes_partition = false;
  rules.plain_base_name = true;
  if (!parse_storage_directory_args(args, rules, "--with-dependents", &out->with_dependents, &out->storage, error)) {
    return false;
  }
  out->help = out->storage.help;
  if (out->help) return true;
  if (out->storage.snapshot.empty()) {
    *error = "--snapshot is required";
    return false;
  }
  return read_storage_numbers(&out->storage, false, error);
}

// The volume files of the snapshot `f`, as file names in volume order: its volume range when its
// first volume gave it, else every volume file whose header names the snapshot.
std::vector<std::string> volume_files(const STORAGE_DATA& storage, const services::SnapshotFacts& f) {
  const SNAP_DATA& s = *f.snap;
  std::vector<img::VolumeFileName> names;
  // If listing the directory fails, the snapshot's file list is empty, the same as when no file
  // matches.
  if (!img::list_volume_names(storage.directory, storage.base_name, false, &names)) return {};
  std::vector<std::string> out;
  for (const img::VolumeFileName& n : names) {
    bool ours = false;
    // When the first volume recorded a range, membership is a half-open interval. For example,
    // first_vol 3 and total_vol 2 select volumes 3 and 4. The sum is taken in 64 bits so it cannot
    // wrap.
    if (s.from_first_vol != 0 && s.total_vol > 0) {
      ours = n.number >= s.first_vol && n.number < uint64_t{s.first_vol} + s.total_vol;
    } else {
      IMAGEFILE_INFO info;
      // Without a range, each volume from first_vol2 on is opened. It is kept only when its header
      // reads successfully and its signature, sequence and creation time all equal the snapshot's.
      ours = n.number >= s.first_vol2 && libtavimg_get_imagefile_info((storage.directory + n.name).c_str(), &info, false) == 1 &&
             info.signature == s.signature && info.snap_seq == s.snap_seq && info.create_time == s.create_time;
    }
    if (ours) out.push_back(n.name);
  }
  return out;
}

}  // namespace

int run_delete_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) {
  const CommandOpening command("delete", kDeleteUsage, out, err);
  DeleteArgs d;
  // d.help is passed by reference, so parse() reads it after the parser has filled it.
  if (const std::optional<int> exit = command.parse(parse_delete_args, args, &d, d.help)) return *exit;
  const StorageArgs& a = d.storage;

  // The lock object lives until the function returns, so it is held from loading the catalogue
  // through the last removal. If it cannot be taken, nothing has been touched yet.
  services::StorageLock lock;
  if (Status st = lock.acquire(a.directory); !st.is_ok()) return command.fail(st.message() + "; nothing was removed");

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  // The session may not ask questions, and its own output goes to stderr. That leaves stdout
  // holding only the "deleted snapshot" lines.
  session_options.can_ask = false;
  session_options.output_fd = STDERR_FILENO;
  ImageSession session(session_options);
  if (Status st = session.load(a.directory, a.base_name); !st.is_ok()) return command.fail(st.message());
  const STORAGE_DATA& storage = *session.storage();
  const services::SnapshotTable table = services::snapshot_table(storage);
  const services::SnapshotFacts* target = nullptr;
  if (Status st = find_snapshot(table, a.directory, a.snapshot_number, &target); !st.is_ok()) {
    return command.fail(st.message() + "; nothing was removed");
  }
  const std::vector<uint32_t> dependents = table.all_dependents(target->number);
  // Without --with-dependents, any dependent stops the command before a file is removed. The
  // message names the dependents and uses singular or plural wording to match their count.
  if (!dependents.empty() && !d.with_dependents) {
    return command.fail("snapshot " + std::to_string(target->number) + " is continued by " +
                        (dependents.size() == 1 ? "snapshot " : "snapshots ") + services::number_list(dependents) +
                        ", which could not be read without it; nothing was removed. Delete " +
                        (dependents.size() == 1 ? "it" : "them") + " first, or give --with-dependents to remove " +
                        (dependents.size() == 1 ? "it" : "them") + " as well");
  }

  // The newest first: a run stopped half-way leaves no snapshot without what it continues.
  std::vector<const services::SnapshotFacts*> doomed = {target};
  for (uint32_t n : dependents) doomed.push_back(table.find(n));
  // Sorting by descending number means, for example, that target 2 with dependents 3 and 5 is
  // removed in the order 5, 3, 2.
  std::sort(doomed.begin(), doomed.end(), [](const auto* x, const auto* y) { return x->number > y->number; });
  std::vector<std::pair<uint32_t, std::vector<std::string>>> plan;
  // Every snapshot's file list is worked out before anything is removed, while the session still
  // has the catalogue loaded.
  for (const services::SnapshotFacts* f : doomed) plan.emplace_back(f->number, volume_files(storage, *f));
  const std::string directory = storage.directory;
  // The session's open volume files are closed before their files are removed. The directory was
  // copied first.
  libtavimg_close_all_image_file(session.storage());
  for (const auto& [number, files] : plan) {
    // The first failure ends the run. Snapshots already removed stay removed, and the failing one
    // is reported as partly removed.
    if (Status st = services::remove_volume_files(directory, files); !st.is_ok()) {
      return command.fail(st.message() + " (snapshot " + std::to_string(number) + " is partly removed)");
    }
    std::string names;
    for (const std::string& f : files) names += (names.empty() ? "" : ", ") + f;
    // An empty file list still counts as done and is reported as "no volume files were left".
    out << "deleted snapshot " << number << " (" << (names.empty() ? "no volume files were left" : names) << ")\n";
  }
  return kExitOk;
}

}  // namespace tav::cli
