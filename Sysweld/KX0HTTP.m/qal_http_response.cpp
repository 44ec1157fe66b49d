// Response analysis of the driver root: AfterSend, which every sending path
// calls once the response headers are there, and AnalyseResponse, which reads
// the status line, the connection's fate, the authentication challenge, the
// redirect target, the body's kind and length.
//
// Header lines are looked up only at the start of a line
// (QALHttpFindHeader), so a header value that mentions another header's
// name is never taken for it. Connection is a list of tokens; the body's
// framing follows platform/http_framing.h (chunked wins over a length; a
// Content-Length that is not a decimal number, or two that differ, make the
// response invalid, -7), and a status that is not three digits does too. A
// relative Location is resolved against the URL the caller asked for as RFC
// 3986 says.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "platform/http_framing.h"

namespace {

constexpr const char* kAnalyseLabel = "QALHttpDriver::AnalyseResponse";
constexpr ZYLSysResult kInvalidResponse = -7;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a comma-separated list holds `token` (ASCII case ignored).
bool ListHasToken(std::string_view list, std::string_view token) {
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool same = true;
      for (std::size_t i = 0; i < item.size(); ++i) same = same && LowerAscii(item[i]) == LowerAscii(token[i]);
      if (same) return true;
    }
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

ZYLSysResult QALHttpFindHeaderFrom(std::string_view headers, std::string_view lowerName, std::size_t* from,
                                   std::string_view* value) {
  std::string pattern = "\r\n";
  pattern += lowerName;
  pattern += ':';
  std::size_t at = headers.find(pattern, *from);
  if (at == std::string_view::npos) return kQALHttpHeaderNotFound;
  at += pattern.size();
  *from = at;
  while (at < headers.size() && (headers[at] == ' ' || headers[at] == '\t')) ++at;
  const std::size_t end = headers.find('\n', at);
  if (end == std::string_view::npos) return kQALHttpInvalidServerResponse;
  std::string_view text = headers.substr(at, end - at);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (value != nullptr) *value = text;
  return 0;
}

ZYLSysResult QALHttpFindHeader(std::string_view headers, std::string_view lowerName, std::size_t occurrence,
                               std::string_view* value) {
  std::size_t from = 0;
  for (std::size_t found = 0;; ++found) {
    std::string_view text;
    const ZYLSysResult result = QALHttpFindHeaderFrom(headers, lowerName, &from, &text);
    if (result == kQALHttpHeaderNotFound) return result;
    if (found == occurrence) {
      if (result == 0 && value != nullptr) *value = text;
      return result;
    }
  }
}

ZYLSysResult QALHttpDriver::AfterSend(const char* url, const char* verb, int* status, unsigned flags,
                                      char** location, void** body, std::size_t* bodyLength, int* keepAlive) {
  const std::uint32_t id = requestId_.load();
  int localStatus = 0;
  int* statusOut = status != nullptr ? status : &localStatus;
  TraceLine("[%08u]\tQALHttpDriver::AfterSend url=<%s> verb=<%s>, httprc=<%i>, flags=<%x>", id,
            Masked(url != nullptr ? url : "").c_str(), verb != nullptr ? verb : "", *statusOut, flags);
  int bodyExpected = 1;
  int chunked = 0;
  std::size_t length = 0;
  int isText = 0;
  int localKeepAlive = 1;
  int* keep = keepAlive != nullptr ? keepAlive : &localKeepAlive;
  char* localLocation = nullptr;
  char** locationOut = location != nullptr ? location : &localLocation;
  ZYLSysResult result = 0;
  const bool head = verb != nullptr && std::strcmp(verb, "HEAD") == 0;

  if (headersAnalysed_.load()) {
    *keep = connectionState_ != nullptr && connectionState_->closed ? 0 : 1;
    if (QALHttpIsRedirectStatus(lastStatus_) && hasRedirectUrl_) *locationOut = QALHttpCopyText(redirectUrl_);
    length = static_cast<std::size_t>(contentLength_);
    *statusOut = lastStatus_;
    chunked = transferMode_ == kQALHttpTransferChunked ? 1 : 0;
    isText = responseIsText_;
    if (*statusOut == 204 || *statusOut == 304 || head) bodyExpected = 0;
    if (transferMode_ == kQALHttpTransferLength && contentLength_ == 0) bodyExpected = 0;
  } else {
    headersAnalysed_ = true;
    std::free(*locationOut);
    *locationOut = nullptr;
    char* raw = nullptr;
    std::size_t rawLength = 0;
    result = GetResponseHeaders(&raw, &rawLength, nullptr, 22, nullptr);
    if (result < 0) return result;
    bytesReceived_ = 0;
    if (transferMode_ == kQALHttpTransferUnknown) {
      transferMode_ = kQALHttpTransferDetermining;
      char* value = nullptr;
      std::size_t valueLength = 0;
      if (GetResponseHeaders(&value, &valueLength, nullptr, 63, nullptr) >= 0 && value != nullptr &&
          ListHasToken(value, "chunked")) {
        contentLength_ = 0;
        transferMode_ = kQALHttpTransferChunked;
      } else {
        std::free(value);
        value = nullptr;
        if (GetResponseHeaders(&value, &valueLength, nullptr, 0x20000005u, nullptr) >= 0 && value != nullptr) {
          int number = 0;
          std::memcpy(&number, value, sizeof number);
          contentLength_ = static_cast<std::uint64_t>(number < 0 ? 0 : number);
          transferMode_ = kQALHttpTransferLength;
        } else {
          contentLength_ = 0;
        }
      }
      std::free(value);
    }
    int minor = 0;
    result = AnalyseResponse(url, verb, raw, rawLength, &minor, statusOut, &length, &chunked, keep, locationOut,
                             &bodyExpected, &isText, flags & ~0x10000u);
    lastStatus_ = *statusOut;
    responseIsText_ = isText;
    std::free(raw);
    const char kind = GetType();
    const unsigned cookieFlags = kind == 'W' || kind == 'M' ? 3 : 2;
    // The answer's persistent cookies reach the private cache together, and
    // only those the store's bounds let live.
    const QALSysCookieCacheBatch cacheBatch;
    for (std::size_t index = 0;;) {
      char* cookie = nullptr;
      std::size_t cookieLength = 0;
      if (GetResponseHeaders(&cookie, &cookieLength, &index, 43, nullptr) < 0 || cookie == nullptr) {
        std::free(cookie);
        break;
      }
      const ZYLSysResult filed = QALSysSetCookie(url, cookie, cookieFlags);
      std::free(cookie);
      if (filed < 0 && kind != 'M' && kind != 'W' && kind != 'Z') {
        std::free(localLocation);
        return filed;
      }
    }
    if (result != 0) {
      std::free(localLocation);
      return result;
    }
  }
  const int code = *statusOut;
  if (!QALHttpIsRedirectStatus(code) && code != 401 && code != 407 && bodyExpected == 1 && bodyMode_ == 1 &&
      body != nullptr) {
    result = GetBody(static_cast<unsigned>(chunked), &length, reinterpret_cast<char**>(body));
    if (result >= 0) Trace(*body, length, isText);
    if (bodyLength != nullptr) *bodyLength = length;
  }
  std::free(localLocation);
  return result;
}

ZYLSysResult QALHttpDriver::AnalyseResponse(const char* url, const char* verb, char* rawHeaders,
                                            std::size_t rawLength, int* minorVersion, int* status,
                                            std::size_t* bodyLength, int* chunked, int* keepAlive, char** location,
                                            int* bodyExpected, int* isText, unsigned flags) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriver::AnalyseResponse", id);
  authenticationAskedResend_ = false;
  if (location == nullptr || status == nullptr || chunked == nullptr || bodyLength == nullptr ||
      bodyExpected == nullptr || isText == nullptr) {
    return Report(kAnalyseLabel, "(E_INVALIDARG)", E_INVALIDARG);
  }
  *location = nullptr;
  *status = 0;
  *chunked = 0;
  *bodyLength = 0;
  *bodyExpected = 1;
  *isText = 0;
  if (rawHeaders == nullptr) return Report(kAnalyseLabel, "(iResponse)", E_INVALIDARG);
  rawLength = strnlen(rawHeaders, rawLength);
  // LowerHeaderNames works on a NUL-terminated text; a block is handed over
  // with its terminator, but a length that stops short of it is honoured.
  const char saved = rawHeaders[rawLength];
  rawHeaders[rawLength] = '\0';
  QALHttpTools::LowerHeaderNames(rawHeaders);
  rawHeaders[rawLength] = saved;
  const std::string_view text(rawHeaders, rawLength);

