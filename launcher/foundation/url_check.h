// The check that a URL which came from outside (a web page's request, a web
// service's answer) points into a given base domain, before the daemon sends
// a user's credentials to it or downloads from it.
#pragma once

#include <cstddef>
#include <string>

namespace ToolBox::Security {

// URLs longer than this are refused before any pattern runs: the standard
// library's backtracking matcher recurses once per character it repeats over
// (the path is checked without it, the host is not), and a URL from outside
// must not be able to exhaust the stack.
inline constexpr std::size_t kMaxCheckedUrlLength = 8192;

// The pieces of the URL pattern, joined in this order around the base domain:
// scheme, optional user and password, host, base domain, optional port,
// optional path, query or fragment.
inline constexpr const char* kUrlSecureScheme = "https:\\/\\/";
inline constexpr const char* kUrlPlainScheme = "http:\\/\\/";
inline constexpr const char* kUrlUserInfo = "(\\w+:\\w+@)?";
inline constexpr const char* kUrlHost = "[\\w.-]+";
inline constexpr const char* kUrlPort = "(:[\\d]+)?";
inline constexpr const char* kUrlRest = "((\\/|\\?|#).*)?";

// True when the whole URL matches the pattern for `baseDomain`, a fragment of
// a regular expression (callers pass a domain suffix with every dot escaped
// and a leading escaped dot, e.g. "\.example\.com"). With requireHttps, the
// URL must begin with "https://" exactly. A base domain that is not a valid
// expression fragment throws std::regex_error.
bool CheckUrl(const std::string& url, const std::string& baseDomain, bool requireHttps);

}  // namespace ToolBox::Security
