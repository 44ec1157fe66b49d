#include "launcher/core/file_and_folders_manager.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "launcher/core/core_text.h"
#include "launcher/core/data_pointer.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/web/operations_as_user.h"
#include "launcher/web/operations_local.h"
#include "launcher/web/rosette_request_info.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "platform/session.h"
#include "platform/user.h"

namespace {

using core_text::Join;
using core_text::Quoted;

// The 20 table names, as the save file and the configuration name folders.
const std::vector<std::pair<std::string, int>> kFolderNames = {
    {"PROGRAM_DATA", FOLDER_PROGRAM_DATA_PATH},
    {"PDATA_VQ", FOLDER_PDATA_VQ_PATH},
    {"MAIN_DATA", FOLDER_DATA_PATH},
    {"OPERATION", FOLDER_OPERATION_PATH},
    {"DEFAULT_QALENV", FOLDER_INTERNAL_DATA_DEFAULT_QALENV_PATH},
    {"INTERNAL_DATA", FOLDER_INTERNAL_DATA_PATH},
    {"TEMP", FOLDER_INTERNAL_DATA_TEMP_PATH},
    {"ICON", FOLDER_ICON_PATH},
    {"TOKEN", FOLDER_INTERNAL_DATA_TOKEN_PATH},
    {"DUMP", FOLDER_INTERNAL_DATA_DUMP_PATH},
    {"INSTALLER_INPUT", FOLDER_INSTALLER_INPUT_PATH},
    {"LOG", FOLDER_MAIN_LOG_PATH},
    {"INSTALLER_LOGS", FOLDER_INSTALLER_LOGS_PATH},
    {"SELFUPDATE_LOGS", FOLDER_SELFUPDATE_LOGS_PATH},
    {"UNINSTALL_LOGS", FOLDER_UNINSTALL_LOGS_PATH},
    {"MEDIACHECK_LOGS", FOLDER_MEDIACHECK_LOGS_PATH},
    {"USER_DATA", FOLDER_USER_DATA_PATH},
    {"MEDIA_DDL", FOLDER_MEDIA_DDL_PATH},
    {"CAF_DDL", FOLDER_CAF_DDL_PATH},
    {"INST_DDL", FOLDER_INST_DDL_PATH},
};

// The save file is read by the per-user helpers and the tray, as their users.
constexpr std::uint32_t kSaveFileMode = 0644;


struct State {
  std::atomic<int> context{0};
  std::atomic<bool> initialized{false};
  // Filled by Init before `initialized` is set, never changed afterwards.
  std::unordered_map<std::string, int> names;

  // The folder table; readers share the lock, Put takes it alone. Lock
  // order: saveMutex before tableMutex.
  std::shared_mutex tableMutex;
  std::unordered_map<int, FolderEntry> folders;

  // Held by Load and Save so the save file is never read and written at once.
  std::mutex saveMutex;
  std::string savePath;
  std::int64_t writeTime = 0;  // guarded by saveMutex

  std::mutex overrideMutex;
  std::string moduleDirectoryOverride;
  std::string systemDataFolderOverride;
};

State& state() {
  static State s;
  return s;
}

std::string ModuleDirectory() {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.overrideMutex);
    if (!s.moduleDirectoryOverride.empty()) return s.moduleDirectoryOverride;
  }
  return ToolBox::GetModuleDirectory();
}

// Reads "data.dir": false when the manager must not start (not exactly one
// line); `base` stays empty when the file is missing or unreadable.
bool ReadPointerFile(std::string& base) {
  const std::string folder = ModuleDirectory();
  const std::string pointer = folder + "/data.dir";
  std::vector<std::string> lines;
  const DataPointer found = ReadDataPointer(folder, lines, base);
  if (found == DataPointer::kMissing) {
    Logger::RawError("[FileAndFoldersManager::Init] Invalid file pointer path: " + Quoted(pointer));
    return true;
  }
  Logger::RawInternal("[FileAndFoldersManager::Init] Pointer file exists: " + Quoted(pointer));
  switch (found) {
    case DataPointer::kUntrusted:
      Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! The pointer file " + Quoted(pointer) +
                       " is not a regular file owned by root or by this account and writable by no one else.");
      return false;
    case DataPointer::kTooLong:
      Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! The pointer file " + Quoted(pointer) +
                       " is too long.");
      return false;
    case DataPointer::kUnreadable:
      Logger::RawError("[FileAndFoldersManager::Init] Failed to open this file: " + Quoted(pointer));
      return true;
    default: break;
  }
  Logger::RawInternal("[FileAndFoldersManager::Init] Pointer file content: [" + Join(lines, ", ") + "]");
  return found == DataPointer::kFound;
}