  if (text.substr(0, 5) != "HTTP/") return Report(kAnalyseLabel, "(HTTP/)", kInvalidResponse);
  const std::string_view line = text.substr(0, 14);
  if (line.size() < 7 || line[6] != '.') return Report(kAnalyseLabel, "(lDupResp)", kInvalidResponse);
  const std::size_t blank = line.find(' ', 7);
  if (blank == std::string_view::npos) return Report(kAnalyseLabel, "(version|HttpRC)", kInvalidResponse);
  const int major = std::atoi(std::string(line.substr(5, 1)).c_str());
  const int minor = std::atoi(std::string(line.substr(7, blank - 7)).c_str());
  // The status is exactly three digits, 100 to 999 (RFC 9112); "-5", "032" or
  // "2000" is no status.
  const std::string_view code = text.substr(blank + 1, 4);
  const bool threeDigits = code.size() >= 3 && code[0] >= '1' && code[0] <= '9' &&
                           std::isdigit(static_cast<unsigned char>(code[1])) &&
                           std::isdigit(static_cast<unsigned char>(code[2])) &&
                           (code.size() == 3 || !std::isdigit(static_cast<unsigned char>(code[3])));
  const int statusCode = threeDigits ? std::atoi(std::string(code.substr(0, 3)).c_str()) : 0;
  *status = statusCode;
  if (major == 0 || statusCode == 0) return Report(kAnalyseLabel, "(version|HttpRC)", kInvalidResponse);
  if (minorVersion != nullptr) *minorVersion = minor;

