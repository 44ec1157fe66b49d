// The daemon's global pipe as the helper and the tray reach it.
#pragma once

#include <string>

namespace platform {
class PipeConnection;
}

namespace DaemonPipe {

// Connects to the daemon's global pipe: the one in root's runtime folder
// (the system's daemon) first, then the one in this account's own (a daemon
// this user runs in its console mode). Only a server running as root or as
// this account is written to: the path is walked without following links
// and the server's credentials are checked (platform::ConnectPipeOfUser).
// Tries both again until `timeoutMs` has passed (0: each once, no wait);
// false when none answered.
bool Connect(platform::PipeConnection& connection, int timeoutMs);

}  // namespace DaemonPipe
