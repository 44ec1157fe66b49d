// The URL tests that end a panel's browsing, lookalikes included.
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(ZYLSysIsLoginOrigin("https://" + std::string(c.host) + "/", kStart, kCas, c.domain), c.login)
        << c.host << " / " << c.domain;
  }
  // The stop-browse tests take the certified domain the program has (the
  // default here: no launcher.conf beside the test).
  EXPECT_EQ(ZYLSysCertifiedDomain(), "quorvane.com");
  EXPECT_TRUE(ZYLSysIsTicketUrl("https://sso.quorvane.com/cas/Cygnet?ticket=ST-1", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsTicketUrl("https://ssoquorvane.com/cas/Cygnet?ticket=ST-1", kStart, kCas));
}

TEST(ZYLSysWebPanelUrls, LoginOriginsAreSchemeHostAndPortWithDefaultPortsExplicit) {
  const struct {
    const char* url;
    const char* start;
    const char* domain;
    bool login;
  } cases[] = {
      {"https://kv.quorvane.test/next", kStart, "", true},
      {"https://KV.quorvane.test:443/next", kStart, "", true},         // the default port written out
      {"https://kv.quorvane.test:8443/next", kStart, "", false},       // another server of the same host
      {"http://kv.quorvane.test/next", kStart, "", false},             // plain http of an https login
      {"https://iam.quorvane.test/cas/login", kStart, "", true},       // the CAS root's
      {"https://iam.quorvane.test:444/cas/login", kStart, "", false},
      {"https://h/x", "https://h:443/login", "", true},
      {"https://h:8443/x", "https://h/login", "", false},
      {"https://h:8443/x", "https://h:8443/login", "", true},
      {"https://h/x", "https://h:8443/login", "", false},
      // A login begun on http: its own origin over http, nothing else.
      {"http://h:8080/next", "http://h:8080/login", "", true},
      {"http://h/next", "http://h:80/login", "", true},
      {"http://h:8081/next", "http://h:8080/login", "", false},
      {"https://h:8080/next", "http://h:8080/login", "", false},
      {"http://iam.quorvane.test/cas/login", "http://h/login", "", false},
      // The certified domain: https on its default port.
      {"https://login.quorvane.com/cas", kStart, "quorvane.com", true},
      {"https://login.quorvane.com:443/cas", kStart, "quorvane.com", true},
      {"https://login.quorvane.com:8443/cas", kStart, "quorvane.com", false},
      {"http://login.quorvane.com/cas", kStart, "quorvane.com", false},
      {"https://evilquorvane.com/", kStart, "quorvane.com", false},
      // What is not an http(s) address of a host.
      {"https://kv.quorvane.test:99999/", kStart, "", false},
      {"https://kv.quorvane.test:44x3/", kStart, "", false},
      {"https://kv.quorvane.test@evil.test/", kStart, "", false},
      {"res://ZYLSysDlg/104", kStart, "", false},
      {"about:blank", kStart, "", false},
      {"", kStart, "", false},
      {"https://[::1]:8443/x", "https://[::1]:8443/login", "", true},
      {"https://[::1]/x", "https://[::1]:8443/login", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysIsLoginOrigin(c.url, c.start, kCas, c.domain), c.login) << c.url << " / " << c.start;
  }
  // The URL tests that end a login take the same origins.
  EXPECT_FALSE(ZYLSysIsTicketUrl("https://iam.quorvane.test:8443/cas/Cygnet?ticket=ST-1", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsTicketUrl("http://iam.quorvane.test/cas/Cygnet?ticket=ST-1", kStart, kCas));
  EXPECT_TRUE(ZYLSysIsTicketUrl("https://iam.quorvane.test:443/cas/Cygnet?ticket=ST-1", kStart, kCas));
  EXPECT_FALSE(ZYLSysIsAuthnStatusUrl("https://kv.quorvane.test:8443/api/user/authn/status", kStart, kCas));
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
