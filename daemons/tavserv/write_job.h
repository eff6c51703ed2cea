// Restores and clones in the service: a partition or a whole disk of a snapshot, or a partition
// or a whole disk of this machine, written onto a partition or a disk. The request is checked
// on the job's own thread before anything is written (the storage, the source and the destination
// opened with the rights of the caller where they are files, the engine's checks of the
// destination); the owner is then shown the plan and asked to go ahead, and the engine runs.
//
// Who may write what: the polkit action restore-and-clone allows the caller to have block
// devices written (and read, for a clone); disk image files, the storage's folder and volume
// files and the temporary folder are only what the caller may read or write itself.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "daemons/tavserv/job.h"

namespace tav::serv {

enum class WriteKind { kRestorePartition, kRestoreDisk, kClonePartition, kCloneDisk };

struct WriteJobRequest {
  WriteKind kind = WriteKind::kRestorePartition;
  std::string dir;        // restores: storage folder, absolute
  std::string base;       // restores: base name of the volume files
  uint32_t snapshot = 0;  // restores: number as `tav list` shows it; 0 the newest
  uint32_t number = 0;    // partition K of the snapshot, or (kRestoreDisk) its disk D, from 1
  std::string source;     // clones: DEVICE-OR-IMAGE[:K] (a partition) or the disk, absolute
  std::string dest;       // DEVICE-OR-IMAGE[:K] (a partition) or the disk, absolute
  uint32_t flags = 0;     // kWrite* of serv_protocol.h
  std::string layout;     // whole disks: "keep", "match", "proportional"; empty: chosen
  std::string temp_dir;   // partitions: folder of the temporary copy for a smaller destination
};

// The command a kind of write is told as: "restore", "clone", "clone-disk".
const char* write_command(WriteKind kind);

// The checks that need nothing but the request itself: absolute paths, a file name as base,
// numbers from 1, the flags the kind takes, a known layout. invalid_argument otherwise.
Status check_write_request(const WriteJobRequest& request);

// The job's thread: the checks (told through `checked`), then the plan (JobPlan), the yes/no
// question, and the run. Fills *finished: the result (0 done, -1 not), whether it was cancelled,
// and the JobDone text: on success what was written, on a cancel what it left behind, else why
// it failed.
void run_write_job(Job* job, const WriteJobRequest& request, const ChecksDone& checked, JobEvent* finished);

}  // namespace tav::serv
