// The URL tests that end a panel's browsing, lookalikes included.
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"

#include <gtest/gtest.h>

namespace {

const char* const kStart = "https://kv.quorvane.test/kv/?tenant=T1";
const char* const kCas = "https://iam.quorvane.test/cas/";

TEST(ZYLSysWebPanelUrls, TicketTable) {
  const std::pair<const char*, bool> cases[] = {
      {"https://iam.quorvane.test/cas/Cygnet?ticket=ST-1", true},
      {"https://KV.quorvane.test:443/kv/Cygnet?a=1&ticket=ST-1#x", true},
      {"https://evil.test/cas/Cygnet?ticket=ST-1", false},                  // a foreign host
      {"https://iam.quorvane.test/cas/x?next=/Cygnet?ticket=ST-1", false},  // inside a query value
      {"https://iam.quorvane.test/cas/Cygnet?ticket=", false},
      {"https://iam.quorvane.test/cas/Cygnet?xticket=ST-1", false},
      {"https://iam.quorvane.test@evil.test/cas/Cygnet?ticket=ST-1", false},
      {"javascript:alert(1)//iam.quorvane.test/Cygnet?ticket=ST-1", false},
      {"", false},
  };
  for (const auto& [url, end] : cases) EXPECT_EQ(ZYLSysIsTicketUrl(url, kStart, kCas), end) << url;
}

TEST(ZYLSysWebPanelUrls, LoginHostsIncludeTheCertifiedDomain) {
  const struct {
    const char* host;
    const char* domain;
    bool login;
  } cases[] = {
      {"kv.quorvane.test", "quorvane.com", true},       // the start URL's
      {"iam.quorvane.test", "", true},                  // the CAS root's, whatever the domain
      {"login.quorvane.com", "quorvane.com", true},     // inside the domain
      {"a.b.quorvane.com", "quorvane.com", true},
      {"quorvane.com", "quorvane.com", true},           // the domain itself
      {"evilquorvane.com", "quorvane.com", false},      // a look-alike suffix
      {"quorvane.com.evil.test", "quorvane.com", false},
      {"127.0.0.1", "quorvane.com", false},             // an address
      {"login.quorvane.com", "", false},                // no domain
      {"", "quorvane.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysIsLoginHost(c.host, kStart, kCas, c.domain), c.login) << c.host << " / " << c.domain;
  }
  // The stop-browse tests take the certified domain the program has (the
  // default here: no launcher.conf beside the test).
  EXPECT_EQ(ZYLSysCertifiedDomain(), "quorvane.com");
  EXPECT_TRUE(ZYLSysIsTicketUrl("https://sso.quorvane.com/cas/Cygnet?ticket=ST-1", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsTicketUrl("https://ssoquorvane.com/cas/Cygnet?ticket=ST-1", kStart, kCas));
}

TEST(ZYLSysWebPanelUrls, CertifiedDomainReadAsTheDaemonReadsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "quorvane.com"},
      {"CERTIFIED_DOMAIN=Platform.Example.ORG\n", "platform.example.org"},
      {"# CERTIFIED_DOMAIN=commented.example\nLOGLEVEL=3\n", "quorvane.com"},
      {"  CERTIFIED_DOMAIN =my-corp.example\r\n", "my-corp.example"},
      {"CERTIFIED_DOMAIN=my-corp.example # ours\n", "quorvane.com"},  // the value keeps its blank
      {"CERTIFIED_DOMAIN=first.example\nCERTIFIED_DOMAIN=second.example\n", "second.example"},
      {"CERTIFIED_DOMAIN=\n", "quorvane.com"},          // empty: the default
      {"CERTIFIED_DOMAIN=com\n", "quorvane.com"},       // one label would take in a whole TLD
      {"CERTIFIED_DOMAIN=.quorvane.com\n", "quorvane.com"},
      {"CERTIFIED_DOMAIN=*.example.org\n", "quorvane.com"},
      {"CERTIFIED_DOMAIN=example.org:443\n", "quorvane.com"},
      {"CERTIFIED_DOMAINS=other.example\n", "quorvane.com"},
  };
  for (const auto& [text, domain] : cases) EXPECT_EQ(ZYLSysCertifiedDomainOf(text), domain) << text;
}

TEST(ZYLSysWebPanelUrls, StatusAndPageTable) {
  EXPECT_TRUE(ZYLSysIsAuthnStatusUrl("https://iam.quorvane.test/cas/api/user/authn/status", kStart, kCas));
  EXPECT_TRUE(ZYLSysIsAuthnStatusUrl("https://iam.quorvane.test/cas/api/user/authn/status?x=1", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsAuthnStatusUrl("https://iam.quorvane.test/cas/login?next=api/user/authn/status", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsAuthnStatusUrl("https://evil.test/api/user/authn/status", kStart, kCas));
  EXPECT_TRUE(ZYLSysIsPanelPage("https://kv.quorvane.test/kv/common/lxqNavigator.jsp?a=1", "lxqNavigator.jsp", kStart,
                                kCas));
  EXPECT_FALSE(ZYLSysIsPanelPage("https://kv.quorvane.test/kv/x.jsp?p=lxqNavigator.jsp", "lxqNavigator.jsp", kStart,
                                 kCas));
  EXPECT_FALSE(ZYLSysIsPanelPage("https://kv.quorvane.test/kv/lxqNavigator.jspx", "lxqNavigator.jsp", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsPanelPage("https://other.test/kv/lxqNavigator.jsp", "lxqNavigator.jsp", kStart, kCas));
}

}  // namespace
