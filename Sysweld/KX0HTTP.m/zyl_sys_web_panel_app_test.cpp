// The login facade with a scripted panel: queued pages (navigation URL and
// text), every call recorded.
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_request.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso_test_support.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "platform/test_seams_test_support.h"

namespace {

// One test's input and record. The factory is a plain function pointer and cannot carry state, so
// the panels it makes reach their script through g_script.
struct Script {
  std::vector<std::pair<std::string, std::string>> pages;  // navigation URL, page text
  int endResult = 2;                                       // when no page ends the login
  std::vector<std::string> calls;
  // What GetDlgStyle reports. The facade ORs its extra bits into this value, so 0x10 shows up in
  // the totals 272 and 24 that the order checks expect.
  std::uint32_t style = 0x10;
  // The last name handed to SetUsername, kept apart from calls so that a test can tell an empty
  // name from the prefilled one.
  std::string user;
};
// Has to point to a live Script before a panel logs its first call, because Log and ShowModal use
// it without a null check.
Script* g_script = nullptr;

// Stands in for the browser without a window. ShowModal runs the facade's stop test itself, page
// by page, so a login is over when the call returns. The modeless calls answer -1.
class ScriptedPanel : public IWebPanelDlg {
 public:
  // Puts each page in place before asking the stop test, which reads it back through GetCurNavURL
  // and GetHTML. The first accepted page ends the run with 1 and later pages are not visited. With
  // no accepted page, or no stop test installed, the script's endResult is returned.
  int ShowModal() override {
    Log("ShowModal");
    for (const auto& [url, text] : g_script->pages) {
      nav_ = url;
      html_ = text;
      if (stop_ && stop_(this)) {
        done_ = true;
        return 1;
      }
    }
    // The facade takes the system error right after ShowModal. Setting 5 here makes an endResult
    // of -1 come out as 0x80070005; an endResult of 2 stays 2.
    errno = 5;
    return g_script->endResult;
  }
  // Setters log their argument only where a test compares it. For the name, password and comment
  // the order of the call is all that is recorded.
  int SetDlgName(const QALUnicodeString&) override { return Log("SetDlgName"); }
  // Both overloads write the same text, so the expected lists hold whichever one the facade calls.
  int SetURL(const char* url) override { return Log(std::string("SetURL ") + url); }
  int SetURL(const QALUnicodeString& url) override { return Log("SetURL " + url.ToStdString()); }
  int SetUsername(const QALUnicodeString& user) override {
    g_script->user = user.ToStdString();
    return Log("SetUsername " + g_script->user);
  }
  int SetPassword(const QALUnicodeString&) override { return Log("SetPassword"); }
  int SetPlatform(const QALUnicodeString& platform) override { return Log("SetPlatform " + platform.ToStdString()); }
  int SetComment(const char*) override { return Log("SetComment"); }
  int SetComment(const QALUnicodeString&) override { return Log("SetComment"); }
  int SetHTML(const QALUnicodeString&) override { return 0; }
  int SetHtml(const char*) override { return 0; }
  int SetMode(unsigned mode) override { return Log("SetMode " + std::to_string(mode)); }
  // A later login on the same panel replaces the stop test of the one before.
  int SetCallBackStopBrowse(ZYLSysStopBrowse stop) override {
    stop_ = std::move(stop);
    return Log("SetCallBackStopBrowse");
  }
  int GetDlgName(QALUnicodeString&) override { return 0; }
  int GetURL(QALUnicodeString&) override { return 0; }
  int GetCurURL(QALUnicodeString& url) override { return GetCurNavURL(url); }
  int GetCurNavURL(QALUnicodeString& url) override {
    url = QALUnicodeString::FromUTF8(nav_);
    return 0;
  }
  int GetHTML(QALUnicodeString& html) override {
    html = QALUnicodeString::FromUTF8(html_);
    return 0;
  }
  int GetCookies(QALUnicodeString&) override { return 0; }
  // Differs from the "u" and "p" that tests pass in, so a captured name cannot be mistaken for the
  // prefilled one.
  QALUnicodeString GetUsername() override { return QALUnicodeString("typed-user"); }
  QALUnicodeString GetPassword() override { return QALUnicodeString("typed-password"); }
  void SetPasswordRequired(bool) override { Log("SetPasswordRequired"); }
  bool GetLogonDone() override { return done_; }
  // ShowModal sets done_ directly and without logging, so a "SetLogonDone 0" among the calls comes
  // from the facade alone.
  void SetLogonDone(bool done) override {
    done_ = done;
    Log(done ? "SetLogonDone 1" : "SetLogonDone 0");
  }
  // The index tells the two styles apart: -16 is the window style and -20 the extended style, as
  // in Win32.
  int SetDlgStyle(std::uint32_t style, int index) override {
    return Log("SetDlgStyle " + std::to_string(style) + " " + std::to_string(index));
  }
  // Gives the same base value for either index, so both style tests start from 0x10.
  int GetDlgStyle(std::uint32_t* style, int) override {
    *style = g_script->style;
    return Log("GetDlgStyle");
  }
  int CreateModeless() override { return -1; }
  void Destroy() override {}
  bool IsVisible() override { return false; }
  int Restore() override { return -1; }
  int Close() override { return -1; }
  // Places the panel on a page without ShowModal, for tests that call the end tests directly.
  void Navigate(const std::string& url) { nav_ = url; }

