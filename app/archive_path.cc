// The archive page's path analysis.
#include "app/archive_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include "core/memory.h"
#include "image/image_catalogue.h"
#include "services/backup_location.h"

namespace tav::app {

namespace {

// True only when the name is longer than the four characters of ".ego" and ends with them in any
// case, so "x.EGO" passes but ".ego" alone does not.
bool ends_with_ego(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".ego") == 0;
}

// Only spaces and tabs are stripped, from both ends; text made only of them gives an empty string.
std::string trimmed(const std::string& text) {
  const size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const size_t b = text.find_last_not_of(" \t");
  return text.substr(a, b - a + 1);
}

// The folder itself when it exists, else its nearest existing ancestor; empty when none.
std::string existing_place(const std::string& folder) {
  std::string ancestor;
  struct stat st {};
  // Trailing slashes are dropped before the search, and a failing status from the search gives the
  // empty string that callers treat as no place.
  if (!services::existing_ancestor(services::without_trailing_slashes(folder), &ancestor, &st).is_ok()) return "";
  return ancestor;
}

}  // namespace

// The folder keeps its trailing "/": "/mnt/b/img" gives folder "/mnt/b/", name "img", file
// "/mnt/b/img.ego" and base "img". Text without "/" leaves the folder empty, so folder_exists
// stays false and nothing on disk is looked at.
ArchivePath analyse_archive_path(const std::string& text) {
  ArchivePath out;
  const std::string t = trimmed(text);
  const size_t slash = t.find_last_of('/');
  if (slash == std::string::npos) {
    out.name = t;
  } else {
    out.folder = t.substr(0, slash + 1);
    out.name = t.substr(slash + 1);
  }
  struct stat st {};
  out.folder_exists = !out.folder.empty() && ::stat(out.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Text ending in "/" names only a folder, so file and base stay empty.
  if (out.name.empty()) return out;
  out.file = out.folder + out.name + (ends_with_ego(out.name) ? "" : ".ego");
  out.base = ends_with_ego(out.name) ? out.name.substr(0, out.name.size() - 4) : out.name;
  // Nothing more is looked up when the folder does not exist, so file_exists and disk_image stay
  // false.
  if (!out.folder_exists) return out;
  out.file_exists = ::stat(out.file.c_str(), &st) == 0;
  // Only a name typed with ".ego" is probed as a volume. When TavIsDiskVol accepts it, the
  // function returns here, and base is taken from the parsed path only when that parse succeeds.
  // All three parsed strings are freed whatever the parse gave.
  if (out.file_exists && ends_with_ego(out.name)) {
    uint32_t major = 0, minor = 0;
    if (TavIsDiskVol(out.file.c_str(), &major, &minor) == 1) {
      char *file_name = nullptr, *directory = nullptr, *base_name = nullptr;
      if (libtavimg_parse_image_pathfilename(out.file.c_str(), &file_name, &directory, &base_name) == 1) {
        out.base = base_name;
        out.disk_image = true;
      }
      libtavpub_xfree(file_name);
      libtavpub_xfree(directory);
      libtavpub_xfree(base_name);
      return out;
    }
  }
  // The folder is searched for volumes of `base` only when the file is missing or the name lacks
  // ".ego". An existing ".ego" file that TavIsDiskVol did not accept skips the search and keeps
  // disk_image false.
  if (!out.file_exists || !ends_with_ego(out.name)) {
    bool found = false;
    if (services::has_volumes(services::without_trailing_slashes(out.folder), out.base, &found).is_ok() && found) {
      out.disk_image = true;
    }
  }
  return out;
}

// The checks run in a fixed order and the first failure is the one reported. For example, a name
// with ":" in a missing folder gives kInvalidChar, not kNoFolder.
ArchiveVerdict check_archive_path(const ArchivePath& path, int backup_mode,
                                  const std::vector<std::string>& backup_mount_points) {
  ArchiveVerdict v;
  // Marks the verdict invalid with the problem and returns a copy of it.
  auto refuse = [&](ArchiveProblem p) {
    v.valid = false;
    v.problem = p;
    return v;
  };
  if (path.name.empty()) return refuse(ArchiveProblem::kNoName);
  if (path.name.find_first_of(kInvalidNameChars) != std::string::npos) return refuse(ArchiveProblem::kInvalidChar);
  if (path.folder.empty()) return refuse(ArchiveProblem::kNoFolder);
  // For a folder still to be made, the checks below apply to its nearest existing ancestor, where
  // it would be created.
  const std::string place = existing_place(path.folder);
  if (place.empty()) return refuse(ArchiveProblem::kNoFolder);
  struct stat place_st {};
  if (::stat(place.c_str(), &place_st) != 0 || !S_ISDIR(place_st.st_mode)) return refuse(ArchiveProblem::kNoFolder);
  // Both write and search permission on that place are needed to create files or folders in it.
  if (::access(place.c_str(), W_OK | X_OK) != 0) return refuse(ArchiveProblem::kReadOnly);
  for (const std::string& mount_point : backup_mount_points) {
    struct stat mp {};
    // A mount point on the same device id as the place means the backup would land on a partition
    // being backed up. Empty mount points and ones stat cannot read are skipped.
    if (!mount_point.empty() && ::stat(mount_point.c_str(), &mp) == 0 && mp.st_dev == place_st.st_dev) {
      return refuse(ArchiveProblem::kOnBackupPartition);
    }
  }
  // Modes 2 and 3 continue an existing set, so they need an existing folder that holds one.
  const bool continues = backup_mode == 2 || backup_mode == 3;
  if (!path.folder_exists) {
    if (continues) return refuse(ArchiveProblem::kNeedExisting);
    v.valid = true;
    v.new_folder = true;
    return v;
  }
  // An existing file that is not a recognised volume is refused in every mode. A full backup
  // passes with either an existing set or a free name.
  if (path.file_exists && !path.disk_image) return refuse(ArchiveProblem::kNotDiskImage);
  if (continues && !path.disk_image) return refuse(ArchiveProblem::kNeedExisting);
  v.valid = true;
  return v;
}

}  // namespace tav::app
