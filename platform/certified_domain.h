// The rule of the platform's certified domain, one for every program: what a
// valid setting is, its default, and which hosts lie in it. The daemon reads
// the setting (CERTIFIED_DOMAIN of the restricted launcher.conf) for its
// Origin rule and service URLs, the helper for its service logins, the hub for
// the hosts of its login window.
#pragma once

#include <string_view>

namespace platform {

inline constexpr const char* kDefaultCertifiedDomain = "quorvane.com";

// A host name of at least two labels (letters, digits and "-", joined by
// single dots), at most 253 characters. Anything else would widen or break
// the rule: the default holds then.
bool IsCertifiedDomainName(std::string_view text);

// The host is the domain itself or lies below it ("a.quorvane.com", never
// "evilquorvane.com"), without regard to case. An empty domain holds no host.
bool HostInDomain(std::string_view host, std::string_view domain);

}  // namespace platform
