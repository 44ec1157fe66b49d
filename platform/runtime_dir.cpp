/*
 * Picks the folder for runtime objects and builds object paths in it. The override is looked up
 * first, then the account decides. An empty string means "no folder" and passes through
 * NamedObjectPath to its caller.
 */
#include "platform/runtime_dir.h"

#include <unistd.h>

#include "platform/environment.h"

namespace platform {

namespace {

std::string Override() {
  std::string value;
  GetEnvironmentVariable("ZYLLD_RUNTIME_DIR", value);
  return value;
}

}  // namespace

std::string RuntimeDirectory() {
  std::string overridden = Override();
  if (!overridden.empty()) return overridden;
  if (::geteuid() == 0) return "/run/Quorvane";
  std::string xdg;
  GetEnvironmentVariable("XDG_RUNTIME_DIR", xdg);
  // Without this check the result would be "/Quorvane", a folder at the root of the file system.
  if (xdg.empty()) return {};
  return xdg + "/Quorvane";
}

std::string RuntimeDirectoryOfUser(std::uint32_t uid) {
  std::string overridden = Override();
  if (!overridden.empty()) return overridden;
  if (uid == 0) return "/run/Quorvane";
  return "/run/user/" + std::to_string(uid) + "/Quorvane";
}

// A NUL would end the path early once it is used as a C string.
bool IsPlainObjectName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string NamedObjectPath(const std::string& name) {
  std::string folder = RuntimeDirectory();
  if (folder.empty() || !IsPlainObjectName(name)) return {};
  return folder + "/" + name;
}

}  // namespace platform
