#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/strongbox.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <set>
#include <thread>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/json_value.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/zyl_ins_path.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/operations_local.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/process_identity.h"

namespace ToolBox::Security {

namespace {

using ToolBox::Quoted;

// Set once by the first successful initialisation, under `initMutex`;
// `ready` publishes them to the threads that read them without the lock.
std::mutex initMutex;
std::string strongboxPath;
bool softMode = false;
int holdDelay = 0;
std::atomic<bool> ready{false};

const std::string kNoPath;

// An entry's owner record lies beside it, named after it with this suffix.
constexpr const char* kOwnerSuffix = ".owner";

bool IsOwnerRecordName(const std::string& name) {
  const std::size_t suffix = std::char_traits<char>::length(kOwnerSuffix);
  return name.size() > suffix && name.compare(name.size() - suffix, suffix, kOwnerSuffix) == 0;
}

// The entries (top-level names) this process made and still uses; the
// cleanup leaves them alone.
std::mutex entriesMutex;
std::set<std::string> liveEntries;

void Register(const std::string& name) {
  std::lock_guard<std::mutex> lock(entriesMutex);
  liveEntries.insert(name);
}

void Unregister(const std::string& name) {
  std::lock_guard<std::mutex> lock(entriesMutex);
  liveEntries.erase(name);
}

bool IsRegistered(const std::string& name) {
  std::lock_guard<std::mutex> lock(entriesMutex);
  return liveEntries.count(name) != 0;
}

// The top-level entry of the strongbox that holds `path`; empty when the
// path is not strictly inside the strongbox.
std::string TopLevelName(const std::string& path) {
  const std::string base = strongboxPath + "/";
  if (strongboxPath.empty() || path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return {};
  const std::string name = path.substr(base.size(), path.find('/', base.size()) - base.size());
  return name == "." || name == ".." || IsOwnerRecordName(name) ? std::string() : name;
}

std::string OwnerRecordPath(const std::string& name) { return strongboxPath + "/" + name + kOwnerSuffix; }

// An owner record: the process's identity on its first line, then, for an
// update program, a line with this word.
constexpr const char* kUpdateProgramWord = "update";

std::string OwnerRecordText(const platform::ProcessIdentity& owner, OwnerKind kind) {
  return owner.ToText() + "\n" + (kind == OwnerKind::kUpdateProgram ? std::string(kUpdateProgramWord) + "\n" : "");
}

// Reads the owner record at `path`; false when there is none of that form.
bool ReadOwnerRecord(const std::string& path, platform::ProcessIdentity& owner, OwnerKind& kind) {
  std::string text;
  if (platform::ReadRegularFile(path, 256, text)) return false;
  const std::size_t end = text.find('\n');
  std::string rest = end == std::string::npos ? std::string() : text.substr(end + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
  kind = rest == kUpdateProgramWord ? OwnerKind::kUpdateProgram : OwnerKind::kInstaller;
  // A record counts only with the account its process ran as.
  return (rest.empty() || kind == OwnerKind::kUpdateProgram) &&
         platform::ProcessIdentity::FromText(text.substr(0, end), owner) && owner.account.has_value();
}

// Whether the owner record of the entry names a process that still runs.
bool HasLivingOwner(const std::string& name) {
  platform::ProcessIdentity owner;
  OwnerKind kind = OwnerKind::kInstaller;
  return ReadOwnerRecord(OwnerRecordPath(name), owner, kind) && platform::IsProcessRunning(owner);
}

// Removes a whole top-level entry with its owner record.
bool DropEntry(const std::string& name) {
  const bool removed = ToolBox::File::Delete(strongboxPath + "/" + name);
  if (removed) {
    Unregister(name);
    ToolBox::File::Delete(OwnerRecordPath(name));
  }
  return removed;
}


// Lets a test observe the strongbox at the points the hold delay marks.
void Hold(const std::string& message) {
  if (holdDelay > 0) {
    Logger::RawDebug(message + std::to_string(holdDelay) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(holdDelay));
  }
}

int ReadHoldDelay() {
  std::string value = ToolBox::GetEnv("TVX_LAUNCHER_SECU_HOLD");
  if (value.empty()) {
    return 0;
  }
  try {
    return std::stoi(value);
  } catch (const std::exception&) {
    Logger::RawWarn("[ToolBox::Security::InitStrongboxRepoDirPath] Ignoring the value [" + value +
                    "] of TVX_LAUNCHER_SECU_HOLD: not a decimal number of milliseconds.");
    return 0;
  }
}

// A new folder inside the strongbox named by the seconds since 1970, the
// next free number when that name is taken. The creation itself is the
// test, so that two callers never get the same folder.
std::string CreateNumberedFolder() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  for (;; ++seconds) {
    std::string candidate = strongboxPath + "/" + std::to_string(seconds);
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      Register(std::to_string(seconds));
      return candidate;
    }
    if (ec || !std::filesystem::exists(candidate, ec)) {
      Logger::Error("[ToolBox::Security::BuildNewTempFolderPath] Failed to create destination folder " +
                    Quoted(candidate) + ".");
      return candidate;
    }
  }
}

// A source whose name could make the copy the strongbox itself, or a folder
// above it, is refused.
bool IsAcceptedSourceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && ToolBox::File::IsValidFileName(name);
}

// The helper's "processFile" action with type 0 (copy), as the local web
// service sends it: 0 when the helper answered, with `copied` set from its
// Boolean answer.
std::int32_t CopyAsUser(const RosetteRequestInfo& request, const std::string& source, const std::string& destination,
                        bool& copied) {
  Logger::Debug("[Operations::AsUser::ProcessFile] Trying to do operation with these parameters:\n[ProcessingType]:[0]\n"
                "[src]:[" + source + "]\n[dest]:[" + destination + "]\n");
  auto action = JSON::MakeObject();
  action->Set("action", JSON::MakeString("processFile", false));
  action->Set("type", JSON::MakeNumber("0"));
  action->Set("src", JSON::MakeString(source, true));
  action->Set("dest", JSON::MakeString(destination, true));
  JSON::ValuePtr content;
  std::int32_t code = Operations::AsUser::RunOperationByUserExtension(request, "run", action, content);
  if (code != 0) {
    return code;
  }
  if (content && content->IsBool()) {
    copied = content->IsTrue();
    if (copied) {
      Logger::Debug("[Operations::AsUser::ProcessFile] Call successful!");
    }
  } else {
    Logger::Error("[Operations::AsUser::ProcessFile] Invalid JSON structure returned by the sub-process! Current structure: " +
                  (content ? content->ToString() : std::string("NULL")));
  }
  return 0;
}

bool IsReadableByService(const std::string& source) {
  if (LauncherCore::GetContext() == FileAndFoldersManager::kContextTest) {
    return true;
  }
  return Operations::Local::CheckFile(source, Operations::Local::kCheckExists, Operations::Local::kAccessRead);
}

// Copies the source into the daemon's temporary folder through the
// requesting user's helper; the proxy's path, or empty.
std::string CopyThroughUser(const RosetteRequestInfo& request, const std::string& source, const std::string& name) {
  Logger::Internal("[FunctionalCore::Security::PutInStrongBox] The targeted file " + Quoted(source) +
                   " is unreadable by the service. Trying to make a local copy by the user.");
  std::string temporary;
  if (!FileAndFoldersManager::GetFolder(FOLDER_INTERNAL_DATA_TEMP_PATH, temporary, false)) {
    Logger::Error("[FunctionalCore::Security::PutInStrongBox] Failed to resolve FOLDER_INTERNAL_DATA_TEMP_PATH folder!");
    return {};
  }
  std::string proxy = temporary + "/" + name;
  ToolBox::File::Delete(proxy);
  bool copied = false;
  if (CopyAsUser(request, source, proxy, copied) != 0 || !copied) {
    Logger::Error("[FunctionalCore::Security::PutInStrongBox] Failed to make a local copy of the file " +
                  Quoted(source) + " to " + Quoted(proxy) + "!");
    return {};
  }
  return proxy;
}

}  // namespace

