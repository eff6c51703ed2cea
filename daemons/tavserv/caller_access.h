// What a caller of the service may do with a path by the rights of its own user: the service
// runs as root, but opens and creates storage files only where the caller itself could.
#pragma once

#include <sys/types.h>

#include <string>

#include "daemons/tavserv/job.h"

namespace tav::serv {

// Fills uid, gid and groups of `caller` from the user database for `uid` (a uid it does not know
// keeps `gid` as given and no supplementary groups).
void fill_caller_groups(uid_t uid, gid_t gid, Caller* caller);

// Whether `caller` may access `path` with `mode` (R_OK, W_OK, X_OK bits), checked by a child
// process running with the caller's uid, gid and groups. A root caller may always.
bool caller_may_access(const Caller& caller, const std::string& path, int mode);

}  // namespace tav::serv
