/*
 * Finds installed products by walking registry keys: three levels of sub-keys under the ordinary
 * key, one level under the common key. A key at the end of a walk is turned into a CygnetInstall
 * record, and the records that pass the caller's filters are appended to the result. The walk and
 * the record builder read through GetSubKeys, GetValue and GetValues, which choose between the
 * system's store and a folder tree by one process-wide flag. SetVirtualMode sets that flag after
 * it has prepared the folder, so it has to come before the searches meant to use the tree. A key
 * that cannot be read is logged and skipped, and the search goes on.
 */
#include "launcher/install/registry.h"

#include <atomic>
#include <climits>
#include <exception>
#include <mutex>

#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_text.h"
#include "launcher/foundation/win_registry.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "platform/registry.h"

namespace {

// Goes into the log lines and into virtualRoot. The reads themselves name the hive through the
// platform's enum, so changing this text would change what the log shows and not where keys are
// read.
const char* const kRootName = "HKEY_LOCAL_MACHINE";
const char* const kCygnetKey = "SOFTWARE\\Quorvane\\Cygnet";
const char* const kCommonKey = "SOFTWARE\\Quorvane\\Cygnet_Common";
// Used for the file name that GetValue_v logs; the value itself is read by its plain name through
// the platform's key.
const char* const kValueSuffix = ".regval";
constexpr int kMainDataFolder = 2;  // MAIN_DATA, the daemon's data folder

// The mode and the virtual folders. SetVirtualMode writes the folders, then
// sets the flag (release); readers load the flag (acquire) before the folders.
// It runs at start-up, before any search, and switchMutex keeps two callers
// apart.
std::atomic<bool> virtualMode{false};
std::string virtualStore;  // <MAIN_DATA>/launcher_reg: holds the hive folder
std::string virtualRoot;   // virtualStore + "/HKEY_LOCAL_MACHINE"
std::mutex switchMutex;

// The acquire load pairs with the release store in SetVirtualMode: a thread that sees true here
// also sees both folder strings complete, so the readers need no lock.
bool IsVirtual() { return virtualMode.load(std::memory_order_acquire); }

// The folder of a key of the virtual registry, as the log lines show it.
std::string KeyFolder(const std::string& keyPath) {
  std::string folder = virtualRoot + "/" + keyPath;
  // Key paths separate their levels with backslashes, the folder tree with slashes: "SOFTWARE\T"
  // becomes virtualRoot + "/SOFTWARE/T".
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return folder;
}

// The store is opened on virtualStore, the parent of the hive folder, because the hive is passed
// as an argument of its own. The returned error tests true on failure.
platform::Error OpenVirtualKey(const std::string& keyPath, platform::RegistryKey& key) {
  return platform::RegistryStore(virtualStore)
      .OpenKey(platform::RegistryHive::kLocalMachine, keyPath, platform::RegistryView::kDefault, false, key);
}

// Lists a key of the virtual registry (its sub-keys or its values), logging
// the method's line when the key's folder is missing or cannot be listed.
bool ListVirtualKey(const std::string& keyPath, const std::string& method, const std::string& missingMessage,
                    platform::Error (platform::RegistryKey::*list)(std::vector<std::string>&) const,
                    std::vector<std::string>& names) {
  // The caller passes the listing method as a member pointer, so sub-keys and values share the
  // same two failure paths. Any error on opening logs missingMessage, whatever its code; an error
  // on listing has its own line.
  platform::RegistryKey key;
  if (OpenVirtualKey(keyPath, key)) {
    Logger::RawInternal(missingMessage);
    return false;
  }
  if ((key.*list)(names)) {
    Logger::RawInternal("[Registry::" + method + "] Failed to list the key dir \"" + KeyFolder(keyPath) + "\"!");
    return false;
  }
  return true;
}

// The leading decimal integer of an "[INT]" value: optional blanks, an
// optional sign, digits; 0 without digits. Beyond the 32-bit range the value
// stops at the range's end.
std::int32_t LeadingInt32(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  // The sign is consumed whether it is plus or minus, and only a minus sets the flag. A second
  // sign is no digit, so "--5" gives 0.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    // Stopping just past INT_MAX + 1 keeps the sum far from overflowing 64 bits however many
    // digits follow. The extra 1 lets 2147483648 through, which is a valid magnitude after a
    // minus. "99999999999" stops at its tenth digit with 9999999999, and the clamp below makes it
    // 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

// Gives "a, b, c" for the log, and an empty text for an empty list.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? ", " : "") + names[i];
  return joined;
}

// One filter of the search: passes when empty or equal byte for byte; a
// failure is logged with the record's path, the tested text and the filter.
bool FilterPasses(const CygnetInstall& record, const std::string& filter, const std::string& tested,
                  const std::string& name) {
  // An empty filter means no condition, so a record cannot be searched for by an empty field.
  if (filter.empty() || filter == tested) return true;
  Logger::Debug("[Registry::FindInstall] Installation [" + record.GetTargetPath() + "] not selected! Its " + name +
                " [" + tested + "] does not match the " + name + " filter: " + filter);
  return false;
}

}  // namespace

