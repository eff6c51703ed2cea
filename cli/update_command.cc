// The update check from the command line.
#include "cli/update_command.h"

#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "services/update_check.h"

namespace tav::cli {

namespace {

// Parses the arguments of `tav update-check`, which take nothing but a help flag, reads the update
// options and asks TavCheckUpdate, turning its result into one line on out and an exit status.
// Results 1, 0 and -1 are all answers and exit with kExitOk; any other result fails, naming
// Server, Port and Object from the options read before the check.
const char kUpdateUsage[] =
    "usage: tav update-check\n"
    "\n"
    "Fetches the update information from the server that Settings.ini names (section\n"
    "UpdateInfo: Server, Port, Object) and says whether a newer build than this one is offered.\n"
    "\n"
    "Exit status: 0 when the answer came (an update offered or not, or this version excluded\n"
    "from the offer); 1 when it could not be fetched; 2 on wrong use.\n";

struct UpdateArgs {
  bool help = false;
};

// The first argument that is not --help or -h ends the parse with an error; no arguments at all
// parse to help false.
bool parse_update_args(const std::vector<std::string>& args, UpdateArgs* out, std::string* error) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      out->help = true;
    } else {
      *error = "unknown argument '" + a + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

int run_update_check_command(const GlobalOptions&, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  const CommandOpening command("update-check", kUpdateUsage, out, err);
  UpdateArgs a;
  if (const std::optional<int> exit = command.parse(parse_update_args, args, &a, a.help)) return *exit;
  // Read only so that a failed fetch can name where it asked.
  tagTAVUPDATEOPT option;
  TavGetUpdateOption(option);
  std::string name;
  int64_t size = 0;
  switch (TavCheckUpdate(name, size)) {
    case 1:
      out << "update offered: " << name << " (" << size << " bytes)\n";
      return kExitOk;
    case 0:
      out << "no update: this build (" << services::kOwnVersion << ", " << services::kOwnBuild << ") is current\n";
      return kExitOk;
    case -1:
      out << "this version (" << services::kOwnVersion << ") is excluded from the updates offered\n";
      return kExitOk;
    default:
      return command.fail("the update information could not be fetched from " + option.Server + ":" +
                          std::to_string(option.Port) + option.Object);
  }
}

}  // namespace tav::cli
