// The helper's web-service calls against Python stand-ins of the platform's
// servers (their request logs show what reached each one).
#include "backbone/call_web_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "backbone/backbone_test_support.h"
#include "backbone/web_standins_test_support.h"
#include "launcher/core/launcher_core.h"

namespace fs = std::filesystem;

namespace {

class CallWebServiceTest : public backbone_test::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    // The last argument 0 keeps a value that is already set in the environment.
    setenv("HTTPDriver", "1", 0);
    fs::create_directories(root_ + "/a");
    // A second folder for the test that starts another server, so the two do not share one.
    fs::create_directories(root_ + "/b");
    server_ = std::make_unique<web_standins::Server>(root_ + "/a");
    ASSERT_TRUE(server_->Running());
  }
  void TearDown() override {
    // The server goes first, because the base class then removes `root_`, which contains the
    // server's folder.
    server_.reset();
    FrameworkTest::TearDown();
  }
  // Only the ticket and the transient URL vary between the tests; an empty text stands for a
  // request without one.
  static RosetteRequestInfo Request(const std::string& tgc, const std::string& transient = "") {
    return RosetteRequestInfo("r1", tgc, "", "", "", transient);
  }
  std::unique_ptr<web_standins::Server> server_;
};

TEST_F(CallWebServiceTest, AnEmptyArgumentGetsAndAnyOtherPostsPlainText) {
  std::string out = "before";
  ASSERT_TRUE(Utils::CallWebService(Request(""), server_->Url("/ws"), "", out, false));
  EXPECT_EQ(out, "GET||");
  // Authenticated but without a ticket: this still succeeds, because a ticket is only asked for
  // after a 400.
  ASSERT_TRUE(Utils::CallWebService(Request(""), server_->Url("/ws"), "a=1&b", out, true));
  EXPECT_EQ(out, "POST|text/plain|a=1&b");
  const auto posted = server_->Requests("\"method\": \"POST\"");
  ASSERT_EQ(posted.size(), 1u);
  // The header is expected here because the POST was the authenticated call; the plain GET before
  // it does not add it.
  EXPECT_NE(posted[0].find("\"x-requested-with\": \"XMLHttpRequest\""), std::string::npos) << posted[0];
  EXPECT_NE(posted[0].find("\"user-agent\": \"Vantorix Launcher HTTP client\""), std::string::npos) << posted[0];
  // An empty reply and an error status fail, leaving out as it was.
  EXPECT_FALSE(Utils::CallWebService(Request(""), server_->Url("/empty"), "", out, false));
  EXPECT_FALSE(Utils::CallWebService(Request(""), server_->Url("/fail"), "", out, true));
  EXPECT_EQ(out, "POST|text/plain|a=1&b");
  EXPECT_TRUE(Logged("Failed to access Web service behind \"" + server_->Url("/empty") + "\"!"));
}

TEST_F(CallWebServiceTest, A400WithoutAuthenticationFailsWithoutLogin) {
  std::string out;
  const std::string service = server_->Url("/ws400?login=" + server_->Url("/login"));
  EXPECT_FALSE(Utils::CallWebService(Request("TGT-1"), service, "", out, false));
  EXPECT_TRUE(Logged("[Utils::CallWebService] HTTP request failed! (rc = 400)"));
  // The leading quote makes the filter match a path that starts with /login, not the service
  // request, which has the login URL inside its query.
  EXPECT_TRUE(server_->Requests("\"/login").empty());
}

TEST_F(CallWebServiceTest, A400NamingALoginUrlLogsInAndCallsTheRedirectTarget) {
  std::string out;
  const std::string service = server_->Url("/ws400?login=" + server_->Url("/login?service=x"));
  ASSERT_TRUE(Utils::CallWebService(Request("TGT-42"), service, "q=1", out, true));
  // The POST and its argument survive the redirect: "q=1" reaches /real, not just the first URL.
  EXPECT_EQ(out, "real:POST|q=1");
  ASSERT_EQ(server_->Requests("\"path\": \"/login").size(), 1u);
  ASSERT_EQ(server_->Requests("\"path\": \"/real").size(), 1u);
  // The ticket never appears in the log.
  EXPECT_FALSE(Logged("TGT-42"));
  // The login request carries the ticket once the process's cookie store
  // keeps cookies (the stand-in store keeps none).
  std::string cookie;
  if (QALSysGetCookie(server_->Url("/login").c_str(), nullptr, &cookie, 0) != 0) {
    // Skipping leaves the test here, so the checks above have already run and only the cookie
    // check is left out.
    GTEST_SKIP() << "this build's cookie store keeps no cookies";
  }
  EXPECT_NE(server_->Requests("\"path\": \"/login")[0].find("CASTGC=TGT-42"), std::string::npos);
}

TEST_F(CallWebServiceTest, NoTicketNoTransientUrlOrAFailedTransientCallMakesNoLogin) {
  std::string out;
  const std::string service = server_->Url("/ws400?login=" + server_->Url("/login"));
  EXPECT_FALSE(Utils::CallWebService(Request(""), service, "", out, true));
  EXPECT_TRUE(Logged("There is no CAS-TGC, while no transient CAS URL has been specified!"));
  EXPECT_TRUE(server_->Requests("\"/login").empty());
  // Counted after the first call, which did reach the service, so the comparison below shows
  // whether the next call adds a request.
  const std::size_t serviceCalls = server_->Requests("\"/ws400").size();
  EXPECT_FALSE(Utils::CallWebService(Request("TGT-1", server_->Url("/fail")), service, "", out, true));
  EXPECT_TRUE(Logged("Failed to retrieve the CAS-TGC from the transient URL"));
  // The failed transient call returns before pass 0, hence no new service request.
  EXPECT_EQ(server_->Requests("\"/ws400").size(), serviceCalls);
  // A working transient call: the login goes without setting a cookie.
  ASSERT_TRUE(Utils::CallWebService(Request("", server_->Url("/ws")), service, "", out, true));
  // An empty argument stays a GET at the redirect target as well.
  EXPECT_EQ(out, "real:GET|");
}

TEST_F(CallWebServiceTest, ALoginUrlOnAForeignHostGetsNothing) {
  web_standins::Server foreign(root_ + "/b", "127.0.0.2");
  ASSERT_TRUE(foreign.Running());
  std::string out;
  // The first URL lies on another host than the service; the second has the https scheme but fails
  // the host and domain check all the same.
  for (const std::string& login : {foreign.Url("/login"), std::string("https://evil.example/login")}) {
    EXPECT_FALSE(Utils::CallWebService(Request("TGT-7"), server_->Url("/ws400?login=" + login), "", out, true));
  }
  // Not even a request without the cookie may reach the foreign server, since the URL is checked
  // before anything is sent.
  EXPECT_TRUE(foreign.Requests().empty());
  EXPECT_TRUE(Logged("the ticket is not sent."));
  // A login that redirects to itself fails.
  EXPECT_FALSE(Utils::CallWebService(Request("TGT-7"), server_->Url("/ws400?login=" + server_->Url("/loginloop")), "",
                                     out, true));
  EXPECT_TRUE(Logged("did loop to itself!"));
}

// The order is given before the call, so pass 0 breaks off ahead of its request and the result is
// false, not an empty success.
TEST_F(CallWebServiceTest, TheStopOrderCallsNothing) {
  LauncherCore::RequestStop();
  std::string out;
  EXPECT_FALSE(Utils::CallWebService(Request(""), server_->Url("/ws"), "", out, true));
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