bool InitStrongboxRepoDirPath() {
  std::lock_guard<std::mutex> lock(initMutex);
  if (ready.load()) {
    return true;
  }
  int context = LauncherCore::GetContext();
  if (context < 0 || context == FileAndFoldersManager::kContextUser || context > FileAndFoldersManager::kContextTest) {
    Logger::Error("[ToolBox::Security::InitStrongboxRepoDirPath] ToolBox::Security cannot be used outside Admin context.");
    return false;
  }
  std::string folder;
  if (!FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, folder, false) || folder.empty()) {
    Logger::Error("[ToolBox::Security::InitStrongboxRepoDirPath] Failed to retrieve SECURITY_REPOSITORY folder value.");
    return false;
  }
  strongboxPath = folder + "/DataSafe";
  softMode = Config::IsActivated(Config::BYPASS_SANDBOX);
  holdDelay = ReadHoldDelay();
  if (ToolBox::File::IsExisting(strongboxPath) && !ToolBox::File::IsDirectory(strongboxPath)) {
    ToolBox::File::Delete(strongboxPath);
  }
  if (Operations::Local::MakeFolder(strongboxPath)) {
    Logger::Internal("[ToolBox::Security::InitStrongboxRepoDirPath] Successfully created the given folder [" +
                     strongboxPath + "].");
  } else {
    Logger::Warn("[ToolBox::Security::InitStrongboxRepoDirPath] Failed to create data folder: " + strongboxPath);
  }
  ready.store(true);
  return true;
}

