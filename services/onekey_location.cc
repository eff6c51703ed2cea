// The one-key backup directory on the drives of the VolumeTable: scans, creation, renaming,
// sizes and the move between drives.
#include "services/onekey_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/file_utils.h"
#include "core/ini_file.h"
#include "core/last_error.h"
#include "core/trace.h"
#include "disk/mount_table.h"
#include "services/notify_copy.h"
#include "services/services_texts.h"
#include "services/tav_notify.h"

namespace tav::services {

namespace {

// The system drive cached by TavGetSysDrive and read by TavFindBackupDrive and
// TavChangeBakLocation. Until it is set it is 0, which matches no letter, so no drive is skipped
// or refused.
std::atomic<char> g_sys_drive{0};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) { return TavIsDir(path.c_str()) != 0; }

// An empty path becomes "/".
std::string with_slash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// A lone "/" is kept, so a root never becomes empty.
std::string without_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Names of the regular files in `dir` matching the image pattern, in the order the directory
// gives them (the order a move copies them in).
std::vector<std::string> image_file_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (::fnmatch(kOneKeyImagePattern, e->d_name, 0) != 0) continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed. A directory that cannot
    // be opened gives no names.
    if (::stat((with_slash(dir) + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  // Gives 0 when stat fails, so a file removed after the listing adds nothing.
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The present drives from C: to Z:.
std::vector<char> present_drives() {
  std::vector<char> drives;
  for (char c = 'C'; c <= 'Z'; ++c) {
    // Calls drive_root for each letter, so every scan reads the volume table afresh. It skips
    // letters whose mount point is not a directory at that moment.
    if (!drive_root(c).empty()) drives.push_back(c);
  }
  return drives;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Syncs the directory entries of `dir`, so the names of synced files survive a power loss.
bool sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

}  // namespace

std::string drive_root(char letter) {
  if (!is_letter(letter)) return {};
  // The letter is upper-cased before the lookup, so 'd' and 'D' give the same root.
  const std::string mount_point = disk::volume_table().mount_point(upper(letter));
  if (mount_point.empty() || !is_dir(mount_point)) return {};
  return with_slash(mount_point);
}

std::string backup_dir_of_drive(char letter) {
  const std::string root = drive_root(letter);
  return root.empty() ? std::string() : backup_dir_under(root);
}

std::string backup_dir_under(const std::string& root) { return with_slash(root) + kOneKeyDirName + "/"; }

// Trailing slashes are dropped first so the stamp extends the directory's own name. "/mnt/d/Dir/"
// at a when_ms ending in 123 gives "/mnt/d/Dir YYYYMMDD-HHMMSS123". The 40-byte buffer holds the
// 19-character stamp.
std::string renamed_backup_dir(const std::string& dir, int64_t when_ms) {
  const std::time_t seconds = std::time_t(when_ms / 1000);
  std::tm tm {};
  ::localtime_r(&seconds, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, " %04d%02d%02d-%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(when_ms % 1000));
  return without_slash(dir) + stamp;
}

uint64_t image_files_size(const std::string& dir) {
  uint64_t sum = 0;
  for (const std::string& name : image_file_names(dir)) sum += file_size(with_slash(dir) + name);
  return sum;
}

bool holds_image_files(const std::string& dir) { return !image_file_names(dir).empty(); }

int system_root_rank(const std::string& root) {
  // The marker is tested first, so a root holding both ranks 2.
  if (exists(with_slash(root) + kSystemMarkerPath)) return 2;
  if (exists(with_slash(root) + "etc/os-release")) return 1;
  return 0;
}

// Only the image files and the settings file are deleted, and unlink failures are not checked. A
// path that is absent or is not a directory counts as already gone.
int remove_backup_dir(const std::string& dir) {
  const std::string path = without_slash(dir);
  if (!is_dir(path)) return 1;
  for (const std::string& name : image_file_names(path)) ::unlink((path + "/" + name).c_str());
  remove_ini_file(path + "/" + kSnapCfgName);
  // rmdir succeeds only on an empty directory, so any file left over leads to the rename.
  if (::rmdir(path.c_str()) == 0) return 1;
  // Other files remain: the directory stops being a backup directory under another name.
  const std::string renamed = renamed_backup_dir(path, now_ms());
  if (::rename(path.c_str(), renamed.c_str()) == 0) return 1;
  set_last_error(uint32_t(errno));
  return 0;
}

// The progress total is the images plus the settings file: two 1 GiB images and a 2 KiB settings
// file give 2 GiB + 2 KiB.
int move_backup_dir(const std::string& old_dir, const std::string& new_dir) {
  const std::string from = without_slash(old_dir);
  const std::string to = without_slash(new_dir);
  ByteProgress progress;
  const std::vector<std::string> names = image_file_names(from);
  for (const std::string& name : names) progress.total += file_size(from + "/" + name);
  // Images that are all zero length also count as nothing to move, and they are deleted with the
  // directory.
  if (progress.total == 0) {
    // Nothing to move: the old directory goes.
    return remove_backup_dir(from);
  }
  const std::string old_cfg = from + "/" + kSnapCfgName;
  progress.total += file_size(old_cfg);
  // The paths are compared ignoring case. The same directory needs no copy.
  if (::strcasecmp(from.c_str(), to.c_str()) == 0) return 1;

  // A directory at the new place that holds images of its own is kept under another name:
  // neither mixed with the moved snapshots nor removed if the move fails.
  if (holds_image_files(to)) {
    const std::string aside = renamed_backup_dir(to, now_ms());
    // A failed rename aside is reported as a failure to create the directory.
    if (::rename(to.c_str(), aside.c_str()) != 0) {
      set_last_error(uint32_t(errno));
      notify_report(0, "Failed to create directory %s.", to.c_str());
      return 0;
    }
  }
  bool created = false;
  if (!create_directories(to, &created) || ::chmod(to.c_str(), 0700) != 0) {
    notify_report(0, "Failed to create directory %s.", to.c_str());
    return 0;
  }
  bool ok = true;
  for (const std::string& name : names) {
    // Each copy is synced. The first failure or cancel stops the loop, and no further copies are
    // made.
    if (copy_file_reported(from + "/" + name, to + "/" + name, &progress, true) == 0) {
      ok = false;
      break;
    }
  }
  // The settings file is copied only after every image has succeeded.
  if (ok && exists(old_cfg)) {
    // A failed copy of the settings does not fail the move: the locks fall back to none.
    if (copy_file_reported(old_cfg, to + "/" + kSnapCfgName, &progress, true) == 0) {
      TAV_TRACE(kTraceError, int32_t(get_last_error()), "Copy of %s failed.", old_cfg.c_str());
    }
  }
  // Syncs the new directory's entries so the copied names are on disk before the old directory is
  // removed.
  if (ok && !sync_dir(to)) ok = false;
  if (ok) return remove_backup_dir(from);
  // The copy's error is kept because removing the new directory may set its own last error.
  const uint32_t error = get_last_error();
  // Deletes the copies, or renames the directory when other files remain. A directory renamed
  // aside earlier is not renamed back.
  remove_backup_dir(to);
  set_last_error(error);
  return 0;
}

}  // namespace tav::services

using namespace tav::services;
using tav::set_last_error;
using tav::get_last_error;

char TavGetSysDrive() {
  // The result is stored even when it is 0, which clears a letter cached earlier.
  const char letter = tav::disk::volume_table().letter_of("/");
  g_sys_drive.store(letter);
  return letter;
}

char TavFindSysDrive() {
  // Two full scans, so a marker anywhere beats an "etc/os-release" on an earlier letter: C: with
  // only "etc/os-release" and E: with the marker give E:.
  for (const int wanted : {2, 1}) {
    for (const char c : present_drives()) {
      if (system_root_rank(drive_root(c)) == wanted) return c;
    }
  }
  return 0;
}

int TavHasWinSysDir(char drive) {
  const std::string root = drive_root(drive);
  return !root.empty() && system_root_rank(root) != 0 ? 1 : 0;
}

char TavFindWinpeDrive() {
  for (const char c : present_drives()) {
    const std::string root = drive_root(c);
    if (exists(root + "tav-rescue/initrd.img") || exists(root + "boot/tav-rescue/initrd.img")) return c;
  }
  return 0;
}

char TavFindBackupDrive() {
  const char sys = g_sys_drive.load();
  // D: with an empty backup directory and E: with images give E:, because the image pass runs over
  // every drive before the existence pass.
  for (const int pass : {0, 1}) {
    for (const char c : present_drives()) {
      if (c == sys) continue;
      const std::string dir = backup_dir_of_drive(c);
      if (pass == 0 ? holds_image_files(dir) : is_dir(dir)) return c;
    }
  }
  return 0;
}

int TavRenameBakDir(char drive) {
  const std::string dir = backup_dir_of_drive(drive);
  if (dir.empty()) {
    set_last_error(EINVAL);
    return 0;
  }
  const std::string path = without_slash(dir);
  // Returns 1 when there is no directory, so it can be called on any present drive.
  if (!is_dir(path)) return 1;
  if (::rename(path.c_str(), renamed_backup_dir(path, now_ms()).c_str()) != 0) {
    set_last_error(uint32_t(errno));
    return 0;
  }
  return 1;
}

int TavCreateBakDir(char drive) {
  const std::string dir = backup_dir_of_drive(drive);
  if (dir.empty()) {
    set_last_error(EINVAL);
    return 0;
  }
  // Only one drive has an active backup directory.
  for (const char c : present_drives()) {
    // A letter that maps to the same root as the target is skipped, so the target's own directory
    // is not renamed through another letter. Failures of these renames are ignored.
    if (c != upper(drive) && drive_root(c) != drive_root(drive)) TavRenameBakDir(c);
  }
  if (!tav::create_directories(without_slash(dir))) return 0;
  if (::chmod(without_slash(dir).c_str(), 0700) != 0) {
    set_last_error(uint32_t(errno));
    return 0;
  }
  return 1;
}

uint64_t TavGetBakMinFreeSize(char drive) {
  const std::string root = drive_root(drive);
  struct statvfs fs {};
  if (root.empty() || ::statvfs(root.c_str(), &fs) != 0) return 0;
  // Used bytes are the total minus the bytes available to unprivileged users, so reserved space
  // counts as used: 100 GiB total with 40 GiB available gives 30 GiB.
  const uint64_t total = uint64_t(fs.f_blocks) * fs.f_frsize;
  const uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
  return total > free ? (total - free) / 2 : 0;
}

uint64_t TavGetBakFilesSize(char drive) {
  const std::string dir = backup_dir_of_drive(drive);
  return dir.empty() ? 0 : image_files_size(dir);
}

int TavChangeBakLocation(ITavNotify* notify, char old_drive, char new_drive) {
  // Arguments are checked before the claim, so bad arguments never take the notify. Only the new
  // drive is compared with the cached system drive, after upper-casing.
  if (notify == nullptr || !is_letter(old_drive) || !is_letter(new_drive)) {
    set_last_error(EINVAL);
    return 0;
  }
  NotifyClaim claim(notify);
  if (!claim.held()) return 0;
  if (upper(new_drive) == g_sys_drive.load()) {
    notify_report(0, svc_text(SvcText::kBakLocSameSysDrive), upper(new_drive));
    set_last_error(EINVAL);
    return 0;
  }
  const std::string from = backup_dir_of_drive(old_drive);
  const std::string to = backup_dir_of_drive(new_drive);
  // backup_dir_of_drive is empty for a letter that has no present drive.
  if (from.empty() || to.empty()) {
    set_last_error(ENOENT);
    return 0;
  }
  return move_backup_dir(from, to);
}