bool Registry::FindInstall(std::vector<CygnetInstall>& out, const std::string& level,
                           const std::string& installationType, const std::string& installPath,
                           const std::string& id) {
  Logger::Debug("[Registry::FindInstall] Trying to find an install with this filter:\n\t-level: " + level +
                "\n\t-installationType: " + installationType + "\n\t-installPath: " + installPath +
                "\n\t-id: " + id);
  // Records are collected here before any filter is applied, so the log can give the unfiltered
  // count, and a record turned down by a filter is logged with its own data.
  std::vector<CygnetInstall> raw;

  std::vector<std::string> gaLevels;
  // A missing ordinary key skips this block and not the search: the common installations below are
  // still looked up.
  if (GetSubKeys(kCygnetKey, gaLevels)) {
    for (const std::string& g : gaLevels) {
      const std::string gaKey = std::string(kCygnetKey) + "\\" + g;
      Logger::Internal("[Registry::FindInstall] Scanning this GAlevel registry key: " + gaKey);
      std::vector<std::string> types;
      if (!GetSubKeys(gaKey, types)) {
        Logger::Error("[Registry::FindInstall] Failed to retrieve GAlevel sub-key under this registry key: " + gaKey);
        // One unreadable level costs its own installations only; the loop goes on with the next
        // one.
        continue;
      }
      for (const std::string& t : types) {
        const std::string typeKey = gaKey + "\\" + t;
        Logger::Internal("[Registry::FindInstall] Scanning this installationType registry key: " + typeKey);
        std::vector<std::string> regIdents;
        if (!GetSubKeys(typeKey, regIdents)) {
          Logger::Error("[Registry::FindInstall] Failed to retrieve installationType sub-key under this registry key: " +
                        typeKey);
          continue;
        }
        for (const std::string& r : regIdents) {
          const std::string installKey = typeKey + "\\" + r;
          Logger::Internal("[Registry::FindInstall] Scanning this regIdent registry key: " + installKey);
          CygnetInstall record;
          // The names of the last two key levels become the record's registry identifier and
          // installation type. The name of the GA level key is not passed on: the record's GAlevel
          // comes from the value of that name inside the key.
          if (BuildInstallFromReg(installKey, r, t, record)) {
            raw.push_back(record);
          } else {
            Logger::Warn("[Registry::FindInstall] Failed to build an installation from these registry keys: "
                         "regIdentRegPath [" + installKey + "] // regIdentSk [" + r + "] // instTypeSk [" + t + "]");
          }
        }
      }
    }
  }

  std::vector<std::string> commonTypes;
  // Common installations sit one level down, so the key name serves as the installation type and
  // the registry identifier stays empty.
  if (GetSubKeys(kCommonKey, commonTypes)) {
    for (const std::string& t : commonTypes) {
      const std::string key = std::string(kCommonKey) + "\\" + t;
      Logger::Internal("[Registry::FindInstall]{Cygnet_Common} Scanning this [Type] registry key: " + key);
      CygnetInstall record;
      if (BuildInstallFromReg(key, "", t, record)) {
        raw.push_back(record);
      } else {
        Logger::Warn("[Registry::FindInstall]{Cygnet_Common} Failed to build an installation from these registry "
                     "keys: regIdentRegPath [NULL] // regIdentSk [" + t + "] // instTypeSk [" + t + "]");
      }
    }
  }
  Logger::Debug("[Registry::FindInstall] Raw Cygnetinstall found counter: " + std::to_string(raw.size()));

  for (const CygnetInstall& record : raw) {
    // The && chain stops at the first filter that fails, so a record that is turned down gets one
    // log line, for that filter. With level "R1" and type "Full", an R2 record of type Lite is
    // reported for its level alone.
    if (FilterPasses(record, level, record.GetLevel(), "level") &&
        FilterPasses(record, installationType, record.GetInstallationType(), "installationType") &&
        FilterPasses(record, installPath, record.GetTargetPath(), "installPath") &&
        FilterPasses(record, id, record.GetId(), "id")) {
      Logger::Debug("[Registry::FindInstall] New valid installation found: " + record.ToString());
      // Nothing removes duplicates: an installation registered under two GA level keys is appended
      // twice.
      out.push_back(record);
    }
  }
  // The count and the ids cover the whole of out, including records the caller had in it before
  // the call.
  std::string selected = "[Registry::FindInstall] (" + std::to_string(out.size()) + ") install(s) selected! Ids list:";
  for (const CygnetInstall& record : out) selected += "\n\t- " + record.GetId();
  Logger::Debug(selected);
  return true;
}

