/*
 * Validates a domain name in one pass over its characters and matches hosts against a domain by
 * comparing their ends.
 */
#include "platform/certified_domain.h"

#include <cctype>

namespace platform {

namespace {

// Longer than any host name.
constexpr std::size_t kMaxDomainLength = 253;

bool IsLabelCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsCertifiedDomainName(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomainLength) return false;
  std::size_t labels = 0;
  std::size_t labelLength = 0;
  for (const char c : text) {
    if (c == '.') {
      // A dot must close a non-empty label, which refuses a leading dot and "a..b"; the final
      // return refuses a trailing one.
      if (labelLength == 0) return false;
      ++labels;
      labelLength = 0;
    } else if (IsLabelCharacter(c)) {
      ++labelLength;
    } else {
      return false;
    }
  }
  return labelLength != 0 && labels >= 1;
}

bool HostInDomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (host.size() == domain.size()) return SameLetters(host, domain);
  // The sizes differ here, so the index cannot go below 0: for "a.quorvane.com" (14) and
  // "quorvane.com" (12) it is 1, the dot that "evilquorvane.com" lacks.
  return host[host.size() - domain.size() - 1] == '.' && SameLetters(host.substr(host.size() - domain.size()), domain);
}

}  // namespace platform