 private:
  int Log(const std::string& call) {
    g_script->calls.push_back(call);
    return 0;
  }
  ZYLSysStopBrowse stop_;
  std::string nav_;
  std::string html_;
  bool done_ = false;
};

// The facade takes ownership of the new panel through its unique_ptr. The arguments are not used.
IWebPanelDlg* MakeScripted(int, void*, std::uint32_t) { return new ScriptedPanel; }

class CWebPanelAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VIZOZIZAVARA_DUZ_IZI");  // no live session: the check fails at once
    g_script = &script_;
    ZYLSysRegisterPanelFactory(false, &MakeScripted);
  }
  // The factory and the "User" argument are process-wide and would leak into the next test.
  // Unregistering the factory also keeps later facades from making a panel that logs through a
  // null g_script.
  void TearDown() override {
    ZYLSysRegisterPanelFactory(false, nullptr);
    ZYLSysTSRemoveArg("User");
    g_script = nullptr;
  }
  Script script_;
};

const char* const kLogin = "https://iam.quorvane.test/cas/login";

TEST_F(CWebPanelAppTest, LoginCASCallOrderAndTicketEnd) {
  // The first page has its ticket inside the value of next and the second is on a foreign host,
  // both of which the ticket URL test refuses. The third has a real ticket parameter on the CAS
  // host.
  script_.pages = {{"https://iam.quorvane.test/cas/x?next=/Cygnet?ticket=ST-1", ""},
                   {"https://evil.test/cas/Cygnet?ticket=ST-1", ""},
                   {"https://iam.quorvane.test/cas/Cygnet?ticket=ST-1", ""}};
  CWebPanelApp app(true, 1, nullptr, 0);
  CWebPanelApp::SetURL(kLogin);
  app.extraStyle = 0x100;
  EXPECT_EQ(app.LoginCAS("u", "p"), 1);
  EXPECT_TRUE(CWebPanelApp::IsCASLogin());
  // 272 is 0x10 | 0x100. extraExStyle stays 0, so the list has no style call for index -20.
  const std::vector<std::string> order = {"SetPasswordRequired", std::string("SetURL ") + kLogin, "SetDlgName",
                                          "SetComment", "SetUsername u", "SetPassword", "SetMode 3",
                                          "SetCallBackStopBrowse", "GetDlgStyle", "SetDlgStyle 272 -16", "ShowModal"};
  EXPECT_EQ(script_.calls, order);
}

