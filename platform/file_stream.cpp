/*
 * Opens C streams from run-time mode strings, from the standard output descriptors and from
 * temporary files without a name. Each opener first sets the stream to null and stores it only on
 * success; the caller then has to fclose it. Where a descriptor comes first, a UniqueFd owns it
 * until fdopen succeeds, and Release then leaves closing it to the stream.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// No system call has failed at this point, so the error is built by hand and stored as the last
// error.
Error InvalidMode() {
  const Error error{kInvalidParameter, EINVAL};
  SetLastError(error);
  return error;
}

}  // namespace

Error CheckOpensForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.IsValid() ? Error{} : FailedCall();
}

bool TranslateStreamMode(const std::string& mode, std::string& translated, bool& deleteOnClose) {
  translated.clear();
  deleteOnClose = false;
  if (mode.empty() || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
  translated.push_back(mode[0]);
  bool plus = false;
  bool exclusive = false;
  // Scanning stops at the comma so that the suffix is not read as flags: in "rt,ccs=UNICODE" the D
  // would otherwise ask for deletion.
  for (std::size_t i = 1; i < mode.size() && mode[i] != ','; ++i) {
    switch (mode[i]) {
      case '+': plus = true; break;
      // Exclusive creation counts only after w, so "wx" gives "wxe" but "rx" gives "re".
      case 'x': exclusive = mode[0] == 'w'; break;
      case 'D': deleteOnClose = true; break;
      default: break;  // b, t and the Windows-only letters mean nothing here
    }
  }
  // The result has a fixed order whatever the input order: "w+bD" becomes "w+e" with deleteOnClose
  // set. The final e is glibc's close-on-exec flag.
  if (plus) translated.push_back('+');
  if (exclusive) translated.push_back('x');
  translated.push_back('e');
  return true;
}

Error OpenFileStream(const std::string& path, const std::string& mode, std::FILE*& stream) {
  stream = nullptr;
  std::string translated;
  bool deleteOnClose = false;
  if (!TranslateStreamMode(mode, translated, deleteOnClose)) return InvalidMode();
  std::FILE* opened = std::fopen(path.c_str(), translated.c_str());
  if (opened == nullptr) return FailedCall();
  if (deleteOnClose && ::unlink(path.c_str()) != 0) {
    // The error is taken before fclose, which could change errno.
    const Error error = FailedCall();
    std::fclose(opened);
    return error;
  }
  stream = opened;
  return {};
}

Error OpenStandardStreamCopy(int standardDescriptor, std::FILE*& stream) {
  stream = nullptr;
  if (standardDescriptor != STDOUT_FILENO && standardDescriptor != STDERR_FILENO) return InvalidMode();
  UniqueFd copy(::fcntl(standardDescriptor, F_DUPFD_CLOEXEC, 0));
  if (!copy.IsValid()) return FailedCall();
  // fdopen refuses a mode the descriptor's access mode does not allow
  // (standard output is often write-only), so the modes are tried in turn.
  for (const char* mode : {"a+", "w+", "w"}) {
    // A refused mode leaves the copy open for the next try. Unlike fopen, fdopen does not empty
    // the file for a w mode.
    if (std::FILE* opened = ::fdopen(copy.Get(), mode)) {
      copy.Release();
      stream = opened;
      return {};
    }
  }
  return FailedCall();
}

Error OpenAnonymousTemporaryStream(const std::string& folder, const std::string& prefix, std::FILE*& stream) {
  stream = nullptr;
  std::string pattern = folder;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated copy,
  // and unlink then uses that same buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.IsValid()) return FailedCall();
  if (::unlink(name.data()) != 0) return FailedCall();
  std::FILE* opened = ::fdopen(fd.Get(), "w+");
  if (opened == nullptr) return FailedCall();
  fd.Release();
  stream = opened;
  return {};
}

}  // namespace platform
