// Install, repair test, removal and CRC check of the rescue system's files.
#include "services/rescue_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_utils.h"
#include "core/last_error.h"
#include "core/trace.h"
#include "services/notify_copy.h"
#include "services/onekey_location.h"
#include "services/services_texts.h"
#include "services/tav_notify.h"

namespace tav::services {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a symbolic link counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string in_root(const RescuePlace& place, const std::string& relative) {
  std::string root = place.root_dir;
  // Adds a '/' only when root_dir does not end in one; an empty root_dir gives "/" + relative.
  if (root.empty() || root.back() != '/') root += '/';
  return root + relative;
}

// Shows the first difference; 0.
int crc_incorrect(const std::string& what) {
  notify_report(0, "File %s crc is incorrect.", what.c_str());
  // EILSEQ marks a mismatch; returning 0 lets callers return this result as their failure.
  set_last_error(EILSEQ);
  return 0;
}

// CRC of `path` through the notify (item, progress, cancel); false after a report or a cancel.
bool crc_of(const std::string& path, ByteProgress* progress, uint32_t* crc) {
  // file_crc_reported returns nonzero on success.
  return file_crc_reported(path, progress, crc) != 0;
}

}  // namespace

std::vector<std::string> rescue_targets(const RescuePlace& place) {
  // Kernel, initramfs, then the list: the order install writes them.
  return {place.rescue() + "/" + kRescueKernelName, place.rescue() + "/" + kRescueInitrdName,
          place.rescue() + "/" + kRescueListName};
}

}  // namespace tav::services

using namespace tav::services;
using tav::Status;

uint64_t TavWpeFilesExist(std::string& missing, unsigned flags, uint32_t cluster_bytes,
                          const RescueBuildOptions& options) {
  (void)flags;
  missing.clear();
  RescueManifest manifest;
  std::vector<std::string> absent;
  // A Status error from collection is listed as one more missing entry, so missing never stays
  // empty on failure.
  if (Status st = collect_rescue_sources(options, &manifest, &absent); !st.is_ok()) absent.push_back(st.message());
  for (const std::string& name : absent) missing += name + "\r\n";
  auto rounded = [cluster_bytes](uint64_t bytes) {
    // Example: cluster_bytes 4096 and 5000 bytes give (5000 + 4095) / 4096 * 4096 = 8192.
    return cluster_bytes == 0 ? bytes : (bytes + cluster_bytes - 1) / cluster_bytes * cluster_bytes;
  };
  // The kernel is not a member, so it is counted apart; a missing source adds 0.
  uint64_t total = rounded(size_of(manifest.kernel_source));
  for (const RescueMember& m : manifest.members) total += rounded(size_of(m.source));
  return total;
}

int TavInstallWinpe(ITavNotify* notify, const RescuePlace& place, const RescueBuildOptions& options, int removable) {
  (void)removable;
  if (notify == nullptr) {
    tav::set_last_error(EINVAL);
    return 0;
  }
  NotifyClaim claim(notify);
  // When the claim is not held, 0 is returned with nothing reported.
  if (!claim.held()) return 0;
  std::string missing;
  // Only the missing list is used here; the byte count is ignored.
  TavWpeFilesExist(missing, 2, 0, options);
  if (!missing.empty()) {
    notify_report(0, svc_text(SvcText::kFileNotExist), missing.c_str());
    tav::set_last_error(ENOENT);
    return 0;
  }
  std::string why;
  // GRUB 2 is checked before anything is written.
  if (!has_grub2(place, &why)) {
    notify_report(0, "%s.", why.c_str());
    tav::set_last_error(ENOENT);
    return 0;
  }
  if (!tav::create_directories(place.rescue()) || ::chmod(place.rescue().c_str(), 0755) != 0) {
    notify_report(0, "Failed to create directory %s.", place.rescue().c_str());
    return 0;
  }
  RescueManifest manifest;
  if (Status st = build_rescue_system(options, place.rescue(), &manifest); !st.is_ok()) {
    // A cancel is not reported; other failures go to the status line.
    if (st.code() != tav::StatusCode::kCancelled) notify_report(kNotifyStatusLine, "%s", st.message().c_str());
    return 0;
  }
  // The boot-menu entry is installed only after the build succeeded.
  if (!install_grub_entry(place, &why)) {
    notify_report(0, "%s\n%s", svc_text(SvcText::kModifyMbrFailed), why.c_str());
    tav::set_last_error(EIO);
    return 0;
  }
  const std::string marker = in_root(place, kSystemMarkerPath);
  // A marker that cannot be written is only traced; the install still returns 1.
  if (!tav::create_directories(marker.substr(0, marker.rfind('/'))) || tav::write_file_atomically(marker, "") != 0) {
    TAV_TRACE(tav::kTraceError, int32_t(errno), "Create file '%s' failed.", marker.c_str());
  }
  notify_copy_progress(1, 1);
  return 1;
}

