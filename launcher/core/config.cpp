/*
 * Turns two small text files into sets of switched-on option ids and maps from variable id to
 * text. Init registers the known names, parses the normal file and then the restricted one, and
 * sets a flag last; until that flag is set the getters answer "not set". ParseFile looks each name
 * up in the definition tables, and from then on the getters work by id alone. One process-wide
 * State holds it all. SetRunMode can add an option before or after Init.
 */
#include "launcher/core/config.h"

#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "launcher/core/core_text.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/toolbox_text.h"
#include "platform/private_file.h"

namespace {

// Configuration files are a few lines; a larger one is not read.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

using core_text::Join;
using core_text::Quoted;

namespace bmi = boost::multi_index;

// Links a name as written in a file to the id the getters use. Elements of a multi_index container
// are const, so a definition can't be edited in place.
struct Definition {
  int id;
  std::string name;
};
// Empty tag types that let get<ByName>() and get<ById>() pick an index by name rather than by
// position.
struct ByName {};
struct ById {};

// Both keys are unique: a second definition with a known name or id is refused.
using DefinitionTable = bmi::multi_index_container<
    Definition,
    bmi::indexed_by<
        bmi::hashed_unique<bmi::tag<ByName>, bmi::member<Definition, std::string, &Definition::name>>,
        bmi::hashed_unique<bmi::tag<ById>, bmi::member<Definition, int, &Definition::id>>>>;

// The whole configuration. Init fills it under the mutex; once `ready` is set
// nothing changes any more and readers go without a lock.
struct State {
  // Options and variables have separate tables because their ids are separate number spaces:
  // variable 1 is LOGLEVEL, while option 1 is in no table.
  DefinitionTable normalOptions;
  DefinitionTable restrictedOptions;
  DefinitionTable normalVariables;
  DefinitionTable restrictedVariables;
  // Ids switched on. The set follows the table that defines the name, not the file it came from:
  // PIPESERVER_DEBUG in the restricted file still lands in normalSet.
  std::unordered_set<int> normalSet;
  std::unordered_set<int> restrictedSet;
  // Values by id as written after the '='. An empty text may be stored and reads as not set.
  std::unordered_map<int, std::string> normalMap;
  std::unordered_map<int, std::string> restrictedMap;
  std::string normalPath;
  std::string restrictedPath;
  // Kept apart from `ready` because SetRunMode may build the tables before Init has run.
  bool definitionsDone = false;
  // Set last in Init. A reader that sees true through this atomic also sees everything written
  // before it.
  std::atomic<bool> ready{false};
  // Taken by Init, SetRunMode and ResetForTests. It is not recursive, so the helpers they call
  // (InitializeDefine, ParseFile, Dump) must not lock it again.
  std::mutex mutex;
};

// A function-local static is built on first use, so the state exists even for a caller that runs
// during static initialisation.
State& state() {
  static State s;
  return s;
}

// The match is exact and case-sensitive: "wait_for_debug" does not find WAIT_FOR_DEBUG. The
// pointer aims into the table and holds until the entry is erased; an unknown name gives null.
const Definition* FindByName(const DefinitionTable& table, const std::string& name) {
  const auto& index = table.get<ByName>();
  const auto it = index.find(name);
  return it == index.end() ? nullptr : &*it;
}

// Searches the restricted table first, then the normal one. Among the options, 73 gives
// {BYPASS_SANDBOX}, 70 gives [SUPER_LOGGER] and 0 gives <0>.
std::string DisplayName(const DefinitionTable& restricted, const DefinitionTable& normal, int id) {
  const auto& r = restricted.get<ById>();
  if (const auto it = r.find(id); it != r.end()) return "{" + it->name + "}";
  const auto& n = normal.get<ById>();
  if (const auto it = n.find(id); it != n.end()) return "[" + it->name + "]";
  return "<" + std::to_string(id) + ">";
}

}  // namespace

// The results of both parses are ignored: a missing or refused file just leaves its entries unset.
bool Config::Init(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Tested under the mutex, so of two concurrent calls the second waits and then finds the work
  // done. Its path is ignored, even when it differs.
  if (s.ready) {
    Logger::RawInternal("[Config::Init] Already initialized with the files [" + s.normalPath + "/" +
                        s.restrictedPath + "].");
    return true;
  }
  // Must come before the parsing: with empty tables each name would be reported as unknown.
  InitializeDefine();

  s.normalPath = path;
  // The restricted file sits beside the executable. Without that folder there
  // is no restricted file: the path stays empty rather than becoming
  // "/launcher.conf" at the root of the file system.
  std::string executableFolder;
  if (FileAndFoldersManager::GetFolder(FOLDER_BASE_INSTALL_PATH, executableFolder, true, nullptr)) {
    s.restrictedPath = executableFolder + "/launcher.conf";
  }

  // The order decides which value wins. With DISPLAYLEVEL=info in the normal file and
  // DISPLAYLEVEL=warn in the restricted one, the second parse overwrites the first and leaves
  // "warn".
  ParseFile(s.normalPath, false);
  ParseFile(s.restrictedPath, true);

  // Dump does not look at `ready`, so it can log the result before it is published.
  Logger::RawDebug("[Config::Init] " + Dump());
  s.ready = true;
  return true;
}

