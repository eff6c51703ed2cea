// `tav validate`: loads the storage, picks the snapshot and runs the engine's validation on the
// progress channel's worker while the terminal face draws its progress and prints the reports.
#include "cli/validate_command.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/engine_run.h"
#include "cli/json_writer.h"
#include "cli/storage_args.h"
#include "engine/validate.h"
#include "services/storage_snapshots.h"

namespace tav::cli {

namespace {

// Parses the arguments of `tav validate`, opens an ImageSession with the global answer mode, then
// validates either one snapshot, resolved by load_snapshot, or, with --all, each snapshot of the
// storage's table in turn. validate_one selects the snapshot's partitions, runs TavStartValidation
// through run_engine_operation and turns the outcome into an exit status plus a text line or a
// JSON object. All JSON objects go into one JsonWriter whose text is printed once at the end; a
// cancel returns at once, so none of it is printed.
const char kValidateUsage[] =
    "usage: tav validate DIR [--name BASE] [--snapshot N | --all] [--json]\n"
    "\n"
    "Reads back every stored sector of snapshot N of the storage in DIR (volume files BASE0.ego,\n"
    "...; BASE is \"imbackup\" unless --name says otherwise): each compress unit is read, its\n"
    "framing and checksums are checked and it is inflated, in the snapshot's volumes and in\n"
    "those of the snapshots it depends on. Nothing is written. N is the number `tav list`\n"
    "shows; the newest snapshot when not given. Damaged data asks Abort/Retry/Ignore on the\n"
    "terminal (--no answers Abort; without a terminal the validation stops, naming the volume\n"
    "and the unit).\n"
    "\n"
    "  --name BASE      base name of the volume files\n"
    "  --snapshot N     snapshot number, from 1, or \"latest\"\n"
    "  --all            every snapshot of the storage in turn, oldest first; a snapshot that\n"
    "                   cannot be read (a volume file is missing) fails, naming the file\n"
    "  --json           print the result as JSON, also when the snapshot does not validate: one\n"
    "                   object, or with --all an array of them, one per snapshot\n"
    "\n"
    "Ctrl-C cancels. Exit status: 0 when every unit read and checked; 1 when the storage or the\n"
    "snapshot is not there or a unit does not read or check (also when damaged data was let go\n"
    "on with Ignore; with --all, when any snapshot failed); 2 on wrong use; 130 when cancelled.\n";

struct ValidateArgs {
  StorageArgs storage;  // no --snapshot: the newest
  bool all = false;
  bool json = false;
};

// False with *error on wrong use; out->storage.help for --help.
// Not inlined: GCC 12 at -O2 takes the operand vector's release for a release of *out once it is
// inlined into the caller (a false -Wfree-nonheap-object).
[[gnu::noinline]] bool parse_validate_args(const std::vector<std::string>& args, ValidateArgs* out,
                                          std::string* error) {
  StorageArgRules rules;
  rules.takes_partition = false;
  // Claims --json and --all by pointing at the flag to set; every other option is returned as
  // kNotOurs, for parse_storage_args to handle or refuse.
  const OwnOptions own = [out](const std::string& option, const ValueReader&, std::string*) {
    bool* flag = option == "--json" ? &out->json : option == "--all" ? &out->all : nullptr;
    if (flag == nullptr) return OwnOption::kNotOurs;
    *flag = true;
    return OwnOption::kTaken;
  };
  std::vector<std::string> positional;
  if (!parse_storage_args(args, rules, own, &out->storage, &positional, error)) return false;
  // Checked before the positional count, so `tav validate --help` succeeds without DIR.
  if (out->storage.help) return true;
  // Exactly one DIR: none, and two or more, get different messages.
  if (positional.size() != 1) {
    *error = positional.empty() ? "no storage directory given" : "one storage directory only";
    return false;
  }
  out->storage.directory = positional[0];
  // The snapshot text is tested, not the number, so --all with --snapshot latest is refused too.
  if (out->all && !out->storage.snapshot.empty()) {
    *error = "give --snapshot N or --all, not both";
    return false;
  }
  return read_storage_numbers(&out->storage, false, error);
}

// The result of one snapshot's validation, as a JSON object; `problem` empty when it validates.
void write_validation_json(JsonWriter* w, const std::string& directory, uint32_t snapshot, const std::string& problem,
                           double elapsed_seconds) {
  w->begin_object();
  w->key("directory"), w->string_value(directory);
  w->key("snapshot"), w->uint_value(snapshot);
  w->key("valid"), w->bool_value(problem.empty());
  w->key("problem");
  if (problem.empty()) {
    w->null_value();
  } else {
    w->string_value(problem);
  }
  // Rounded to the nearest whole second, since adding 0.5 comes before the cast truncates: 2.4 s
  // gives 2, 2.5 s gives 3.
  w->key("elapsed_seconds"), w->uint_value(uint64_t(elapsed_seconds + 0.5));
  w->end_object();
}

// Validates one snapshot of the loaded storage: the exit status; its line written as text, or
// its object into `json` when given.
int validate_one(const CommandOpening& command, ImageSession* session, const StorageArgs& a, SNAP_DATA* snap,
                 uint32_t snap_number, JsonWriter* json, std::ostream& out) {
  // Every partition of the snapshot is checked; the extended container (number 0) holds no data.
  for (const NumberedPartition& np : numbered_partitions(*snap)) {
    if (np.number != 0) np.part->selected = 1;
  }

  VALIDATE_REQUEST request;
  request.image_dir = a.directory;
  request.image_name = a.base_name;
  request.psnap = snap;

  // Cleared before each run, so that with --all one snapshot's outcome starts without reports left
  // from the snapshot validated before it.
  session->reset_reports();
  const EngineRunOutcome outcome = run_engine_operation(session, [&request] { return TavStartValidation(&request); });
  if (!outcome.started) return command.fail("the validation could not be started");
  const std::string what = "snapshot " + std::to_string(snap_number);
  // A cancel returns before any JSON object is written for this snapshot, and the callers print no
  // JSON after a cancel.
  if (outcome.cancelled) return command.cancelled("cancelled; " + what + " was not completely checked");
  const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
  std::string problem;
  // No result, or a negative one, fails. unshown_report is appended as it stands to the text line,
  // while the JSON problem drops its first two characters; with no report a general text is used.
  if (!outcome.result.has_value() || *outcome.result < 0) {
    problem = outcome.unshown_report.empty() ? "a stored unit does not read or check" : outcome.unshown_report.substr(2);
    if (json != nullptr) write_validation_json(json, a.directory, snap_number, problem, seconds);
    return command.fail(what + " does not validate" + outcome.unshown_report);
  }
  // Even a run whose result succeeds fails when any damaged unit was answered Ignore, matching the
  // exit status the usage text gives.
  if (outcome.ignored_answers > 0) {
    problem = std::to_string(outcome.ignored_answers) + " damaged piece(s) of data were let go on";
    if (json != nullptr) write_validation_json(json, a.directory, snap_number, problem, seconds);
    return command.fail(what + " does not validate: " + problem);
  }
  if (json != nullptr) {
    write_validation_json(json, a.directory, snap_number, "", seconds);
    return kExitOk;
  }
  // One decimal in the text line, e.g. 12.34 s prints as 12.3, unlike the whole seconds of the
  // JSON object.
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  out << what << " of " << a.directory << ": every stored unit reads and checks (" << elapsed << " s)\n";
  return kExitOk;
}

}  // namespace

int run_validate_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
  const CommandOpening command("validate", kValidateUsage, out, err);
  ValidateArgs v;
  if (const std::optional<int> exit = command.parse(parse_validate_args, args, &v, v.storage.help)) return *exit;
  const StorageArgs& a = v.storage;

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  // The progress fd also depends on --json, since out then carries the JSON document printed at
  // the end.
  session_options.output_fd = progress_output_fd(options, v.json);
  ImageSession session(session_options);
  JsonWriter json;
  if (!v.all) {
    SNAP_DATA* snap = nullptr;
    // load_snapshot writes back the number it used, so messages and JSON name the real snapshot
    // rather than 0.
    uint32_t snap_number = a.snapshot_number;  // 0: the newest
    if (Status st = load_snapshot(&session, a, &snap_number, &snap); !st.is_ok()) return command.fail(st.message());
    const int status = validate_one(command, &session, a, snap, snap_number, v.json ? &json : nullptr, out);
    // A failed validation still prints its JSON object; only a cancel prints nothing.
    if (v.json && status != kExitCancelled) out << json.text() << "\n";
    return status;
  }

