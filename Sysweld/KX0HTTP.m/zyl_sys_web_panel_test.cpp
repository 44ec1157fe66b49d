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
