// The login panel's cookie texts: arbitrary page messages through the
// cookie-change parser and the changed-cookie comparison, and arbitrary
// browser cookies through their Set-Cookie text and back through the store's
// parser. The input is a message, or (when it does not begin with the
// message's prefix) the lines name, value, domain, path, expiry, flags.
// Checks: the parts of a parsed message lie inside it; a changed name is one
// of the new cookies' names; a cookie whose name and value are plain tokens
// comes back from the store's parser with the same name and value; a trace
// of the cookie shows its name and value length, never its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookie_text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool PlainToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!letter) return false;
  }
  return true;
}

void Message(std::string_view text) {
  std::string before;
  std::string after;
  if (!ParseCookieChangeMessage(text, before, after)) return;
  Require(before.size() + after.size() + 44 <= text.size());
  const auto name = ChangedCookieName(before, after);
  if (!name.has_value()) return;
  bool listed = false;
  for (const auto& [pairName, value] : ParseCookiePairs(after)) listed = listed || pairName == *name;
  Require(listed && !name->empty());
}

void RoundTrip(std::string_view text) {
  std::vector<std::string> lines;
  while (lines.size() < 6) {
    const std::string_view::size_type end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  platform::BrowserCookie cookie;
  cookie.name = lines[0];
  cookie.value = lines[1];
  cookie.domain = lines[2];
  cookie.path = lines[3];
  cookie.expires = lines[4].empty() ? -1 : std::strtod(lines[4].c_str(), nullptr);
  const unsigned flags = lines[5].empty() ? 0 : static_cast<unsigned char>(lines[5][0]);
  cookie.secure = (flags & 1) != 0;
  cookie.httpOnly = (flags & 2) != 0;
  cookie.sameSite = static_cast<int>(flags >> 2) % 4;

  const std::string setCookie = "Set-Cookie: " + CookieToSetCookieText(&cookie, false);
  const std::string url = BrowserCookieUrl(cookie);
  const QALHttpCookie parsed(url.c_str(), setCookie.c_str());
  if (PlainToken(cookie.name) && PlainToken(cookie.value) && parsed.valid != 0 && parsed.domainAccepted) {
    const platform::BrowserCookie back = BrowserCookieFromQALHttpCookie(parsed);
    Require(back.name == cookie.name && back.value == cookie.value);
  }
  Require(CookieForTrace(cookie) == cookie.name + "=<" + std::to_string(cookie.value.size()) + " bytes>");
  // A value with a byte that neither the name nor the trace's own words
  // hold can only be in the trace if the value itself was written.
  const std::string traceWords = cookie.name + "=<> bytes0123456789;";
  if (cookie.value.find_first_not_of(traceWords) != std::string::npos) {
    Require(CookieTextForTrace(setCookie).find(cookie.value) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.substr(0, kCookieChangePrefix.size()) == kCookieChangePrefix) {
    Message(text);
  } else {
    RoundTrip(text);
  }
  return 0;
}