const std::string& GetStrongBoxPath(bool initialise) {
  if (initialise) {
    InitStrongboxRepoDirPath();
  }
  return ready.load() ? strongboxPath : kNoPath;
}

namespace {

// PutInStrongBox, hashing what it copies when `md5` is given.
std::optional<std::string> CopyIntoStrongBox(const RosetteRequestInfo& request, const std::string& source,
                                             std::string* md5, std::uint64_t maxBytes) {
  if (!InitStrongboxRepoDirPath()) {
    return std::nullopt;
  }
  std::string name = ZYLInsPath(source).GetFileName();
  if (!IsAcceptedSourceName(name)) {
    Logger::Error("[ToolBox::Security::PutInStrongBox] Refused the source " + Quoted(source) +
                  ": its file name is not a valid file name.");
    return std::nullopt;
  }
  // A fresh folder of its own: the destination cannot exist yet, and no
  // other request's copy is ever replaced.
  std::string entryFolder = CreateNumberedFolder();
  std::string destination = entryFolder + "/" + name;

  std::string from = source;
  std::string proxy;
  if (!IsReadableByService(source)) {
    proxy = CopyThroughUser(request, source, name);
    if (proxy.empty()) {
      DropEntry(TopLevelName(entryFolder));
      return std::nullopt;
    }
    from = proxy;
  }
  // One regular file, measured once before the daemon opens it: anything
  // else (a folder of sparse files would be copied whole) is refused before
  // a byte is written. The size is checked against what the caller expects
  // and against the space, and the copy takes no more: the file lies in a
  // folder of the user's, who can name a sparse file as large as the free
  // space, or grow it for nothing the moment root opens it.
  platform::FileInfo measured;
  const bool regular = !platform::GetFileInfo(from, measured, false) && measured.isRegular;
  if (!regular) {
    Logger::Error("[ToolBox::Security::PutInStrongBox] Refused the source " + Quoted(from) +
                  ": it is not a regular file.");
    DropEntry(TopLevelName(entryFolder));
    return std::nullopt;
  }
  if (measured.size > maxBytes) {
    Logger::Error("[ToolBox::Security::PutInStrongBox] Refused the source " + Quoted(from) + ": its " +
                  std::to_string(measured.size) + " bytes exceed the " + std::to_string(maxBytes) +
                  " bytes expected.");
    DropEntry(TopLevelName(entryFolder));
    return std::nullopt;
  }
  if (!ToolBox::File::EnsureFreeSpaceKB(strongboxPath, measured.size + kFreeSpaceMargin)) {
    Logger::Error("[ToolBox::Security::PutInStrongBox] There is not enough space in the strongbox " +
                  Quoted(strongboxPath) + " for the copy of " + Quoted(from) + " (" + std::to_string(measured.size) +
                  " bytes).");
    DropEntry(TopLevelName(entryFolder));
    return std::nullopt;
  }
  std::string hash;
  const bool copied =
      ToolBox::File::CopyAndHash(from, destination, md5 != nullptr ? *md5 : hash, measured.size);
  if (!copied) {
    Logger::Error("[FunctionalCore::Security::PutInStrongBox] Failed to make the final copy from " + Quoted(from) +
                  " to " + Quoted(destination) + ".");
    DropEntry(TopLevelName(entryFolder));
    return std::nullopt;
  }
  Logger::Deep("[FunctionalCore::Security::PutInStrongBox] The final copy from " + Quoted(from) + " to " +
               Quoted(destination) + " is successful.");
  if (!proxy.empty()) {
    Hold("[FunctionalCore::Security::PutInStrongBox] TVX_LAUNCHER_SECU_HOLD > Sleeping for ");
    ToolBox::File::Delete(proxy);
  }
  Hold("[FunctionalCore::Security::PutInStrongBox] TVX_LAUNCHER_SECU_HOLD > Sleeping for ");
  return destination;
}

}  // namespace

std::optional<std::string> PutInStrongBox(const RosetteRequestInfo& request, const std::string& source,
                                          std::uint64_t maxBytes) {
  return CopyIntoStrongBox(request, source, nullptr, maxBytes);
}

