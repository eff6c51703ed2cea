// tavrescue's command line over the rescue program's flows.
#include "cli/tavrescue_run.h"

#include "cli/cli_options.h"
#include "cli/command_line.h"
#include "cli/command_opening.h"
#include "cli/image_session.h"
#include "cli/rescue_args.h"
#include "cli/rescue_face.h"
#include "rescue/rescue_program.h"

namespace tav::cli {

namespace {

// Built from the shared usage texts of the place, build and backup drive options, so their help
// reads the same as in tav.
const std::string kUsage = std::string(
    "usage: tavrescue /SWITCH [OPTIONS]\n"
    "  /RestoreSnap  the rescue console (in the rescue system): choose a snapshot to restore the\n"
    "                system partition from, or make a new one; a request on the kernel command\n"
    "                line (tav.flow=RestoreSnap|CreateSnap, tav.snapshot=N|latest) runs unattended\n"
    "  /CreateSnap   a one-key backup of the system partition\n"
    "  /MountSnap    show and unmount the mounted snapshot\n"
    "  /Setting      the snapshots' expiry (--expire DAYS, --auto-delete yes|no) and the backup\n"
    "                directory's drive (--move-to LETTER)\n"
    "  /Install      install or repair the rescue system and its boot-menu entry\n"
    "  /Uninstall    remove them, without questions\n"
    "\n"
    "options:\n") + kRescuePlaceUsage + kRescueBuildUsage + kBackupDriveUsage +
    "  --yes, --no, --quiet, --verbose  as for tav\n";

}  // namespace

// One pass: the rescue options first, then the global and settings options; every other word,
// unknown options included, is kept in order as a switch for run_rescue_program to judge.
int run_tavrescue(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  GlobalOptions options;
  RescueArgs a;
  rescue::RescueProgramOptions program;
  std::vector<std::string> switches;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::string error;
    // True when the word was a rescue option (it may move `i` past its value); false with an empty
    // error when it was not one.
    if (parse_rescue_option(args, &i, &a, &error)) continue;
    if (!error.empty()) return usage_error(err, "tavrescue", error);
    // Unlike the storage arguments, an empty next argument is taken as a value here.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    if (w == "--yes" || w == "-y") {
      options.answer_mode = AnswerMode::kYes;
    } else if (w == "--no") {
      options.answer_mode = AnswerMode::kNo;
    } else if (w == "--quiet" || w == "-q") {
      options.verbosity = Verbosity::kQuiet;
    } else if (w == "--verbose" || w == "-v") {
      options.verbosity = Verbosity::kVerbose;
    } else if (w == "--expire") {
      uint32_t days = 0;
      // 1 to 30 days; "0" and "31" are refused.
      if (!value(&v) || !parse_index(v, 30, &days)) return usage_error(err, "tavrescue", "--expire takes 1 to 30 days");
      program.expire_days = int(days);
    } else if (w == "--auto-delete") {
      if (!value(&v) || (v != "yes" && v != "no")) return usage_error(err, "tavrescue", "--auto-delete takes yes or no");
      program.auto_delete = v == "yes" ? 1 : 0;
    } else if (w == "--move-to") {
      // Only one letter from C to Z, upper or lower case.
      if (!value(&v) || v.size() != 1 || !((v[0] >= 'C' && v[0] <= 'Z') || (v[0] >= 'c' && v[0] <= 'z'))) {
        return usage_error(err, "tavrescue", "--move-to takes a drive letter C-Z");
      }
      // Clearing bit 0x20 turns an ASCII lower-case letter into upper case: 'd' (0x64) becomes 'D'
      // (0x44).
      program.move_to_drive = char(v[0] & ~0x20);
    } else {
      switches.push_back(w);
    }
  }
  // --help is answered after the whole loop, so any switches are ignored, but an earlier wrong
  // option has already ended the run.
  if (a.help) {
    out << kUsage;
    return kExitOk;
  }
  // The global options are set before the face is made, so the flows and the face see the same
  // answer mode and verbosity.
  set_current_global_options(options);
  TerminalRescueFace face(options, "tavrescue", out, err);
  program.context = onekey_context(a, &face);
  program.build = a.build;
  return rescue::run_rescue_program(switches, program);
}

}  // namespace tav::cli
