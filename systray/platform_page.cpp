/*
 * Looks up the current user's platform URL and judges whether a URL may go to a browser.
 * ReadPlatformUrl takes the user name, reads the file up to the size cap and passes the text to
 * PlatformUrlOfUser; a failure on that path ends in an empty string. It does not call
 * IsOpenableUrl, so a caller has to ask that before opening the result.
 */
#include "systray/platform_page.h"

#include <cctype>

#include "launcher/core/data_pointer.h"
#include "launcher/foundation/json_driver.h"
#include "platform/private_file.h"
#include "platform/user.h"

namespace systray {

std::string PlatformUrlOfUser(const std::string& dataShared, const std::string& user) {
  // The daemon reads only the first line back; so does the tray.
  std::string line = dataShared.substr(0, dataShared.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  JSON::Driver driver;
  if (!driver.ParseUntrusted(line)) return {};
  const JSON::ValuePtr root = driver.GetRoot();
  if (!root || !root->IsObject()) return {};
  const JSON::ValuePtr url = root->GetMember(user);
  if (!url || !url->IsString()) return {};
  return url->GetString();
}

bool IsOpenableUrl(const std::string& url) {
  std::string scheme;
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t host = colon + 3;
  if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string ReadPlatformUrl(const std::string& programFolder) {
  const std::string user = platform::CurrentUserName();
  if (user.empty()) return {};
  std::string text;
  // A true result means that the read failed.
  if (platform::ReadTrustedFile(DaemonMainDataFolder(programFolder) + "/" + kDataSharedName, kMaxDataSharedBytes,
                                text)) {
    return {};
  }
  return PlatformUrlOfUser(text, user);
}

}  // namespace systray
