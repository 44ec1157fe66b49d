// The URL tests that end a panel's browsing (see the header): every test
// parses the URL and asks for the host of the login, so a page elsewhere
// (or a query value that merely contains the text) never ends a login.
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"

#include <algorithm>
#include <cctype>

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The URL parsed, on one of the login's hosts.
bool OnLoginHost(std::string_view url, std::string_view startUrl, std::string_view casRoot, ZYLSysPanelUrl* parts) {
  if (!ZYLSysSplitPanelUrl(url, parts) || parts->host.empty()) return false;
  return parts->host == ZYLSysHostOf(startUrl) || parts->host == ZYLSysHostOf(casRoot);
}

}  // namespace

bool ZYLSysSplitPanelUrl(std::string_view url, ZYLSysPanelUrl* out) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string lowerScheme = Lower(url.substr(0, scheme));
  if (lowerScheme != "https" && lowerScheme != "http") return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  rest = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  out->host = Lower(authority);
  const std::size_t query = rest.find('?');
  out->path = std::string(rest.substr(0, query));
  out->query = query == std::string_view::npos ? "" : std::string(rest.substr(query + 1));
  return true;
}

std::string ZYLSysHostOf(std::string_view url) {
  ZYLSysPanelUrl parts;
  return ZYLSysSplitPanelUrl(url, &parts) ? parts.host : std::string();
}

bool ZYLSysIsTicketUrl(std::string_view url, std::string_view startUrl, std::string_view casRoot) {
  ZYLSysPanelUrl parts;
  if (!OnLoginHost(url, startUrl, casRoot, &parts) || !EndsWith(parts.path, "/Cygnet")) return false;
  std::string_view query = parts.query;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (item.substr(0, 7) == "ticket=" && item.size() > 7) return true;
    if (amp == std::string_view::npos) return false;
    query = query.substr(amp + 1);
  }
}

bool ZYLSysIsAuthnStatusUrl(std::string_view url, std::string_view startUrl, std::string_view casRoot) {
  ZYLSysPanelUrl parts;
  return OnLoginHost(url, startUrl, casRoot, &parts) && EndsWith(parts.path, "api/user/authn/status");
}

bool ZYLSysIsPanelPage(std::string_view url, std::string_view page, std::string_view startUrl,
                       std::string_view casRoot) {
  ZYLSysPanelUrl parts;
  if (!OnLoginHost(url, startUrl, casRoot, &parts)) return false;
  const std::size_t slash = parts.path.rfind('/');
  return std::string_view(parts.path).substr(slash == std::string::npos ? 0 : slash + 1) == page;
}
