// The platform's certified domain: the host suffix of the platform's own web
// servers. It decides which platform services the daemon sends a user's web
// session to (the media look-up, the installation monitoring) and which web
// pages may call the daemon and read its answers (the Origin rule), so both
// read it here.
//
// It is the restricted configuration variable CERTIFIED_DOMAIN (in the
// launcher.conf beside the program), kDefaultCertifiedDomain when unset. A
// value that is not a host name of at least two labels (letters, digits and
// "-", joined by single dots) would widen or break both rules; it is refused
// with an error line and the default holds.
#pragma once

#include <string>

#include "platform/certified_domain.h"

inline constexpr const char* kDefaultCertifiedDomain = platform::kDefaultCertifiedDomain;

// The domain in lower case, e.g. "quorvane.com".
std::string CertifiedDomain();

// The domain as a fragment of the URL check's pattern: a leading escaped dot
// and every dot escaped, e.g. "\.quorvane\.com".
std::string CertifiedDomainPattern();
