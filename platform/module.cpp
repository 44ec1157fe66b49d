#include "platform/module.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {
Error Failed() {
  const Error error = LastErrno();
  SetLastError(error);
  return error;
}
}  // namespace

Error ExecutablePath(std::string& path) {
  path.clear();
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return Failed();
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      path.assign(buffer.data(), static_cast<size_t>(length));
      return Error{};
    }
    // The link may have been cut to the buffer: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

std::string MachineName() {
  struct utsname names {};
  return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
}

std::string KernelRelease() {
  struct utsname names {};
  return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

}  // namespace platform
