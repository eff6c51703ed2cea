// `tav validate`: loads the storage, picks the snapshot and runs the engine's validation on the
// progress channel's worker while the terminal face draws its progress and prints the reports.
#include "cli/validate_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/engine_run.h"
#include "cli/json_writer.h"
#include "cli/storage_args.h"
#include "engine/validate.h"

namespace tav::cli {

namespace {

const char kValidateUsage[] =
    "usage: tav validate DIR [--name BASE] [--snapshot N] [--json]\n"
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
    "  --snapshot N     snapshot number, from 1\n"
    "  --json           print the result as JSON, also when the snapshot does not validate\n"
    "\n"
    "Ctrl-C cancels. Exit status: 0 when every unit read and checked; 1 when the storage or the\n"
    "snapshot is not there or a unit does not read or check (also when damaged data was let go\n"
    "on with Ignore); 2 on wrong use; 130 when cancelled.\n";

// False with *error on wrong use; out->help for --help.
// Not inlined: GCC 12 at -O2 takes the operand vector's release for a release of *out once it is
// inlined into the caller (a false -Wfree-nonheap-object).
struct ValidateArgs {
  StorageArgs storage;  // no --snapshot: the newest
  bool json = false;
};

[[gnu::noinline]] bool parse_validate_args(const std::vector<std::string>& args, ValidateArgs* out,
                                          std::string* error) {
  StorageArgRules rules;
  rules.takes_partition = false;
  const OwnOptions own = [out](const std::string& option, const ValueReader&, std::string*) {
    if (option != "--json") return OwnOption::kNotOurs;
    out->json = true;
    return OwnOption::kTaken;
  };
  std::vector<std::string> positional;
  if (!parse_storage_args(args, rules, own, &out->storage, &positional, error)) return false;
  if (out->storage.help) return true;
  if (positional.size() != 1) {
    *error = positional.empty() ? "no storage directory given" : "one storage directory only";
    return false;
  }
  out->storage.directory = positional[0];
  return read_storage_numbers(&out->storage, false, error);
}

// The result of a validation that ran to its end, as JSON.
std::string validation_json(const std::string& directory, uint32_t snapshot, const std::string& problem,
                            double elapsed_seconds) {
  JsonWriter w;
  w.begin_object();
  w.key("directory"), w.string_value(directory);
  w.key("snapshot"), w.uint_value(snapshot);
  w.key("valid"), w.bool_value(problem.empty());
  w.key("problem");
  if (problem.empty()) {
    w.null_value();
  } else {
    w.string_value(problem);
  }
  w.key("elapsed_seconds"), w.uint_value(uint64_t(elapsed_seconds + 0.5));
  w.end_object();
  return w.text() + "\n";
}

}  // namespace

int run_validate_command(const GlobalOptions& options, const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
  const CommandOpening command("validate", kValidateUsage, out, err);
  ValidateArgs parsed;
  if (const std::optional<int> exit = command.parse(parse_validate_args, args, &parsed, parsed.storage.help)) {
    return *exit;
  }
  const StorageArgs& a = parsed.storage;
  const bool json = parsed.json;

  ImageSessionOptions session_options;
  session_options.answer_mode = options.answer_mode;
  session_options.output_fd = progress_output_fd(options, json);
  ImageSession session(session_options);
  SNAP_DATA* snap = nullptr;
  uint32_t snap_number = a.snapshot_number;  // 0: the newest
  if (Status st = load_snapshot(&session, a, &snap_number, &snap); !st.is_ok()) return command.fail(st.message());

  // Every partition of the snapshot is checked; the extended container (number 0) holds no data.
  for (const NumberedPartition& np : numbered_partitions(*snap)) {
    if (np.number != 0) np.part->selected = 1;
  }

  VALIDATE_REQUEST request;
  request.image_dir = a.directory;
  request.image_name = a.base_name;
  request.psnap = snap;

  const EngineRunOutcome outcome = run_engine_operation(&session, [&request] { return TavStartValidation(&request); });
  if (!outcome.started) return command.fail("the validation could not be started");
  const std::string what = "snapshot " + std::to_string(snap_number);
  if (outcome.cancelled) return command.cancelled("cancelled; " + what + " was not completely checked");
  const double seconds = std::chrono::duration<double>(outcome.elapsed).count();
  std::string problem;
  if (!outcome.result.has_value() || *outcome.result < 0) {
    problem = outcome.unshown_report.empty() ? "a stored unit does not read or check" : outcome.unshown_report.substr(2);
    if (json) out << validation_json(a.directory, snap_number, problem, seconds);
    return command.fail(what + " does not validate" + outcome.unshown_report);
  }
  if (outcome.ignored_answers > 0) {
    problem = std::to_string(outcome.ignored_answers) + " damaged piece(s) of data were let go on";
    if (json) out << validation_json(a.directory, snap_number, problem, seconds);
    return command.fail(what + " does not validate: " + problem);
  }
  if (json) {
    out << validation_json(a.directory, snap_number, "", seconds);
    return kExitOk;
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  out << what << " of " << a.directory << ": every stored unit reads and checks (" << elapsed << " s)\n";
  return kExitOk;
}

}  // namespace tav::cli
