#pragma once
// Tests that need a small, fillable file system: a tmpfs of a given size
// mounted over a folder inside a private mount namespace of the calling
// process (a forked child), so nothing is seen outside it and the mount ends
// with the child. Needs root.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace platform::testing {

// Enters a private mount namespace and mounts a tmpfs with `options`
// ("size=1m,mode=0755") over `folder`; false when any step fails.
inline bool MountPrivateTmpfs(const std::string& folder, const char* options) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
}

// Whether this process may do so (root with the right to mount, not an
// unprivileged container): tried in a child over /tmp, which the child's
// private namespace alone sees.
inline bool CanMountPrivateTmpfs() {
  if (::geteuid() != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(MountPrivateTmpfs("/tmp", "size=64k") ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform::testing
