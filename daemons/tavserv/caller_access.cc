// Access checks by the rights of a caller's user, in a child process that takes them on.
#include "daemons/tavserv/caller_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace tav::serv {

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
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return;
  }
  groups.resize(size_t(count));
  caller->groups = groups;
}

bool caller_may_access(const Caller& caller, const std::string& path, int mode) {
  if (caller.uid == 0) return ::access(path.c_str(), mode) == 0;
  if (::geteuid() != 0) return caller.uid == ::geteuid() && ::access(path.c_str(), mode) == 0;
  // Everything the child needs is prepared here: after fork() it only makes system calls.
  const std::vector<gid_t> groups = caller.groups;
  const char* p = path.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(caller.gid, caller.gid, caller.gid) != 0 ||
        ::setresuid(caller.uid, caller.uid, caller.uid) != 0) {
      ::_exit(2);
    }
    ::_exit(::access(p, mode) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tav::serv
