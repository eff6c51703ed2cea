// An export in the service: one partition of a snapshot written as a raw partition image file
// that the caller names. The storage is read, and the file created, renamed into place and (on
// failure) removed, with the caller's own rights: the file belongs to the caller and lands only
// where the caller may write; the service adds nothing but the job's progress and questions.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "daemons/tavserv/job.h"

namespace tav::serv {

struct ExportJobRequest {
  std::string dir;         // storage folder, absolute
  std::string base;        // base name of the volume files
  uint32_t snapshot = 0;   // number as `tav list` shows it; 0 the newest
  uint32_t partition = 0;  // number as `tav list` shows it, from 1
  std::string outfile;     // absolute
  bool replace = false;    // an existing regular file may be replaced
};

// The request alone: absolute paths, a file name as base, a partition from 1.
Status check_export_request(const ExportJobRequest& request);

// The job's thread: the checks (the storage readable by the caller, the snapshot and partition
// there, the output name free or replaceable, its temporary file created as the caller), told
// through `checked`; then the copy. *finished: the sector count on success, else -1 with why
// (the file removed), or -1 with the file kept when damaged data was let go on.
void run_export_job(Job* job, const ExportJobRequest& request, const ChecksDone& checked, JobEvent* finished);

}  // namespace tav::serv
