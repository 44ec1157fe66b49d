#include "platform/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <sstream>
#include <vector>

#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

Error Refused(std::string& reason, const std::string& text) {
  reason = text;
  return Error{kAccessDenied, 0};
}

std::string Octal(mode_t mode) {
  std::ostringstream out;
  out << std::oct << (mode & 07777);
  return out.str();
}

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

// The owner rule shared by folders, links and the file.
bool OwnedByTrustedAccount(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

Error CheckTrustedProgram(const std::string& path, std::string& reason) {
  reason.clear();
  if (path.empty() || path.front() != '/') return Refused(reason, "the path is not absolute");
  for (const std::string& element : PathElements(path)) {
    if (element == "." || element == "..") return Refused(reason, "the path holds a \".\" or \"..\" element");
  }
  std::deque<std::string> remaining;
  for (std::string& element : PathElements(path)) remaining.push_back(std::move(element));
  if (remaining.empty()) return Refused(reason, "the path names no file");

  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.IsValid()) return LastErrno();
  std::string walked;
  int links = 0;
  for (;;) {
    struct stat st {};
    if (::fstat(current.Get(), &st) != 0) return LastErrno();
    const std::string shown = walked.empty() ? "/" : walked;
    if (!OwnedByTrustedAccount(st)) {
      return Refused(reason, "\"" + shown + "\" belongs to the account " + std::to_string(st.st_uid));
    }
    if (remaining.empty()) {
      if (!S_ISREG(st.st_mode)) return Refused(reason, "\"" + shown + "\" is not a regular file");
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Refused(reason, "\"" + shown + "\" is writable by group or others (mode " + Octal(st.st_mode) + ")");
      }
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return Refused(reason, "\"" + shown + "\" is not a folder");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Refused(reason, "the folder \"" + shown + "\" is writable by group or others (mode " + Octal(st.st_mode) +
                                 ")");
    }
    const std::string element = std::move(remaining.front());
    remaining.pop_front();
    if (element == ".") continue;
    walked = element == ".." ? walked.substr(0, walked.rfind('/')) : walked + "/" + element;
    UniqueFd next(::openat(current.Get(), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsValid()) return LastErrno();
    struct stat linkCheck {};
    if (::fstat(next.Get(), &linkCheck) != 0) return LastErrno();
    // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
    if (S_ISLNK(linkCheck.st_mode)) {
      // Only the trusted account could have put a link of its own into a
      // folder that passed: the link is followed, its target walked by the
      // same rule (a system's /bin -> usr/bin, /usr/bin/sh -> dash).
      if (!OwnedByTrustedAccount(linkCheck)) {
        return Refused(reason, "\"" + walked + "\" is a link of the account " + std::to_string(linkCheck.st_uid));
      }
      if (++links > kMostLinks) return Refused(reason, "\"" + walked + "\" is one link too many");
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(next.Get(), "", target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return LastErrno();
      target.resize(static_cast<std::size_t>(length));
      std::vector<std::string> elements = PathElements(target);
      remaining.insert(remaining.begin(), elements.begin(), elements.end());
      walked = walked.substr(0, walked.rfind('/'));
      if (target.front() == '/') {
        current = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.IsValid()) return LastErrno();
        walked.clear();
      }
      continue;
    }
    current = std::move(next);
  }
}

}  // namespace platform
