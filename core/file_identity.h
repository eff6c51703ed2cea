// Acting on files with another user's rights from a process that runs as root: the calling
// thread's file-system identity (fsuid, fsgid and supplementary groups) switched for a scope. The
// kernel then checks that user's rights on every path component, gives files the thread creates
// that user and group, and drops root's file capabilities (overriding permissions, ownership
// checks) until the scope ends.
//
// Thread-safety: only the calling thread changes. The raw setgroups system call is used, which
// changes the groups of this thread alone (the C library's wrapper would change every thread's);
// setfsuid and setfsgid are per thread already. Threads started inside the scope inherit it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tav {

// A user as files see it.
struct FileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

class ScopedFileIdentity {
 public:
  // Takes on `who` for the calling thread. Without the right to switch (the process is not
  // root), nothing changes, and ok() is true only when `who` is root or the process's own user:
  // never act with more rights than `who` has.
  explicit ScopedFileIdentity(const FileIdentity& who);
  ~ScopedFileIdentity();
  ScopedFileIdentity(const ScopedFileIdentity&) = delete;
  ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;

  // True when file operations in the scope run with `who`'s rights (or fewer).
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool switched_ = false;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

}  // namespace tav
