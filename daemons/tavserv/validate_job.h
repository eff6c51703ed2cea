// A validation in the service: a snapshot of a storage read back and checked, the storage's
// folder and volume files checked first with the caller's own rights.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "daemons/tavserv/job.h"

namespace tav::serv {

struct ValidateJobRequest {
  std::string dir;        // storage folder, absolute
  std::string base;       // base name of the volume files
  uint32_t snapshot = 0;  // number from 1 as `tav list` shows it; 0 the newest
};

// The request alone: an absolute folder, a file name as base. invalid_argument otherwise.
Status check_validate_request(const ValidateJobRequest& request);

// By the caller's rights: the folder and every volume file of the base name readable.
// invalid_argument (with *access_denied when it is the caller's rights) or not_found.
Status prepare_validate(const Caller& caller, const ValidateJobRequest& request, bool* access_denied);

// Runs the validation on the job's thread and fills *finished (result 0 when every unit read
// and checked; a run in which damaged data was let go on by an Ignore answer fails).
void run_validate(Job* job, const ValidateJobRequest& request, JobEvent* finished);

}  // namespace tav::serv
