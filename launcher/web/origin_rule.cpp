/*
 * Tries two routes in turn: an exact match with one of the daemon's own URLs, whatever their
 * scheme, then an HTTPS origin taken apart into port and host. What fits neither is refused.
 */
#include "launcher/web/origin_rule.h"

#include <algorithm>
#include <cctype>

namespace {

// Longer than any host name with a port.
constexpr std::size_t kMaxOriginLength = 300;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsHostCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

}  // namespace

bool IsAllowedOrigin(const std::string& origin, const std::vector<std::string>& ownOrigins,
                     const std::string& certifiedDomain) {
  if (origin.empty() || origin.size() > kMaxOriginLength) return false;
  const std::string lowered = Lower(origin);
  for (const std::string& own : ownOrigins) {
    if (!own.empty() && lowered == Lower(own)) return true;
  }
  const std::string scheme = "https://";
  if (lowered.rfind(scheme, 0) != 0 || certifiedDomain.empty()) return false;
  std::string host = lowered.substr(scheme.size());
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    host.resize(colon);
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostCharacter)) return false;
  // The leading dot puts the match on a label boundary: for example.com, app.example.com passes,
  // while badexample.com and example.com itself fail.
  const std::string suffix = "." + Lower(certifiedDomain);
  return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}