// The base when "data.dir" names none. False when there is no safe one.
bool FallbackBase(std::string& base) {
  if (platform::CurrentUserId() == 0) {
    // A root process keeps its data in the system's data folder, never under
    // a predictable name in the world-writable temporary folder.
    {
      State& s = state();
      std::lock_guard<std::mutex> lock(s.overrideMutex);
      base = s.systemDataFolderOverride.empty() ? kSystemDataFolder : s.systemDataFolderOverride;
    }
    Logger::RawWarn("[FileAndFoldersManager::Init] No base folder configured! Fallback to the system data folder: " +
                    Quoted(base));
    return true;
  }
  std::error_code ec;
  const std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (temp.empty()) {
    Logger::RawWarn("[FileAndFoldersManager::Init] temp_directory_path returned empty path! (" + ec.message() + ")");
    return true;
  }
  const std::string candidate = (std::filesystem::path(temp) / "Vtrx_Launcher_Data").string();
  // Anybody can make that name first: use it only when it is this user's own
  // folder and nobody else can write to it.
  const platform::Error error = platform::MakePrivateFolder(candidate);
  if (error.code == platform::kAccessDenied && error.errnoValue == 0) {
    Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! The fallback folder " + Quoted(candidate) +
                     " is not a folder of this user that only this user can write to. Name a data folder in " +
                     Quoted(ModuleDirectory() + "/data.dir") + ".");
    return false;
  }
  if (error) {
    Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! Cannot find a valid base folder.");
    return false;
  }
  base = candidate;
  Logger::RawWarn("[FileAndFoldersManager::Init] No base folder configured! Fallback to OS temp folder: " +
                  Quoted(base));
  return true;
}

// A program of an ordinary user (the helper, the tray) keeps its data in
// that user's own state folder, $XDG_STATE_HOME (an absolute path), else
// ~/.local/state: "Quorvane/Orvalon" there, mode 0700. The shared temporary
// folder is never used for it: a fixed name there can be taken first by
// another account.
bool UserStateBase(std::string& base) {
  std::string state = ToolBox::GetEnv("XDG_STATE_HOME");
  if (state.empty() || state.front() != '/') {
    std::string home = ToolBox::GetEnv("HOME");
    if (home.empty() || home.front() != '/') {
      const auto account = platform::FindUserById(platform::CurrentUserId());
      if (account) home = account->home;
    }
    if (home.empty() || home.front() != '/') {
      Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! This user has no home folder.");
      return false;
    }
    state = home + "/.local/state";
  }
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  for (const std::string& folder : {state + "/Quorvane", state + "/Quorvane/Orvalon"}) {
    if (const platform::Error error = platform::MakePrivateFolder(folder)) {
      Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! The folder " + Quoted(folder) +
                       " is not a folder of this user that only this user can write to.");
      return false;
    }
  }
  base = state;
  Logger::RawInternal("[FileAndFoldersManager::Init] The user's own data folder is used: " + Quoted(base));
  return true;
}

// Whether "data.dir" places the data of this program: always for root and
// for the daemon's own contexts; for a program of an ordinary user only when
// that user owns the file (the root daemon's file beside the same programs
// names root's folder, not this user's).
bool FollowsPointerFile(int context) {
  if (platform::CurrentUserId() == 0) return true;
  if (context != FileAndFoldersManager::kContextUser && context != FileAndFoldersManager::kContextUpdate) return true;
  const std::string pointer = ModuleDirectory() + "/data.dir";
  platform::FileInfo info;
  if (platform::GetFileInfo(pointer, info, false)) return false;
  if (info.owner == platform::CurrentUserId()) return true;
  Logger::RawInternal("[FileAndFoldersManager::Init] The pointer file " + Quoted(pointer) +
                      " belongs to another account: it is not followed.");
  return false;
}

