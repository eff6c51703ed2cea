// A backup in the service: the request as a client sends it, its checks (by the rights of the
// caller's user) before anything is written, and the run on the job's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "daemons/tavserv/job.h"
#include "disk/disk.h"

namespace tav::serv {

struct BackupJobRequest {
  std::string source;  // block device or disk image file, absolute
  std::string dir;     // storage directory, absolute
  std::string base;    // base name of the volume files
  std::vector<uint32_t> partitions;  // numbers of the partitions; empty: all that can be
  uint32_t type = 0;                 // 0 choose, 1 full, 2 incremental, 3 differential
  uint32_t compress = 1;             // 0 none, 1 normal, 2 high
  uint64_t volume_limit_bytes = 0;   // 0: no limit (FAT: 4 GiB - 1)
  std::string comment;
  bool no_snapshot = false;
};

// A request that passed every check, with the disks opened and their partitions selected.
struct PreparedBackup {
  BackupJobRequest request;
  std::vector<std::unique_ptr<_DISK_INFOMATION>> disks;  // linked in this order for the run
  std::string dir;  // without trailing slashes
  bool dir_exists = false;
  bool storage_exists = false;
  uint32_t kind = 1;  // tav::img::BackupType of the new snapshot
  uint64_t volume_limit_bytes = 0;
  bool ask_before_creating = false;  // a client's job asks before it makes the storage directory
};

// The checks that need nothing but the request itself (paths absolute, names and numbers in
// range). invalid_argument with the reason.
Status check_backup_request(const BackupJobRequest& request);

// The checks against the system, by the rights of `caller`: the source exists and is a disk (a
// disk image file the caller can read), the storage directory (or the nearest existing parent)
// is one the caller may read and write, it does not lie on a partition being backed up, and
// the volume limit holds the disk's descriptor areas. Opens the disk and selects the
// partitions. invalid_argument or not_found (kAccessDenied: see access_denied) otherwise.
// Nothing is created or changed.
Status prepare_backup(const Caller& caller, const BackupJobRequest& request, PreparedBackup* out,
                      bool* access_denied);

// Runs the backup on the calling thread (the job's own) through the job's record: loads the
// storage it extends, makes the storage directory (after asking the owner when
// ask_before_creating), runs the engine and gives the new files to the caller's user. Fills
// *finished with the result (first volume, or -1), whether it was cancelled and why it failed.
void run_backup(Job* job, PreparedBackup* backup, JobEvent* finished);

}  // namespace tav::serv