// Fills the four definition tables once. The caller holds the mutex.
void Config::InitializeDefine() {
  State& s = state();
  if (s.definitionsDone) {
    Logger::RawDeep("[Config::InitializeDefine] Define already done...");
    return;
  }
  // The second group is registered only when the first went through without an exception. Names
  // inserted before an exception stay in their tables.
  bool firstGroupDone = false;
  try {
    RegisterOption("WAIT_FOR_DEBUG", WAIT_FOR_DEBUG, false);
    RegisterOption("DO_NOT_USE_VARLIST", DO_NOT_USE_VARLIST, false);
    RegisterOption("DO_JSON_PRINT", DO_JSON_PRINT, false);
    RegisterOption("DISPLAY_SESSIONS_INFOS", DISPLAY_SESSIONS_INFOS, false);
    RegisterOption("DISABLE_REMOTE_LOGGING", DISABLE_REMOTE_LOGGING, false);
    RegisterOption("QALSYS_HTTP_LOGGING", QALSYS_HTTP_LOGGING, false);
    RegisterOption("SUPER_LOGGER", SUPER_LOGGER, false);
    RegisterOption("PIPESERVER_DEBUG", PIPESERVER_DEBUG, false);
    RegisterOption("KEEP_MEDIA_ZIP", KEEP_MEDIA_ZIP, true);
    RegisterOption("IGNORE_POPUP", IGNORE_POPUP, true);
    RegisterOption("KEEP_ICON_RAW_IMAGE", KEEP_ICON_RAW_IMAGE, true);
    RegisterOption("DEBUG_CONTEXT", DEBUG_CONTEXT, true);
    RegisterOption("KEEP_MEDIA_UNZIP", KEEP_MEDIA_UNZIP, true);
    RegisterOption("NO_NEED_SEC", NO_NEED_SEC, true);
    firstGroupDone = true;
  } catch (const std::exception& e) {
    Logger::RawInternal(std::string("[Config::InitializeDefine] Failed to init define maps. (") + e.what() + ")");
  }
  if (firstGroupDone) {
    try {
      RegisterOption("IGNORE_INVALID_CERT", IGNORE_INVALID_CERT, true);
      RegisterOption("BYPASS_SANDBOX", BYPASS_SANDBOX, true);
      RegisterOption("NO_DP_DOMAIN_CHECK", NO_DP_DOMAIN_CHECK, true);
      RegisterOption("BYPASS_MEDIACHECK", BYPASS_MEDIACHECK, true);
      RegisterOption("NO_BIN_CERTCHAIN_CHECK", NO_BIN_CERTCHAIN_CHECK, true);
      RegisterVariable("LOGLEVEL", LOGLEVEL, false);
      RegisterVariable("DISPLAYLEVEL", DISPLAYLEVEL, false);
      RegisterVariable("FORCE_VERSION_INSTALLER", FORCE_VERSION_INSTALLER, false);
      RegisterVariable("FORCE_VERSION_EXT", FORCE_VERSION_EXT, false);
      RegisterVariable("FORCE_VERSION_INT", FORCE_VERSION_INT, false);
      RegisterVariable("QALSYS_CMP_TO_TRACE", QALSYS_CMP_TO_TRACE, false);
      RegisterVariable("TEST_MODE", TEST_MODE, true);
      RegisterVariable("IFRAME_PATH", IFRAME_PATH, true);
      RegisterVariable("AUTH_WS_URL", AUTH_WS_URL, true);
      RegisterVariable("CERTIFIED_DOMAIN", CERTIFIED_DOMAIN, true);
    } catch (const std::exception& e) {
      Logger::RawInternal(std::string("[Config::InitializeDefine] Failed to init define maps. (") + e.what() + ")");
    }
  }
  // Set after a failure too, so a registration that threw is logged but not tried again.
  s.definitionsDone = true;
}

// The flag picks the table. Uniqueness is checked per table, so one name in both tables would not
// be refused here; ParseFile would then use the normal definition.
void Config::RegisterOption(const std::string& name, int id, bool restricted) {
  State& s = state();
  (restricted ? s.restrictedOptions : s.normalOptions).insert(Definition{id, name});
}

void Config::RegisterVariable(const std::string& name, int id, bool restricted) {
  State& s = state();
  (restricted ? s.restrictedVariables : s.normalVariables).insert(Definition{id, name});
}

