// Options of the `tav` command line that apply to every command (given before or after the
// command name), the answer mode they select for the questions an operation asks, and the
// conventions every command's arguments follow: "--opt=value" is "--opt value", "--" ends the
// options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tav::cli {

// How questions with choices are answered.
enum class AnswerMode {
  kAsk,  // ask on the terminal; refused (safe answer) when there is none
  kYes,  // --yes: confirmations (Yes/No, Yes/No/Cancel, OK/Cancel) answered Yes or OK unasked
  kNo,   // --no: every question answered No, Cancel or Abort unasked
};

// How much a command says besides its result.
enum class Verbosity {
  kQuiet,    // --quiet: no progress and no report lines; errors and the result only
  kNormal,
  kVerbose,  // --verbose: errors keep the source position the engine put in front of them
};

struct GlobalOptions {
  AnswerMode answer_mode = AnswerMode::kAsk;
  Verbosity verbosity = Verbosity::kNormal;
};

// A command line taken apart: the global options, the command name (empty when none came) and
// the command's own arguments.
struct CommandLineWords {
  GlobalOptions options;
  std::string command;
  std::vector<std::string> args;
};

// Takes the global options (--yes, --no, --quiet/-q, --verbose/-v) out of `args`, wherever they
// stand before a "--"; the first other word not starting with '-' is the command. Before the
// command, --help/-h and --version are kept as the command word, and --json is handed to the
// command. "--opt=value" becomes "--opt", "value" (so that a value may start with '-' or look
// like a global option). A "--" is passed on to the command only when a word after it starts
// with '-' (and is not "-" alone); otherwise it is dropped, and the words after it are plain
// operands either way. False with *error for a contradiction (--yes with --no, --quiet with
// --verbose) or an unknown option before the command.
bool split_command_line(const std::vector<std::string>& args, CommandLineWords* out, std::string* error);

// The global options of the command line being run, for the faces (the terminal sink) that are
// built deep inside a command. Set by run_command_line for the length of one command.
const GlobalOptions& current_global_options();
void set_current_global_options(const GlobalOptions& options);

// Where an operation's progress lines go: standard output when it is a terminal and the
// command's result is text, else standard error (a log or pipe then gets plain lines there and
// the result stays alone on stdout); -1 with --quiet.
int progress_output_fd(const GlobalOptions& options, bool result_is_json = false);

// The lines that describe the global options in the usage text.
std::string global_options_usage();

}  // namespace tav::cli
