// The global options (--yes, --no, --quiet, --verbose) and the shape of the command line: where
// they are accepted, "--opt=value", "--", `tav help CMD`, and one-line usage errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/command_line.h"

namespace tav::cli {
namespace {

using Words = std::vector<std::string>;

// Each case is split, and when splitting succeeds its answer mode, verbosity, command and
// remaining words are compared.
TEST(TerminalOptionsTest, SplitTakesGlobalOptionsAnywhereBeforeTheDoubleDash) {
  struct Case {
    const char* name;
    Words args;
    bool ok;
    AnswerMode mode;
    Verbosity verbosity;
    const char* command;
    Words command_args;
  };
  // Worked example: {"list","--name=x","d"} gives the command "list" with the words
  // "--name","x","d". The value is split off at "=" and handed on unread, which is why
  // "--comment=--yes" keeps --yes as a value and "--comment=" gives an empty word. Global options
  // may repeat and may come before or after the command. Giving --yes with --no, or -q with -v,
  // fails.
  const Case cases[] = {
      {"none", {"inspect", "a.ego"}, true, AnswerMode::kAsk, Verbosity::kNormal, "inspect", {"a.ego"}},
      {"--yes before", {"--yes", "inspect"}, true, AnswerMode::kYes, Verbosity::kNormal, "inspect", {}},
      {"--no after", {"inspect", "a.ego", "--no"}, true, AnswerMode::kNo, Verbosity::kNormal, "inspect", {"a.ego"}},
      {"repeated", {"--yes", "restore", "--yes"}, true, AnswerMode::kYes, Verbosity::kNormal, "restore", {}},
      {"short quiet", {"-q", "backup", "s", "d"}, true, AnswerMode::kAsk, Verbosity::kQuiet, "backup", {"s", "d"}},
      {"verbose after", {"list", "d", "--verbose"}, true, AnswerMode::kAsk, Verbosity::kVerbose, "list", {"d"}},
      {"--opt=value split", {"list", "--name=x", "d"}, true, AnswerMode::kAsk, Verbosity::kNormal, "list",
       {"--name", "x", "d"}},
      {"a value that looks like a global option stays a value", {"backup", "--comment=--yes", "s", "d"}, true,
       AnswerMode::kAsk, Verbosity::kNormal, "backup", {"--comment", "--yes", "s", "d"}},
      {"empty value", {"backup", "--comment=", "s"}, true, AnswerMode::kAsk, Verbosity::kNormal, "backup",
       {"--comment", "", "s"}},
      {"--json before the command goes to it", {"--json", "disks"}, true, AnswerMode::kAsk, Verbosity::kNormal,
       "disks", {"--json"}},
      {"after -- nothing is an option", {"list", "--", "--yes"}, true, AnswerMode::kAsk, Verbosity::kNormal, "list",
       {"--", "--yes"}},
      {"a -- that guards nothing is dropped", {"list", "--", "dir"}, true, AnswerMode::kAsk, Verbosity::kNormal,
       "list", {"dir"}},
      {"- alone is an operand", {"export", "d", "-"}, true, AnswerMode::kAsk, Verbosity::kNormal, "export",
       {"d", "-"}},
      {"no command", {"--no"}, true, AnswerMode::kNo, Verbosity::kNormal, "", {}},
      {"both answers", {"--yes", "inspect", "--no"}, false, AnswerMode::kAsk, Verbosity::kNormal, "", {}},
      {"quiet and verbose", {"-q", "inspect", "-v"}, false, AnswerMode::kAsk, Verbosity::kNormal, "", {}},
      {"unknown option before the command", {"--frobnicate", "list"}, false, AnswerMode::kAsk,
       Verbosity::kNormal, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineWords words;
    std::string error;
    // The return value tells success, and error is printed whenever that result is not the
    // expected one.
    ASSERT_EQ(split_command_line(c.args, &words, &error), c.ok) << error;
    // For a failing case only the presence of a message is checked. Its mode, verbosity and words
    // are not compared.
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(words.options.answer_mode, c.mode);
    EXPECT_EQ(words.options.verbosity, c.verbosity);
    // The "no command" case splits without error and gives an empty command. The usage error for
    // it comes from run_command_line in the next test.
    EXPECT_EQ(words.command, c.command);
    EXPECT_EQ(words.args, c.command_args);
  }
}

// Whole runs into string streams. Each case gives the exit status and a piece of text that must
// appear in the standard output and in the error output.
TEST(TerminalOptionsTest, CommandLineHelpAndUsageErrors) {
  struct Case {
    const char* name;
    Words args;
    int status;
    const char* out;
    const char* err;
  };
  // An empty expectation always matches, because find("") returns 0. So "" here means the stream
  // is not checked, not that it must be empty.
  const Case cases[] = {
      {"help lists the global options", {"--help"}, kExitOk, "--quiet", ""},
      {"help after --yes", {"--yes", "--help"}, kExitOk, "usage: tav [GLOBAL OPTIONS] COMMAND", ""},
      {"help CMD is CMD --help", {"help", "backup"}, kExitOk, "usage: tav backup", ""},
      {"CMD --help after --no", {"--no", "inspect", "--help"}, kExitOk, "usage: tav inspect", ""},
      {"help of an unknown command", {"help", "frob"}, kExitUsage, "", "tav: unknown command 'frob'\nsee 'tav --help'\n"},
      {"both", {"--yes", "--no", "inspect"}, kExitUsage, "", "tav: --yes and --no cannot be used together\nsee"},
      {"flag without a command", {"--yes"}, kExitUsage, "", "tav: no command given\n"},
      {"unknown option of a command", {"inspect", "--frob", "a.ego"}, kExitUsage, "",
       "tav inspect: unknown option '--frob'\nsee 'tav inspect --help'\n"},
      {"--opt=value reaches the command", {"list", "--name=a/b"}, kExitUsage, "", "tav list: no directory given\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_command_line(c.args, out, err), c.status);
    EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    // A usage error is the message and the pointer to the help, not the whole help page.
    if (c.status == kExitUsage) {
      const std::string text = err.str();
      EXPECT_EQ(text.find("usage:"), std::string::npos) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    }
  }
}

}  // namespace
}  // namespace tav::cli
