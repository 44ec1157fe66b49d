// The per-user platform URL store "data.shared": one line, a JSON object of
// user name to the URL of the platform page that user last came from.
#include <map>
#include <mutex>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/foundation/toolbox_file.h"
#include "launcher/foundation/url_check.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/user_extension.h"
#include "platform/private_file.h"

namespace {

// Guards the table, the flag, the path and the file: saves come from the
// request threads, several at once.
std::recursive_mutex storeMutex;
std::map<std::string, std::string> urlTable;
std::string dataFilePath;
bool loaded = false;

// Readable by the trays of every user; written by the daemon only.
constexpr std::uint32_t kDataFileMode = 0644;

}  // namespace

void SharedData::SetDataFilePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  dataFilePath = path;
  loaded = false;
  urlTable.clear();
}

std::map<std::string, std::string> SharedData::GetUrlTable() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  return urlTable;
}

bool SharedData::LoadData() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (loaded) {
    Logger::Debug("[SharedData::LoadData] Data already loaded!");
    return true;
  }
  Logger::Debug("[SharedData::LoadData] Trying to load Rosette URLs from file...");
  std::vector<std::string> lines;
  if (ToolBox::File::IsFile(dataFilePath) && !ToolBox::File::ReadLines(dataFilePath, lines)) {
    Logger::Warn("[SharedData::LoadData] Failed to read file [" + dataFilePath + "]!");
    loaded = false;
    return false;
  }
  if (lines.empty()) {
    Logger::Debug("[SharedData::LoadData] No data retrieved from file [" + dataFilePath + "]!");
    loaded = true;
    return true;
  }
  const std::string& line = lines.front();
  Logger::Debug("[SharedData::LoadData] Retrieved data: '" + line + "'");
  JSON::Driver driver;
  if (!driver.Parse(line) || !driver.GetRoot()) {
    Logger::Warn("[SharedData::LoadData] The JSON file failed to parse this JSON string: " + line);
    loaded = false;
    return false;
  }
  const JSON::ValuePtr root = driver.GetRoot();
  if (!root->IsObject()) {
    Logger::Warn("[SharedData::LoadData] Invalid JSON element parsed! Expecting a JSON Object. JSON string " + line);
    loaded = false;
    return false;
  }
  for (const auto& [key, value] : root->GetObjectValues()) {
    if (!value || !value->IsString()) {
      Logger::Warn(
          "[SharedData::LoadData] Invalid JSON Object field's value! Expecting a JSON String as value for field: " +
          key);
      loaded = false;
      return false;
    }
    urlTable[key] = value->GetString();
  }
  loaded = true;
  return true;
}

void SharedData::SaveRosetteUrl(const std::string& rosetteId, const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (dataFilePath.empty()) {
    Logger::Warn("[SharedData::SaveRosetteUrl] No Rosette data file setup! Nothing to do.");
    return;
  }
  UserSession session;
  if (!UserExtension::GetSessionOfRosetteId(rosetteId, session) || !session.IsValid()) {
    Logger::Warn("[SharedData::SaveRosetteUrl] No active session found!");
    return;
  }
  if (Config::IsActivated(Config::DISPLAY_SESSIONS_INFOS)) DisplaySessionInfos(session.GetSessionId());
  const std::string& userName = session.GetUserName();
  if (userName.empty()) {
    Logger::Debug("[SharedData::SaveRosetteUrl] Retrieved an empty user name.");
    return;
  }
  // The URL comes from a web page's request and the tray opens it for the
  // user: only a well-formed HTTPS address is kept.
  if (!ToolBox::Security::CheckUrl(url, "", true)) {
    Logger::Warn("[SharedData::SaveRosetteUrl] Refused to store the URL \"" + url + "\" for the user [" + userName +
                 "]: not a valid HTTPS address.");
    return;
  }
  Logger::Debug("[SharedData::SaveRosetteUrl] Current session's user name: " + userName);
  bool mustWrite = false;
  if (!LoadData()) {
    Logger::Debug("[SharedData::SaveRosetteUrl] Load attempt failed on [" + dataFilePath +
                  "]! This file may have an invalid content. Deleting it...");
    ToolBox::File::Delete(dataFilePath);
    mustWrite = true;
  }
  const auto found = urlTable.find(userName);
  const std::string current = found != urlTable.end() ? found->second : std::string();
  Logger::Debug("[SharedData::SaveRosetteUrl] Associated URL for this user [" + userName + "]: \"" + current + "\"");
  if (current == url && !mustWrite) return;
  Logger::Debug(
      "[SharedData::SaveRosetteUrl] The current session does not match the current state. Trying to save this "
      "association: [" +
      userName + "] \"" + url + "\"");
  urlTable[userName] = url;
  JSON::Driver driver;
  driver.NewObject();
  for (const auto& [name, address] : urlTable) driver.AddMember(name, JSON::MakeString(address, true));
  driver.CloseContainer();
  const std::string text = driver.ToString();
  Logger::Debug("[SharedData::SaveRosetteUrl] Trying to save current data: '" + text + "'");
  // Replaced in one step: a reader, or a daemon killed mid-write, never
  // leaves a half-written file.
  if (platform::ReplaceFileAtomically(dataFilePath, text + "\r\n", kDataFileMode)) {
    Logger::Warn("[SharedData::SaveRosetteUrl] Failed to save current data: '" + text + "'");
  }
}