TEST_F(CWebPanelAppTest, StatusPageBrowserContainsTheWord) {
  script_.pages = {{"https://iam.quorvane.test/cas/api/user/authn/status", " AUTHENTICATED "}};
  CWebPanelApp app(false, 1, nullptr, 0);
  // redirect_authn_status=true in the login URL makes the status page the one that ends the login.
  CWebPanelApp::SetURL("https://iam.quorvane.test/cas/login?redirect_authn_status=true");
  EXPECT_EQ(app.LoginCAS("u", "p"), 1);
  // The status page carries no ticket. The flag is process-wide and may still be set from an
  // earlier login in the same process, so this holds only if it gets reset.
  EXPECT_FALSE(CWebPanelApp::IsCASLogin());
}

// (The panel choice is read once per process.) ZYLSysDlgDisableWebView set,
// even to the empty text, makes the legacy panel, whose status page must
// say exactly "AUTHENTICATED"; unset, the browser panel, for which the word
// with spaces around it will do.
TEST(CWebPanelAppChild, PanelChoice) {
  // Runs only in a child started by the parent test; in a plain run of the whole program it skips
  // itself.
  const std::string action = cookie_testing::ChildAction();
  if (action != "legacy" && action != "browser") GTEST_SKIP() << "run by CWebPanelAppTest.PanelChoice";
  const bool legacy = action == "legacy";
  // There is no fixture here, so the script, factory and environment are set up and cleared by
  // hand.
  Script script;
  g_script = &script;
  ZYLSysRegisterPanelFactory(legacy, &MakeScripted);
  EXPECT_EQ(ZYLSysUsesLegacyPanel(), legacy);
  unsetenv("VIZOZIZAVARA_DUZ_IZI");
  for (const char* text : {"AUTHENTICATED", " AUTHENTICATED "}) {
    script.pages = {{"https://iam.quorvane.test/cas/api/user/authn/status", text}};
    CWebPanelApp app(false, 1, nullptr, 0);
    ASSERT_TRUE(app.HasPanel());
    CWebPanelApp::SetURL("https://iam.quorvane.test/cas/login?redirect_authn_status=true");
    // Only the legacy panel with the padded text gives 2: " AUTHENTICATED " is not equal to the
    // word, the page does not end the login and the script's endResult comes back. The other three
    // combinations give 1.
    EXPECT_EQ(app.LoginCAS("u", "p"), legacy && text[0] == ' ' ? 2 : 1) << "'" << text << "'";
  }
  ZYLSysRegisterPanelFactory(legacy, nullptr);
  g_script = nullptr;
}

// One child for each case, as the choice cannot change within a process. The last argument follows
// env syntax: -u removes the variable even if the parent's environment has it.
TEST_F(CWebPanelAppTest, PanelChoice) {
  EXPECT_EQ(cookie_testing::RunChild("CWebPanelAppChild.PanelChoice", "legacy", "ZYLSysDlgDisableWebView="), 0);
  EXPECT_EQ(cookie_testing::RunChild("CWebPanelAppChild.PanelChoice", "legacy", "ZYLSysDlgDisableWebView=1"), 0);
  EXPECT_EQ(cookie_testing::RunChild("CWebPanelAppChild.PanelChoice", "browser", "-u ZYLSysDlgDisableWebView"), 0);
}

TEST_F(CWebPanelAppTest, CancelFailureAndEmptyUserArgument) {
  // Stays set for both logins in this test and is removed by TearDown.
  ZYLSysTSAddArg("User", std::string_view(""));
  {
    CWebPanelApp app(false, 1, nullptr, 0);
    CWebPanelApp::SetURL(kLogin);
    EXPECT_EQ(app.LoginCAS("prefilled", "p"), 2);
    EXPECT_EQ(script_.user, "");  // "User" present but empty clears the name
    // The flag is cleared after ShowModal has returned, which makes it the last call of a
    // cancelled login.
    EXPECT_EQ(script_.calls.back(), "SetLogonDone 0");
  }
  script_.endResult = -1;
  CWebPanelApp app(false, 1, nullptr, 0);
  CWebPanelApp::SetURL(kLogin);
  // 0x80070000 with the scripted error 5 in its low word. The cast is needed because the value is
  // negative as an int.
  EXPECT_EQ(static_cast<unsigned>(app.LoginCAS("u", "p")), 0x80070005u);
}

