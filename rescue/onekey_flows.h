// The one-key flows on the system partition: back it up into the backup directory, restore it from
// a chosen snapshot, list the snapshots, and hand a backup or restore to the rescue system when
// the running system's root cannot be read or written while it runs. Shared by the rescue
// program's switches and `tav onekey`. Rescue program (TavRescue).
//
// Results are exit codes: 0 done, 1 failed or refused (the face was told why), 130 cancelled.
#pragma once

#include <cstdint>
#include <string>

#include "rescue/rescue_face.h"
#include "services/boot_menu.h"
#include "services/rescue_request.h"

namespace tav::rescue {

inline constexpr int kFlowOk = 0;
inline constexpr int kFlowFailed = 1;
inline constexpr int kFlowCancelled = 130;

struct OneKeyContext {
  RescueFace* face = nullptr;
  // Running in the rescue system (TavIsWinpe): the system drive is the one that holds the
  // installed system, file systems are mounted read-only until written, and the partitions are
  // read without snapshots.
  bool in_rescue = false;
  // The request came with the program (kernel command line, `tav onekey ... --yes`): nothing
  // is asked; the kind of a later snapshot is differential and its name the default one.
  bool unattended = false;
  // The backup directory: the drive that holds it (0: found by TavFindBackupDrive), or its
  // drive root given as a path (`backup_root`, which wins).
  char backup_drive = 0;
  std::string backup_root;
  // Where the rescue entry lives, for backups and restores handed to the rescue system.
  services::RescuePlace place;
};

// The backup directory ("<root>/Ostvale一键恢复备份目录/"), or empty after telling the face that
// none was found. With `create`, the directory is created on the chosen drive when missing.
std::string onekey_backup_dir(const OneKeyContext& context, bool create);

// A one-key backup of the system partition. The first snapshot is a baseline named
// STR_BASELINE_SNAP and locked; later ones are differential unless the face chooses another kind
// (`kind` nonzero chooses it), named `name` or asked for (STR_SNAP_NAME preset). On the running
// system a root mounted read-write that no snapshot can freeze is backed up in the rescue system
// at the next start instead (asked, or said with `unattended`).
int onekey_backup(const OneKeyContext& context, uint32_t kind, const std::string& name);

// Restores the system partition from snapshot `snapshot` (0: the newest) of the backup
// directory's image set: the snapshot holds one disk with one partition whose chain reads, and a
// live partition with its place and size is the destination. Asks STR_RESTORE_CONFIRM unless
// `unattended`. On the running system the restore is handed to the rescue system.
int onekey_restore(const OneKeyContext& context, uint32_t snapshot);

// The rescue console (the rescue program's /RestoreSnap): the snapshots from the first baseline
// on to choose from, a new snapshot, or a restore; a request from the kernel command line runs
// its flow unattended.
int rescue_console(const OneKeyContext& context, const services::RescueRequest& request);

// One line per snapshot of the backup directory: number, time, kind, name, "locked".
int onekey_list(const OneKeyContext& context);

// Sets the next start to go into the rescue system with `request` and says so; 1 when the
// entry is not installed.
int hand_to_rescue(const OneKeyContext& context, const services::RescueRequest& request);

}  // namespace tav::rescue