// True when making `parent` the parent of `id` would close a cycle.
bool WouldCycle(int id, int parent) {
  std::vector<int> seen;
  for (int item = parent; item != 0;) {
    if (item == id) return true;
    if (std::find(seen.begin(), seen.end(), item) != seen.end()) return true;
    seen.push_back(item);
    FolderEntry entry;
    if (!FileAndFoldersManager::FindEntry(item, entry)) return false;
    item = entry.baseItem;
  }
  return false;
}

std::string RequestText(const RosetteRequestInfo* request) { return request ? request->ToString() : "N/A"; }

// A folder asked for by a web request is made by the requesting user's
// helper, as that user: making it as the daemon's account (root) would hand
// the user a root-owned folder at a place of the user's choosing. A call that
// reports failure counts as not created.
bool MakeFolderAsUser(const RosetteRequestInfo& request, const std::string& path) {
  bool created = false;
  return Operations::AsUser::MakeFolder(request, path, created) == 0 && created;
}

// Whether `path` lies inside the daemon's own data folder. Only the daemon
// may write there, so no user's helper can make a folder in it; what a user
// may write there is a folder made for that user alone.
bool InsideDaemonsData(const std::string& path) {
  FolderEntry entry;
  std::string data;
  if (!FileAndFoldersManager::FindEntry(FOLDER_DATA_PATH, entry) || !entry.ResolvePath(data) || data.empty()) {
    return false;
  }
  const std::string inside = std::filesystem::path(data).lexically_normal().string() + "/";
  const std::string given = std::filesystem::path(path).lexically_normal().string();
  return given.size() > inside.size() && given.compare(0, inside.size(), inside) == 0;
}

}  // namespace

