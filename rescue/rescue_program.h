// The rescue program: started with exactly one switch, it runs that switch's flow and ends.
// Rescue program (TavRescue).
//
//   /RestoreSnap  the rescue console (in the rescue system; a request on the kernel command line
//                 runs its flow unattended)
//   /CreateSnap   a one-key backup of the system partition
//   /MountSnap    mount a snapshot of the backup directory read-only, or unmount it
//   /Setting      the snapshots' expiry and the backup directory's place
//   /Install      install (or repair) the rescue system and its boot-menu entry
//   /Uninstall    remove them, without questions
// The switch is the first argument, introduced by "/" or "-" and compared without case.
#pragma once

#include <string>
#include <vector>

#include "rescue/onekey_flows.h"
#include "services/rescue_build.h"

namespace tav::rescue {

enum class RescueSwitch : int {
  kRestoreSnap = 0,
  kCreateSnap = 1,
  kMountSnap = 2,
  kSetting = 3,
  kInstall = 4,
  kUninstall = 5,
};

// The switch of an argument ("/CreateSnap", "-createsnap"); -1 when it is none.
int parse_rescue_switch(const std::string& argument);

struct RescueProgramOptions {
  OneKeyContext context;                  // face, place, backup drive; in_rescue is set by the program
  services::RescueBuildOptions build;     // for /Install
  // /Setting: the changes asked for (negative: leave as it is).
  int expire_days = -1;
  int auto_delete = -1;
  char move_to_drive = 0;
  // /MountSnap: the snapshot and mount point (the newest snapshot and none: the current mount
  // is shown).
  uint32_t mount_snapshot = 0;
  std::string mount_point;
};

// Runs the program for `args` (the first is the switch; the rest are given to it through
// `options` by the face). Returns the exit code: 0 done, 1 failed, 2 an invalid command line
// (STR_INVAL_CMDLINE shown), 130 cancelled. A second instance ends at once with 1.
int run_rescue_program(const std::vector<std::string>& args, RescueProgramOptions& options);

}  // namespace tav::rescue
