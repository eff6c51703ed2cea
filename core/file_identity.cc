// Switching the calling thread's file-system identity.
#include "core/file_identity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tav {

ScopedFileIdentity::ScopedFileIdentity(const FileIdentity& who) {
  if (::geteuid() != 0) {
    ok_ = who.uid == 0 || who.uid == ::geteuid();
    return;
  }
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return;
  saved_groups_.resize(size_t(count));
  if (count > 0 && ::getgroups(count, saved_groups_.data()) != count) return;
  // Passing -1 changes nothing and returns the current fsgid, which is the value the destructor
  // puts back.
  saved_gid_ = gid_t(::setfsgid(gid_t(-1)));
  if (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) return;
  // From here on, the destructor restores the groups and the fsgid.
  switched_ = true;
  ::setfsgid(who.gid);
  ::setfsuid(who.uid);
  // setfsuid and setfsgid return the previous value rather than an error, so the switch is checked
  // by reading each value back with -1.
  ok_ = uid_t(::setfsuid(uid_t(-1))) == who.uid && gid_t(::setfsgid(gid_t(-1))) == who.gid;
}

ScopedFileIdentity::~ScopedFileIdentity() {
  if (!switched_) return;
  ::setfsuid(0);
  ::setfsgid(saved_gid_);
  ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
}

}  // namespace tav
