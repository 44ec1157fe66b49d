// Which web pages may call the daemon and read its answers.
//
// An Origin is allowed when it is one of the daemon's own URLs (scheme, host
// and port, without the trailing "/"), or an HTTPS origin whose host lies
// inside the platform's certified domain: the host ends with "." followed by
// that domain, compared without letter case. Nothing else is allowed, "null"
// included. The server passes CertifiedDomain() (certified_domain.h).
#pragma once

#include <string>
#include <vector>

#include "launcher/web/certified_domain.h"

bool IsAllowedOrigin(const std::string& origin, const std::vector<std::string>& ownOrigins,
                     const std::string& certifiedDomain);
