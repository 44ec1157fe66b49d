/*
 * Sets up an HTTP client, reads its response headers, and picks scheme and host out of a URL.
 * StatusText and Header both go through Query, and RangeStartsAt builds on Header. SplitUrl works
 * on text alone and yields the lower-case host that IsLoopbackHost compares.
 */
#include "backbone/web_request_support.h"

#include <cctype>
#include <cstdlib>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "platform/certified_domain.h"
#include "platform/file_lock.h"

namespace WebRequest {

namespace {

constexpr const char* kAgent = "Vantorix Launcher HTTP client";
constexpr unsigned kConnectTimeout = 2;
constexpr unsigned kSendTimeout = 5;
constexpr unsigned kReceiveTimeout = 6;
constexpr unsigned kStatusQuery = 19;
constexpr unsigned kCustomQuery = 0xFFFF;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Query(QALHttpClient& client, unsigned query, const char* name, std::string& value) {
  char* text = nullptr;
  std::size_t length = 0;
  std::size_t index = 0;
  const ZYLSysResult rc = client.GetResponseHeaders(&text, &length, &index, query, name);
  // Takes ownership before the checks, so the buffer is freed on the early return too.
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (rc != 0 || text == nullptr) return false;
  value.assign(text, length);
  // A header that is present but empty counts as not found.
  return !value.empty();
}

}  // namespace

std::unique_ptr<QALHttpClient> MakeClient() {
  auto client = std::make_unique<QALHttpClient>(kAgent, 1, 1);
  const std::uint32_t timeout = 30000;
  for (unsigned option : {kReceiveTimeout, kSendTimeout, kConnectTimeout}) {
    client->SetOptions(option, &timeout, sizeof(timeout));
  }
  return client;
}

bool StatusText(QALHttpClient& client, std::string& text) { return Query(client, kStatusQuery, nullptr, text); }

bool Header(QALHttpClient& client, const char* name, std::string& value) {
  return Query(client, kCustomQuery, name, value);
}

bool RangeStartsAt(QALHttpClient& client, std::uint64_t start) {
  std::string range;
  if (!Header(client, "Content-Range", range)) return false;
  // The closing "-" keeps a start of 100 from matching "bytes 1000-1999/5000".
  const std::string expected = "bytes " + std::to_string(start) + "-";
  return Lower(range).rfind(expected, 0) == 0;
}

void AppendText(const std::string& path, const std::string& text) {
  platform::UniqueFd file;
  // Appending is best effort: if the file cannot be opened, the text is dropped and the caller is
  // not told.
  if (platform::OpenForAppend(path, file)) return;
  platform::WriteAll(file.Get(), text.data(), text.size());
}

bool SplitUrl(const std::string& url, UrlParts& parts) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  parts.scheme = Lower(url.substr(0, colon));
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  const std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  // URL parsers can disagree about a backslash or a percent escape in a host, so such hosts are
  // refused, as are spaces and control characters.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%') return false;
  }
  parts.host = Lower(host);
  return true;
}

// Expects the host as SplitUrl leaves it; "LOCALHOST" or "[::1]" would not match.
bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool HostInDomain(const std::string& host, const std::string& domain) { return platform::HostInDomain(host, domain); }

}  // namespace WebRequest
