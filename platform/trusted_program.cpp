#include "platform/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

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

// The owner rule shared by folders and the file.
bool OwnedByTrustedAccount(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

Error CheckTrustedProgram(const std::string& path, std::string& reason) {
  reason.clear();
  if (path.empty() || path.front() != '/') return Refused(reason, "the path is not absolute");
  std::vector<std::string> elements;
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    std::string element = path.substr(start, end - start);
    if (element == "." || element == "..") return Refused(reason, "the path holds a \".\" or \"..\" element");
    if (!element.empty()) elements.push_back(std::move(element));
    start = end + 1;
  }
  if (elements.empty()) return Refused(reason, "the path names no file");

  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.IsValid()) return LastErrno();
  std::string walked;
  for (std::size_t i = 0;; ++i) {
    struct stat st {};
    if (::fstat(current.Get(), &st) != 0) return LastErrno();
    const std::string shown = walked.empty() ? "/" : walked;
    const bool last = i == elements.size();
    if (!OwnedByTrustedAccount(st)) {
      return Refused(reason, "\"" + shown + "\" belongs to the account " + std::to_string(st.st_uid));
    }
    if (last) {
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
    walked += "/" + elements[i];
    UniqueFd next(::openat(current.Get(), elements[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsValid()) return LastErrno();
    struct stat linkCheck {};
    if (::fstat(next.Get(), &linkCheck) != 0) return LastErrno();
    // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
    if (S_ISLNK(linkCheck.st_mode)) return Refused(reason, "\"" + walked + "\" is a link");
    current = std::move(next);
  }
}

}  // namespace platform