  // With --all the storage is loaded once, and its snapshot table gives each snapshot and whether
  // it can be read.
  if (Status st = session.load(a.directory, a.base_name); !st.is_ok()) return command.fail(st.message());
  const services::SnapshotTable table = services::snapshot_table(*session.storage());
  uint32_t failed = 0;
  if (v.json) json.begin_array();
  for (const services::SnapshotFacts& f : table.snaps) {
    int status = kExitOk;
    // An unreadable snapshot counts as failed, with elapsed 0 in its JSON object, and the loop
    // goes on to the next one.
    if (!f.readable) {
      const std::string problem = "cannot be read: " + f.why;
      if (v.json) write_validation_json(&json, a.directory, f.number, problem, 0);
      status = command.fail("snapshot " + std::to_string(f.number) + " " + problem);
    } else {
      status = validate_one(command, &session, a, f.snap, f.number, v.json ? &json : nullptr, out);
    }
    // A cancel ends the whole loop at once: later snapshots are not validated and no JSON array is
    // printed.
    if (status == kExitCancelled) return status;
    if (status != kExitOk) ++failed;
  }
  if (v.json) {
    json.end_array();
    out << json.text() << "\n";
  }
  // E.g. one failure among three snapshots gives "1 of 3 snapshots do not validate" and the
  // failing exit status.
  if (failed > 0) {
    return command.fail(std::to_string(failed) + " of " + std::to_string(table.snaps.size()) +
                        " snapshots do not validate");
  }
  if (!v.json) out << "all " << table.snaps.size() << " snapshots of " << a.directory << " validate\n";
  return kExitOk;
}

}  // namespace tav::cli
