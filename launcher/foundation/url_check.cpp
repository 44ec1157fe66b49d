#include "launcher/foundation/url_check.h"

#include <regex>

#include "launcher/core/logger.h"

namespace ToolBox::Security {

bool CheckUrl(const std::string& url, const std::string& baseDomain, bool requireHttps) {
  if (url.size() > kMaxCheckedUrlLength) {
    Logger::RawError("[ToolBox::Security::CheckUrl] The given URL is too long (" + std::to_string(url.size()) +
                         " bytes, at most " + std::to_string(kMaxCheckedUrlLength) + ")! It starts with [" +
                         url.substr(0, 64) + "]",
                     true);
    return false;
  }
  Logger::RawDeep("[ToolBox::Security::CheckUrl] Checking the URL [" + url + "] for the base domain [" + baseDomain +
                      "]...",
                  true);
  if (requireHttps && url.rfind("https://", 0) != 0) {
    Logger::RawError("[ToolBox::Security::CheckUrl] The given URL [" + url + "] does not use HTTPS!", true);
    return false;
  }
  std::string pattern = std::string(requireHttps ? kUrlSecureScheme : kUrlPlainScheme) + kUrlUserInfo + kUrlHost +
                        baseDomain + kUrlPort + kUrlRest;
  std::regex expression(pattern, std::regex::ECMAScript | std::regex::icase);
  // The standard library's matcher recurses once per character a repetition
  // takes, so the path, query or fragment (the pattern's last piece, a "/",
  // "?" or "#" and then any characters but a line break) is not given to it
  // whole: it gets the URL up to that piece's first character, and the rest
  // is checked here. The stack a check needs no longer grows with the path.
  // (The pieces before it hold no "/", "?" or "#", unless a base domain's
  // wildcard stood for one.)
  const std::size_t schemeEnd = url.find("://");
  const std::size_t restAt = schemeEnd == std::string::npos ? std::string::npos
                                                             : url.find_first_of("/?#", schemeEnd + 3);
  if (restAt == std::string::npos) return std::regex_match(url, expression);
  if (url.find_first_of("\r\n", restAt) != std::string::npos) return false;
  return std::regex_match(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(restAt) + 1, expression);
}

}  // namespace ToolBox::Security
