/*
 * Walks a path from the root down, holding a descriptor of the folder reached so far. Each element
 * is opened relative to it, examined, judged, and then takes its place, so the object judged is
 * the very one the next step goes through. Checking and making folders share this walk and differ
 * in what happens at a missing element and in whether the last one must be a folder. The first
 * refusal or error ends the walk; folders made before it stay.
 */
#include "platform/user_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_system.h"
#include "platform/path_walk.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

Error Refused(std::string& reason, const std::string& text) {
  reason = text;
  return Error{kAccessDenied, 0};
}

// To be called right after the failed system call: the error is taken before the text is built, as
// building it may change errno.
Error Failed(std::string& reason, const std::string& shown, const std::string& what) {
  const Error error = LastErrno();
  reason = "\"" + shown + "\" cannot be " + what;
  return error;
}

// The reason to refuse one element, empty to go on.
std::string JudgeElement(const std::string& shown, const struct stat& st, std::uint32_t uid, bool parentSticky,
                         bool last, bool mustBeFolder) {
  if (S_ISLNK(st.st_mode)) return "\"" + shown + "\" is a link";
  // Stricter than the owner test for folders below: for uid 1000, root's own folder in /tmp is
  // refused here, though it would pass that test.
  if (parentSticky && st.st_uid != uid) {
    return "\"" + shown + "\" lies in a sticky folder and belongs to another account (uid " +
           std::to_string(st.st_uid) + ")";
  }
  if (S_ISDIR(st.st_mode)) {
    if (st.st_uid != 0 && st.st_uid != uid) {
      return "the folder \"" + shown + "\" belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    }
    return OpenFolderReason(shown, st);
  }
  if (!last || mustBeFolder) return "\"" + shown + "\" is not a folder";
  return {};
}

Error Walk(const std::string& path, std::uint32_t uid, bool create, std::string& reason) {
  reason.clear();
  if (path.empty() || path.front() != '/') return Refused(reason, "the path is not absolute");
  if (path.find('\0') != std::string::npos) return Refused(reason, "the path holds a NUL byte");
  const std::vector<std::string> elements = PathElements(path);
  // All elements are looked at before anything is opened, so a bad one at the end leaves no
  // folders made.
  for (const auto& element : elements) {
    if (element == "." || element == "..") return Refused(reason, "the path holds a \".\" or \"..\" element");
  }
  UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.IsValid()) return Failed(reason, "/", "opened");
  struct stat st {};
  if (::fstat(current.Get(), &st) != 0) return Failed(reason, "/", "examined");
  if (std::string refusal = JudgeElement("/", st, uid, false, elements.empty(), create); !refusal.empty()) {
    return Refused(reason, refusal);
  }
  bool parentSticky = (st.st_mode & S_ISVTX) != 0;
  std::string shown;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& name = elements[i];
    shown += "/" + name;
    UniqueFd next(::openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.IsValid() && errno == ENOENT) {
      // A check succeeds here: with this element missing, nothing below it can exist.
      if (!create) return {};
      // Made relative to the folder judged just before; a name that appears
      // meanwhile is opened and judged like any other.
      if (::mkdirat(current.Get(), name.c_str(), 0777) != 0 && errno != EEXIST) return Failed(reason, shown, "made");
      next.Reset(::openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.IsValid()) return Failed(reason, shown, "opened");
    if (::fstat(next.Get(), &st) != 0) return Failed(reason, shown, "examined");
    const bool last = i + 1 == elements.size();
    if (std::string refusal = JudgeElement(shown, st, uid, parentSticky, last, create); !refusal.empty()) {
      return Refused(reason, refusal);
    }
    // Taken from the element just judged, for the one inside it.
    parentSticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    current = std::move(next);
  }
  return {};
}

}  // namespace

Error CheckPathOfUser(const std::string& path, std::uint32_t uid, std::string& reason) {
  return Walk(path, uid, false, reason);
}

Error MakeFoldersOfUser(const std::string& path, std::uint32_t uid, std::string& reason) {
  return Walk(path, uid, true, reason);
}

}  // namespace platform