std::optional<std::string> PutInStrongBox(const RosetteRequestInfo& request, const std::string& source,
                                          std::string& md5, std::uint64_t maxBytes) {
  return CopyIntoStrongBox(request, source, &md5, maxBytes);
}

int DeleteFromStrongBox(const std::string& path) {
  Hold("[FunctionalCore::Security::DeleteFromStrongBox] TVX_LAUNCHER_SECU_HOLD > Sleeping for ");
  if (!InitStrongboxRepoDirPath()) {
    return 0;
  }
  std::error_code baseError;
  std::error_code targetError;
  std::filesystem::path base = std::filesystem::weakly_canonical(strongboxPath, baseError);
  std::filesystem::path target = std::filesystem::weakly_canonical(path, targetError);
  std::filesystem::path relativePath = target.lexically_relative(base);
  std::string relative = relativePath.string();
  if (baseError || targetError || relative.empty() || relative.find("..") != std::string::npos) {
    Logger::Warn("[ToolBox::Security::DeleteFromStrongBox] The given path " + Quoted(path) + " is not in the strongbox.");
    return 0;
  }
  Logger::RawInternal("[ToolBox::Security::DeleteFromStrongBox] Current relative path: [" + relative + "]");
  if (softMode) {
    Logger::RawInternal("[ToolBox::Security::DeleteFromStrongBox] SOFT mode: no delete of [" + path + "] !");
    return 1;
  }
  if (!ToolBox::File::Delete(path)) {
    return -1;
  }
  // A copy's own folder goes with its last content.
  if (std::distance(relativePath.begin(), relativePath.end()) == 2) {
    std::error_code ignored;
    std::filesystem::remove(target.parent_path(), ignored);
  }
  // An entry that is gone has no owner any more.
  const std::string name = relativePath.begin()->string();
  if (name != "." && !IsOwnerRecordName(name) && !ToolBox::File::IsExisting(strongboxPath + "/" + name)) {
    Unregister(name);
    ToolBox::File::Delete(OwnerRecordPath(name));
  }
  return 1;
}

bool CleanupStrongBox() {
  if (!InitStrongboxRepoDirPath()) {
    Logger::RawInternal("[ToolBox::Security::CleanupStrongBox] The strongbox has not been initialized...");
    return false;
  }
  if (softMode) {
    Logger::RawInternal("[ToolBox::Security::CleanupStrongBox] SOFT mode: no delete done !");
    return true;
  }
  std::vector<std::string> names;
  if (!ToolBox::File::List(strongboxPath, names)) {
    Logger::RawWarn("[ToolBox::Security::CleanupStrongBox] Failed to list the content of this folder: " +
                    Quoted(strongboxPath));
    return false;
  }
  // Entry by entry: what a request of this process still uses, and what a
  // running installer or update program owns, stays.
  bool result = true;
  for (const std::string& name : names) {
    if (IsOwnerRecordName(name)) {
      // A record whose entry is gone.
      const std::string entry = name.substr(0, name.size() - std::char_traits<char>::length(kOwnerSuffix));
      if (!ToolBox::File::IsExisting(strongboxPath + "/" + entry)) ToolBox::File::Delete(strongboxPath + "/" + name);
      continue;
    }
    if (IsRegistered(name)) {
      Logger::RawInternal("[ToolBox::Security::CleanupStrongBox] Kept the element in use: " + Quoted(name));
      continue;
    }
    if (HasLivingOwner(name)) {
      Logger::RawInternal("[ToolBox::Security::CleanupStrongBox] Kept the element of a running program: " +
                          Quoted(name));
      continue;
    }
    if (!DropEntry(name)) {
      Logger::RawWarn("[ToolBox::Security::CleanupStrongBox] Failed to delete the element: " +
                      Quoted(strongboxPath + "/" + name));
      result = false;
    }
  }
  if (result) {
    Logger::RawInternal("[ToolBox::Security::CleanupStrongBox] Successfully cleaned the strongbox " +
                        Quoted(strongboxPath) + ".");
  }
  return result;
}

bool RecordOwner(const std::string& path, const platform::ProcessHandle& process, OwnerKind kind) {
  if (!InitStrongboxRepoDirPath()) return false;
  const std::string name = TopLevelName(path);
  platform::ProcessIdentity owner;
  if (name.empty() || platform::IdentifyProcess(process, owner)) {
    Logger::Warn("[ToolBox::Security::RecordOwner] No owner recorded for " + Quoted(path) + " (process " +
                 std::to_string(process.Pid()) + ").");
    return false;
  }
  if (platform::ReplacePrivateFile(OwnerRecordPath(name), OwnerRecordText(owner, kind))) {
    Logger::Warn("[ToolBox::Security::RecordOwner] Failed to record the owner of " + Quoted(path) + ".");
    return false;
  }
  Logger::Internal("[ToolBox::Security::RecordOwner] The strongbox entry " + Quoted(name) + " belongs to the process " +
                   owner.ToText() + ".");
  return true;
}

