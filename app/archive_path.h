// The backup file a user types or picks on the archive page: which folder, base name and file it
// means, what is there already, and whether a backup can go there. The main program (TavWin).
#pragma once

#include <string>
#include <vector>

namespace tav::app {

struct ArchivePath {
  std::string folder;   // ends with "/"; empty when the text names none
  std::string name;     // the file name as typed (may lack ".ego")
  std::string base;     // the base name of the volume files
  std::string file;     // the volume file meant: folder + name, ".ego" added when missing
  bool folder_exists = false;
  bool file_exists = false;  // `file` exists (any kind of file)
  bool disk_image = false;   // a backup set of `base` exists in the folder
};

// Reads `text` (trimmed): the part after the last "/" is the name. An existing volume file's
// base name is read from the file (so "imbackup3.ego" means the set "imbackup").
ArchivePath analyse_archive_path(const std::string& text);

enum class ArchiveProblem {
  kNone,
  kNoName,             // no file name yet
  kInvalidChar,        // the name holds one of \ : * ? " < > |
  kNoFolder,           // neither the folder nor a folder it could be made in exists
  kReadOnly,           // the folder (or where it would be made) cannot be written
  kOnBackupPartition,  // it lies on a partition this backup reads
  kNeedExisting,       // an incremental or differential backup needs an existing set
  kNotDiskImage,       // an existing file that is not a disk backup's volume
};

struct ArchiveVerdict {
  bool valid = false;
  ArchiveProblem problem = ArchiveProblem::kNone;
  bool new_folder = false;  // valid, and the folder is still to be made (the backup asks)
};

// Whether a backup of `backup_mode` (1 full, 2 incremental, 3 differential) can be written to
// `path`; `backup_mount_points` are where the partitions being backed up are mounted.
ArchiveVerdict check_archive_path(const ArchivePath& path, int backup_mode,
                                  const std::vector<std::string>& backup_mount_points);

inline constexpr char kInvalidNameChars[] = "\\:*?\"<>|";

}  // namespace tav::app