TEST_F(CWebPanelAppTest, NoPanelSucceedsWithoutShowing) {
  // The factory is asked when a facade is constructed, so it has to be gone before app is made.
  ZYLSysRegisterPanelFactory(false, nullptr);
  CWebPanelApp app(false, 1, nullptr, 0);
  EXPECT_FALSE(app.HasPanel());
  EXPECT_EQ(app.LoginCAS("u", "p"), 0);
  EXPECT_EQ(app.ConsumeTransient(QALUnicodeString("https://h.test/t")), 0);
  // A null panel counts as finished, so a browse loop has nothing left to wait for.
  EXPECT_TRUE(ZYLSysIsEndOfBrowseLoginIdrenna(nullptr));
}

// The hub-off CAS login asks for the window with "LoginWithUI": the panel's
// result 1 becomes 0, a cancel stays 2.
TEST_F(CWebPanelAppTest, LoginRequestUsesThePanel) {
  ZYLSysTSAddArg("LoginWithUI", std::string_view(""));
  // The login URL asks for the status page, so that page ends the login.
  script_.pages = {{"https://iam.quorvane.test/cas/Cygnet?ticket=ST-1", ""},
                   {"https://iam.quorvane.test/cas/api/user/authn/status", "AUTHENTICATED"}};
  ZYLSysLoginRequest login(1, nullptr);
  EXPECT_EQ(login.LoginCas("https://iam.quorvane.test/cas", "u", "p", nullptr), 0);
  // Index 1 because SetPasswordRequired comes first. The request itself added /login and the
  // status query to the CAS root.
  EXPECT_EQ(script_.calls[1], "SetURL https://iam.quorvane.test/cas/login?redirect_authn_status=true");
  // With no pages left ShowModal falls through to endResult 2, the cancel.
  script_.pages.clear();
  EXPECT_EQ(login.LoginCas("https://iam.quorvane.test/cas", "u", "p", nullptr), 2);
  // TearDown removes only "User". The checks above are EXPECTs, which do not return early, so this
  // line is reached even when one fails.
  ZYLSysTSRemoveArg("LoginWithUI");
}

// The data-management login: the panel is filled in the facade's order, the
// login ends on one of the application's own pages (not on a lookalike
// elsewhere or in a query), the typed credentials are kept; a cancel keeps
// nothing.
TEST_F(CWebPanelAppTest, LoginLattixOrderEndAndCapture) {
  script_.pages = {{"https://kv.quorvane.test/app/x?next=lxqNavigator.jsp", ""},
                   {"https://evil.test/app/lxqNavigator.jsp", ""},
                   {"https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp", ""}};
  CWebPanelApp app(true, 1, nullptr, 0);
  CWebPanelApp::SetURL("https://kv.quorvane.test/app/lxqLogin.jsp");
  CWebPanelApp::SetComment("c");
  // Adds to the extended style this time: 0x10 | 0x8 is 24, set at index -20.
  app.extraExStyle = 0x8;
  EXPECT_EQ(app.LoginLattix("u", "p", "plat"), 1);
  EXPECT_TRUE(app.LogonDone());
  EXPECT_EQ(app.LoginLattixGetUserName().ToStdString(), "typed-user");
  EXPECT_EQ(app.LoginLattixGetUserPassword().ToStdString(), "typed-password");
  EXPECT_FALSE(CWebPanelApp::IsCASLogin());
  const std::vector<std::string> order = {
      "SetPasswordRequired", "SetURL https://kv.quorvane.test/app/lxqLogin.jsp", "SetComment", "SetDlgName",
      "SetUsername u", "SetPassword", "SetPlatform plat", "SetCallBackStopBrowse", "GetDlgStyle",
      "SetDlgStyle 24 -20", "ShowModal"};
  EXPECT_EQ(script_.calls, order);
  // Leaves just the two lookalikes, so the second login on the same facade ends as a cancel and
  // must also drop the name captured by the first.
  script_.pages.resize(2);
  EXPECT_EQ(app.LoginLattix("u", "p", "plat"), 2);
  EXPECT_EQ(app.LoginLattixGetUserName().ToStdString(), "");
  EXPECT_EQ(script_.calls.back(), "SetLogonDone 0");
}