bool Registry::BuildInstallFromReg(const std::string& keyPath, const std::string& regIdent,
                                   const std::string& installationType, CygnetInstall& out) {
  std::string level, path, osds;
  // These three values are required, and the first one that cannot be read ends the build. In
  // virtual mode an "[INT]" value counts as unreadable here, because GetValue accepts strings
  // alone.
  if (!GetValue(keyPath, "Level", level) || !GetValue(keyPath, "Path", path) || !GetValue(keyPath, "Osds", osds)) {
    return false;
  }
  std::string pkgId, spLevel, gaLevel, longName, shortName, type, trusted, bigContent, productLineText;
  // The results of the optional reads are ignored on purpose: GetValue leaves its text untouched
  // on failure, so an absent or damaged value stays the empty string it was declared as.
  GetValue(keyPath, "PkgId", pkgId);
  GetValue(keyPath, "SPlevel", spLevel);
  GetValue(keyPath, "GAlevel", gaLevel);
  GetValue(keyPath, "LongName", longName);
  GetValue(keyPath, "ShortName", shortName);
  GetValue(keyPath, "Type", type);
  GetValue(keyPath, "Trusted", trusted);
  GetValue(keyPath, "BigContent", bigContent);
  std::vector<std::string> productLine;
  // An empty text is not split, so the list stays without entries. Empty parts inside a text are
  // kept: "PL1,,PL2," gives four entries, the second and the last of them empty.
  if (GetValue(keyPath, "ProductLine", productLineText) && !productLineText.empty()) {
    ToolBox::Split(productLineText, ",", productLine);
  }
  std::vector<std::string> processes, extraProcesses;
  // Both lists are optional: without these sub-keys they stay empty and the record is still built.
  GetValues(keyPath + "\\prd", processes);
  GetValues(keyPath + "\\xtra", extraProcesses);

  std::vector<CygnetInstall::App> apps;
  std::vector<std::string> appNames;
  // An application is kept even when its brand or workbench is absent; the missing text is then
  // empty.
  if (GetSubKeys(keyPath + "\\app", appNames)) {
    for (const std::string& name : appNames) {
      const std::string appKey = keyPath + "\\app\\" + name;
      std::string brand, workbench;
      GetValue(appKey, "brand", brand);
      GetValue(appKey, "wb", workbench);
      apps.emplace_back(name, brand, workbench);
    }
  }

  // Trusted is decided by presence, not by content: any non-empty text makes it true, even "0".
  CygnetInstall record(level, gaLevel, spLevel, shortName, longName, path, regIdent, installationType, osds, type,
                       productLine, processes, extraProcesses, apps, pkgId, bigContent, !trusted.empty());
  if (!record.IsValid()) {
    Logger::Warn("[Registry::BuildInstallFromReg] Invalid installation found: " + record.ToString());
    return false;
  }
  Logger::Internal("[Registry::BuildInstallFromReg] Valid installation found: " + record.ToString());
  // The output is assigned after the validity check, so a false answer leaves the caller's record
  // as it was.
  out = record;
  return true;
}

// --- Reads: the system's registry store, or the virtual registry -------------------

