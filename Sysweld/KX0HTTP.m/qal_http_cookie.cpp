/*
 * Turns one received cookie line and the URL it came from into the fields of a cookie object. Both
 * constructors end in Init, which clears the parsed fields, cuts the line into pieces, then parses
 * the URL to settle path, domain, key hash and the rewritten url. A refusal shows in valid and
 * domainAccepted, not in a return value, and the remaining fields are still filled. Times are
 * seconds since 1970 in which 0 stands for "no expiry", so the readers of Expires and Max-Age give
 * 1 for a moment already past. The getters convert the stored UTF-8 on each call.
 */
#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/public_suffix.h"

namespace {

// The lambda runs on the first call only, and the result is kept for the process. The slot starts
// null and may stay so, which is why callers test the pointer before printing.
ZYLSysTracer* CookieTracer() {
  static ZYLSysTracer* const tracer = [] {
    ZYLSysTracer* slot = nullptr;
    ZYLSysTrace::CreateTracer(&slot, "QALHttpCookie");
    return slot;
  }();
  return tracer;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Folds A-Z only, whatever the locale; bytes above 0x7F must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces but not tabs. The result points into the caller's text, so that text must outlive
// it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool HoldsControl(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, thus below 0x20, and refuse non-ASCII values.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
  }
  return false;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Day within the March-based year: 9 June has month index 3, so (153 * 3 + 2) / 5 = 92 days of
  // March to May, plus 9 - 1, gives 100.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era is 400 years or 146097 days; 719468 days lie between 0000-03-01 and 1970-01-01. For 9
  // June 2021: 5 * 146097 + 7770 - 719468 = 18787.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Reads exactly `width` digits and leaves *out untouched on failure. The callers ask for at most
// four digits, so the int cannot overflow.
bool ReadNumber(std::string_view text, std::size_t offset, std::size_t width, int* out) {
  if (offset + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = offset; i < offset + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// Max-Age: an optional "-" and digits (RFC 6265 section 5.2.2); false for any
// other text (the attribute is then ignored).
bool ParseMaxAge(std::string_view text, std::int64_t now, std::int64_t* expiry) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Past this bound further digits are still checked but no longer added, so a very long number
    // stays huge instead of overflowing.
    if (seconds < std::numeric_limits<std::int64_t>::max() / 20) seconds = seconds * 10 + (c - '0');
  }
  if (negative || seconds == 0) {
    *expiry = 1;  // the earliest moment: expired at once
  } else {
    // Half the range leaves room for later arithmetic with the current time. Comparing against
    // latest - now avoids computing a sum that could overflow.
    const std::int64_t latest = std::numeric_limits<std::int64_t>::max() / 2;
    *expiry = seconds > latest - now ? latest : now + seconds;
  }
  return true;
}

// RFC 6265 section 5.1.4: the default path of a request path.
std::string DefaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  const std::size_t last = requestPath.rfind('/');
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

// `out` is overwritten even when the answer is E_FAIL, so a caller's old text does not survive an
// empty field.
ZYLSysResult Fill(const std::string& field, QALUnicodeString& out) {
  out = QALUnicodeString::FromUTF8(field);
  return field.empty() ? E_FAIL : S_OK;
}

std::string ToUTF8(const QALUnicodeString& text) { return text.ToStdString(); }

}  // namespace

std::uint32_t QALHttpCookieKeyHash(std::string_view domain) {
  const std::size_t length = domain.size();
  std::size_t index = !domain.empty() && domain.front() == '.' ? 1 : 0;
  // The length includes a leading dot although that byte is skipped. 127 bytes are all read; 128
  // bytes give step 2, so 64 are read; 300 bytes give step 4, so 75 are read.
  const std::size_t step = length >= 128 ? length / 64 : 1;
  std::uint32_t hash = 0;
  for (; index < length; index += step) {
    // Going through signed char fixes the result on platforms where plain char is unsigned: byte
    // 0xC3 counts as -61 everywhere. The sum wraps modulo 2^32.
    hash = hash * 37u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(domain[index])));
  }
  return hash & 0x7FFFFFFFu;
}

