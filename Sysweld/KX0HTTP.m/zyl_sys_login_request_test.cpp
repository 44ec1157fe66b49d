// The login requests: the URLs they build, the transient answer, and the
// hub-off road against the Python stand-in of the CAS and identity service
// (zyl_sys_sso_standin.py, started by zyl_sys_sso_test_support.h).
#include "Sysweld/KX0HTTP.m/zyl_sys_login_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso_test_support.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"

namespace {

TEST(ZYLSysLoginRequestUrls, LoginUrlTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test/cas", "https://h.test/cas/login"},
      {"https://h.test/cas/", "https://h.test/cas/login"},
      {"https://h.test/cas/login", "https://h.test/cas/login"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZYLSysLoginUrlOf(in), out) << in;
  setenv("VIZOZIZAVARA_DUZ_IZI", "https://h.test/cas", 1);
  EXPECT_EQ(ZYLSysLoginUrl(false), "https://h.test/cas/login");
  EXPECT_EQ(ZYLSysLoginUrl(true), "https://h.test/cas/login?redirect_authn_status=true");
  unsetenv("VIZOZIZAVARA_DUZ_IZI");
  EXPECT_EQ(ZYLSysLoginUrl(false), "");
  EXPECT_EQ(ZYLSysJoinQuery("https://h.test/l?a=1", "b=2"), "https://h.test/l?a=1&b=2");
  EXPECT_EQ(ZYLSysJoinQuery("https://h.test/l#f", "b=2"), "https://h.test/l?b=2#f");
}

TEST(ZYLSysLoginRequestUrls, TenantTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.test/kv/?x=1", "https://h.test/kv/?tenant=T1&x=1"},
      {"https://h.test/kv/", "https://h.test/kv/?tenant=T1"},
      {"https://h.test/kv/?tenant=T2", "https://h.test/kv/?tenant=T2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ZYLSysLoginWithTenant(in, "T1"), out) << in;
  EXPECT_EQ(ZYLSysLoginWithTenant("https://h.test/kv/", ""), "https://h.test/kv/");
  EXPECT_EQ(ZYLSysLoginWithTenant("https://h.test/kv/", "a&b"), "https://h.test/kv/?tenant=a%26b");
}

TEST(ZYLSysLoginRequestUrls, RolePageTable) {
  const std::string page = "https://h.test/kv/common/lxqSecurityContextSelection.jsp";
  struct Case {
    bool select, cloud, preferred;
    std::string url;
  } cases[] = {
      {false, true, true, "https://h.test/kv"},
      {true, true, false, page + "?tenant=T1&disableAutoLogin=true"},
      {true, true, true, page + "?tenant=T1&preferred=true"},
      {true, false, false, page + "?disableAutoLogin=true"},
      {true, false, true, page + "?preferred=true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZYLSysSecurityContextPage("https://h.test/kv", c.select, c.cloud, "T1", c.preferred), c.url);
  }
}

TEST(ZYLSysLoginRequestUrls, TransientAnswerTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"xqvn_reauth_url": "https://h.test/a?x=1&y=\"2\"\u0041"})", "https://h.test/a?x=1&y=\"2\"A"},
      {R"({"xqvn_reauth_url": 5})", nullptr},
      {R"({"xqvn_reauth_url": ""})", nullptr},
      {R"({"other": "x"})", nullptr},
      {R"("xqvn_reauth_url":"https://h.test/)", nullptr},
      {"", nullptr},
  };
  for (const auto& [in, out] : cases) {
    std::string url = "old";
    EXPECT_EQ(ZYLSysReadTransientAnswer(in, &url), out != nullptr) << in;
    EXPECT_EQ(url, out != nullptr ? out : "old") << in;
  }
}

// The credentials update of "KX0GROUP", registered as that library would
// be; while it runs, a login of another thread is refused at once.
std::atomic<int> g_updates{0};
std::atomic<unsigned> g_lastValue{0};
std::atomic<bool> g_tryConcurrent{false};
std::atomic<ZYLSysResult> g_concurrent{0};

ZYLSysResult FakeCredentialsUpdate(std::uint32_t value) {
  ++g_updates;
  g_lastValue = value;
  if (g_tryConcurrent.exchange(false)) {
    std::thread other([] {
      ZYLSysLoginRequest login(1, nullptr);
      g_concurrent = login.LoginCas((sso_testing::StandIn::Get().Base() + "/plain").c_str(), "alice",
                                    sso_testing::kPassword, nullptr);
    });
    other.join();
  }
  return 0;
}

class ZYLSysLoginRequestHubOff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZYLSysRegisterLoadableFunction("KX0GROUP", "ZYLSysCredentialsUpdate",
                                   reinterpret_cast<void*>(&FakeCredentialsUpdate));
  }
  void SetUp() override {
    sso_testing::StandIn::Get().Reset();
    ZYLSysTSRemoveArg("LoginWithUI");
    ZYLSysTSAddArg("User", std::string_view("alice"));
    ZYLSysTSAddArg("Password", std::string_view(sso_testing::kPassword));
    g_updates = 0;
  }
  void TearDown() override {
    ZYLSysTSRemoveArg("User");
    ZYLSysTSRemoveArg("Password");
    unsetenv("VIZOZIZAVARA_DUZ_IZI");
  }
  int Count(const std::string& method, const std::string& part) {
    int count = 0;
    for (const std::string& line : sso_testing::StandIn::Get().Lines()) {
      if (line.find("\"" + method + "\"") != std::string::npos && line.find(part) != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(ZYLSysLoginRequestHubOff, FormLoginWithoutLoginWithUIAndTheBusyRule) {
  const std::string base = sso_testing::StandIn::Get().Base();
  g_tryConcurrent = true;
  ZYLSysLoginRequest login(1, nullptr);
  EXPECT_EQ(login.LoginCas((base + "/plain").c_str(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_updates.load(), 1);
  EXPECT_EQ(g_lastValue.load(), 0u);
  EXPECT_EQ(g_concurrent.load(), E_FAIL);
  EXPECT_EQ(Count("POST", "/plain/login?redirect_authn_status=true"), 1);
  // With the window asked for, this build has no panel: a failure, no request.
  ZYLSysTSAddArg("LoginWithUI", std::string_view(""));
  sso_testing::StandIn::Get().Reset();
  EXPECT_EQ(login.LoginCas((base + "/plain").c_str(), nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(g_updates.load(), 1);
  EXPECT_TRUE(sso_testing::StandIn::Get().Lines().empty());
  // Without a URL and a root.
  EXPECT_EQ(login.LoginCas(nullptr, nullptr, nullptr, nullptr), E_FAIL);
}

TEST_F(ZYLSysLoginRequestHubOff, GetTransientTable) {
  const std::string base = sso_testing::StandIn::Get().Base();
  ZYLSysLoginRequest login(1, nullptr);
  QALUnicodeString url("unchanged");
  QALUnicodeString root = QALUnicodeString::FromUTF8(base + "/ok/");
  EXPECT_EQ(login.GetTransient("svc a", &url, &root, 7), 0);
  EXPECT_EQ(url.ToStdString(), "https://h.test/a?x=1&y=\"2\"");
  EXPECT_EQ(Count("GET", "/ok/api/authenticated/cas/transient?service=svc%20a"), 1);
  EXPECT_EQ(g_updates.load(), 0);
  // Refused three times: three logins, the last login's result, no URL.
  sso_testing::StandIn::Get().Reset();
  setenv("VIZOZIZAVARA_DUZ_IZI", (base + "/plain").c_str(), 1);
  url = QALUnicodeString("unchanged");
  QALUnicodeString none;
  EXPECT_EQ(login.GetTransient("svc", &url, &none, 7), 0);
  EXPECT_EQ(url.ToStdString(), "unchanged");
  EXPECT_EQ(Count("GET", "/plain/api/authenticated/cas/transient?service=svc"), 3);
  EXPECT_EQ(Count("POST", "/plain/login?redirect_authn_status=true"), 3);
  EXPECT_EQ(g_updates.load(), 3);
  EXPECT_EQ(g_lastValue.load(), 7u);
}

}  // namespace