bool Registry::GetSubKeys(const std::string& keyPath, std::vector<std::string>& names) {
  if (IsVirtual()) return GetSubKeys_v(keyPath, names);
  Logger::Deep("[Registry::GetSubKeys] For [" + std::string(kRootName) + "|" + keyPath + "]");
  try {
    // The 64-bit view is forced, so keys that exist only in the 32-bit view are not found.
    // WinRegistry reports failures by exception, and the handler turns them into a logged false.
    WinRegistry::KeyHolder key =
        WinRegistry::OpenKey(WinRegistry::kLocalMachine, keyPath, WinRegistry::kReadOnly, WinRegistry::kForce64RegView);
    WinRegistry::GetSubkeys(key, names);
    return true;
  } catch (const std::exception& e) {
    Logger::Warn("[Registry::GetSubKeys] Failed to retrieve the sub-keys of this registry key [" +
                 std::string(kRootName) + "|" + keyPath + "] due to: " + e.what());
    return false;
  }
}

bool Registry::GetValue(const std::string& keyPath, const std::string& valueName, std::string& out) {
  if (IsVirtual()) {
    // Numbers, JSON null and missing values all give false here. An empty "[STR]" value reads as
    // JSON null, so in virtual mode it looks absent to the callers.
    const JSON::ValuePtr value = GetValue_v(keyPath, valueName);
    if (!value || !value->IsString()) return false;
    out = value->GetString();
    return true;
  }
  Logger::Deep("[Registry::GetValue] For [" + std::string(kRootName) + "|" + keyPath + ">" + valueName + "]");
  try {
    // Read into a local first: if the call throws, the caller's text has not been touched.
    std::string text;
    WinRegistry::GetValue(WinRegistry::kLocalMachine, keyPath, valueName, text, WinRegistry::kForce64RegView);
    out = text;
    return true;
  } catch (const std::exception& e) {
    Logger::Warn("[WinRegistry::GetValue] Failed to retrieve registry value [" + std::string(kRootName) + "|" +
                 keyPath + "@" + valueName + "] due to: " + e.what());
    return false;
  }
}

bool Registry::GetValues(const std::string& keyPath, std::vector<std::string>& names) {
  if (IsVirtual()) {
    std::map<std::string, JSON::ValuePtr> values;
    // The answer is ignored, so a missing key gives true with no names added. The names come out
    // of a map, hence in byte order, and values that could not be read are not among them.
    GetValues_v(keyPath, values);
    for (const auto& entry : values) names.push_back(entry.first);
    return true;
  }
  Logger::Deep("[Registry::GetValues] For [" + std::string(kRootName) + "|" + keyPath + "]");
  try {
    WinRegistry::KeyHolder key =
        WinRegistry::OpenKey(WinRegistry::kLocalMachine, keyPath, WinRegistry::kReadOnly, WinRegistry::kForce64RegView);
    std::vector<std::string> listed;
    WinRegistry::GetValues(key, listed);
    // The normal mode replaces the caller's list, and empties it on failure, while the virtual
    // mode above appends to it. Pass an empty list to get the same result in both.
    names = listed;
    return true;
  } catch (const std::exception& e) {
    Logger::Warn("[Registry::GetValues] Failed to retrieve the values of this registry key [" + std::string(kRootName) +
                 "|" + keyPath + "] due to: " + e.what());
    names.clear();
    return false;
  }
}

// --- Virtual registry --------------------------------------------------------------

bool Registry::SetVirtualMode() {
  std::lock_guard<std::mutex> lock(switchMutex);
  // Tested under the lock, so a second caller that waited finds the work done and does not prepare
  // the folder again.
  if (IsVirtual()) return true;
  std::string dataFolder;
  if (!FileAndFoldersManager::GetFolder(kMainDataFolder, dataFolder, true)) return false;
  try {
    const std::string store = dataFolder + "/launcher_reg";
    // The store has to be a folder: anything else found under that name is deleted and a folder
    // made in its place. An existing folder is kept with its contents.
    if (!ZYLInsFile::Exists(store)) {
      ZYLInsFile::CreateDir(store);
    } else if (!ZYLInsFile::IsDirectory(store)) {
      ZYLInsFile::Delete(store);
      ZYLInsFile::CreateDir(store);
    }
    // Both strings must be complete before the flag is stored, since readers use them without the
    // lock. An exception from the folder steps above leaves the flag off, and reads stay with the
    // system's store.
    virtualStore = store;
    virtualRoot = store + "/" + kRootName;
    virtualMode.store(true, std::memory_order_release);
    Logger::RawWarn("[Registry::SetVirtualMode] Registry's virtual activated! Folder: [" + virtualRoot + "]");
    return true;
  } catch (const std::exception& e) {
    Logger::RawWarn(std::string("[Registry::SetVirtualMode] Registry's virtual mode activation failed!(") + e.what() +
                    ")");
    return false;
  }
}

