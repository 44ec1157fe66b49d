// The texts of the cookie exchange between the login panel's browser and the
// process's cookie store: a browser cookie as Set-Cookie text, a store cookie
// as a browser cookie, the page's cookie-change message, and cookies as trace
// text (name and value length, never the value). No toolkit here: the fuzz
// target and the tests use it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/browser_cookies.h"

class QALHttpCookie;

// The page's message after a write of document.cookie.
inline constexpr std::string_view kCookieChangePrefix = "VqprevCOOKIES<";
inline constexpr std::string_view kCookieChangeMiddle = ">VqnewCOOKIES<";
inline constexpr std::string_view kCookieChangeEnd = ">VqnewCOOKIESend";

// The cookie text of a browser cookie: "name=value", then (unless
// nameValueOnly) "; Path=", "; Domain=" (a domain that begins with "." only),
// "; Expires=" (unless a session cookie), "; SameSite=" (always), "; Secure",
// "; HttpOnly". Empty for no cookie.
std::string CookieToSetCookieText(const platform::BrowserCookie* cookie, bool nameValueOnly);

// An expiry (seconds since 1970) as "Wed, 09 Jun 2021 10:18:14 GMT": the
// 24-hour clock and the English day and month names, whatever the locale.
// Empty for a negative, non-finite or unrepresentable expiry.
std::string CookieExpiresText(double expires);

// Splits "VqprevCOOKIES<old>VqnewCOOKIES<new>VqnewCOOKIESend" into old and
// new; false for any other text.
bool ParseCookieChangeMessage(std::string_view message, std::string& oldCookies, std::string& newCookies);

// A document.cookie text ("a=1; b=2") as (name, value) pairs in order; a pair
// without "=" has an empty name.
std::vector<std::pair<std::string, std::string>> ParseCookiePairs(std::string_view cookies);

// The first cookie of `newCookies` whose value is new or differs from the one
// in `oldCookies` (both parsed into name -> value maps); none when nothing
// was added or changed, or the changed pair has no name.
std::optional<std::string> ChangedCookieName(std::string_view oldCookies, std::string_view newCookies);

// A store cookie (parsed from a Set-Cookie text) as the browser keeps it:
// a host-only cookie's domain is its host, a domain cookie's begins with
// "."; SameSite "Lax" and "Strict" (any case), None otherwise; the expiry
// from Expires or Max-Age, a session cookie without either.
platform::BrowserCookie BrowserCookieFromQALHttpCookie(const QALHttpCookie& cookie);

// The URL a browser cookie belongs to, for the store: https:// for a Secure
// cookie (http:// otherwise), its domain without the leading ".", its path.
std::string BrowserCookieUrl(const platform::BrowserCookie& cookie);

// For traces: "name=<N bytes>".
std::string CookieForTrace(const platform::BrowserCookie& cookie);
// For traces: the cookies of a Set-Cookie or document.cookie text, each as
// "name=<N bytes>", attributes left out.
std::string CookieTextForTrace(std::string_view text);
