// What the pages of the disk backup wizard fill in, and the job it becomes. The main program
// (TavWin).
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "services/service_client.h"

namespace tav::app {

class DiskCatalog;

struct BackupWizardData {
  std::string imageDisplayName;  // the chosen path as shown
  std::string imageDir;          // folder of the volume files, ending with "/"
  std::string imageName;         // base name, without ".ego"
  int appendToImage = 0;         // 1: the snapshot is added to the existing set
  int backupMode = 1;            // 1 full, 2 incremental, 3 differential
  int compressLevel = 1;         // 0 none, 1 normal, 2 high
  int autoSplit = 1;             // 1: the destination's file system decides the volume size
  uint64_t splitSize = 0;        // volume size in bytes when not automatic
  std::string comment;           // at most 512 characters
  int isTaskWizard = 0;
  int overwriteFull = 0;

  // The disks the wizard offers; the selection lives in their flags (a disk's whole_disk, a
  // partition's selected). Not owned.
  DiskCatalog* catalog = nullptr;
};

// The disk whose partitions are selected (the only one: a backup holds one disk), or null.
_DISK_INFOMATION* selected_disk(const BackupWizardData& data);
// The selected partitions of that disk, in table order.
std::vector<BACKUP_PARTITION_INFO*> selected_partitions(const BackupWizardData& data);

// The service's backup job for the wizard's choices: the disk, the partitions by number (none
// for a whole disk), the folder without its trailing "/", the base name, mode, compression,
// volume size (0: automatic) and comment.
services::BackupJobArgs backup_job_args(const BackupWizardData& data);

// The names of a backup mode (1-3) and a compression level (0-2); "unknown" for others.
QString backup_mode_text(uint32_t mode);
QString compression_text(uint32_t level);

}  // namespace tav::app