bool FileAndFoldersManager::Init(int context) {
  State& s = state();
  Logger::RawInternal("[FileAndFoldersManager::Init] Initializing with this context: " + std::to_string(context));
  if (s.initialized) return true;

  s.context = context;
  s.names.clear();
  for (const auto& [name, id] : kFolderNames) s.names.emplace(name, id);

  Logger::RawInternal("[FileAndFoldersManager::Init] Determining standard path depending on context");
  std::string base;
  if (context == kContextTest) {
    Logger::RawInternal("[FileAndFoldersManager::Init] Tinkering with QMB_TVX_TMP as we are in TVX context");
    // Unset, the variable would put the data at "/LauncherData", at the root
    // of the file system; the fallback below applies instead.
    if (const std::string tvx = ToolBox::GetEnv("QMB_TVX_TMP"); !tvx.empty()) base = tvx + "/LauncherData";
  } else if (!FollowsPointerFile(context)) {
    if (!UserStateBase(base)) return false;
  } else {
    Logger::RawInternal("[FileAndFoldersManager::Init] Trying to read pointer file as we are in Service/admin context");
    if (!ReadPointerFile(base)) return false;
    // A base that the pointer file names and the process cannot use fails the
    // start; it is never replaced by another place.
    if (!base.empty() && (!MkFolder(FOLDER_PROGRAM_DATA_PATH, base, nullptr) ||
                          platform::CheckAccess(base, true, true, true))) {
      Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! The base folder " + Quoted(base) +
                       " named by the pointer file cannot be used.");
      return false;
    }
    // Root writes its logs, copies and programs' folders below the base: a
    // base another account owns (or a link in its place) would let that
    // account swap any of them.
    if (!base.empty() && platform::CurrentUserId() == 0 && platform::OwnerOfFolder(base) != 0u) {
      Logger::RawError("[FileAndFoldersManager::Init] Initialization failed! The base folder " + Quoted(base) +
                       " named by the pointer file cannot be used: a root daemon uses only a folder that belongs to "
                       "root (and is no link).");
      return false;
    }
  }
  if (base.empty() && !FallbackBase(base)) return false;

  {
    std::unique_lock<std::shared_mutex> lock(s.tableMutex);
    s.folders.clear();
  }
  PutBase(FOLDER_BASE_INSTALL_PATH, ModuleDirectory(), false);
  PutChild(FOLDER_CUSTOMER_SCRIPTS_PATH, FOLDER_BASE_INSTALL_PATH, "CustomerScripts", false);
  PutBase(FOLDER_PROGRAM_DATA_PATH, base, false);
  PutChild(FOLDER_PDATA_VQ_PATH, FOLDER_PROGRAM_DATA_PATH, "Quorvane", false);
  PutChild(FOLDER_DATA_PATH, FOLDER_PDATA_VQ_PATH, "Orvalon", false);
  PutChild(FOLDER_OPERATION_PATH, FOLDER_DATA_PATH, "OperationData", false);
  PutChild(FOLDER_INTERNAL_DATA_DEFAULT_QALENV_PATH, FOLDER_OPERATION_PATH, "DefaultQalEnvRep", false);
  PutChild(FOLDER_INTERNAL_DATA_PATH, FOLDER_DATA_PATH, "InternalData", false);
  PutChild(FOLDER_INTERNAL_DATA_TEMP_PATH, FOLDER_INTERNAL_DATA_PATH, "Temp", false);
  PutChild(FOLDER_ICON_PATH, FOLDER_INTERNAL_DATA_PATH, "Icon", false);
  PutChild(FOLDER_INTERNAL_DATA_TOKEN_PATH, FOLDER_INTERNAL_DATA_PATH, "Token", false);
  PutChild(FOLDER_INTERNAL_DATA_DUMP_PATH, FOLDER_INTERNAL_DATA_PATH, "Dump", true);
  PutChild(FOLDER_INSTALLER_INPUT_PATH, FOLDER_INTERNAL_DATA_PATH, "InstallerInputFiles", true);
  PutChild(FOLDER_MAIN_LOG_PATH, FOLDER_DATA_PATH, "logs", false);
  PutChild(FOLDER_INSTALLER_LOGS_PATH, FOLDER_MAIN_LOG_PATH, "install_logs", false);
  PutChild(FOLDER_SELFUPDATE_LOGS_PATH, FOLDER_MAIN_LOG_PATH, "update_logs", false);
  PutChild(FOLDER_UNINSTALL_LOGS_PATH, FOLDER_MAIN_LOG_PATH, "uninstall_logs", false);
  PutChild(FOLDER_MEDIACHECK_LOGS_PATH, FOLDER_MAIN_LOG_PATH, "mediachecker_logs", false);
  PutChild(FOLDER_USER_DATA_PATH, FOLDER_DATA_PATH, "defaultDataStore", false);
  PutChild(FOLDER_MEDIA_DDL_PATH, FOLDER_USER_DATA_PATH, "Media", false);
  PutChild(FOLDER_CAF_DDL_PATH, FOLDER_USER_DATA_PATH, "Cafs", false);
  PutChild(FOLDER_INST_DDL_PATH, FOLDER_USER_DATA_PATH, "Msi", false);

  std::string savePath;
  FolderEntry internalData;
  if (!FindEntry(FOLDER_INTERNAL_DATA_PATH, internalData)) {
    Logger::RawWarn("[FileAndFoldersManager::Init] Cannot resolve the FOLDER_INTERNAL_DATA_PATH value!");
  } else {
    const std::string path = internalData.GetPath();
    if (!MkFolder(FOLDER_INTERNAL_DATA_PATH, path, nullptr)) {
      Logger::RawDebug("[FileAndFoldersManager::Init] Failed to create the folder [" + path + "]!");
    }
    savePath = path + "/faf_manager.save";
  }
  {
    std::lock_guard<std::mutex> lock(s.saveMutex);
    s.savePath = savePath;
    s.writeTime = 0;
  }
  // Initialised before the save file is read: its parents are given by table
  // name, and the name look-up answers only once the manager is initialised.
  s.initialized = true;
  Load();

  std::string dump;
  if (GetFolder(FOLDER_INTERNAL_DATA_DUMP_PATH, dump, true, nullptr)) {
    std::error_code ec;
    std::filesystem::current_path(dump, ec);
    if (ec) {
      Logger::RawWarn("[FileAndFoldersManager::Init] Failed to change the process' working directory! (" +
                      ec.message() + ")");
    } else {
      Logger::RawDebug("[FileAndFoldersManager::Init] New process' working directory: " + dump);
    }
  } else {
    Logger::RawWarn(
        "[FileAndFoldersManager::Init] Failed to retrieve the value of the folder [FOLDER_INTERNAL_DATA_DUMP_PATH]!");
  }
  return true;
}

