// What the helper's web-service call and media download share: their HTTP
// client, the reading of a status and a header, the checks of a URL's host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class QALHttpClient;

namespace WebRequest {

// The helper's client: agent "Vantorix Launcher HTTP client", HTTP 1.1,
// connect, send and receive time-outs of 30000 ms.
std::unique_ptr<QALHttpClient> MakeClient();
// The status code of the last answer as text; false when it cannot be read
// or is empty.
bool StatusText(QALHttpClient& client, std::string& text);
// A header of the last answer by name; false when absent.
bool Header(QALHttpClient& client, const char* name, std::string& value);
// True when the last answer's Content-Range begins at `start`
// ("bytes <start>-").
bool RangeStartsAt(QALHttpClient& client, std::uint64_t start);
// Appends the text to a file (made 0600 when new, never through a link).
void AppendText(const std::string& path, const std::string& text);

// The parts of an absolute http(s) URL that the checks need.
struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case, IPv6 brackets removed
};
bool SplitUrl(const std::string& url, UrlParts& parts);
bool IsLoopbackHost(const std::string& host);
// The host is the domain or below it.
bool HostInDomain(const std::string& host, const std::string& domain);

}  // namespace WebRequest
