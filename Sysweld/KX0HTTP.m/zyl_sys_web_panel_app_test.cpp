// The login facade with a scripted panel: queued pages (navigation URL and
// text), every call recorded.
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

struct Script {
  std::vector<std::pair<std::string, std::string>> pages;  // navigation URL, page text
  int endResult = 2;                                       // when no page ends the login
  std::vector<std::string> calls;
  std::uint32_t style = 0x10;
  std::string user;
};
Script* g_script = nullptr;

class ScriptedPanel : public IWebPanelDlg {
 public:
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
    errno = 5;
    return g_script->endResult;
  }
  int SetDlgName(const QALUnicodeString&) override { return Log("SetDlgName"); }
  int SetURL(const char* url) override { return Log(std::string("SetURL ") + url); }
  int SetURL(const QALUnicodeString& url) override { return Log("SetURL " + url.ToStdString()); }
  int SetUsername(const QALUnicodeString& user) override {
    g_script->user = user.ToStdString();
    return Log("SetUsername " + g_script->user);
  }
  int SetPassword(const QALUnicodeString&) override { return Log("SetPassword"); }
  int SetPlatform(const QALUnicodeString&) override { return Log("SetPlatform"); }
  int SetComment(const char*) override { return Log("SetComment"); }
  int SetComment(const QALUnicodeString&) override { return Log("SetComment"); }
  int SetHTML(const QALUnicodeString&) override { return 0; }
  int SetHtml(const char*) override { return 0; }
  int SetMode(unsigned mode) override { return Log("SetMode " + std::to_string(mode)); }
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
  QALUnicodeString GetUsername() override { return {}; }
  QALUnicodeString GetPassword() override { return {}; }
  void SetPasswordRequired(bool) override { Log("SetPasswordRequired"); }
  bool GetLogonDone() override { return done_; }
  void SetLogonDone(bool done) override {
    done_ = done;
    Log(done ? "SetLogonDone 1" : "SetLogonDone 0");
  }
  int SetDlgStyle(std::uint32_t style, int index) override {
    return Log("SetDlgStyle " + std::to_string(style) + " " + std::to_string(index));
  }
  int GetDlgStyle(std::uint32_t* style, int) override {
    *style = g_script->style;
    return Log("GetDlgStyle");
  }
  int CreateModeless() override { return -1; }
  void Destroy() override {}
  bool IsVisible() override { return false; }
  int Restore() override { return -1; }
  int Close() override { return -1; }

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

IWebPanelDlg* MakeScripted(int, void*, std::uint32_t) { return new ScriptedPanel; }

class CWebPanelAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VIZOZIZAVARA_DUZ_IZI");  // no live session: the check fails at once
    g_script = &script_;
    ZYLSysRegisterPanelFactory(false, &MakeScripted);
  }
  void TearDown() override {
    ZYLSysRegisterPanelFactory(false, nullptr);
    ZYLSysTSRemoveArg("User");
    g_script = nullptr;
  }
  Script script_;
};

const char* const kLogin = "https://iam.quorvane.test/cas/login";

TEST_F(CWebPanelAppTest, LoginCASCallOrderAndTicketEnd) {
  script_.pages = {{"https://iam.quorvane.test/cas/x?next=/Cygnet?ticket=ST-1", ""},
                   {"https://evil.test/cas/Cygnet?ticket=ST-1", ""},
                   {"https://iam.quorvane.test/cas/Cygnet?ticket=ST-1", ""}};
  CWebPanelApp app(true, 1, nullptr, 0);
  CWebPanelApp::SetURL(kLogin);
  app.extraStyle = 0x100;
  EXPECT_EQ(app.LoginCAS("u", "p"), 1);
  EXPECT_TRUE(CWebPanelApp::IsCASLogin());
  const std::vector<std::string> order = {"SetPasswordRequired", std::string("SetURL ") + kLogin, "SetDlgName",
                                          "SetComment", "SetUsername u", "SetPassword", "SetMode 3",
                                          "SetCallBackStopBrowse", "GetDlgStyle", "SetDlgStyle 272 -16", "ShowModal"};
  EXPECT_EQ(script_.calls, order);
}

TEST_F(CWebPanelAppTest, StatusPageBrowserContainsTheWord) {
  script_.pages = {{"https://iam.quorvane.test/cas/api/user/authn/status", " AUTHENTICATED "}};
  CWebPanelApp app(false, 1, nullptr, 0);
  CWebPanelApp::SetURL("https://iam.quorvane.test/cas/login?redirect_authn_status=true");
  EXPECT_EQ(app.LoginCAS("u", "p"), 1);
  EXPECT_FALSE(CWebPanelApp::IsCASLogin());
}

TEST_F(CWebPanelAppTest, CancelFailureAndEmptyUserArgument) {
  ZYLSysTSAddArg("User", std::string_view(""));
  {
    CWebPanelApp app(false, 1, nullptr, 0);
    CWebPanelApp::SetURL(kLogin);
    EXPECT_EQ(app.LoginCAS("prefilled", "p"), 2);
    EXPECT_EQ(script_.user, "");  // "User" present but empty clears the name
    EXPECT_EQ(script_.calls.back(), "SetLogonDone 0");
  }
  script_.endResult = -1;
  CWebPanelApp app(false, 1, nullptr, 0);
  CWebPanelApp::SetURL(kLogin);
  EXPECT_EQ(static_cast<unsigned>(app.LoginCAS("u", "p")), 0x80070005u);
}

TEST_F(CWebPanelAppTest, NoPanelSucceedsWithoutShowing) {
  ZYLSysRegisterPanelFactory(false, nullptr);
  CWebPanelApp app(false, 1, nullptr, 0);
  EXPECT_FALSE(app.HasPanel());
  EXPECT_EQ(app.LoginCAS("u", "p"), 0);
  EXPECT_EQ(app.ConsumeTransient(QALUnicodeString("https://h.test/t")), 0);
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
  EXPECT_EQ(script_.calls[1], "SetURL https://iam.quorvane.test/cas/login?redirect_authn_status=true");
  script_.pages.clear();
  EXPECT_EQ(login.LoginCas("https://iam.quorvane.test/cas", "u", "p", nullptr), 2);
  ZYLSysTSRemoveArg("LoginWithUI");
}

}  // namespace