// Reads one file into the shared state. True when at least one line was accepted; false for a file
// that is missing, unreadable, refused, empty or without a usable name. The caller holds the
// mutex.
bool Config::ParseFile(const std::string& path, bool restricted) {
  State& s = state();
  const std::string prefix = restricted ? "[Config::ParseFile]{R}" : "[Config::ParseFile]";
  if (!ToolBox::File::IsFile(path)) {
    Logger::RawInternal(prefix + " The given config file does not exist: " + Quoted(path));
    return false;
  }
  std::string text;
  if (restricted) {
    // The restricted file can switch off the signature check, the sandbox and
    // the media check: only a file that nobody but root or this account can
    // change is read.
    const platform::Error error = platform::ReadTrustedFile(path, kMaxConfigBytes, text);
    // Access denied without an errno is reported as a refusal of the file's owner, type or mode.
    // Access denied with an errno falls through to the general message for a file that can't be
    // opened.
    if (error.code == platform::kAccessDenied && error.errnoValue == 0) {
      Logger::RawError(prefix + " The Config file " + Quoted(path) +
                       " is ignored: it is not a regular file owned by root or by this account and writable by "
                       "no one else.");
      return false;
    }
    if (error) {
      Logger::RawInternal(prefix + " Failed to open this file: " + Quoted(path));
      return false;
    }
  } else {
    std::ifstream in(path);
    if (!in) {
      Logger::RawInternal(prefix + " Failed to open this file: " + Quoted(path));
      return false;
    }
    // istreambuf_iterator keeps blanks and line ends; a formatted istream_iterator<char> would
    // skip them, and the lines could no longer be told apart.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::vector<std::string> lines = core_text::SplitLines(text);
  if (lines.empty()) {
    Logger::RawDebug(prefix + " The Config file " + Quoted(path) + " is empty.");
    return false;
  }
  Logger::RawInternal(prefix + " The Config file " + Quoted(path) + " contains:\n" + Join(lines, "\n"));

  const std::string misplaced = " it can't be used in this config file " + Quoted(path) +
                                ". Please move it to the Restricted Configuration file: " +
                                Quoted(s.restrictedPath);
  bool taken = false;
  // Each line is copied because the comment is cut off in place.
  for (std::string line : lines) {
    // A '#' starts a comment wherever it stands, so a value can't contain one.
    // "FORCE_VERSION_EXT=debug #comment" keeps the blank and stores "debug ".
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // Drops blank lines and lines that hold only a comment. A line of spaces is not empty here: it
    // goes on, is trimmed to "" and is reported as an unknown option.
    if (line.empty()) continue;

    // The first '=' divides the line, so "FORCE_VERSION_INT=b=c" has the value "b=c". Without a
    // '=' the line names an option.
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      const std::string name = ToolBox::Trim(line);
      // Normal names are accepted from both files. A restricted name is stored only while the
      // restricted file is read; in the normal file it gives a warning.
      if (const Definition* d = FindByName(s.normalOptions, name)) {
        Logger::RawDeep(prefix + " Add new option: [" + name + "(" + std::to_string(d->id) + ")]");
        s.normalSet.insert(d->id);
        taken = true;
      } else if (const Definition* r = FindByName(s.restrictedOptions, name); r && restricted) {
        Logger::RawDeep(prefix + " Add new Restricted option: [" + name + "(" + std::to_string(r->id) + ")]");
        s.restrictedSet.insert(r->id);
        taken = true;
      } else if (r) {
        Logger::RawWarn(prefix + " The option [" + name + "] is a Restricted one," + misplaced);
      } else {
        Logger::RawInternal(prefix + " Unknown option name: [" + name + "]");
      }
      continue;
    }

    // Only the name is trimmed. "LOGLEVEL = debug" gives the name LOGLEVEL and the value " debug",
    // leading blank included.
    const std::string name = ToolBox::Trim(line.substr(0, equals));
    const std::string value = line.substr(equals + 1);
    if (const Definition* d = FindByName(s.normalVariables, name)) {
      Logger::RawDeep(prefix + " Add new variable: [" + name + "(" + std::to_string(d->id) + ")=" + value + "]");
      // Assignment lets a later line replace an earlier one. "QALSYS_CMP_TO_TRACE=x" followed by
      // "QALSYS_CMP_TO_TRACE=" stores "", which makes the variable read as not set.
      s.normalMap[d->id] = value;
      taken = true;
    } else if (const Definition* r = FindByName(s.restrictedVariables, name); r && restricted) {
      Logger::RawDeep(prefix + " Add new Restricted variable: [" + name + "(" + std::to_string(r->id) + ")=" +
                      value + "]");
      s.restrictedMap[r->id] = value;
      taken = true;
    } else if (r) {
      Logger::RawWarn(prefix + " The variable [" + name + "] is a Restricted one," + misplaced);
    } else {
      Logger::RawInternal(prefix + " Unknown variable name: [" + name + "]");
    }
  }
  return taken;
}

