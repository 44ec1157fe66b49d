#include "launcher/web/certified_domain.h"

#include <cctype>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"

namespace {

// Longer than any host name.
constexpr std::size_t kMaxDomainLength = 253;

bool IsLabelCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Labels of letters, digits and "-", at least two, joined by single dots.
bool IsDomainName(const std::string& text) {
  if (text.empty() || text.size() > kMaxDomainLength) return false;
  std::size_t labels = 0;
  std::size_t labelLength = 0;
  for (const char c : text) {
    if (c == '.') {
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

}  // namespace

std::string CertifiedDomain() {
  std::string domain;
  if (!Config::GetConfigVariableValue(Config::CERTIFIED_DOMAIN, domain)) return kDefaultCertifiedDomain;
  if (!IsDomainName(domain)) {
    Logger::Error("[CertifiedDomain] The configured certified domain [" + domain.substr(0, 64) +
                  "] is not a domain name; using [" + kDefaultCertifiedDomain + "].");
    return kDefaultCertifiedDomain;
  }
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return domain;
}

std::string CertifiedDomainPattern() {
  std::string pattern = "\\.";
  for (const char c : CertifiedDomain()) {
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}