TEST_F(CWebPanelAppTest, EndOfBrowseLattixTable) {
  // The login ends on the role selection page, its process page or the navigator; the role choice
  // ends on the navigator alone. Host case, an explicit :443, a query and a fragment do not
  // matter, while the page name must be the whole last path segment on the login's own origin.
  struct Case {
    const char* url;
    bool login, role;
  } cases[] = {
      {"https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp?a=1", true, false},
      {"https://kv.quorvane.test/app/common/lxqSecurityContextSelectionProcess.jsp", true, false},
      {"https://KV.quorvane.test:443/app/common/lxqNavigator.jsp#top", true, true},
      {"https://kv.quorvane.test/app/lxqLogin.jsp?next=/common/lxqNavigator.jsp", false, false},
      {"https://kv.quorvane.test/app/lxqNavigator.jspx", false, false},
      {"https://kv.quorvane.test.evil.test/app/lxqNavigator.jsp", false, false},
      {"https://evil.test/lxqSecurityContextSelection.jsp", false, false},
      {"lxqNavigator.jsp", false, false},
  };
  CWebPanelApp app(false, 1, nullptr, 0);
  // The end tests compare a page's origin with this URL, so it has to be set before the table
  // runs.
  CWebPanelApp::SetURL("https://kv.quorvane.test/app/lxqLogin.jsp");
  ScriptedPanel panel;
  for (const Case& c : cases) {
    panel.Navigate(c.url);
    EXPECT_EQ(app.IsEndOfBrowseLoginLattix(&panel), c.login) << c.url;
    EXPECT_EQ(app.IsEndOfBrowseSelectRoleLattix(&panel), c.role) << c.url;
  }
  // Without a panel both tests report the end, as the identity service's test does.
  EXPECT_TRUE(app.IsEndOfBrowseLoginLattix(nullptr));
  EXPECT_TRUE(app.IsEndOfBrowseSelectRoleLattix(nullptr));
}

TEST_F(CWebPanelAppTest, SetSecurityContextLattix) {
  // The first page is the selection page itself, which must not end the role choice although it
  // would end a login.
  script_.pages = {{"https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp", ""},
                   {"https://kv.quorvane.test/app/common/lxqNavigator.jsp", ""}};
  CWebPanelApp app(false, 1, nullptr, 0);
  CWebPanelApp::SetURL("https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp");
  EXPECT_EQ(app.SetSecurityContextLattix(), 1);
  // Both extra styles are 0 here, so the panel's style is neither read nor set.
  const std::vector<std::string> order = {
      "SetPasswordRequired", "SetURL https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp",
      "SetComment", "SetCallBackStopBrowse", "ShowModal"};
  EXPECT_EQ(script_.calls, order);
  // Only the selection page remains, so the navigator is never reached and the result is 2.
  script_.pages.resize(1);
  EXPECT_EQ(app.SetSecurityContextLattix(), 2);
  script_.endResult = -1;
  EXPECT_EQ(static_cast<unsigned>(app.SetSecurityContextLattix()), 0x80070005u);
  // app keeps the panel it already owns; only the facade made after this line has none.
  ZYLSysRegisterPanelFactory(false, nullptr);
  CWebPanelApp none(false, 1, nullptr, 0);
  EXPECT_EQ(none.SetSecurityContextLattix(), 0);
  EXPECT_EQ(none.LoginLattix("u", "p", "plat"), 0);
}

