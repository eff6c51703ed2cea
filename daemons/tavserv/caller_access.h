// What a caller of the service may do with a path by the rights of its own user: the service
// runs as root, but opens and creates storage files only where the caller itself could.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/status.h"

#include "daemons/tavserv/job.h"

namespace tav::serv {

// Fills uid, gid and groups of `caller` from the user database for `uid` (a uid it does not know
// keeps `gid` as given and no supplementary groups).
void fill_caller_groups(uid_t uid, gid_t gid, Caller* caller);

// Whether `caller` may access `path` with `mode` (R_OK, W_OK, X_OK bits), checked by a child
// process running with the caller's uid, gid and groups. A root caller may always.
bool caller_may_access(const Caller& caller, const std::string& path, int mode);

// The storage of a request before anything is looked at: `dir` an absolute path, `base` a file
// name. invalid_argument otherwise.
Status check_storage_names(const std::string& dir, const std::string& base);

// A storage a job reads: `dir` an existing directory the caller may read and enter, and every
// volume file of `base` in it one the caller may read. not_found when the directory or the
// volume files are not there; invalid_argument with *access_denied set when the caller's rights
// are missing (the message names the file).
Status check_storage_readable(const Caller& caller, const std::string& dir, const std::string& base,
                              bool* access_denied);

}  // namespace tav::serv
