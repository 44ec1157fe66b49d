// The texts of the cookie exchange (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookie_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"

namespace {

// Cuts leading and trailing characters found in `blanks`. The result is a view into `text`, so it
// stays valid as long as the text under it does. For "  a b " first is 2 and last is 4, which
// gives the 3 characters "a b"; an empty or all-blank text gives an empty view.
std::string_view Trim(std::string_view text, std::string_view blanks = " \t") {
  const std::string_view::size_type first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::string_view::size_type last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Folds A to Z only, by adding 32, so the answer doesn't depend on the locale and other bytes must
// match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The range check has to come before the cast: converting a NaN, an infinity or a number too large
// for the integer type is undefined. A fraction of a second is cut off, so 1.9 counts as second 1.
std::string CookieExpiresText(double expires) {
  // Beyond the year 9999 the text would no longer have its fixed form.
  if (!std::isfinite(expires) || expires < 0 || expires >= 253402300800.0) return {};
  // The cookie store's own Expires text (English names, 24-hour clock).
  return QALHttpCookieFormatExpires(static_cast<std::int64_t>(static_cast<std::uint64_t>(expires)));
}

std::string CookieToSetCookieText(const platform::BrowserCookie* cookie, bool nameValueOnly) {
  if (cookie == nullptr) return {};
  std::string text = cookie->name + "=" + cookie->value;
  if (nameValueOnly) return text;
  if (!cookie->path.empty()) text += "; Path=" + cookie->path;
  // A domain without the leading "." marks a host-only cookie. Its Domain is left out, because a
  // Domain attribute would open the cookie to subdomains; the host then comes from the URL filed
  // with the text.
  if (!cookie->domain.empty() && cookie->domain[0] == '.') text += "; Domain=" + cookie->domain;
  // -1 marks a session cookie. Another expiry that has no text, such as -5, gets no Expires
  // either, so the result reads like a session cookie.
  if (cookie->expires != -1) {
    const std::string expires = CookieExpiresText(cookie->expires);
    if (!expires.empty()) text += "; Expires=" + expires;
  }
  text += "; SameSite=";
  switch (cookie->sameSite) {
    case 0:
      text += "None";
      break;
    case 1:
      text += "Lax";
      break;
    case 2:
      text += "Strict";
      break;
    default:
      break;
  }
  if (cookie->secure) text += "; Secure";
  if (cookie->httpOnly) text += "; HttpOnly";
  return text;
}

bool ParseCookieChangeMessage(std::string_view message, std::string& oldCookies, std::string& newCookies) {
  // substr shortens its count to what is there, so a message shorter than the prefix compares
  // unequal instead of throwing.
  if (message.substr(0, kCookieChangePrefix.size()) != kCookieChangePrefix) return false;
  const std::string_view rest = message.substr(kCookieChangePrefix.size());
  const std::string_view::size_type middle = rest.find(kCookieChangeMiddle);
  if (middle == std::string_view::npos) return false;
  const std::string_view after = rest.substr(middle + kCookieChangeMiddle.size());
  // The end marker closes the message: a value holding it cannot cut the
  // new cookies short.
  if (after.size() < kCookieChangeEnd.size() || after.substr(after.size() - kCookieChangeEnd.size()) != kCookieChangeEnd) {
    return false;
  }
  // Both outputs are written after the last check, so a refused message leaves the caller's
  // strings as they were.
  oldCookies.assign(rest.substr(0, middle));
  newCookies.assign(after.substr(0, after.size() - kCookieChangeEnd.size()));
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseCookiePairs(std::string_view cookies) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!cookies.empty()) {
    const std::string_view::size_type end = cookies.find(';');
    const std::string_view pair = Trim(cookies.substr(0, end));
    // The view moves on before the empty piece is skipped; otherwise "a=1;;b=2" would loop forever
    // on its second ";".
    cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    if (pair.empty()) continue;
    // The first "=" divides, so "dom=v=1" is the name "dom" with the value "v=1".
    const std::string_view::size_type equals = pair.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(std::string(), std::string(pair));
    } else {
      pairs.emplace_back(std::string(Trim(pair.substr(0, equals))), std::string(Trim(pair.substr(equals + 1))));
    }
  }
  return pairs;
}

std::optional<std::string> ChangedCookieName(std::string_view oldCookies, std::string_view newCookies) {
  std::map<std::string, std::string> before;
  // emplace keeps the first value when a name comes twice in the old list.
  for (auto& [name, value] : ParseCookiePairs(oldCookies)) before.emplace(std::move(name), std::move(value));
  for (auto& [name, value] : ParseCookiePairs(newCookies)) {
    auto found = before.find(name);
    if (found != before.end() && found->second == value) continue;
    // The first difference decides: a nameless one ends the search, and later pairs are not looked
    // at.
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

platform::BrowserCookie BrowserCookieFromQALHttpCookie(const QALHttpCookie& cookie) {
  platform::BrowserCookie out;
  out.name = cookie.name;
  out.value = cookie.value;
  // The store's domain has no leading ".", so it is put back for a domain cookie. The test for
  // empty keeps a lone "." from being made out of nothing.
  out.domain = cookie.hostOnly || cookie.domain.empty() ? cookie.domain : "." + cookie.domain;
  out.path = cookie.path;
  out.httpOnly = cookie.httpOnly != 0;
  out.secure = cookie.secure != 0;
  out.sameSite = EqualsIgnoringCase(cookie.sameSiteText, "Lax")      ? 1
                 : EqualsIgnoringCase(cookie.sameSiteText, "Strict") ? 2
                                                                      : 0;
  // The store's 0 and the browser's -1 both mean a session cookie; CookieToSetCookieText relies on
  // the -1.
  out.expires = cookie.expiry != 0 ? static_cast<double>(cookie.expiry) : -1;
  return out;
}

std::string BrowserCookieUrl(const platform::BrowserCookie& cookie) {
  std::string_view host = cookie.domain;
  if (!host.empty() && host[0] == '.') host.remove_prefix(1);
  std::string url = (cookie.secure ? "https://" : "http://") + std::string(host);
  url += !cookie.path.empty() && cookie.path[0] == '/' ? cookie.path : "/";
  return url;
}

std::string CookieForTrace(const platform::BrowserCookie& cookie) {
  return cookie.name + "=<" + std::to_string(cookie.value.size()) + " bytes>";
}

std::string CookieTextForTrace(std::string_view text) {
  constexpr std::string_view kHeader = "Set-Cookie:";
  if (text.size() >= kHeader.size() && EqualsIgnoringCase(text.substr(0, kHeader.size()), kHeader)) {
    text.remove_prefix(kHeader.size());
    // Only the first pair of a Set-Cookie text is a cookie; the rest are
    // its attributes.
    text = text.substr(0, text.find(';'));
  }
  std::string out;
  // A piece without "=" has an empty name and shows as "=<N bytes>", so its text stays out of the
  // trace as well.
  for (const auto& [name, value] : ParseCookiePairs(text)) {
    if (!out.empty()) out += "; ";
    out += name + "=<" + std::to_string(value.size()) + " bytes>";
  }
  return out;
}
