/*
 * Tables of names and hosts run through the two domain rules, with the offending input printed on
 * a failure.
 */
#include "platform/certified_domain.h"

#include <gtest/gtest.h>

namespace {

TEST(CertifiedDomainRule, DomainNamesAndHostsBelowThem) {
  const std::pair<const char*, bool> names[] = {
      {"quorvane.com", true}, {"my-corp.example", true}, {"a.b.c", true},     {"com", false},
      {".quorvane.com", false}, {"quorvane.com.", false}, {"a..b", false},    {"*.example.org", false},
      {"example.org:443", false}, {"ex ample.org", false}, {"", false},       {"example.org/x", false},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(platform::IsCertifiedDomainName(name), valid) << name;
  // Both labels are 63 characters long, 127 in all with the dot, well within the limit of 253.
  EXPECT_TRUE(platform::IsCertifiedDomainName(std::string(63, 'a') + "." + std::string(63, 'b')));
  // 250 and 4 characters make 254, one more than the limit.
  EXPECT_FALSE(platform::IsCertifiedDomainName(std::string(250, 'a') + ".com"));

  // The near misses: a shared ending without a dot before it, the domain in front instead of at
  // the end, and a host shorter than the domain.
  const struct {
    const char* host;
    const char* domain;
    bool inside;
  } hosts[] = {
      {"quorvane.com", "quorvane.com", true},       {"a.quorvane.com", "quorvane.com", true},
      {"A.Quorvane.COM", "quorvane.com", true},     {"a.b.quorvane.com", "QUORVANE.com", true},
      {"evilquorvane.com", "quorvane.com", false},  {"quorvane.com.evil", "quorvane.com", false},
      {"orvane.com", "quorvane.com", false},
      {"a.quorvane.com", "", false},                {"", "quorvane.com", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(platform::HostInDomain(c.host, c.domain), c.inside) << c.host;
}

}  // namespace
