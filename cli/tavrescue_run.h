// The rescue program tavrescue with its terminal face: the switch first (/RestoreSnap,
// /CreateSnap, /MountSnap, /Setting, /Install, /Uninstall), then the options of the place, the
// build, the backup drive, the settings and the global --yes/--no/--quiet/--verbose.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tav::cli {

// Exit status: 0 done, 1 failed, 2 wrong use (an invalid switch shows STR_INVAL_CMDLINE), 130
// cancelled.
int run_tavrescue(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tav::cli
