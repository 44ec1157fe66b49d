/*
 * Decodes and encodes URL text and splits a URL into its parts. QALSysCodeUrl only adds a null
 * check before QALSysCodeUrlSpan, which either decodes or, for four accepted schemes, cuts the
 * fragment, encodes, or does both. QALSysCrackUrl splits the caller's own text when the mode is 0,
 * and otherwise codes it into a local copy first and splits that. Encoder and splitter find the
 * end of the authority with the same function, so they agree on where the path, query or fragment
 * begins. Failure reports share one tracer pointer, which is requested again before each report.
 */
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"

#include <cstring>
#include <new>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// The stack's tracer for the URL functions' reports.
ZYLSysTracer* g_urlTracer = nullptr;

ZYLSysResult Report(const char* text, ZYLSysResult code) {
  QALHttpTools::GetArchTracer(&g_urlTracer);
  return QALHttpTools::ReportError(0, &g_urlTracer, "QALSysCodeUrl", text, code, false);
}

// Gives -1 for anything but a hexadecimal digit, so callers must test the sign before combining
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text shorter than the prefix is safe here: substr clamps the count and the comparison then
// fails.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Builds the result in a local string, so a malformed escape leaves *out untouched. For "%2F" the
// digits are 2 and 15, giving byte 2 * 16 + 15 = 47, a "/".
ZYLSysResult Decode(std::string_view text, std::string* out) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      // Only two hexadecimal digits make a byte, and never NUL, which would
      // cut the text for every reader after this one.
      if (i + 2 >= text.size()) return Report("Corrupted Url", E_FAIL);
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0 || (high == 0 && low == 0)) return Report("Corrupted Url", E_FAIL);
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += c;
    }
  }
  *out = std::move(decoded);
  return S_OK;
}

// Escapes one byte of a zone.
void Escape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

