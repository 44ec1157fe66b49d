// QALHttpCookie: one cookie, parsed from one "Set-Cookie: " line received for
// a URL.
//
// Parsing (Init) cuts the line's body at ";" into a name=value pair and
// attributes (Path, Domain, Expires, Max-Age, SameSite, Secure, HttpOnly; the
// names in any case). The rules that decide where a cookie may go are those
// of RFC 6265 section 5:
// - Domain: without the attribute (or with an empty one) the cookie belongs
//   to the request's host only (host-only). With it, the domain (a leading
//   "." dropped, lower-cased) must be the host itself or a parent domain of
//   it that is longer than the host's public suffix (libpsl); otherwise the
//   cookie is refused (valid 0): no site plants cookies for another.
// - Path: an attribute that does not begin with "/" is ignored; the default
//   is the request path up to, not including, its last "/" ("/" when that is
//   all there is).
// - Expiry: Max-Age (an optional "-" and digits) wins over Expires; a
//   Max-Age of 0 or less makes the cookie expired at once (a server deletes a
//   cookie so). Expires is read in the fixed form "Wdy, DD Mon YYYY HH:MM:SS"
//   (UTC); a text shorter than 28 bytes or with an unknown month gives no
//   expiry (a session cookie), as the text is still kept.
// - Refused (valid 0): a Secure cookie received over "http://" or "ws://"; a
//   cookie without name; a name or value holding a control character (it
//   would split the Cookie line it is sent in); name and value together
//   above 4096 bytes.
// Identity: domain, path and name, compared exactly. The key hash is computed
// from the domain (QALHttpCookieKeyHash); the store files the cookie under a
// keyed hash of the domain of its own (qal_sys_cookie.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALUnicodeString;

// The most bytes of name and value together.
inline constexpr std::size_t kQALHttpCookieMaxBytes = 4096;

// The key hash of a domain: h = h * 37 + byte (as a signed byte) over the
// domain's bytes, from the second byte when the first is ".", stepping by
// length / 64 from 128 bytes on; the top bit cleared.
std::uint32_t QALHttpCookieKeyHash(std::string_view domain);

// Seconds since 1970 of an Expires text in the fixed form, or 0 when it
// cannot be read (see the top of this file).
std::int64_t QALHttpCookieParseExpires(std::string_view text);

// The same moment as an Expires text ("Wed, 09 Jun 2021 10:18:14 GMT").
std::string QALHttpCookieFormatExpires(std::int64_t seconds);

class QALHttpCookie {
 public:
  // Copies url and text (UTF-8), then Init(url).
  QALHttpCookie(const QALUnicodeString& url, const QALUnicodeString& text);
  QALHttpCookie(std::string_view url, std::string_view text);
  QALHttpCookie(const char* url, const char* text)
      : QALHttpCookie(std::string_view(url != nullptr ? url : ""), std::string_view(text != nullptr ? text : "")) {}
  ~QALHttpCookie();
  QALHttpCookie(const QALHttpCookie&) = delete;
  QALHttpCookie& operator=(const QALHttpCookie&) = delete;

  // Parses the cookie text against the URL and fills every field. 0.
  ZYLSysResult Init(const char* url);

  // Each fills `out` and answers S_OK, or E_FAIL when its field is empty
  // (GetValue: when the name is empty).
  ZYLSysResult GetName(QALUnicodeString& out) const;
  ZYLSysResult GetValue(QALUnicodeString& out) const;
  ZYLSysResult GetPath(QALUnicodeString& out) const;
  ZYLSysResult GetDomain(QALUnicodeString& out) const;
  ZYLSysResult GetExpires(QALUnicodeString& out) const;
  ZYLSysResult GetCookieText(QALUnicodeString& out) const;
  // Expiry minus now, 0 for a session cookie.
  double GetSecondsLeft() const;

  // Expired: an expiry that lies strictly before `now`.
  bool IsExpired(std::int64_t now) const { return expiry != 0 && expiry < now; }
  // Kept across processes: it carries Expires or Max-Age.
  bool IsPersistent() const { return !expiresText.empty() || !maxAgeText.empty(); }
  // Same domain, path and name.
  bool SameIdentity(const QALHttpCookie& other) const {
    return domain == other.domain && path == other.path && name == other.name;
  }

  std::uint32_t keyHash = 0;
  std::uint8_t valid = 1;
  std::uint8_t secure = 0;
  std::uint8_t httpOnly = 0;
  // Sent to the domain itself only (no Domain attribute).
  bool hostOnly = true;
  // False when the cookie names a domain its URL may not set (or the URL has
  // no host): such a cookie never touches a stored one.
  bool domainAccepted = true;
  // scheme text + host + ":" + port + path, e.g. "https://host:443/dir".
  std::string url;
  // The line as given (normally "Set-Cookie: ...").
  std::string cookieText;
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::string expiresText;
  std::string maxAgeText;
  std::string sameSiteText;
  // Seconds since 1970 (UTC); 0: none (session cookie).
  std::int64_t expiry = 0;
  // The store's order of arrival (oldest first when a bound is reached).
  std::uint64_t sequence = 0;
  // The creation order requests send cookies of equal path length in (RFC
  // 6265 section 5.4): the arrival of the first cookie of this identity, kept
  // when a later one replaces it (section 5.3, step 11.3). Set by the store.
  std::uint64_t creation = 0;
  // The store's bucket hash of the domain (QALSysCookieStoreHash), set by
  // the store.
  std::uint32_t storeHash = 0;
};
