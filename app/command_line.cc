// The main program's command line.
#include "app/command_line.h"

#include <strings.h>

#include <iterator>

#include "app/commands.h"

namespace tav::app {

namespace {

// One command-line word and the command it runs; words are matched without regard to case.
struct Switch {
  const char* word;
  int command;
};

constexpr Switch kSwitches[] = {
    {"backup", kCmdBackupDisk},   {"cd_backup", kCmdCdBackup},     {"file_backup", kCmdBackupFile},
    {"restore", kCmdRestoreDisk}, {"cd_restore", kCmdCdRestore},   {"file_restore", kCmdRestoreFile},
    {"validate", kCmdValidate},   {"cd_validate", kCmdCdValidate}, {"clone", kCmdClone},
    {"cd_clone", kCmdCdClone},    {"scheduler", kCmdTaskWizard},   {"mount", kCmdMount},
    {"unmount", kCmdUnmount},
};

}  // namespace

const char kTavwinUsage[] =
    "usage: tavwin [/SWITCH] [--disk PATH]...\n"
    "\n"
    "The main program of the suite: disks, backups, tasks and the log in a window.\n"
    "\n"
    "  /backup, /restore, /validate, /clone, /mount, /unmount, /file_backup, /file_restore\n"
    "                 run that wizard alone (without the main window); \"-\" works as \"/\"\n"
    "  /scheduler     open the main window on the scheduled tasks\n"
    "  --disk PATH    show only this disk (a block device or a disk image file); repeatable\n"
    "  --help, --version\n";

// At least two characters are needed, so "/" or "-" alone gives kCmdNone. "-BACKUP" gives
// kCmdBackupDisk, while "--foo" is looked up as "-foo" and gives kCmdNone.
int command_of_switch(std::string_view argument) {
  if (argument.size() < 2 || (argument[0] != '/' && argument[0] != '-')) return kCmdNone;
  const std::string word(argument.substr(1));
  for (const Switch& s : kSwitches) {
    if (::strcasecmp(word.c_str(), s.word) == 0) return s.command;
  }
  return kCmdNone;
}

// Options may appear anywhere, but only index 0 can be a switch, and an unknown word there gives
// kCmdNone without an error. Any other unknown argument stops parsing with an error, keeping what
// was read before it.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--version") {
      out.version = true;
    } else if (a == "--disk") {
      if (i + 1 >= args.size()) {
        out.error = "--disk needs a path";
        return out;
      }
      // The pre-increment consumes the path, so the loop resumes after it.
      out.disks.push_back(args[++i]);
    } else if (a.rfind("--disk=", 0) == 0) {
      // "--disk=" with nothing after it adds an empty path.
      out.disks.push_back(a.substr(7));
    } else if (i == 0) {
      // Only the first argument can be a switch; anything else there starts the normal window.
      out.command = command_of_switch(a);
      out.scheduler = out.command == kCmdTaskWizard;
    } else {
      out.error = "unknown argument \"" + a + "\"";
      return out;
    }
  }
  return out;
}

// Exactly these six commands report true; every other command, including restore and the "cd_"
// variants other than kCmdCdBackup, reports false.
bool command_available(int command) {
  switch (command) {
    case kCmdBackupDisk:
    case kCmdCdBackup:
    case kCmdOptions:
    case kCmdCheckUpdate:
    case kCmdHelp:
    case kCmdAbout:
      return true;
    default:
      return false;
  }
}

}  // namespace tav::app
