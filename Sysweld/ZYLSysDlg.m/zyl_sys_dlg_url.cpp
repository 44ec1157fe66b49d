// The start URL test of the legacy panel (see the header). The parsing is
// the HTTP stack's (QALHttpUrl), which lower-cases the scheme and the host
// and fills in the scheme's default port.
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_url.h"

#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_url.h"

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Part(const char* text, std::uint32_t length) {
  return length == 0 || text == nullptr ? std::string_view() : std::string_view(text, length);
}

std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// An HTTP(S) address parsed with its scheme in lower case, so that the
// stack's scheme number (which it takes from "http://" and "https://"
// written in lower case) and default port apply to "HTTPS://" as well.
struct ParsedHttp {
  explicit ParsedHttp(std::string_view url, std::size_t schemeLength)
      : text(LowerScheme(url, schemeLength)), url(text.data(), text.size()) {}
  static std::string LowerScheme(std::string_view url, std::size_t schemeLength) {
    std::string out(url);
    for (std::size_t i = 0; i < schemeLength; ++i) out[i] = LowerAscii(out[i]);
    return out;
  }
  std::string text;
  QALHttpUrl url;
};

bool SameHttp(std::string_view a, std::string_view b, std::size_t schemeLength) {
  const ParsedHttp left(a, schemeLength);
  const ParsedHttp right(b, schemeLength);
  if (left.url.status != 0 || right.url.status != 0) return a == b;
  const QALSysUrlComponents& x = left.url.components;
  const QALSysUrlComponents& y = right.url.components;
  const auto path = [](const QALSysUrlComponents& c) {
    const std::string_view p = Part(c.urlPath, c.urlPathLength);
    return p.empty() ? std::string_view("/") : p;
  };
  return x.schemeNumber == y.schemeNumber && x.port == y.port &&
         Part(x.scheme, x.schemeLength) == Part(y.scheme, y.schemeLength) &&
         Part(x.hostName, x.hostNameLength) == Part(y.hostName, y.hostNameLength) && path(x) == path(y) &&
         Part(x.extraInfo, x.extraInfoLength) == Part(y.extraInfo, y.extraInfoLength) &&
         Part(x.userName, x.userNameLength) == Part(y.userName, y.userNameLength) &&
         Part(x.password, x.passwordLength) == Part(y.password, y.passwordLength);
}

}  // namespace

std::string ZYLSysDlgSchemeOf(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, end));
  for (char& c : scheme) c = LowerAscii(c);
  return scheme;
}

bool ZYLSysDlgSameUrl(std::string_view a, std::string_view b) {
  a = Trimmed(a);
  b = Trimmed(b);
  const std::string scheme = ZYLSysDlgSchemeOf(a);
  if (scheme != ZYLSysDlgSchemeOf(b)) return false;
  if (scheme.empty()) return EqualNoCase(a, b);
  if (scheme == "http" || scheme == "https") return SameHttp(a, b, scheme.size());
  // Scheme and authority without case, the rest as it is.
  const std::size_t start = scheme.size() + 3;
  const std::size_t endA = a.find_first_of("/?#", start);
  const std::size_t endB = b.find_first_of("/?#", start);
  const std::string_view authorityA = a.substr(0, endA);
  const std::string_view authorityB = b.substr(0, endB);
  const std::string_view restA = endA == std::string_view::npos ? std::string_view() : a.substr(endA);
  const std::string_view restB = endB == std::string_view::npos ? std::string_view() : b.substr(endB);
  return EqualNoCase(authorityA, authorityB) && restA == restB;
}
