#include "platform/module.h"

#include <dlfcn.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

#include "platform/unique_fd.h"

namespace platform {

Error ExecutablePath(std::string& path) {
  path.clear();
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return FailedCall();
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

std::vector<std::string> ProgramArguments() {
  std::vector<std::string> arguments;
  UniqueFd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!file.IsValid()) {
    return arguments;
  }
  // The kernel caps the argument area (ARG_MAX); the whole text is read.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  // Each argument ends with a NUL.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(text.substr(start));
      break;
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::string path = info.dli_fname;
  // The main program's entry carries its name as started (often empty or
  // relative) rather than its path; the kernel's link names the file itself.
  std::string executable;
  if ((path.empty() || path[0] != '/') && !ExecutablePath(executable)) {
    path = executable;
  }
  return path;
}

}  // namespace platform
