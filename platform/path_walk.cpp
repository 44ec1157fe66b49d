#include "platform/path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <vector>

namespace platform {
namespace {

Error Refused(std::string& reason, const std::string& text) {
  reason = text;
  return Error{kAccessDenied, 0};
}

}  // namespace

std::string OctalMode(mode_t mode) {
  std::ostringstream out;
  out << std::oct << (mode & 07777);
  return out.str();
}

Error WalkWithoutLinks(const std::string& path, const PathElementRule& rule, UniqueFd& last, std::string& reason) {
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
    const bool isLast = i == elements.size();
    const std::string shown = walked.empty() ? "/" : walked;
    // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
    if (S_ISLNK(st.st_mode)) return Refused(reason, "\"" + shown + "\" is a link");
    if (std::string refusal = rule(shown, st, isLast); !refusal.empty()) return Refused(reason, refusal);
    if (isLast) {
      last = std::move(current);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return Refused(reason, "\"" + shown + "\" is not a folder");
    walked += "/" + elements[i];
    UniqueFd next(::openat(current.Get(), elements[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsValid()) return LastErrno();
    current = std::move(next);
  }
}

}  // namespace platform
