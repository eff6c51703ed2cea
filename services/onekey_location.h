// The one-key backup directory: one fixed directory in the root of one drive that holds every
// snapshot of the system partition ("imbackup*.ego") and "SnapCfg.ini". Finding the system drive
// and the backup drive, creating, renaming and moving the backup directory, and measuring it.
// Application services (TavPub2).
//
// Drives are letters of the disk library's VolumeTable (Settings.ini [DriveLetters]): a drive is
// present when its letter maps a mount point that is a directory; its root is that mount point.
// The system drive is the letter whose mount point is "/" (none inside the rescue system, whose
// own root is in memory). Drives are scanned from C: to Z:.
//
// Results: the exported functions return 1 for success and 0 for failure (a letter where a letter
// is asked for, 0 when none), as the services do.
#pragma once

#include <cstdint>
#include <string>

class ITavNotify;

namespace tav::services {

// Name of the backup directory in the root of the backup drive.
inline constexpr char kOneKeyDirName[] = "Ostvale一键恢复备份目录";
// Base name of the one-key snapshots' volume files.
inline constexpr char kOneKeyBaseName[] = "imbackup";
// The pattern of the files that a move copies and a size sums.
inline constexpr char kOneKeyImagePattern[] = "imbackup*.ego";
// Locks and expiry of the snapshots, in the backup directory.
inline constexpr char kSnapCfgName[] = "SnapCfg.ini";
// The system marker: written into the system's root by the rescue system's install, so that the
// rescue system finds the installed system's drive by it.
inline constexpr char kSystemMarkerPath[] = "etc/tav/msimsdmf.srg";

// The root of a drive with a trailing '/', or empty when the letter is not a present drive.
std::string drive_root(char letter);
// "<root>Ostvale一键恢复备份目录/" of a drive (whether it exists or not); empty when the letter is
// not a present drive.
std::string backup_dir_of_drive(char letter);
// The same under a root directory given as a path.
std::string backup_dir_under(const std::string& root);
// The name a backup directory is renamed to, at `when_ms` (milliseconds since the epoch, local
// time): its path, a space, "YYYYMMDD-HHMMSSmmm".
std::string renamed_backup_dir(const std::string& dir, int64_t when_ms);
// Sum of the sizes of the files matching "imbackup*.ego" in `dir` (0 when there is none).
uint64_t image_files_size(const std::string& dir);
// Whether `dir` holds a file matching "imbackup*.ego".
bool holds_image_files(const std::string& dir);
// Whether the root directory `root` holds a system: the system marker, else "etc/os-release".
// 2 for the marker, 1 for the other, 0 for neither.
int system_root_rank(const std::string& root);

// Moves the one-key images from the backup directory `old_dir` to `new_dir` (both paths), as
// TavChangeBakLocation does between drives; `notify` must be current (NotifyClaim). The copies
// are synced before the old directory goes, so a move cut short (failure, cancel, power loss)
// leaves the old directory whole. An existing `new_dir` that holds image files of its own is
// renamed aside first, never mixed with the moved ones nor removed. 1 on success.
int move_backup_dir(const std::string& old_dir, const std::string& new_dir);
// Removes a backup directory: its image files and "SnapCfg.ini", then the directory; when other
// files remain it is renamed as TavRenameBakDir does. 1 when it is gone (or was not there).
int remove_backup_dir(const std::string& dir);

}  // namespace tav::services

// The system drive: the letter whose mount point is "/" (0 when none); remembered as the cached
// system drive that the scans and moves compare against.
char TavGetSysDrive();
// Scans the drives for the installed system: first the one holding the system marker, then one
// holding "etc/os-release"; 0 when none.
char TavFindSysDrive();
// 1 when the drive's root holds a system (marker or "etc/os-release").
int TavHasWinSysDir(char drive);
// Scans the drives for the rescue system's files ("tav-rescue/initrd.img" or
// "boot/tav-rescue/initrd.img" under the root); 0 when none.
char TavFindWinpeDrive();
// Two scans over the drives other than the cached system drive: first one whose backup directory
// holds image files, then one whose backup directory exists; 0 when none.
char TavFindBackupDrive();
// Renames the backup directory of every other drive (TavRenameBakDir), then creates the drive's
// own (mode 0700, parents as needed). 1 also when it exists already.
int TavCreateBakDir(char drive);
// Renames the drive's backup directory to its name, a space and the local time
// ("YYYYMMDD-HHMMSSmmm"). 1 when renamed or when there is none; 0 when the rename fails.
int TavRenameBakDir(char drive);
// Half the bytes used on the drive's file system; 0 when it cannot be asked.
uint64_t TavGetBakMinFreeSize(char drive);
// Bytes of the image files in the drive's backup directory; 0 for a non-letter.
uint64_t TavGetBakFilesSize(char drive);
// Moves the drive's backup directory to another drive with progress and cancel on `notify`; the
// old directory is removed only after every copy is complete and synced. Refused (with the
// message box STR_BAKLOC_SAME_SYSDRV) when the new drive is the cached system drive. 1 on
// success; 0 when refused, failed or cancelled (the old directory whole, the new one removed).
int TavChangeBakLocation(ITavNotify* notify, char old_drive, char new_drive);
