// What the daemon publishes for the tray: its version and the ports and host
// of its local web service, read fresh from its status block for each use.
//
// The block is the file "VqLauncherSharedMemory" of a runtime folder: the
// root daemon's first, then the user's own (a daemon the user runs in its
// console mode). It counts only while its daemon holds it live, and only when
// it is a regular file of root (or, in the user's own folder, of the user)
// that nobody else may write. Its text ends at the first NUL byte, within
// its 512 bytes: four fields separated by "||" (version, HTTPS port, HTTPS
// host, HTTP port).
#pragma once

#include <string>
#include <string_view>

namespace systray {

struct LauncherState {
  int httpPort = -1;
  int httpsPort = -1;
  std::string version;
  std::string httpsHost;
};

constexpr const char* kStatusBlockName = "VqLauncherSharedMemory";
constexpr std::size_t kStatusBlockSize = 512;

// The state a block's bytes describe. Empty fields keep their places (a
// daemon without a version still has its ports in the right fields); one to
// four fields are read, any other number gives the defaults.
LauncherState ParseLauncherState(std::string_view block);

// A port as the standard text-to-int conversion reads it in base 10 (white
// space, a sign, the leading digits, the rest ignored); -1 when the field
// does not start with a number or the number is out of the int range.
int ParsePort(const std::string& field);

// The live block of the root daemon, else of the user's own daemon, else the
// defaults. Never fails.
LauncherState ReadLauncherState();

}  // namespace systray