bool HandOver(const std::string& path, const platform::ProcessHandle& process, OwnerKind kind) {
  if (!RecordOwner(path, process, kind)) return false;
  Unregister(TopLevelName(path));
  return true;
}

bool HasRunningOwner(const std::string& path) {
  if (!InitStrongboxRepoDirPath()) return false;
  const std::string name = TopLevelName(path);
  return !name.empty() && HasLivingOwner(name);
}

namespace {

// The first running process that an owner record of `wanted` kind names.
std::optional<platform::ProcessIdentity> RunningOwner(OwnerKind wanted) {
  if (!InitStrongboxRepoDirPath()) return std::nullopt;
  std::vector<std::string> names;
  if (!ToolBox::File::List(strongboxPath, names)) return std::nullopt;
  for (const std::string& name : names) {
    platform::ProcessIdentity owner;
    OwnerKind kind = OwnerKind::kInstaller;
    if (IsOwnerRecordName(name) && ReadOwnerRecord(strongboxPath + "/" + name, owner, kind) && kind == wanted &&
        platform::IsProcessRunning(owner)) {
      return owner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<platform::ProcessIdentity> RunningUpdateProgram() { return RunningOwner(OwnerKind::kUpdateProgram); }

std::optional<platform::ProcessIdentity> RunningInstaller() { return RunningOwner(OwnerKind::kInstaller); }

std::string BuildNewTempFolderPath() {
  if (!InitStrongboxRepoDirPath()) {
    return {};
  }
  std::string candidate = CreateNumberedFolder();
  Hold("[FunctionalCore::Security::BuildNewTempFolderPath] TVX_LAUNCHER_SECU_HOLD > Sleeping for ");
  return candidate;
}

StrongBoxEntry::StrongBoxEntry(const RosetteRequestInfo& request, const std::string& source, bool deleteOnDestroyArg,
                               std::uint64_t maxBytes) {
  if (!ToolBox::File::IsExisting(source)) {
    Logger::Error("[ToolBox::Security::StrongBoxEntry] Invalid path! The path " + Quoted(source) + " does not exist.");
  }
  std::optional<std::string> copy = PutInStrongBox(request, source, maxBytes);
  if (copy) {
    sourcePath = source;
    strongboxPath = *copy;
    deleteOnDestroy = deleteOnDestroyArg;
    valid = true;
    isFile = true;
  }
}

StrongBoxEntry::StrongBoxEntry(const RosetteRequestInfo& request, const std::string& source, bool deleteOnDestroyArg,
                               WithMd5, std::uint64_t maxBytes) {
  std::optional<std::string> copy = CopyIntoStrongBox(request, source, &md5, maxBytes);
  if (copy) {
    sourcePath = source;
    strongboxPath = *copy;
    deleteOnDestroy = deleteOnDestroyArg;
    valid = true;
    isFile = true;
  }
}

StrongBoxEntry::StrongBoxEntry() : strongboxPath(BuildNewTempFolderPath()) {
  if (!strongboxPath.empty()) {
    deleteOnDestroy = true;
    valid = true;
  }
}

StrongBoxEntry::~StrongBoxEntry() {
  if (!deleteOnDestroy) {
    return;
  }
  try {
    if (DeleteFromStrongBox(strongboxPath) == 1) {
      Logger::Internal("[ToolBox::Security::StrongBoxEntry] Successfully deleted strongbox entry " +
                       Quoted(strongboxPath) + ", which was a copy of " + Quoted(sourcePath) + ".");
    } else {
      Logger::Error("[ToolBox::Security::StrongBoxEntry] Failed to delete the strongbox entry " +
                    Quoted(strongboxPath) + ", which was a copy of " + Quoted(sourcePath) + ".");
    }
  } catch (...) {
    // A destructor throws nothing.
  }
}

void ResetStrongBoxForTests() {
  std::lock_guard<std::mutex> lock(initMutex);
  ready.store(false);
  strongboxPath.clear();
  softMode = false;
  holdDelay = 0;
  std::lock_guard<std::mutex> entries(entriesMutex);
  liveEntries.clear();
}

}  // namespace ToolBox::Security