std::int64_t QALHttpCookieParseExpires(std::string_view text) {
  if (text.size() < 28) return 0;
  // Skips the three weekday letters unread, then any commas and blanks. A full weekday name leaves
  // letters where the day's digits belong and yields 0.
  std::size_t start = 3;
  while (start < text.size() && (text[start] == ',' || text[start] == ' ')) ++start;
  const std::string_view date = text.substr(start);
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Offsets are those of "09 Jun 2021 10:18:14": day 0, month 3, year 7, hour 12, minute 15,
  // second 18. The size test comes first because the month's substr below relies on it.
  if (date.size() < 20 || !ReadNumber(date, 0, 2, &day) || !ReadNumber(date, 7, 4, &year) ||
      !ReadNumber(date, 12, 2, &hour) || !ReadNumber(date, 15, 2, &minute) || !ReadNumber(date, 18, 2, &second)) {
    return 0;
  }
  // The remainder test rejects matches that straddle two names, such as "anF" at index 1. "Jun" is
  // found at 15, giving month 15 / 3 + 1 = 6.
  const std::size_t month = kMonths.find(date.substr(3, 3));
  if (month == std::string_view::npos || month % 3 != 0) return 0;
  // Second 60 admits a leap second; it counts as the first second of the next minute.
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
  const std::int64_t seconds =
      DaysFromCivil(year, static_cast<unsigned>(month / 3 + 1), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second;
  // A date at or before 1970 is a deletion: the earliest moment, never "none".
  return seconds > 0 ? seconds : 1;
}

std::string QALHttpCookieFormatExpires(std::int64_t seconds) {
  // Starts at Thursday because day 0, 1 January 1970, was one.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a moment before 1970 needs moving to the day below: -1
  // becomes day -1 with 86399 seconds, which is Wed, 31 Dec 1969 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const char* weekday = kDays[((days % 7) + 7) % 7];
  // Civil date from days (the inverse of DaysFromCivil).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 7770 of an era gives (7770 - 5) / 365 =
  // 21, and the day of the year is then 7770 - 7670 = 100.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month index from March: day 100 gives 502 / 153 = 3, so June, and the day is 100 - 92 + 1 = 9.
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", weekday, day, kMonths[month - 1],
                static_cast<long long>(year), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

QALHttpCookie::QALHttpCookie(const QALUnicodeString& urlText, const QALUnicodeString& text)
    : QALHttpCookie(ToUTF8(urlText), ToUTF8(text)) {}

QALHttpCookie::QALHttpCookie(std::string_view urlText, std::string_view text) : url(urlText), cookieText(text) {
  if (ZYLSysTracer* tracer = CookieTracer()) {
    tracer->Print("QALHttpCookie::QALHttpCookie (url=<%s> cookie=<%s>)", QALHttpMaskForTrace(url).c_str(),
                  QALHttpMaskForTrace(cookieText).c_str());
  }
  // Passes a pointer into the url member itself, which Init later replaces.
  Init(url.c_str());
}

QALHttpCookie::~QALHttpCookie() {
  if (ZYLSysTracer* tracer = CookieTracer()) tracer->Print("QALHttpCookie::~QALHttpCookie");
}

// Can be run again for another URL on the same cookieText. It leaves sequence, creation and
// storeHash as they are, and returns 0 for refused cookies too, so look at valid.
ZYLSysResult QALHttpCookie::Init(const char* urlText) {
  static constexpr std::string_view kPrefix = "Set-Cookie: ";
  name.clear();
  value.clear();
  path.clear();
  domain.clear();
  expiresText.clear();
  maxAgeText.clear();
  sameSiteText.clear();
  expiry = 0;
  secure = 0;
  httpOnly = 0;
  hostOnly = true;
  domainAccepted = true;
  valid = 1;
  const std::int64_t now = Now();
  bool pathSet = false;
  bool domainSet = false;
  bool maxAgeSet = false;
  std::int64_t maxAgeExpiry = 0;
  std::string_view text = cookieText;
  // The prefix must match exactly, case and blank included. A line without it is refused, but its
  // URL is still parsed below.
  if (text.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view body = text.substr(kPrefix.size());
    const std::size_t lineEnd = body.find("\r\n");
    if (lineEnd != std::string_view::npos) body = body.substr(0, lineEnd);
    bool first = true;
    // The `first` test forces one pass over an empty body, so that a line with nothing after the
    // prefix reaches the missing "=" check.
    while (!body.empty() || first) {
      const std::size_t cut = body.find(';');
      const std::string_view piece = TrimBlanks(body.substr(0, cut));
      body = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
      if (first) {
        // RFC 6265: the first piece is always the name=value pair; without
        // "=" the whole line is ignored.
        first = false;
        // Splits at the first "=", so "SID=abc=def" has the value "abc=def".
        const std::size_t equal = piece.find('=');
        if (equal == std::string_view::npos || equal == 0) {
          valid = 0;
          break;
        }
        name = std::string(TrimBlanks(piece.substr(0, equal)));
        value = std::string(TrimBlanks(piece.substr(equal + 1)));
        continue;
      }
      if (piece.empty()) continue;
      const std::size_t equal = piece.find('=');
      if (equal == std::string_view::npos || equal == 0) {
        if (EqualsIgnoringCase(piece, "Secure")) secure = 1;
        if (EqualsIgnoringCase(piece, "HttpOnly")) httpOnly = 1;
        continue;
      }
      const std::string_view key = TrimBlanks(piece.substr(0, equal));
      const std::string_view attribute = TrimBlanks(piece.substr(equal + 1));
      if (EqualsIgnoringCase(key, "Path")) {
        // The last Path decides: a bad one after a good one brings back the default path.
        pathSet = !attribute.empty() && attribute.front() == '/';
        path = pathSet ? std::string(attribute) : std::string();
      } else if (EqualsIgnoringCase(key, "Domain")) {
        domain = std::string(attribute);
        domainSet = !attribute.empty();
      } else if (EqualsIgnoringCase(key, "Expires")) {
        expiresText = std::string(attribute);
        expiry = QALHttpCookieParseExpires(attribute);
      } else if (EqualsIgnoringCase(key, "Max-Age")) {
        maxAgeText = std::string(attribute);
        maxAgeSet = ParseMaxAge(attribute, now, &maxAgeExpiry);
      } else if (EqualsIgnoringCase(key, "SameSite")) {
        sameSiteText = std::string(attribute);
      }
    }
  } else {
    valid = 0;
  }
  // Applied after the loop so that Max-Age wins even when Expires follows it in the line.
  if (maxAgeSet) expiry = maxAgeExpiry;
  if (name.empty() || HoldsControl(name) || HoldsControl(value) ||
      name.size() + value.size() > kQALHttpCookieMaxBytes) {
    valid = 0;
  }

  const QALHttpUrl parsed(urlText != nullptr ? urlText : "", urlText != nullptr ? std::strlen(urlText) : 0);
  const QALSysUrlComponents& parts = parsed.components;
  // The parts are pointer and length, and a missing part is null, which std::string must not be
  // built from.
  const std::string scheme = parts.scheme != nullptr ? std::string(parts.scheme, parts.schemeLength) : std::string();
  const std::string host =
      parts.hostName != nullptr ? LowerAscii(std::string_view(parts.hostName, parts.hostNameLength)) : std::string();
  const std::string requestPath =
      parts.urlPath != nullptr ? std::string(parts.urlPath, parts.urlPathLength) : std::string();
  if (parsed.status != 0 || host.empty()) {
    valid = 0;
    domainAccepted = false;
  }
  if (!pathSet) path = DefaultPath(requestPath);
  if (domainSet) {
    std::string wanted = LowerAscii(domain);
    while (!wanted.empty() && wanted.front() == '.') wanted.erase(0, 1);
    domain = wanted;
    hostOnly = false;
    // Both names are lower-cased by now. A refused domain stays in the field, so it can still be
    // read from the cookie.
    if (!platform::IsCookieDomainAcceptable(host, domain)) {
      valid = 0;
      domainAccepted = false;
    }
  } else {
    domain = host;
  }
  // Must follow the last change to domain, or the hash would belong to another name.
  keyHash = QALHttpCookieKeyHash(domain);
  if (secure != 0 && (scheme == "http://" || scheme == "ws://")) valid = 0;
  // Assigned only after the URL parts have been used, since urlText may point into url's old
  // buffer.
  url = scheme + host + ":" + parsed.portText + path;
  if (ZYLSysTracer* tracer = CookieTracer()) {
    tracer->Print("QALHttpCookie::Init NEW Cookie (cookie=<%s> / url=<%s>)",
                  QALHttpMaskForTrace(cookieText).c_str(), QALHttpMaskForTrace(url).c_str());
  }
  return 0;
}

ZYLSysResult QALHttpCookie::GetName(QALUnicodeString& out) const { return Fill(name, out); }
ZYLSysResult QALHttpCookie::GetValue(QALUnicodeString& out) const {
  out = QALUnicodeString::FromUTF8(value);
  // Tests the name because "a=" is a valid cookie with an empty value.
  return name.empty() ? E_FAIL : S_OK;
}
ZYLSysResult QALHttpCookie::GetPath(QALUnicodeString& out) const { return Fill(path, out); }
ZYLSysResult QALHttpCookie::GetDomain(QALUnicodeString& out) const { return Fill(domain, out); }
ZYLSysResult QALHttpCookie::GetExpires(QALUnicodeString& out) const { return Fill(expiresText, out); }
ZYLSysResult QALHttpCookie::GetCookieText(QALUnicodeString& out) const { return Fill(cookieText, out); }

// Negative once the expiry has passed.
double QALHttpCookie::GetSecondsLeft() const {
  return expiry == 0 ? 0.0 : static_cast<double>(expiry - Now());
}
