// The installed rescue system: installing it (the build, the boot-menu entry, the system
// marker), the test whether it needs repair, its removal, and the CRC check of its files against
// their sources. Application services (TavPub2).
//
// Installed files (targets), in the rescue directory of a RescuePlace (services/boot_menu.h):
//   vmlinuz      the kernel, a copy of its source
//   initrd.img   the initramfs built from the suite's installed files (services/rescue_build.h)
//   rescue.lst   what went into both, with the sources' CRC-32
// and the boot-menu entry's files (services/boot_menu.h); the system marker
// ROOT/etc/tav/msimsdmf.srg lets the rescue system find the installed system's drive.
//
// The long operations take an ITavNotify, which is the process's current one during the call:
// items, progress and messages as the Part's file steps (services/notify_copy.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/boot_menu.h"
#include "services/rescue_build.h"

class ITavNotify;

namespace tav::services {

// The targets of an installed rescue system, in install order.
std::vector<std::string> rescue_targets(const RescuePlace& place);

}  // namespace tav::services

// Installs (or, run again, repairs) the rescue system at `place`: its sources are checked
// (STR_FILE_NOT_EXIST with the missing ones), the system must start through GRUB 2 (a message box
// saying what is missing otherwise), the rescue system is built into the rescue directory, the
// boot-menu entry is installed (STR_MODIFY_MBR_FAILED and the reason when that fails) and the
// system marker written. `removable` is accepted for the Part's callers; the rescue system is
// always started from the boot menu of the system it is installed on. 1 on success; 0 otherwise
// (the files of a failed build stay as they were).
int TavInstallWinpe(ITavNotify* notify, const tav::services::RescuePlace& place,
                    const tav::services::RescueBuildOptions& options, int removable);
// Empties `missing` and lists in it, one per line ("name\r\n"), the sources of a build that are
// missing; returns the bytes the rescue directory needs (kernel and the sources uncompressed, an
// upper bound), each file rounded up to `cluster_bytes` when it is not 0. `flags` is accepted for
// the Part's callers.
uint64_t TavWpeFilesExist(std::string& missing, unsigned flags, uint32_t cluster_bytes,
                          const tav::services::RescueBuildOptions& options);
// 1 when the boot-menu entry is not installed or a target is missing; else 0.
int TavIsNeedFixWinpe(const tav::services::RescuePlace& place);
// Removes the system marker and the targets, then the rescue directory when nothing else is left
// in it. Returns the targets that could not be deleted, each followed by "\r\n" (empty when all
// went). The boot-menu entry is not touched (TavUninstallGrubMbr, remove_grub_entry).
std::string TavRemoveWinpeFiles(const tav::services::RescuePlace& place);
// Compares the installed files with their sources by CRC-32: the kernel with its source, the
// initramfs with the sum its list recorded, and every member of the initramfs's list with its
// source now (a changed source means the installed rescue system is out of date), then each of
// `extra_files` with the file of the same name in the rescue directory. The first difference is
// shown as "File %s crc is incorrect.", a missing file as "File %s not found.". 1 when all match.
int TavVerifyFiles(ITavNotify* notify, const tav::services::RescuePlace& place, int check_rescue,
                   const std::vector<std::string>& extra_files);