int TavIsNeedFixWinpe(const RescuePlace& place) {
  if (!grub_entry_installed(place)) return 1;
  for (const std::string& target : rescue_targets(place)) {
    if (!exists(target)) return 1;
  }
  return 0;
}

std::string TavRemoveWinpeFiles(const RescuePlace& place) {
  ::unlink(in_root(place, kSystemMarkerPath).c_str());
  std::string left;
  for (const std::string& target : rescue_targets(place)) {
    // Absent targets are not listed; only those that exist and cannot be deleted are.
    if (exists(target) && ::unlink(target.c_str()) != 0) left += target + "\r\n";
  }
  // The entry's own files (the saved configuration, its record) keep the directory until the
  // entry goes; anything else a user put there keeps it too.
  ::rmdir(place.rescue().c_str());
  return left;
}

int TavVerifyFiles(ITavNotify* notify, const RescuePlace& place, int check_rescue,
                   const std::vector<std::string>& extra_files) {
  if (notify == nullptr) {
    tav::set_last_error(EINVAL);
    return 0;
  }
  NotifyClaim claim(notify);
  if (!claim.held()) return 0;
  ByteProgress progress;
  for (const std::string& extra : extra_files) {
    if (!exists(extra)) {
      notify_report(0, "File %s not found.", extra.c_str());
      tav::set_last_error(ENOENT);
      return 0;
    }
    // Each extra file is read twice: the source and its copy in the rescue directory.
    progress.total += 2 * size_of(extra);
  }
  RescueManifest manifest;
  const std::string list = place.rescue() + "/" + kRescueListName;
  if (check_rescue != 0) {
    for (const std::string& target : rescue_targets(place)) {
      if (!exists(target)) {
        notify_report(0, "File %s not found.", target.c_str());
        tav::set_last_error(ENOENT);
        return 0;
      }
    }
    std::string text;
    if (tav::read_whole_file(list, &text) != 0 || !RescueManifest::from_ini(text, &manifest)) {
      return crc_incorrect(list);
    }
    // The kernel counts twice (source and installed copy), the initramfs once and each member's
    // source once.
    progress.total += 2 * manifest.kernel_size + manifest.initrd_size;
    for (const RescueMember& m : manifest.members) progress.total += m.size;
  }
  // The reading starts only after every total is known, so progress has its full size from the
  // first byte.
  if (check_rescue != 0) {
    const std::string kernel = place.rescue() + "/" + kRescueKernelName;
    const std::string initrd = place.rescue() + "/" + kRescueInitrdName;
    uint32_t source = 0, target = 0;
    // The kernel against its source, or against the list when the source has gone (a kernel
    // update removed it): the installed one still boots.
    if (exists(manifest.kernel_source)) {
      if (!crc_of(manifest.kernel_source, &progress, &source)) return 0;
    } else {
      // With the source gone, the recorded sum stands in for it, so only the installed kernel is
      // compared.
      source = manifest.kernel_crc;
    }
    if (!crc_of(kernel, &progress, &target)) return 0;
    // The installed kernel must match both its source now and the sum recorded at build time.
    if (source != target || target != manifest.kernel_crc) return crc_incorrect(kernel);
    if (!crc_of(initrd, &progress, &target)) return 0;
    if (target != manifest.initrd_crc) return crc_incorrect(initrd);
    for (const RescueMember& m : manifest.members) {
      // Every member's source must still exist; a missing one fails with ENOENT.
      if (!exists(m.source)) {
        notify_report(0, "File %s not found.", m.source.c_str());
        tav::set_last_error(ENOENT);
        return 0;
      }
      if (!crc_of(m.source, &progress, &source)) return 0;
      // The message names the initramfs, the member and the source that changed.
      if (source != m.crc) return crc_incorrect(initrd + " (" + m.path + ", made from " + m.source + ")");
    }
  }
  for (const std::string& extra : extra_files) {
    // The copy is looked up by file name alone: "a/b/file.bin" is checked against
    // rescue()/file.bin.
    const std::string target = place.rescue() + "/" + extra.substr(extra.rfind('/') + 1);
    uint32_t a = 0, b = 0;
    // A failed or cancelled read of either file ends the check with 0.
    if (!crc_of(extra, &progress, &a) || !crc_of(target, &progress, &b)) return 0;
    if (a != b) return crc_incorrect(target);
  }
  notify_copy_progress(1, 1);
  return 1;
}
