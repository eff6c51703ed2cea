// Access checks by the rights of a caller's user, in a child process that takes them on.
#include "daemons/tavserv/caller_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "format/image_name.h"

namespace tav::serv {

// gid is replaced by the user's primary group when the user is known. Otherwise the given gid
// stays and groups is left empty.
void fill_caller_groups(uid_t uid, gid_t gid, Caller* caller) {
  caller->uid = uid;
  caller->gid = gid;
  caller->groups.clear();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return;
  caller->gid = pw.pw_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 64 slots are too few, getgrouplist fails and sets count to the number needed, so one
  // retry with that size follows. A second failure leaves groups empty.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return;
  }
  groups.resize(size_t(count));
  caller->groups = groups;
}

bool caller_may_access(const Caller& caller, const std::string& path, int mode) {
  // A root caller needs no switch: access checks the service's own rights.
  if (caller.uid == 0) return ::access(path.c_str(), mode) == 0;
  // A service that is not root cannot take on another user, so it answers yes only for a caller
  // with its own uid.
  if (::geteuid() != 0) return caller.uid == ::geteuid() && ::access(path.c_str(), mode) == 0;
  // Everything the child needs is prepared here: after fork() it only makes system calls.
  const std::vector<gid_t> groups = caller.groups;
  const char* p = path.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups and gid are set before uid, because after dropping to the caller's uid the child
    // could no longer change them. Any failure exits with 2, which reads as no access.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(caller.gid, caller.gid, caller.gid) != 0 ||
        ::setresuid(caller.uid, caller.uid, caller.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(::access(p, mode) == 0 ? 0 : 1);
  }
  int status = 0;
  // waitpid is retried on EINTR; any other failure counts as no access.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Only exit code 0 from the child means the access check passed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Status check_storage_names(const std::string& dir, const std::string& base) {
  if (dir.empty() || dir[0] != '/') {
    return Status::invalid_argument("the storage directory \"" + dir + "\" is not an absolute path");
  }
  if (base.empty() || base.find('/') != std::string::npos || base == "." || base == "..") {
    return Status::invalid_argument("the base name \"" + base + "\" is not a file name");
  }
  return Status::ok();
}

Status check_storage_readable(const Caller& caller, const std::string& dir, const std::string& base,
                              bool* access_denied) {
  *access_denied = false;
  struct stat st {};
  // The path must exist and be a directory; stat follows links, so a link to a directory passes.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Status::not_found(dir + ": no such directory");
  if (!caller_may_access(caller, dir, R_OK | X_OK)) {
    *access_denied = true;
    return Status::invalid_argument(dir + ": the caller may not read this storage directory");
  }
  std::vector<img::VolumeFileName> names;
  // Every volume file of base must be readable by the caller. The first one that is not is named
  // in the error.
  if (Status s = img::list_volume_names(dir, base, false, &names); !s.is_ok()) return s;
  if (names.empty()) return Status::not_found("no volume file of \"" + base + "\" in " + dir);
  for (const img::VolumeFileName& v : names) {
    const std::string path = dir + "/" + v.name;
    if (!caller_may_access(caller, path, R_OK)) {
      *access_denied = true;
      return Status::invalid_argument(path + ": the caller may not read this volume file");
    }
  }
  return Status::ok();
}

}  // namespace tav::serv
