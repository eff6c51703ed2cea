// Mounting a snapshot partition through the service for a user who is not root: the record and
// the mount point are checked with the user's own rights (the storage's folder and every volume
// file of the record's range readable, the mount point the user's to write), then the mount
// client of services/ presents the partition. The service remembers who mounted what.
#pragma once

#include <map>
#include <string>

#include "core/status.h"
#include "daemons/tavmount/protocol/mount_info.h"
#include "daemons/tavserv/job.h"

namespace tav::serv {

// The checks before anything is mounted. invalid_argument for a record or mount point that is
// not usable, with *access_denied set when it is the user's rights that are missing.
Status check_mount_request(const Caller& caller, const mount::MountInformation& info, const std::string& mount_point,
                           bool* access_denied);

// Mounts after the checks (starts the mount daemon when needed); *reply holds the daemon's reply.
Status mount_for(const mount::MountInformation& info, const std::string& mount_point, bool allow_exec,
                 mount::MountInformation* reply);

}  // namespace tav::serv
