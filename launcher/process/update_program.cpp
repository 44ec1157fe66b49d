#include "launcher/process/update_program.h"

#include <mutex>
#include <string>

#include "launcher/core/logger.h"
#include "launcher/foundation/strongbox.h"
#include "platform/file_system.h"
#include "platform/named_lock.h"
#include "platform/private_file.h"
#include "platform/process_identity.h"
#include "platform/runtime_dir.h"

namespace UpdateProgram {

namespace {

constexpr const char* kUpdateMarker = UpdateProgram::kMarker;
constexpr const char* kRecordName = "Orvalon_UPDATE_PROGRAM";
// "<pid> <start ticks>\n" is far shorter.
constexpr std::size_t kMaxRecordBytes = 64;

// Guards `noted`; its pid is 0 when no update program is noted.
std::mutex notedMutex;
platform::ProcessIdentity noted;

bool ReadRecord(platform::ProcessIdentity& identity) {
  const std::string path = platform::NamedObjectPath(kRecordName);
  std::string text;
  // Only a file of the daemon's own account that nobody else may touch.
  return !path.empty() && !platform::ReadPrivateFile(path, kMaxRecordBytes, text) &&
         platform::ProcessIdentity::FromText(text, identity);
}

// The running update program's identity; false when there is none.
bool RunningIdentity(platform::ProcessIdentity& identity) {
  {
    std::lock_guard<std::mutex> lock(notedMutex);
    if (noted.pid != 0 && platform::IsProcessRunning(noted)) {
      identity = noted;
      return true;
    }
  }
  // The record counts only while an update holds the marker: a record left
  // by a daemon that ended with no update running names nothing.
  if (platform::IsNamedObjectHeld(kUpdateMarker) && ReadRecord(identity) && platform::IsProcessRunning(identity)) {
    return true;
  }
  // The unit's restart that the package's maintainer scripts make removes
  // the runtime folder, marker and record with it; the strongbox's owner
  // records stay, and the update program owns its package's copy there.
  if (const std::optional<platform::ProcessIdentity> owner = ToolBox::Security::RunningUpdateProgram()) {
    identity = *owner;
    return true;
  }
  return false;
}

}  // namespace

bool Note(std::uint32_t pid) {
  platform::ProcessIdentity identity;
  if (platform::IdentifyProcess(pid, identity)) return false;
  {
    std::lock_guard<std::mutex> lock(notedMutex);
    noted = identity;
  }
  const std::string path = platform::NamedObjectPath(kRecordName);
  if (path.empty() || platform::ReplacePrivateFile(path, identity.ToText() + "\n")) {
    Logger::Warn("[UpdateProgram::Note] The update program [" + std::to_string(pid) +
                 "] could not be recorded in the runtime folder: a restarted daemon will not know it.");
  }
  return true;
}

std::optional<std::uint32_t> Running() {
  platform::ProcessIdentity identity;
  if (!RunningIdentity(identity)) return std::nullopt;
  return identity.pid;
}

bool IsRunning(std::uint32_t pid) {
  platform::ProcessIdentity identity;
  return RunningIdentity(identity) && identity.pid == pid;
}

void Forget() {
  {
    std::lock_guard<std::mutex> lock(notedMutex);
    noted = {};
  }
  const std::string path = platform::NamedObjectPath(kRecordName);
  if (!path.empty()) platform::RemoveFile(path);
}

void ForgetInMemoryForTests() {
  std::lock_guard<std::mutex> lock(notedMutex);
  noted = {};
}

}  // namespace UpdateProgram