// Answers false before Init, even for an option that SetRunMode has already added. An id that no
// table knows is simply not activated.
bool Config::IsActivated(int id) {
  State& s = state();
  if (!s.ready) {
    Logger::RawInternal("[Config::IsActivated] Config is not ready! (opt:" + OptionDisplayName(id) + ")");
    return false;
  }
  if (s.normalSet.count(id) || s.restrictedSet.count(id)) {
    Logger::RawInternal("[Config::IsActivated] Option [" + OptionDisplayName(id) + "] is activated.");
    return true;
  }
  Logger::RawInternal("[Config::IsActivated] Option [" + OptionDisplayName(id) + "] is NOT activated.");
  return false;
}

// Init only adds to the sets, so an option switched on here survives the parsing. IsActivated
// reads those sets without the mutex, which is why this must run before other threads do.
bool Config::SetRunMode(int id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The tables may not exist yet. Without them a normal option would look undefined and join the
  // wrong set.
  InitializeDefine();
  // An id of the normal options table joins the normal set; any other (the
  // run modes, which no table defines) the second set.
  const bool defined = s.normalOptions.get<ById>().count(id) != 0;
  const bool added = (defined ? s.normalSet : s.restrictedSet).insert(id).second;
  Logger::RawInternal("[Config::SetRunMode] Option [" + OptionDisplayName(id) + "] " +
                      (added ? "activated." : "was already activated."));
  return added;
}

// The comparison is exact and values are not trimmed: "TEST_MODE= raw" yields " raw", which is not
// the test mode. Before Init the answer is false.
bool Config::IsConsoleTestMode() {
  std::string mode;
  return GetConfigVariableValue(TEST_MODE, mode) && mode == kConsoleTestMode;
}

// Writes to `value` only when it returns true, so a caller can preset a default and keep it.
bool Config::GetConfigVariableValue(int id, std::string& value) {
  State& s = state();
  if (!s.ready) {
    Logger::RawInternal("[Config::GetConfigVariableValue] Config is not ready! (var:" + VariableDisplayName(id) +
                        ")");
    return false;
  }
  const std::string* found = nullptr;
  if (const auto it = s.normalMap.find(id); it != s.normalMap.end()) {
    found = &it->second;
  } else if (const auto r = s.restrictedMap.find(id); r != s.restrictedMap.end()) {
    found = &r->second;
  }
  // A variable set to the empty text counts as not set.
  if (found && !found->empty()) {
    value = *found;
    Logger::RawInternal("[Config::GetConfigVariableValue] The variable [" + VariableDisplayName(id) +
                        "] is set to [" + value + "]");
    return true;
  }
  Logger::RawInternal("[Config::GetConfigVariableValue] The variable [" + VariableDisplayName(id) + "] is NOT set.");
  return false;
}

std::string Config::OptionDisplayName(int id) {
  return DisplayName(state().restrictedOptions, state().normalOptions, id);
}

std::string Config::VariableDisplayName(int id) {
  return DisplayName(state().restrictedVariables, state().normalVariables, id);
}

// Entries look like [LOGLEVEL]=[debug]. Their order is that of the hash map, so nothing should
// depend on it.
std::string Config::VariablesToString(const std::unordered_map<int, std::string>& variables,
                                      const std::string& separator) {
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (const auto& [id, value] : variables) entries.push_back(VariableDisplayName(id) + "=[" + value + "]");
  return Join(entries, separator);
}

std::string Config::Dump() {
  State& s = state();
  std::vector<std::string> options;
  for (int id : s.normalSet) options.push_back(OptionDisplayName(id));
  for (int id : s.restrictedSet) options.push_back(OptionDisplayName(id));

  std::vector<std::string> variables;
  // An empty map is left out, because joining its empty text would add a stray line break.
  if (!s.normalMap.empty()) variables.push_back(VariablesToString(s.normalMap, "\n"));
  if (!s.restrictedMap.empty()) variables.push_back(VariablesToString(s.restrictedMap, "\n"));

  return "Current Configuration:\n-ConfigOption: [" + Join(options, ", ") + "]\n-ConfigVariable: [" +
         Join(variables, "\n") + "]";
}

// Empties the one State in place; the object and its mutex live on.
void Config::ResetForTests() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.ready = false;
  // Must be cleared together with the tables: otherwise the next InitializeDefine would return
  // early and leave them empty.
  s.definitionsDone = false;
  s.normalOptions.clear();
  s.restrictedOptions.clear();
  s.normalVariables.clear();
  s.restrictedVariables.clear();
  s.normalSet.clear();
  s.restrictedSet.clear();
  s.normalMap.clear();
  s.restrictedMap.clear();
  s.normalPath.clear();
  s.restrictedPath.clear();
}
