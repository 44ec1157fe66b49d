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
  return std::regex_match(url, expression);
}

}  // namespace ToolBox::Security
