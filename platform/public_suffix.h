// Public suffixes (effective top-level domains such as "com" or "co.uk"),
// from libpsl's list: the latest list the system ships, else the one built
// into the library.
#pragma once

#include <string>

namespace platform {

// Whether a cookie received from `host` may name `cookieDomain` (a leading
// "." ignored) as its domain: the domain equals the host, or the host ends
// with "." + domain and the domain is longer than the host's public suffix.
// Both are compared as given: the caller lower-cases them. Without a list,
// only the host itself is acceptable.
bool IsCookieDomainAcceptable(const std::string& host, const std::string& cookieDomain);

// Whether the name is a public suffix (without a list: false).
bool IsPublicSuffix(const std::string& name);

}  // namespace platform