bool FileAndFoldersManager::IsInitialized() { return state().initialized; }

bool FileAndFoldersManager::FindEntry(int id, FolderEntry& entry) {
  State& s = state();
  std::shared_lock<std::shared_mutex> lock(s.tableMutex);
  const auto it = s.folders.find(id);
  if (it == s.folders.end()) return false;
  entry = it->second;
  return true;
}

bool FileAndFoldersManager::GetFolder(int id, std::string& path, bool create, const RosetteRequestInfo* request) {
  State& s = state();
  if (!s.initialized) {
    Logger::RawError("[FileAndFoldersManager::GetFolder] FileAndFoldersManager not initialized!");
    return false;
  }
  // The per-user helper follows the daemon's redefinitions.
  if (s.context == kContextUser) Load();

  FolderEntry entry;
  if (!FindEntry(id, entry)) {
    Logger::RawWarn("[FileAndFoldersManager::GetFolder] Unknown folder Id [" + std::to_string(id) + "]!");
    return false;
  }
  std::string resolved;
  bool result = entry.ResolvePath(resolved);
  if (!result) {
    // A missing parent or a cycle of parents: there is no such folder, and
    // handing out ".ERROR." would make callers work in a folder of that name.
    Logger::RawError("[FileAndFoldersManager::GetFolder] Folder <" + std::to_string(id) +
                     "> cannot be resolved: a parent folder is missing or the parents form a cycle.");
  } else if (create) {
    result = MkFolder(id, resolved, request);
  }
  Logger::RawDeep("[FileAndFoldersManager::GetFolder] Folder <" + std::to_string(id) + "> resolved to: [" + resolved +
                  "]");
  if (result) path = resolved;
  return result;
}

bool FileAndFoldersManager::GetFolder(int id, FolderEntry& entry, bool create, const RosetteRequestInfo* request) {
  std::string path;
  if (!GetFolder(id, path, create, request)) return false;
  return FindEntry(id, entry);
}

int FileAndFoldersManager::GetFolderIdFromName(const std::string& name) {
  State& s = state();
  if (!s.initialized) {
    Logger::RawError("[FileAndFoldersManager::GetFolderIdFromName] FileAndFoldersManager not initialized!");
    return 0;
  }
  const auto it = s.names.find(name);
  return it == s.names.end() ? 0 : it->second;
}

bool FileAndFoldersManager::IsKnownFolderName(const std::string& name) {
  State& s = state();
  return s.initialized && s.names.count(name) != 0;
}

std::string FileAndFoldersManager::GetNameForFolderId(int id) {
  State& s = state();
  if (!s.initialized) {
    Logger::RawError("[FileAndFoldersManager::GetNameForFolderId] FileAndFoldersManager not initialized!");
    return "";
  }
  for (const auto& [name, folderId] : s.names) {
    if (folderId == id) return name;
  }
  return "";
}

bool FileAndFoldersManager::SetFolder(int id, const FolderEntry& entry, bool mkdir, bool save,
                                      const RosetteRequestInfo* request) {
  return ChangeFolder(id, entry, mkdir, save, request) == SetFolderResult::kSet;
}