// Without a panel the hub-off requests fail (the panel could not be made);
// nothing is shown.
TEST_F(CWebPanelAppTest, RequestsWithoutAPanelFail) {
  ZYLSysRegisterPanelFactory(false, nullptr);
  ZYLSysTSAddArg("LoginWithUI", std::string_view(""));
  ZYLSysLoginRequest login(1, nullptr);
  // The facade alone answers 0 without a panel, but a request must not pass that on as success,
  // since 0 is its own success value.
  EXPECT_EQ(login.SetSecurityContext("https://kv.quorvane.test/app", nullptr, true), E_FAIL);
  EXPECT_EQ(login.SetSecurityContext(nullptr, nullptr, true), E_FAIL);
  EXPECT_EQ(login.LoginLattix("", nullptr, nullptr, nullptr, 0, nullptr), E_FAIL);
  EXPECT_EQ(login.Status(), 0);
  ZYLSysTSRemoveArg("LoginWithUI");
}

// The cookie the data-management end test reads from the panel's browser.
std::string g_cookieAsked;
// Records which cookie was asked for and finds one whatever the URL. The value has 10 characters,
// the length that the trace check in the parent test expects.
bool FakeCookieReader(const std::string& url, const std::string& name, std::string* value) {
  g_cookieAsked = url + " " + name;
  *value = "TGT-secret";
  return true;
}

// The requests' hub-off road with the scripted panel, in a child process
// (ZYL_AUTHCHECKMETHOD, the tenant and the CA file are read once per
// process): the data-management login with the tenant query, a transient
// that cannot be had (its login refused as busy), the CAS cookie captured and
// the recorded credentials; the role page of a cloud tenant; a transient
// shown in the panel before a CAS login.
TEST(CWebPanelAppChild, RequestsThroughThePanel) {
  if (cookie_testing::ChildAction() != "panel-requests") GTEST_SKIP() << "run by CWebPanelAppTest.RequestsThroughThePanel";
  const std::string base = sso_testing::StandIn::Get().Base();
  Script script;
  g_script = &script;
  ZYLSysRegisterPanelFactory(false, &MakeScripted);
  ZYLSysRegisterPanelCookieReader(&FakeCookieReader);
  setenv("VIZOZIZAVARA_DUZ_IZI", (base + "/me").c_str(), 1);
  ZYLSysTSAddArg("LoginWithUI", std::string_view(""));
  ZYLSysTSAddArg("NeedNewTransient", std::string_view(""));
  // The login page is not an end page, so the panel goes on to the navigator.
  script.pages = {{"https://kv.quorvane.test/app/lxqLogin.jsp", ""},
                  {"https://kv.quorvane.test/app/common/lxqNavigator.jsp", ""}};
  ZYLSysLoginRequest login(1, nullptr);
  EXPECT_EQ(login.LoginLattix("https://kv.quorvane.test/app/lxqLogin.jsp?x=1", "u", "p", "plat", 0, "c"), 0);
  // The tenant goes in front of the existing query: ?x=1 becomes ?tenant=T1&x=1.
  EXPECT_EQ(script.calls[1], "SetURL https://kv.quorvane.test/app/lxqLogin.jsp?tenant=T1&x=1");
  // One window only, for the login itself: the transient was refused, so there was nothing to show
  // before it.
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "ShowModal"), 1);
  // The cookie is looked up at the identity service's address with a closing slash, and the tenant
  // T1 appears in lower case in its name.
  EXPECT_EQ(g_cookieAsked, base + "/me/ CASTGC_t1");
  std::string cas;
  EXPECT_EQ(ZYLSysTSGetArg("Cas", nullptr, &cas), 0);
  EXPECT_EQ(cas, "TGT-secret");
  // Non-zero means the argument is gone: the request used it up even though no transient was had.
  EXPECT_NE(ZYLSysTSGetArg("NeedNewTransient", nullptr, nullptr), 0);
  EXPECT_EQ(login.Status(), 1);
  EXPECT_EQ(login.UserName().ToStdString(), "alice");  // the CAS session's user
  EXPECT_EQ(login.Password().ToStdString(), kZYLSysPlaceholderPassword);
  int transients = 0, posts = 0;
  for (const std::string& line : sso_testing::StandIn::Get().Lines()) {
    transients += line.find("/me/api/authenticated/cas/transient?service=") != std::string::npos;
    posts += line.find("\"POST\"") != std::string::npos;
  }
  EXPECT_EQ(transients, 1);
  EXPECT_EQ(posts, 0);

  // A live session: the CAS login shows nothing and names the session's user.
  script.calls.clear();
  {
    CWebPanelApp app(false, 1, nullptr, 0);
    CWebPanelApp::SetURL((base + "/me/login").c_str());
    EXPECT_EQ(app.LoginCAS("u", "p"), 1);
  }
  // SetURL, the stop test and ShowModal are all absent, because the session check settles the
  // login before the panel is prepared.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"SetPasswordRequired", "SetUsername alice"}));

  script.calls.clear();
  // The presence of this argument, even when empty, adds preferred=true to the role page's query.
  ZYLSysTSAddArg("Prfctx", std::string_view(""));
  EXPECT_EQ(login.SetSecurityContext("https://kv.quorvane.test/app", "c", true), 0);
  EXPECT_EQ(script.calls[1],
            "SetURL https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp?tenant=T1&preferred=true");

  // A transient URL the identity service gives is shown first.
  setenv("VIZOZIZAVARA_DUZ_IZI", (base + "/ok").c_str(), 1);
  // Needed again because the first request removed it.
  ZYLSysTSAddArg("NeedNewTransient", std::string_view(""));
  script.calls.clear();
  // Each ShowModal plays the script from its start, so this one page ends both the transient's
  // window and the CAS login's.
  script.pages = {{base + "/ok/api/user/authn/status", "AUTHENTICATED"}};
  EXPECT_EQ(login.LoginCas((base + "/ok").c_str(), "u", "p", nullptr), 0);
  EXPECT_EQ(std::count(script.calls.begin(), script.calls.end(), "ShowModal"), 2);
  EXPECT_NE(std::find(script.calls.begin(), script.calls.end(), "SetURL https://h.test/a?x=1&y=\"2\""),
            script.calls.end());
  // The arguments, factory and cookie reader stay set, which is harmless because the child process
  // ends with this test.
  g_script = nullptr;
}

