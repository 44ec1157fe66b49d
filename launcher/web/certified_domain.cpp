/*
 * Both functions read the setting afresh on each call, and the pattern is built from the checked,
 * lower-cased domain, so the two forms agree.
 */
#include "launcher/web/certified_domain.h"

#include <cctype>

#include "launcher/core/config.h"
#include "launcher/core/logger.h"
#include "platform/certified_domain.h"

std::string CertifiedDomain() {
  std::string domain;
  if (!Config::GetConfigVariableValue(Config::CERTIFIED_DOMAIN, domain)) return kDefaultCertifiedDomain;
  if (!platform::IsCertifiedDomainName(domain)) {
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
    // Escaping dots is enough: a domain name otherwise holds only letters, digits and "-", which
    // is literal outside brackets.
    if (c == '.') pattern += '\\';
    pattern += c;
  }
  return pattern;
}
