#include "platform/environment.h"

#include <cstdlib>

namespace platform {

namespace {
// Guards the process environment: getenv returns a pointer into it that a
// concurrent setenv may free.
std::mutex& EnvironmentMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

std::unique_lock<std::mutex> LockEnvironment() { return std::unique_lock<std::mutex>(EnvironmentMutex()); }

bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  value.clear();
  if (name.empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  const char* found = ::getenv(name.c_str());
  if (found == nullptr) {
    return false;
  }
  value = found;
  return true;
}

void SetEnvironmentVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return;
  }
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace platform