bool Registry::GetSubKeys_v(const std::string& keyPath, std::vector<std::string>& names) {
  // A local list keeps the caller's names untouched on failure and lets the log line show this
  // key's sub-keys alone.
  std::vector<std::string> listed;
  if (!ListVirtualKey(keyPath, "GetSubKeys_v",
                      "[Registry::GetSubKeys_v] This key dir does not exist: \"" + KeyFolder(keyPath) + "\"",
                      &platform::RegistryKey::ListSubKeys, listed)) {
    return false;
  }
  names.insert(names.end(), listed.begin(), listed.end());
  Logger::RawInternal("[Registry::GetSubKeys_v] Sub-keys of this key <" + keyPath + ">: " + JoinNames(listed));
  return true;
}

JSON::ValuePtr Registry::GetValue_v(const std::string& keyPath, const std::string& valueName) {
  const std::string file =
      KeyFolder(keyPath) + "/" + valueName + (valueName.find(kValueSuffix) == std::string::npos ? kValueSuffix : "");
  platform::RegistryKey key;
  platform::RegistryValue stored;
  platform::Error error = OpenVirtualKey(keyPath, key);
  if (!error) error = key.ReadValue(valueName, stored);
  if (error.code == platform::kFileNotFound) {
    Logger::RawInternal("[Registry::GetValue_v] This value file \"" + file + "\" does not exist.");
    return nullptr;
  }
  // Invalid data is let through, because the type line may still have been read and the check
  // below reports it. Other errors end here without a value.
  if (error && error.code != platform::kInvalidData) {
    Logger::RawInternal("[Registry::GetValue_v] Failed to read the value file \"" + file + "\"!");
    return nullptr;
  }
  JSON::ValuePtr value;
  if (stored.typeLine != "[STR]" && stored.typeLine != "[INT]") {
    Logger::RawWarn("[Registry::GetValue_v] Invalid value type [" + stored.typeLine + "] !");
  } else if (!error) {
    // A file without a second line gives no value.
    value = stored.type == platform::RegistryValue::Type::kString
                ? JSON::ValuePtr(JSON::MakeString(stored.data, true))
                : JSON::ValuePtr(JSON::MakeNumber(std::to_string(LeadingInt32(stored.data))));
  }
  // The log shows "null" both for a missing value and for an empty string; the returned pointer
  // tells them apart.
  Logger::RawInternal("[Registry::GetValue_v] Key <" + keyPath + ">'s value <" + valueName + "> is: [" +
                      (value ? value->ToString() : std::string("null")) + "]");
  return value;
}

bool Registry::GetValues_v(const std::string& keyPath, std::map<std::string, JSON::ValuePtr>& values) {
  std::vector<std::string> names;
  if (!ListVirtualKey(keyPath, "GetValues_v",
                      "[Registry::GetValues_v] This key dir \"" + KeyFolder(keyPath) + "\" does not exist.",
                      &platform::RegistryKey::ListValues, names)) {
    return false;
  }
  for (const std::string& name : names) {
    // A value that cannot be read is left out and does not fail the call. emplace keeps an entry
    // the map already held under the same name.
    if (JSON::ValuePtr value = GetValue_v(keyPath, name)) values.emplace(name, value);
  }
  std::string listing = "[Registry::GetValues_v] Key <" + keyPath + ">'s values:\n";
  bool firstLine = true;
  for (const auto& [name, value] : values) {
    if (!firstLine) listing += "\n";
    listing += name + "=" + value->ToString();
    firstLine = false;
  }
  Logger::RawInternal(listing);
  return true;
}

bool Registry::ResolveInstallIdFromTargetPath(const std::string& id, std::vector<CygnetInstall>& out) {
  // With the other three filters empty, the id alone selects. One id can give several records, and
  // they are added after those already in the list.
  if (FindInstall(out, "", "", "", id)) return true;
  out.clear();
  Logger::Error("[FunctionalCore::ResolveInstallIdFromTargetPath] Failed to list installs within the registry.");
  return false;
}

void Registry::ResetForTests() {
  std::lock_guard<std::mutex> lock(switchMutex);
  // The flag goes down before the strings are cleared, so a read that starts later does not use
  // them. A read already under way still could, so no search may run during this call. The folder
  // on disk stays.
  virtualMode.store(false, std::memory_order_release);
  virtualStore.clear();
  virtualRoot.clear();
}
