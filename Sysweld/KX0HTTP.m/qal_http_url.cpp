#include "Sysweld/KX0HTTP.m/qal_http_url.h"

#include <cstring>
#include <new>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v'; }

void LowerInPlace(char* text, std::uint32_t length) {
  for (std::uint32_t i = 0; text != nullptr && i < length; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  }
}

// Both absent, or both present and equal.
bool SamePart(const char* a, std::uint32_t aLength, const char* b, std::uint32_t bLength) {
  if ((a == nullptr) != (b == nullptr)) return false;
  return a == nullptr || (aLength == bLength && std::memcmp(a, b, aLength) == 0);
}

}  // namespace

QALHttpUrl::QALHttpUrl(const char* text, std::size_t length) { Parse(text, length); }

QALHttpUrl QALHttpUrl::QALHttpUrlFromString(const QALUnicodeString& text) {
  return QALHttpUrl(text.CharPtr(), static_cast<std::size_t>(text.GetNarrowLength()));
}

QALHttpUrl::~QALHttpUrl() {
  components = QALSysUrlComponents();
  for (auto& buffer : buffers_) buffer.reset();
  portText.clear();
}

void QALHttpUrl::Parse(const char* text, std::size_t length) {
  components = QALSysUrlComponents();
  status = 1;
  if (text == nullptr) length = 0;
  std::size_t begin = 0;
  while (begin < length && IsTrimmed(text[begin])) ++begin;
  while (length > begin && IsTrimmed(text[length - 1])) --length;
  const char* span = length > begin ? text + begin : "";
  const std::size_t spanLength = length - begin;

  // First pass: every length 0, so the crack only measures.
  ZYLSysResult result = QALSysCrackUrl(span, spanLength, 0, &components);
  if (ZYLSysFailed(result)) {
    status = result;
    return;
  }
  struct Part {
    char*& pointer;
    std::uint32_t& length;
  };
  Part parts[6] = {{components.scheme, components.schemeLength},
                   {components.hostName, components.hostNameLength},
                   {components.userName, components.userNameLength},
                   {components.password, components.passwordLength},
                   {components.urlPath, components.urlPathLength},
                   {components.extraInfo, components.extraInfoLength}};
  for (std::size_t i = 0; i < 6; ++i) {
    if (parts[i].length == 0) continue;
    buffers_[i].reset(new (std::nothrow) char[parts[i].length + 1]);
    if (!buffers_[i]) {
      status = E_OUTOFMEMORY;
      return;
    }
    parts[i].pointer = buffers_[i].get();
    parts[i].length += 1;  // the room the copying pass may fill
  }
  // Second pass: each measured part is copied into its buffer.
  result = QALSysCrackUrl(span, spanLength, 0, &components);
  if (ZYLSysFailed(result)) {
    status = result;
    return;
  }
  LowerInPlace(components.scheme, components.schemeLength);
  LowerInPlace(components.hostName, components.hostNameLength);
  if (components.port == 0) {
    if (components.schemeNumber == kQALSysSchemeHttp) components.port = 80;
    if (components.schemeNumber == kQALSysSchemeHttps) components.port = 443;
  }
  portText = std::to_string(components.port);
  status = 0;
}

bool QALHttpUrl::IsSame(const QALHttpUrl& other) const {
  const QALSysUrlComponents& a = components;
  const QALSysUrlComponents& b = other.components;
  return status == 0 && other.status == 0 && a.schemeNumber == b.schemeNumber && a.port == b.port &&
         SamePart(a.scheme, a.schemeLength, b.scheme, b.schemeLength) &&
         SamePart(a.hostName, a.hostNameLength, b.hostName, b.hostNameLength) &&
         SamePart(a.urlPath, a.urlPathLength, b.urlPath, b.urlPathLength) &&
         SamePart(a.extraInfo, a.extraInfoLength, b.extraInfo, b.extraInfoLength) &&
         SamePart(a.userName, a.userNameLength, b.userName, b.userNameLength) &&
         SamePart(a.password, a.passwordLength, b.password, b.passwordLength);
}