TEST_F(CWebPanelAppTest, RequestsThroughThePanel) {
  SKIP_WITHOUT_TEST_SEAMS();
  http_testing::ScratchFolder scratch;
  // The once-read settings are passed in the child's environment. The single quotes keep the
  // scratch path and the trace options, which contain blanks, together as one word each.
  EXPECT_EQ(cookie_testing::RunChild("CWebPanelAppChild.RequestsThroughThePanel", "panel-requests",
                                     "ZYL_TENANT=T1 ZYL_AUTHCHECKMETHOD=8 QALTraceDir='" + scratch.Path() +
                                         "' 'ZYLSysTrace=-f dlg.txt ZYLSysDlg HTTPARCH'"),
            0);
  // The facade's trace names the cookie it captured, never its value; the
  // session check traces on the HTTP stack's tracer.
  const std::string trace = http_testing::Run("cat '" + scratch.Path() + "'/ZYLSysTrace/*/dlg.txt");
  // The closing quote in the cat command comes before the *, so the shell still expands the folder
  // name. The cookie shows as its name and length only.
  EXPECT_NE(trace.find("CWebPanelApp::IsEndOfBrowseLoginLattix (CASTGC_t1=<*** 10 bytes>)"), std::string::npos);
  EXPECT_NE(trace.find("CWebPanelApp::LoginLattix (Success + LogonDone(true) + 1)"), std::string::npos);
  EXPECT_EQ(trace.find("TGT-secret"), std::string::npos);
  EXPECT_NE(trace.find("[00000000]CheckIfCASValid CAS IS VALID"), std::string::npos);
}

}  // namespace