FileAndFoldersManager::SetFolderResult FileAndFoldersManager::ChangeFolder(int id, const FolderEntry& entry,
                                                                           bool mkdir, bool save,
                                                                           const RosetteRequestInfo* request) {
  State& s = state();
  if (!s.initialized) {
    Logger::RawError("[FileAndFoldersManager::SetFolder] FileAndFoldersManager not initialized!");
    return SetFolderResult::kRefused;
  }
  const std::string path = entry.GetPath();
  Logger::Internal("[FileAndFoldersManager::SetFolder] Setting folder [" + std::to_string(id) + "] to [" + path +
                   "] with these parameters: [mkdir:" + (mkdir ? "true" : "false") +
                   "/save:" + (save ? "true" : "false") + "/cinfo:" + RequestText(request) + "]");
  if (WouldCycle(id, entry.baseItem)) {
    Logger::Error("[FileAndFoldersManager::SetFolder] The folder [" + std::to_string(entry.baseItem) +
                  "] cannot be the parent of the folder [" + std::to_string(id) + "]: the parents would form a cycle.");
    return SetFolderResult::kRefused;
  }
  if (mkdir && !MkFolder(id, path, request)) {
    Logger::Internal("[FileAndFoldersManager::SetFolder] MkFolder on [" + path + "] failed");
    return SetFolderResult::kNotCreated;
  }
  // A definition the save file does not hold is not applied either: the
  // daemon would work in the new folder until its next start, then in the
  // old one again, and its user would be told it failed.
  if (save && !Save(id, entry)) {
    Logger::Warn("[FileAndFoldersManager::SetFolder] The folder [" + std::to_string(id) +
                 "] is left as it was: its new definition could not be saved.");
    return SetFolderResult::kNotSaved;
  }
  Put(id, entry, false);
  return SetFolderResult::kSet;
}

bool FileAndFoldersManager::SetFolder(int id, const std::string& absolutePath, bool mkdir, bool save,
                                      const RosetteRequestInfo* request) {
  return SetFolder(id, FolderEntry("", absolutePath, 0), mkdir, save, request);
}

bool FileAndFoldersManager::SetFolder(const std::string& name, const FolderEntry& entry, bool mkdir, bool save,
                                      const RosetteRequestInfo* request) {
  return SetFolder(GetFolderIdFromName(name), entry, mkdir, save, request);
}

bool FileAndFoldersManager::SetFolder(const std::string& name, const std::string& absolutePath, bool mkdir, bool save,
                                      const RosetteRequestInfo* request) {
  return SetFolder(GetFolderIdFromName(name), FolderEntry("", absolutePath, 0), mkdir, save, request);
}

bool FileAndFoldersManager::Load() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.saveMutex);
  const std::string& path = s.savePath;
  if (path.empty() || !ToolBox::File::IsExisting(path)) return false;
  if (ToolBox::File::GetLastWriteTime(path) == s.writeTime) return true;

  JSON::Driver driver;
  std::ifstream in(path);
  if (!in || !driver.Parse(in)) {
    Logger::RawWarn("[FileAndFoldersManager::Load] Failed to parse the content of this file: " + Quoted(path));
    ToolBox::File::Delete(path);
    return false;
  }
  const JSON::ValuePtr root = driver.GetRoot();
  if (!root || !root->IsObject()) {
    Logger::RawWarn("[FileAndFoldersManager::Load] The file " + Quoted(path) + " does not contain a valid JSON object.");
    return false;
  }
  for (const auto& [name, value] : root->GetObjectValues()) {
    if (!value || !value->IsObject()) {
      Logger::RawWarn("[FileAndFoldersManager::Load] The field [" + name + "] is not a JSON Object!");
      break;
    }
    const auto known = s.names.find(name);
    if (known == s.names.end()) {
      Logger::RawWarn("[FileAndFoldersManager::Load] Unknown folder Id: [" + name + "]");
      break;
    }
    FolderEntry entry;
    FolderEntry::FromJson(value, entry);
    Put(known->second, entry, false);
  }
  // True only ever means "unchanged since it was last written here".
  return false;
}

