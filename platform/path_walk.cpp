/*
 * Resolves an absolute path by hand, one openat per element, so that the caller's rule judges each
 * element through the descriptor the walk goes on from. WalkPath keeps three things in step: the
 * descriptor reached, its path as text and the queue of elements still to come. A link's target is
 * put at the front of that queue.
 */
#include "platform/path_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <sstream>
#include <vector>

#include "platform/file_system.h"

namespace platform {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

Error Refused(std::string& reason, const std::string& text) {
  reason = text;
  return Error{kAccessDenied, 0};
}

// O_PATH is enough for fstat and openat and needs no read permission on the folder.
UniqueFd OpenRoot() { return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The text a link of `fd` holds.
Error ReadLink(const UniqueFd& fd, std::string& target) {
  target.assign(PATH_MAX, '\0');
  // With an empty path readlinkat reads the link behind the descriptor, so the link that was
  // judged is the one read.
  const ssize_t length = ::readlinkat(fd.Get(), "", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return LastErrno();
  target.resize(static_cast<std::size_t>(length));
  return {};
}

}  // namespace

std::string OctalMode(mode_t mode) {
  std::ostringstream out;
  // The mask drops the file type: 0100644 gives 644.
  out << std::oct << (mode & 07777);
  return out.str();
}

std::string OpenFolderReason(const std::string& shown, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0) return {};
  return "the folder \"" + shown + "\" is writable by group or others (mode " + OctalMode(st.st_mode) + ")";
}

Error WalkPath(const std::string& path, const PathElementRule& rule, const PathLinkRule& followLink, UniqueFd& last,
               std::string& reason) {
  reason.clear();
  if (path.empty() || path.front() != '/') return Refused(reason, "the path is not absolute");
  std::deque<std::string> remaining;
  for (std::string& element : PathElements(path)) {
    if (element == "." || element == "..") return Refused(reason, "the path holds a \".\" or \"..\" element");
    remaining.push_back(std::move(element));
  }
  if (remaining.empty()) return Refused(reason, "the path names no file");

  UniqueFd current = OpenRoot();
  if (!current.IsValid()) return LastErrno();
  std::string walked;
  int links = 0;
  for (;;) {
    struct stat st {};
    if (::fstat(current.Get(), &st) != 0) return LastErrno();
    const std::string shown = walked.empty() ? "/" : walked;
    const bool isLast = remaining.empty();
    // The element reached is judged before the next one is opened, so the rule sees "/" first.
    if (std::string refusal = rule(shown, st, isLast); !refusal.empty()) return Refused(reason, refusal);
    if (isLast) {
      last = std::move(current);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return Refused(reason, "\"" + shown + "\" is not a folder");
    const std::string element = std::move(remaining.front());
    remaining.pop_front();
    if (element == ".") continue;  // only a link's target holds these
    // From "/a/b" a ".." gives "/a", and from "/a" the empty text, which stands for the root.
    walked = element == ".." ? walked.substr(0, walked.rfind('/')) : walked + "/" + element;
    UniqueFd next(::openat(current.Get(), element.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsValid()) return LastErrno();
    struct stat linkCheck {};
    if (::fstat(next.Get(), &linkCheck) != 0) return LastErrno();
    // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
    if (!S_ISLNK(linkCheck.st_mode)) {
      current = std::move(next);
      continue;
    }
    if (std::string refusal = followLink(walked, linkCheck); !refusal.empty()) return Refused(reason, refusal);
    // The 41st link is refused, which also ends a loop of links.
    if (++links > kMostLinks) return Refused(reason, "\"" + walked + "\" is one link too many");
    std::string target;
    if (const Error error = ReadLink(next, target)) return error;
    const std::vector<std::string> elements = PathElements(target);
    // With "b" still to come, a link to "../x" makes the queue "..", "x", "b".
    remaining.insert(remaining.begin(), elements.begin(), elements.end());
    // A relative target starts in the folder that holds the link. The descriptor still refers to
    // that folder, so only the text steps back.
    walked = walked.substr(0, walked.rfind('/'));
    if (target.front() == '/') {
      current = OpenRoot();
      if (!current.IsValid()) return LastErrno();
      walked.clear();
    }
  }
}

Error WalkWithoutLinks(const std::string& path, const PathElementRule& rule, UniqueFd& last, std::string& reason) {
  const auto noLink = [](const std::string& shown, const struct stat&) { return "\"" + shown + "\" is a link"; };
  return WalkPath(path, rule, noLink, last, reason);
}

}  // namespace platform
