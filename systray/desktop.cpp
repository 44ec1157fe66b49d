#include "systray/desktop.h"

#include <cstdio>
#include <sstream>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace systray {

namespace {

// user-dirs.dirs holds a few lines; a longer file is not read.
constexpr std::uint64_t kMaxUserDirsBytes = 64 * 1024;

}  // namespace

void OpenWithDesktop(const std::string& target) {
  // The handle reaps the opener when it ends.
  platform::StartRequest request;
  request.argv = {"xdg-open", target};
  request.discardOutput = false;
  platform::StartedProcess started;
  if (const platform::Error error = platform::StartProcess(request, started)) {
    std::fprintf(stderr, "Lumivane: xdg-open could not be started (error %u)\n", error.code);
  }
}

std::string DesktopFolderOf(const std::string& userDirs, const std::string& home) {
  std::istringstream lines(userDirs);
  std::string line;
  const std::string key = "XDG_DESKTOP_DIR=";
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      if (home.empty()) return {};
      value = home + value.substr(5);
    }
    return !value.empty() && value.front() == '/' ? value : std::string();
  }
  return {};
}

std::string UserDesktopFolder() {
  std::string home;
  platform::GetEnvironmentVariable("HOME", home);
  std::string config;
  if (!platform::GetEnvironmentVariable("XDG_CONFIG_HOME", config) || config.empty()) {
    if (home.empty()) return {};
    config = home + "/.config";
  }
  std::string text;
  if (platform::ReadRegularFile(config + "/user-dirs.dirs", kMaxUserDirsBytes, text)) return {};
  return DesktopFolderOf(text, home);
}

}  // namespace systray