bool FileAndFoldersManager::Save(int id, const FolderEntry& entry) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.saveMutex);
  const std::string& path = s.savePath;
  Logger::Internal("[FileAndFoldersManager::Save] Trying to save this folder [" + std::to_string(id) +
                   "] with this value [" + entry.GetPath() + "].");

  JSON::ValuePtr document;
  if (ToolBox::File::IsExisting(path)) {
    Logger::Internal("[FileAndFoldersManager::Save] The base file [" + path + "] exists, trying to load its content...");
    std::vector<std::string> lines;
    if (!ToolBox::File::ReadLines(path, lines)) {
      Logger::Warn("[FileAndFoldersManager::Save] Failed to read the base file [" + path + "]!");
    } else if (lines.empty()) {
      Logger::Warn("[FileAndFoldersManager::Save] The base file [" + path + "] is empty!");
    } else {
      Logger::Internal("[FileAndFoldersManager::Save] The base file [" + path + "] content : <" + Join(lines, "|") +
                       ">");
      JSON::Driver driver;
      if (!driver.Parse(lines.front())) {
        Logger::Warn("[FileAndFoldersManager::Save] Failed to parse JSON data from base file [" + path + "]");
      } else if (driver.GetRoot() && driver.GetRoot()->IsObject()) {
        document = driver.GetRoot();
      }
    }
  }
  JSON::ObjectPtr object = document ? std::static_pointer_cast<JSON::Object>(document) : JSON::MakeObject();

  if (const std::string name = GetNameForFolderId(id); !name.empty()) object->Set(name, entry.ToJson());
  const std::string text = object->ToString();
  Logger::Internal("[FileAndFoldersManager::Save] New base file [" + path + "] content: <" + text + ">");

  // Replaced in one step: the per-user helper reads this file at any time,
  // and a half-written file would be taken for a corrupt one and deleted.
  if (!path.empty() && !platform::ReplaceFileAtomically(path, text + "\n", kSaveFileMode)) {
    s.writeTime = ToolBox::File::GetLastWriteTime(path);
    return true;
  }
  Logger::Warn("[FileAndFoldersManager::Save] Failed to save data <" + text + "> into the base file [" + path + "].");
  return false;
}

void FileAndFoldersManager::Put(int id, const FolderEntry& entry, bool create) {
  State& s = state();
  Logger::RawInternal("[FileAndFoldersManager::Put] Setting [" + std::to_string(id) + "] to [(" +
                      std::to_string(entry.baseItem) + "|" + entry.baseString + ")/" + entry.relative + "]");
  {
    std::unique_lock<std::shared_mutex> lock(s.tableMutex);
    s.folders[id] = entry;
  }
  if (create) MkFolder(id, entry.GetPath(), nullptr);
}

void FileAndFoldersManager::PutChild(int id, int parent, const std::string& relative, bool create) {
  Put(id, FolderEntry(relative, "", parent), create);
}

void FileAndFoldersManager::PutBase(int id, const std::string& path, bool create) {
  Put(id, FolderEntry("", path, 0), create);
}

bool FileAndFoldersManager::MkFolder(int id, const std::string& path, const RosetteRequestInfo* request) {
  State& s = state();
  if (ToolBox::File::IsDirectory(path)) {
    Logger::RawInternal("[FileAndFoldersManager::MkFolder] The given folder [" + path + "] already exists.");
    return true;
  }
  bool result = false;
  const bool asUserContext = request && s.context != kContextUser;
  if (asUserContext && id >= 0 && !InsideDaemonsData(path)) {
    result = MakeFolderAsUser(*request, path);
  } else {
    if (asUserContext && id < 0) {
      Logger::RawWarn("[FileAndFoldersManager::MkFolder] The given folder [" + path +
                      "] is a System one. It cannot be created AsUser.");
    }
    result = Operations::Local::MakeFolder(path);
  }
  if (result) {
    Logger::RawInternal("[FileAndFoldersManager::MkFolder] Successfully created the given folder [" + path + "].");
  } else {
    Logger::RawWarn("[FileAndFoldersManager::MkFolder] Failed to create data folder: " + path);
  }
  return result;
}

void FileAndFoldersManager::SetModuleDirectoryOverride(const std::string& folder) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.overrideMutex);
  s.moduleDirectoryOverride = folder;
}

void FileAndFoldersManager::SetSystemDataFolderOverride(const std::string& folder) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.overrideMutex);
  s.systemDataFolderOverride = folder;
}

void FileAndFoldersManager::ResetForTests() {
  State& s = state();
  std::scoped_lock locks(s.saveMutex, s.tableMutex);
  s.initialized = false;
  s.context = 0;
  s.names.clear();
  s.folders.clear();
  s.savePath.clear();
  s.writeTime = 0;
}
