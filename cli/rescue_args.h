// The options the rescue commands share (`tav rescue`, `tav onekey`, tavrescue): where the rescue
// system and its boot-menu entry live, how it is built, and where the backup directory is.
#pragma once

#include <string>
#include <vector>

#include "rescue/onekey_flows.h"
#include "services/boot_menu.h"
#include "services/rescue_build.h"

namespace tav::cli {

struct RescueArgs {
  services::RescuePlace place = services::default_rescue_place();
  services::RescueBuildOptions build;
  char backup_drive = 0;
  std::string backup_root;
  std::vector<std::string> operands;  // words that are no option
  bool help = false;
};

// The usage lines of the options parse_rescue_option takes.
extern const char kRescuePlaceUsage[];
extern const char kRescueBuildUsage[];
extern const char kBackupDriveUsage[];

// Takes one option at args[*i] (and its value) into *a: --root, --boot-dir, --rescue-dir,
// --rescue-fs UUID:PATH, --kernel, --modules, --backup-drive LETTER|DIR, --help. True when it
// was one of them (*i then points at its last word); false with *error empty when it is another
// word, or with *error set when its value is missing or wrong.
bool parse_rescue_option(const std::vector<std::string>& args, size_t* i, RescueArgs* a, std::string* error);

// The flows' context from the arguments.
rescue::OneKeyContext onekey_context(const RescueArgs& a, rescue::RescueFace* face);

}  // namespace tav::cli