// Needs a text that contains "://", which the scheme check in QALSysCodeUrlSpan guarantees;
// without it, npos + 3 would wrap to a bogus offset. The scheme and authority are copied
// unchanged.
std::string Encode(std::string_view text, std::uint32_t mode) {
  const std::size_t schemeEnd = text.find("://") + 3;
  const std::size_t authorityEnd = QALSysUrlAuthorityEnd(text, schemeEnd);
  std::string out;
  // An escaped byte grows to three characters, so this is the worst case and the appends never
  // reallocate.
  out.reserve(text.size() * 3);
  out.append(text.substr(0, authorityEnd));
  enum class Zone { kPath, kQuery, kFragment } zone = Zone::kPath;
  const bool encodePath = (mode & kQALSysUrlEncodePath) != 0;
  const bool encodeQuery = (mode & kQALSysUrlEncodeQuery) != 0;
  // The fragment flag has no effect unless the query flag is set too.
  const bool encodeFragment = encodeQuery && (mode & kQALSysUrlEncodeFragment) != 0;
  for (std::size_t i = authorityEnd; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Tested before the "?" case because a "#" ends both path and query. No branch leaves the
    // fragment, so a later "?" there is ordinary text.
    if (zone != Zone::kFragment && c == '#') {
      zone = Zone::kFragment;
      out += c;
      continue;
    }
    if (zone == Zone::kPath && c == '?') {
      zone = Zone::kQuery;
      out += c;
      continue;
    }
    if (zone == Zone::kPath) {
      if (encodePath && c != '/' && QALHttpTools::NeedsEscape(byte)) Escape(out, byte); else out += c;
      continue;
    }
    const bool encode = zone == Zone::kQuery ? encodeQuery : encodeFragment;
    // An apostrophe is escaped whatever NeedsEscape says, while "?" and "/" stay literal in query
    // and fragment.
    if (encode && (c == '\'' || (c != '?' && c != '/' && QALHttpTools::NeedsEscape(byte)))) {
      Escape(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

// What the crack does with one part (see QALSysUrlComponents).
ZYLSysResult Deliver(const char* text, std::size_t begin, std::size_t end, char*& pointer, std::uint32_t& length,
                     bool pointingAllowed) {
  const std::size_t size = end - begin;
  const std::uint32_t asked = length;
  // The true size, without terminator, is stored even when the copy fails, so a caller can retry
  // with length + 1.
  length = static_cast<std::uint32_t>(size);
  if (asked == 0) return S_OK;
  if (pointer == nullptr) {
    if (!pointingAllowed) return E_INVALIDARG;
    // A part handed out this way has no terminator of its own; only the length bounds it.
    pointer = const_cast<char*>(text + begin);
    return S_OK;
  }
  // Equality fails too, because the terminator needs a place: a 4-character host needs a length of
  // at least 5.
  if (size >= asked) return kQALSysInsufficientBuffer;
  std::memcpy(pointer, text + begin, size);
  pointer[size] = '\0';
  return S_OK;
}

// True for an empty text, so the port code checks for emptiness separately.
bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ZYLSysResult Crack(const char* text, std::size_t length, QALSysUrlComponents* c, bool pointingAllowed) {
  const std::string_view url(text, length);
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return E_INVALIDARG;
  const std::size_t schemeEnd = separator + 3;
  c->schemeNumber = StartsWith(url, "http://") ? kQALSysSchemeHttp
                    : StartsWith(url, "https://") ? kQALSysSchemeHttps
                                                  : kQALSysSchemeOther;

  const std::size_t authorityEnd = QALSysUrlAuthorityEnd(url, schemeEnd);
  const std::string_view authority = url.substr(schemeEnd, authorityEnd - schemeEnd);
  std::size_t hostBegin = schemeEnd;
  std::size_t userBegin = schemeEnd, userEnd = schemeEnd, passwordBegin = schemeEnd, passwordEnd = schemeEnd;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return kQALSysInvalidUrl;
    userEnd = schemeEnd + colon;
    passwordBegin = userEnd + 1;
    passwordEnd = schemeEnd + at;
    hostBegin = passwordEnd + 1;
  }

  const std::string_view hostAndPort = url.substr(hostBegin, authorityEnd - hostBegin);
  std::size_t hostEnd;
  // A bracketed host has colons of its own, so the port is looked for only after the closing
  // bracket. The brackets stay part of the host name.
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    const std::size_t close = hostAndPort.rfind(']');
    if (close == std::string_view::npos) return E_INVALIDARG;
    hostEnd = hostBegin + close + 1;
    if (hostEnd != authorityEnd && url[hostEnd] != ':') return E_INVALIDARG;
  } else {
    const std::size_t colon = hostAndPort.find(':');
    hostEnd = colon == std::string_view::npos ? authorityEnd : hostBegin + colon;
  }
  c->port = c->schemeNumber == kQALSysSchemeHttps ? 443 : 80;
  if (hostEnd < authorityEnd) {
    const std::string_view portText = url.substr(hostEnd + 1, authorityEnd - hostEnd - 1);
    // Seven digits give at most 9999999, so the sum below cannot overflow before the range check.
    // Leading zeros are accepted: "0000080" is port 80.
    if (portText.size() > 7) return kQALSysPortTooLong;
    if (!AllDigits(portText)) return E_INVALIDARG;
    if (!portText.empty()) {
      unsigned number = 0;
      for (const char digit : portText) number = number * 10 + static_cast<unsigned>(digit - '0');
      if (number > 65535) return E_INVALIDARG;
      c->port = static_cast<std::uint16_t>(number);
    }
  }

  // The path starts only at a "/"; after "?" or "#" everything is extra.
  std::size_t pathEnd = authorityEnd;
  if (authorityEnd < url.size() && url[authorityEnd] == '/') {
    pathEnd = url.find('?', authorityEnd);
    if (pathEnd == std::string_view::npos) pathEnd = url.find('#', authorityEnd);
    if (pathEnd == std::string_view::npos) pathEnd = url.size();
  }

  ZYLSysResult result = Deliver(text, 0, schemeEnd, c->scheme, c->schemeLength, pointingAllowed);
  if (result == S_OK) result = Deliver(text, hostBegin, hostEnd, c->hostName, c->hostNameLength, pointingAllowed);
  if (result == S_OK) result = Deliver(text, userBegin, userEnd, c->userName, c->userNameLength, pointingAllowed);
  if (result == S_OK) {
    result = Deliver(text, passwordBegin, passwordEnd, c->password, c->passwordLength, pointingAllowed);
  }
  if (result == S_OK) result = Deliver(text, authorityEnd, pathEnd, c->urlPath, c->urlPathLength, pointingAllowed);
  if (result == S_OK) {
    // Extra information keeps its leading "?" or "#".
    result = Deliver(text, pathEnd, url.size(), c->extraInfo, c->extraInfoLength, pointingAllowed);
  }
  return result;
}

}  // namespace

std::size_t QALSysUrlAuthorityEnd(std::string_view text, std::size_t from) {
  const std::size_t end = text.find_first_of("/?#", from);
  return end == std::string_view::npos ? text.size() : end;
}

ZYLSysResult QALSysCodeUrl(const char* text, std::string* out, std::uint32_t mode) {
  if (text == nullptr || out == nullptr) return E_INVALIDARG;
  return QALSysCodeUrlSpan(text, out, mode);
}

ZYLSysResult QALSysCodeUrlSpan(std::string_view text, std::string* out, std::uint32_t mode) {
  if (out == nullptr) return E_INVALIDARG;
  try {
    // Decoding wins over every other flag and needs no scheme.
    if ((mode & kQALSysUrlDecode) != 0) return Decode(text, out);
    if (!StartsWith(text, "http://") && !StartsWith(text, "https://") && !StartsWith(text, "ws://") &&
        !StartsWith(text, "wss://")) {
      return Report("E_INVALIDARG", E_INVALIDARG);
    }
    // Without a "#", find gives npos and substr keeps the whole text.
    if ((mode & kQALSysUrlCutFragment) != 0) text = text.substr(0, text.find('#'));
    if ((mode & kQALSysUrlEncode) == 0) {
      // A mode that asks for neither decoding, encoding nor cutting is refused.
      if ((mode & kQALSysUrlCutFragment) == 0) return E_FAIL;
      *out = std::string(text);
      return S_OK;
    }
    *out = Encode(text, mode);
    return S_OK;
  } catch (const std::bad_alloc&) {
    QALHttpTools::GetArchTracer(&g_urlTracer);
    return QALHttpTools::ReportOutOfMemory(0, &g_urlTracer, "QALSysCodeUrl", "*oHttpPath", false);
  }
}

ZYLSysResult QALSysCrackUrl(const char* text, std::size_t length, std::uint32_t mode,
                            QALSysUrlComponents* components) {
  if (text == nullptr || components == nullptr) return E_INVALIDARG;
  // Parts may point into the caller's text here, so they are valid only as long as that text is.
  if (mode == 0) return Crack(text, length, components, true);
  std::string encoded;
  const ZYLSysResult coded = QALSysCodeUrlSpan(std::string_view(text, length), &encoded, mode);
  if (ZYLSysFailed(coded)) return coded;
  // The coded copy dies on return, so pointing into it is forbidden: each part asked for needs a
  // caller's buffer, or E_INVALIDARG results. Lengths describe the coded text, not the original.
  return Crack(encoded.data(), encoded.size(), components, false);
}
