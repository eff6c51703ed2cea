// The main program's command line: one switch as the first argument ("/backup", "-SCHEDULER",
// ...; "/" or "-" and the word in any case), which runs that command's wizard alone, and the
// options of this program. The main program (TavWin).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::app {

// The command a switch names (commands.h), or kCmdNone for an argument that does not start with
// "/" or "-" or names no switch.
int command_of_switch(std::string_view argument);

struct CommandLine {
  int command = 0;         // the first argument's switch, kCmdNone when none
  bool scheduler = false;  // the switch was "scheduler": the window opens on the task page
  std::vector<std::string> disks;  // --disk PATH...: only these disks (devices or image files)
  bool help = false;
  bool version = false;
  std::string error;  // not empty: wrong use, said in one line
};

// `args` without the program name (and without the options Qt took for itself).
CommandLine parse_command_line(const std::vector<std::string>& args);

extern const char kTavwinUsage[];

}  // namespace tav::app
