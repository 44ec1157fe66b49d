/*
 * Finds a desktop folder by reading one assignment from the user's user-dirs.dirs as text.
 * DesktopFolder serves the process's own user and follows links; DesktopFolderOfUser serves a
 * given account and opens the file step by step with stricter checks. Both read through ReadCapped
 * and hand the text to DesktopFrom. A file that cannot be used becomes empty text, which leads to
 * the same fallback as no assignment: Desktop under the home.
 */
#include "platform/user_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/environment.h"
#include "platform/unique_fd.h"

namespace platform {

namespace {

constexpr const char* kDesktopVariable = "XDG_DESKTOP_DIR";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Stops at one character, so "/" stays the root folder, while "/a//" becomes "/a".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The value of one assignment line after "NAME=", or none when it is not of
// the allowed form.
std::optional<std::string> AllowedValue(const std::string& text, const std::string& home) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string value;
  bool closed = false;
  std::size_t at = 1;
  // "$HOME" is the one expansion allowed, and only at the start.
  bool fromHome = false;
  // text[0] is the quote, so $HOME fills 1 to 5 and text[6] must end the name. For "$HOME/Bureau"
  // reading goes on at 6, and the value is "/Bureau", slash included. "$HOMEX" does not match, and
  // its "$" is then refused in the loop.
  if (text.compare(1, 5, "$HOME") == 0 && (text.size() > 6 && (text[6] == '/' || text[6] == '"'))) {
    fromHome = true;
    at = 6;
  }
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      closed = true;
      ++at;
      break;
    }
    // Unescaped, "$" and the backquote would start an expansion in a shell. A NUL would cut the
    // path short once it is used as a C string.
    if (c == '$' || c == '`' || c == '\0') return std::nullopt;
    // A backslash before any other character falls through and is kept, as in a shell's double
    // quotes: \$ gives $, but \n stays as two characters.
    if (c == '\\' && at + 1 < text.size()) {
      const char next = text[at + 1];
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        value += next;
        ++at;
        continue;
      }
    }
    value += c;
  }
  if (!closed) return std::nullopt;
  while (at < text.size() && IsBlank(text[at])) ++at;
  // After the closing quote only blanks or a comment may follow: "/a" # note is accepted, "/a"b is
  // not.
  if (at < text.size() && text[at] != '#') return std::nullopt;
  if (fromHome) return WithoutTrailingSlashes(home + value);
  if (value.empty() || value.front() != '/') return std::nullopt;
  return WithoutTrailingSlashes(value);
}

// Reads at most kUserDirsMaxBytes of a regular file open on `fd`; `owner`,
// when given, must own it. The reason it does not count, else empty.
std::string ReadCapped(const UniqueFd& fd, const std::optional<std::uint32_t>& owner, std::string& content) {
  // The checks use the open descriptor, so they hold for the very file that is read, even if its
  // path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (owner && st.st_uid != *owner) return "owned by another account";
  if (st.st_size > static_cast<off_t>(kUserDirsMaxBytes)) return "larger than 16 KiB";
  // One byte more than the limit is asked for: a file that grew after fstat then fills 16385 bytes
  // and is refused below, instead of being cut silently in the middle of a line.
  content.assign(kUserDirsMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd.Get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoText(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kUserDirsMaxBytes) return "larger than 16 KiB";
  content.resize(filled);
  return {};
}

std::string DesktopFrom(const std::string& content, const std::string& home) {
  if (auto value = UserDirsValue(content, kDesktopVariable, home)) return *value;
  return WithoutTrailingSlashes(home) + "/Desktop";
}

}  // namespace

std::optional<std::string> UserDirsValue(const std::string& content, const std::string& variable,
                                         const std::string& home) {
  std::optional<std::string> result;
  bool assigned = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::size_t at = start;
    while (at < end && IsBlank(content[at])) ++at;
    const std::string line = content.substr(at, end - at);
    start = end + 1;
    // The "=" is part of the comparison, so XDG_DESKTOP_DIR2= does not match XDG_DESKTOP_DIR, nor
    // does a line that starts with "#".
    if (line.compare(0, variable.size() + 1, variable + "=") != 0) continue;
    assigned = true;
    // A later assignment replaces the result even when its value is refused: "/a" followed by an
    // unquoted b gives none, not "/a".
    result = AllowedValue(line.substr(variable.size() + 1), home);
  }
  return assigned ? result : std::nullopt;
}

std::string DesktopFolder() {
  std::string home;
  GetEnvironmentVariable("HOME", home);
  if (home.empty()) {
    if (const auto account = FindUserById(CurrentUserId())) home = account->home;
  }
  std::string config;
  GetEnvironmentVariable("XDG_CONFIG_HOME", config);
  if (config.empty() || config.front() != '/') config = home + "/.config";
  std::string content;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which ReadCapped then refuses as no regular
  // file.
  const UniqueFd fd(::open((config + "/user-dirs.dirs").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.IsValid() || !ReadCapped(fd, std::nullopt, content).empty()) content.clear();
  return DesktopFrom(content, home);
}

std::string DesktopFolderOfUser(const UserAccount& account, std::string* refused) {
  std::string content;
  std::string reason;
  // The home itself comes from the account database and may lie behind a
  // link an administrator made; below it nothing is followed.
  const UniqueFd home(::open(account.home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd config;
  UniqueFd file;
  // Each step opens relative to the descriptor before it, so a folder renamed or replaced after
  // its open cannot redirect the next step. With O_DIRECTORY and O_NOFOLLOW together a link gives
  // ENOTDIR, hence the double wording of that reason below.
  if (home.IsValid()) config.Reset(::openat(home.Get(), ".config", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (config.IsValid()) {
    file.Reset(::openat(config.Get(), "user-dirs.dirs", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    // `file` held no descriptor, so Reset closed nothing and errno is still openat's. ENOENT is
    // the ordinary case of a user without the file and gives no reason.
    if (!file.IsValid() && errno != ENOENT) reason = errno == ELOOP ? "a link" : ErrnoText(errno);
  } else if (home.IsValid() && errno != ENOENT) {
    reason = ".config: " + std::string(errno == ENOTDIR ? "not a folder or a link" : ErrnoText(errno));
  }
  if (file.IsValid()) reason = ReadCapped(file, account.uid, content);
  // ReadCapped may fail halfway and leave part of the file in `content`; that part must not decide
  // the folder.
  if (!reason.empty()) content.clear();
  if (refused != nullptr) *refused = reason;
  return DesktopFrom(content, account.home);
}

}  // namespace platform
