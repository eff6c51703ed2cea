// Global options of the `tav` command line and the shape of its words.
#include "cli/cli_options.h"

#include <unistd.h>

namespace tav::cli {

namespace {

// Process-wide options read through current_global_options(); until set_current_global_options()
// is called they hold the defaults, kAsk and kNormal.
GlobalOptions g_current_options;

}  // namespace

// Works in one pass up to the first "--". It only records the global flags, so the contradiction
// checks see the whole line whatever the order. *out is written only on success. Example: "--json
// backup -q --name=x" gives command "backup", verbosity kQuiet and args "--json", "--name", "x".
bool split_command_line(const std::vector<std::string>& args, CommandLineWords* out, std::string* error) {
  CommandLineWords parsed;
  bool saw_yes = false;
  bool saw_no = false;
  bool saw_quiet = false;
  bool saw_verbose = false;
  bool have_command = false;
  bool json_before_command = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The loop stops with i on the "--", which the block after the loop relies on.
    if (a == "--") break;
    // The global flags are tested before have_command, so they are taken out after the command
    // name as well. Giving one twice just sets the same flag again.
    if (a == "--yes") {
      saw_yes = true;
    } else if (a == "--no") {
      saw_no = true;
    } else if (a == "--quiet" || a == "-q") {
      saw_quiet = true;
    } else if (a == "--verbose" || a == "-v") {
      saw_verbose = true;
    } else if (have_command) {
      // Only words starting with "--" are split, and only at the first '=': "--opt=a=b" gives
      // "--opt" and "a=b", while "-o=1" is passed on whole.
      const size_t equals = a.find('=');
      if (a.rfind("--", 0) == 0 && equals != std::string::npos) {
        parsed.args.push_back(a.substr(0, equals));
        parsed.args.push_back(a.substr(equals + 1));
      } else {
        parsed.args.push_back(a);
      }
    } else if (a == "--json") {
      json_before_command = true;
    } else if (a == "--help" || a == "-h" || a == "--version" || (a.empty() || a[0] != '-')) {
      parsed.command = a;
      have_command = true;
    } else {
      *error = "unknown option '" + a + "'";
      // An unknown option before the command fails at once, before the --yes/--no and
      // --quiet/--verbose checks.
      return false;
    }
  }
  if (i < args.size()) {
    // "--": the rest are operands. The command's parser sees the "--" only when it matters.
    bool needed = false;
    for (size_t j = i + 1; j < args.size(); ++j) {
      // "-" alone does not count, so "a -" needs no "--", while "a -b" keeps it.
      if (args[j].size() > 1 && args[j][0] == '-') needed = true;
    }
    size_t first = i + 1;
    // With no command before the "--", the first word after it becomes the command even if it
    // starts with '-'. For example, "-- clone a b" gives command "clone" and args "a", "b".
    if (!have_command && first < args.size()) {
      parsed.command = args[first++];
      have_command = true;
    }
    // The "--" goes after the arguments gathered before it, so the command sees its options, then
    // "--", then the operands.
    if (needed) parsed.args.push_back("--");
    parsed.args.insert(parsed.args.end(), args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  }
  if (saw_yes && saw_no) {
    *error = "--yes and --no cannot be used together";
    return false;
  }
  if (saw_quiet && saw_verbose) {
    *error = "--quiet and --verbose cannot be used together";
    return false;
  }
  // Put in front so that it stays ahead of any "--" added above.
  if (json_before_command) parsed.args.insert(parsed.args.begin(), "--json");
  if (saw_yes) parsed.options.answer_mode = AnswerMode::kYes;
  if (saw_no) parsed.options.answer_mode = AnswerMode::kNo;
  if (saw_quiet) parsed.options.verbosity = Verbosity::kQuiet;
  if (saw_verbose) parsed.options.verbosity = Verbosity::kVerbose;
  *out = std::move(parsed);
  return true;
}

const GlobalOptions& current_global_options() { return g_current_options; }

void set_current_global_options(const GlobalOptions& options) { g_current_options = options; }

int progress_output_fd(const GlobalOptions& options, bool result_is_json) {
  // Quiet means no progress at all, and -1 tells the caller there is no descriptor.
  if (options.verbosity == Verbosity::kQuiet) return -1;
  // A JSON result owns standard output, so its progress always goes to standard error, even on a
  // terminal.
  if (!result_is_json && ::isatty(STDOUT_FILENO) == 1) return STDOUT_FILENO;
  return STDERR_FILENO;
}

std::string global_options_usage() {
  return "global options (before or after the command):\n"
         "  --yes          answer confirmations (yes/no, ok/cancel) with yes without asking;\n"
         "                 retry and abort questions are still asked on a terminal, and\n"
         "                 answered with the safe choice (cancel, abort) without one\n"
         "  --no           answer every question with no, cancel or abort without asking\n"
         "  -q, --quiet    no progress and no report lines: errors and the result only\n"
         "  -v, --verbose  errors also name the place in the program that reported them\n"
         "  --json         the result as JSON on standard output (commands that have it)\n"
         "Without --yes or --no, questions are asked on the terminal; with no terminal the\n"
         "operation takes the safe answer and says so. Progress goes to the terminal, or as plain\n"
         "lines to standard error when standard output is not a terminal.\n"
         "Options take their value as --opt VALUE or --opt=VALUE; \"--\" ends the options.\n";
}

}  // namespace tav::cli
