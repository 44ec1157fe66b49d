// The URL tests that end a panel's browsing (see the header): every test
// parses the URL and asks for the host of the login, so a page elsewhere
// (or a query value that merely contains the text) never ends a login.
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/certified_domain.h"
#include "platform/module.h"
#include "platform/private_file.h"

namespace {

// Returns an owned copy, since callers pass views into text they don't own. Each byte goes to
// tolower as unsigned char, because a negative value there is undefined behaviour.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The size test comes first: with a shorter text the subtraction would wrap around and substr
  // would throw.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The URL parsed, on one of the login's origins.
bool OnLoginHost(std::string_view url, std::string_view startUrl, std::string_view casRoot, ZYLSysPanelUrl* parts) {
  // The split runs first and fills parts, so callers may read path and query once this returns
  // true.
  return ZYLSysSplitPanelUrl(url, parts) && ZYLSysIsLoginOrigin(url, startUrl, casRoot, ZYLSysCertifiedDomain());
}

bool SameOrigin(const ZYLSysPanelUrl& a, const ZYLSysPanelUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// launcher.conf is a few lines; a larger file is not read.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

}  // namespace

// The value is kept as written between "=" and "#", blanks included, and only the name is trimmed.
std::string ZYLSysCertifiedDomainOf(std::string_view configText) {
  std::string value;
  bool set = false;
  while (!configText.empty()) {
    const std::size_t end = configText.find('\n');
    std::string_view line = configText.substr(0, end);
    // A last line without a newline leaves configText empty, which ends the loop after that line
    // has been handled.
    configText = end == std::string_view::npos ? std::string_view() : configText.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find('#'));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trimmed(line.substr(0, equals)) != "CERTIFIED_DOMAIN") continue;
    value = std::string(line.substr(equals + 1));
    set = true;
  }
  // The last setting decides even when it is refused: a good line followed by a bad one gives the
  // default, not the earlier good value.
  if (!set || !platform::IsCertifiedDomainName(value)) return platform::kDefaultCertifiedDomain;
  return Lower(value);
}

std::string ZYLSysCertifiedDomain() {
  static const std::string domain = [] {
    std::string program;
    std::string text;
    if (!platform::ExecutablePath(program)) {
      // "/opt/x/prog" gives "/opt/x/launcher.conf". Without a slash, npos + 1 wraps to 0 and the
      // bare file name remains.
      const std::string conf = program.substr(0, program.rfind('/') + 1) + "launcher.conf";
      // A nonzero result means failure. Clearing the text drops whatever was read, so the empty
      // text then yields the default domain.
      if (platform::ReadTrustedFile(conf, kMaxConfigBytes, text)) text.clear();
    }
    return ZYLSysCertifiedDomainOf(text);
  }();
  return domain;
}

bool ZYLSysIsLoginOrigin(std::string_view url, std::string_view startUrl, std::string_view casRoot,
                         std::string_view certifiedDomain) {
  ZYLSysPanelUrl page;
  if (!ZYLSysSplitPanelUrl(url, &page)) return false;
  ZYLSysPanelUrl origin;
  // An empty or malformed start URL only skips this case; the https cases below can still accept
  // the page.
  if (ZYLSysSplitPanelUrl(startUrl, &origin) && SameOrigin(page, origin)) return true;
  // Plain http only where the login began on it: a page anyone on the way
  // could have written never gets the login's values otherwise.
  if (page.scheme != "https") return false;
  if (ZYLSysSplitPanelUrl(casRoot, &origin) && origin.scheme == "https" && SameOrigin(page, origin)) return true;
  return page.port == 443 && platform::HostInDomain(page.host, certifiedDomain);
}

bool ZYLSysSplitPanelUrl(std::string_view url, ZYLSysPanelUrl* out) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string lowerScheme = Lower(url.substr(0, scheme));
  if (lowerScheme != "https" && lowerScheme != "http") return false;
  std::string_view rest = url.substr(scheme + 3);
  // The fragment goes first, so that a "/", "?" or "@" inside it can't be taken for part of the
  // address.
  rest = rest.substr(0, rest.find('#'));
  const std::size_t pathAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathAt);
  rest = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // The host ends at the port's ":" (after the "]" of an IPv6 address).
  std::size_t hostEnd = authority.find(':');
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) return false;
    hostEnd = close + 1;
  }
  // Without a ":" hostEnd is npos, so the host is the whole authority and the port stays empty.
  const std::string_view host = authority.substr(0, hostEnd);
  const std::string_view port = hostEnd < authority.size() ? authority.substr(hostEnd + 1) : std::string_view();
  unsigned number = lowerScheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // At most five digits reach stoul, so it can't throw; 70000 passes here and falls to the range
    // check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    number = static_cast<unsigned>(std::stoul(std::string(port)));
    if (number == 0 || number > 65535) return false;
  }
  if (host.empty()) return false;
  out->scheme = lowerScheme;
  out->host = Lower(host);
  out->port = number;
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
    // An item must start with the name and carry a value: "a=1&ticket=T1" matches on its second
    // round, while "ticket=" and "myticket=T1" don't.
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
  // "/a/b.jsp" is compared as "b.jsp"; a path without a slash is compared whole. Letter case
  // counts.
  return std::string_view(parts.path).substr(slash == std::string::npos ? 0 : slash + 1) == page;
}
