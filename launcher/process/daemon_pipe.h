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

// The daemon's answer to SetPath, written back on the message's connection
// once the message has been handled, as the compact JSON {"rc": N}: done
// (the folder moved), refused (the sender may not move it), failed (the
// folder could not be set, or the message named none) or not stored (the
// daemon could not write its folder table, so it kept the folder it had).
// A reader that knows fewer answers takes a number it does not know for no
// answer at all.
enum class SetPathAnswer : int { kDone = 0, kRefused = 1, kFailed = 2, kNotStored = 3 };
std::string SetPathAnswerMessage(SetPathAnswer answer);
// The answer a message of the daemon holds; false when it holds none.
bool ReadSetPathAnswer(const std::string& message, SetPathAnswer& answer);

}  // namespace DaemonPipe
