#include "platform/trusted_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/path_walk.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The owner rule shared by folders, links and the file.
bool OwnedByTrustedAccount(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

Error CheckTrustedProgram(const std::string& path, std::string& reason) {
  const auto rule = [](const std::string& shown, const struct stat& st, bool last) -> std::string {
    if (!OwnedByTrustedAccount(st)) return "\"" + shown + "\" belongs to the account " + std::to_string(st.st_uid);
    if (!last) return OpenFolderReason(shown, st);
    if (!S_ISREG(st.st_mode)) return "\"" + shown + "\" is not a regular file";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return "\"" + shown + "\" is writable by group or others (mode " + OctalMode(st.st_mode) + ")";
    }
    return {};
  };
  // Only the trusted account could have put a link of its own into a folder
  // that passed: the link is followed, its target walked by the same rule (a
  // system's /bin -> usr/bin, /usr/bin/sh -> dash).
  const auto followLink = [](const std::string& shown, const struct stat& st) -> std::string {
    if (!OwnedByTrustedAccount(st)) return "\"" + shown + "\" is a link of the account " + std::to_string(st.st_uid);
    return {};
  };
  UniqueFd program;
  return WalkPath(path, rule, followLink, program, reason);
}

}  // namespace platform