  if (keepAlive != nullptr) *keepAlive = 1;
  std::string_view value;
  for (std::size_t from = 0; QALHttpFindHeaderFrom(text, "connection", &from, &value) == 0;) {
    if (ListHasToken(value, "close")) {
      if (keepAlive != nullptr) *keepAlive = 0;
      if (connectionState_ != nullptr) connectionState_->closed = true;
      TraceLine("[%08u]\tQALHttpDriver::AnalyseResponse (Connection Close)", id);
      break;
    }
  }

  if ((flags & kQALHttpFlagNoAuthentication) == 0 &&
      ((statusCode == 407 && (flags & kQALHttpFlagNoProxyAuthentication) == 0) ||
       (statusCode == 401 && (flags & kQALHttpFlagNoServerAuthentication) == 0))) {
    const ZYLSysResult answer = Authenticate(url, statusCode, rawHeaders, rawLength);
    if (answer < 0) return Report(kAnalyseLabel, "(proxy|serveur)", answer);
    authenticationAskedResend_ = answer == 0;
  }

  if (statusCode == 204 || statusCode == 304 || (verb != nullptr && std::strcmp(verb, "HEAD") == 0)) {
    *bodyExpected = 0;
  }

  if (QALHttpIsRedirectStatus(statusCode)) {
    const ZYLSysResult found = QALHttpFindHeader(text, "location", 0, &value);
    if (found == kQALHttpInvalidServerResponse) {
      return Report(kAnalyseLabel, "(no Location CRLF)", kQALHttpInvalidServerResponse);
    }
    if (found != 0 || value.empty()) return Report(kAnalyseLabel, "(no Location)", kQALHttpInvalidServerResponse);
    const std::string base = url != nullptr ? url : "";
    if (base.find("://") == std::string::npos) {
      const std::size_t colon = value.find(':');
      const std::size_t slash = value.find('/');
      if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
        return Report(kAnalyseLabel, "(no ://)", E_INVALIDARG);
      }
    }
    *location = QALHttpCopyText(QALHttpResolveReference(base, value));
    if (*location == nullptr) return QALHttpTools::ReportOutOfMemory(id, &tracer_, kAnalyseLabel, "(oLocation)", false);
    SetRedirectUrl(*location);
  }

  if (QALHttpFindHeader(text, "content-type", 0, &value) == 0 && value.find("text/") != std::string_view::npos) {
    *isText = 1;
  }
  if (statusCode < 200 || statusCode > 599) return 0;
  const ZYLSysResult transfer = QALHttpFindHeader(text, "transfer-encoding", 0, &value);
  if (transfer == kQALHttpInvalidServerResponse) return Report(kAnalyseLabel, "(TRANSENCODING)", kInvalidResponse);
  // The body's framing by the rule every reader of answers follows, read as
  // for an answer with a body: the body-less statuses and HEAD were settled
  // above (bodyExpected), and their announced length is still reported.
  constexpr int kStatusWithBody = 200;
  const platform::HttpAnswerFraming framing = platform::FrameHttpAnswer(text, kStatusWithBody, false);
  if (framing.framing == platform::HttpBodyFraming::kInvalid) {
    return Report(kAnalyseLabel, "(content-length)", kInvalidResponse);
  }
  if (framing.framing == platform::HttpBodyFraming::kChunked) {
    *chunked = 1;
    *bodyLength = 0;
    return 0;
  }
  if (framing.framing == platform::HttpBodyFraming::kLength) {
    *bodyLength = static_cast<std::size_t>(framing.length);
    if (framing.length == 0) *bodyExpected = 0;
  }
  return 0;
}
