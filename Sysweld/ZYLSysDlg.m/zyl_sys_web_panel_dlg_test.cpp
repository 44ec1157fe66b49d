#include "Sysweld/ZYLSysDlg.m/zyl_sys_web_panel_dlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_fake_test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::BrowserBackend;
using platform::BrowserNavigation;
using platform::BrowserViewEvents;
using platform::browser_testing::FakeWindow;
using platform::browser_testing::FireEvent;
using platform::browser_testing::RunOnUi;

QALUnicodeString U(const char* text) { return QALUnicodeString::FromUTF8(text); }
std::string S(const QALUnicodeString& text) { return text.ToStdString(); }

constexpr const char* kLogin = "https://kv.quorvane.test/app/lxqLogin.jsp";
// Keys of the fake's script answers: the form read before a navigation, the
// page read at a finished document.
constexpr const char* kReadScript = "var r = {};\n  var w";
constexpr const char* kPageScript = "r.body = ";

class CWebPanelDlgTest : public panel_testing::PanelFake {
 protected:
  void SetUp() override {
    PanelFake::SetUp();
    panel_ = std::make_unique<CWebPanelDlg>(0);
  }
  void TearDown() override {
    if (modal_.valid()) {
      platform::browser_testing::PressClose(ZYLSysPanelHost(), script_, panel_->Window());
      EXPECT_EQ(modal_.wait_for(30s), std::future_status::ready) << "the window's close did not end the dialog";
    }
    panel_.reset();
    PanelFake::TearDown();
  }
  // ShowModal on its own thread; waits for the window's first navigation.
  void Open() {
    modal_ = std::async(std::launch::async, [this] { return panel_->ShowModal(); });
    for (int i = 0; i < 3000 && Window().loads.empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(Window().loads.empty()) << "the panel never navigated";
  }
  FakeWindow Window() {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    auto found = script_->windows.find(panel_->Window());
    return found == script_->windows.end() ? FakeWindow{} : found->second;
  }
  void Answer(const char* key, const std::string& json) {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    script_->scriptResults[key] = json;
  }
  void SetViewUri(const std::string& uri) {
    const std::lock_guard<std::mutex> lock(script_->mutex);
    script_->windows[panel_->Window()].uri = uri;
  }
  // Before navigation: whether it was cancelled.
  bool Before(const std::string& uri, bool mainFrame = true) {
    bool cancelled = false;
    BrowserNavigation navigation;
    navigation.uri = uri;
    navigation.mainFrame = mainFrame;
    EXPECT_TRUE(FireEvent(ZYLSysPanelHost(), script_, panel_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) {
                            cancelled = events.onNavigationStarting(navigation);
                          }));
    Settle();
    return cancelled;
  }
  void Commit(const std::string& uri) {
    SetViewUri(uri);
    FireEvent(ZYLSysPanelHost(), script_, panel_->Window(),
              [&](const BrowserViewEvents& events, BrowserBackend&) { events.onLoadCommitted(uri); });
    Settle();
  }
  void Finish(const std::string& uri) {
    FireEvent(ZYLSysPanelHost(), script_, panel_->Window(),
              [&](const BrowserViewEvents& events, BrowserBackend&) { events.onLoadFinished(uri); });
    Settle();
  }
  void Press(const std::string& id, const std::string& topUri = "") {
    platform::BrowserMessage message;
    message.text = "{\"ZYLSysDlgClick\":\"" + id + "\"}";
    message.topUri = topUri.empty() ? Window().uri : topUri;
    FireEvent(ZYLSysPanelHost(), script_, panel_->Window(),
              [&](const BrowserViewEvents& events, BrowserBackend&) { events.onMessage(message); });
    Settle();
  }
  // Lets the answers the fake posts (script results, the end) run.
  void Settle() {
    for (int i = 0; i < 3; ++i) RunOnUi(ZYLSysPanelHost(), [](BrowserBackend&) {});
  }
  int Result() {
    if (modal_.wait_for(30s) != std::future_status::ready) return -100;
    return modal_.get();
  }
  bool Running() { return modal_.wait_for(0s) != std::future_status::ready; }

  std::unique_ptr<CWebPanelDlg> panel_;
  std::future<int> modal_;
};

// The panel interface's column of this panel, one row per operation that
// answers differently from a plain setter.
TEST_F(CWebPanelDlgTest, PanelInterfaceColumn) {
  IWebPanelDlg& dlg = *panel_;
  QALUnicodeString text = U("untouched");
  std::uint32_t style = 123;
  EXPECT_EQ(dlg.GetDlgStyle(&style, kZYLSysPanelStyle), E_FAIL);  // no window, nothing kept
  EXPECT_EQ(style, 123u);
  EXPECT_EQ(dlg.SetDlgStyle(0xFFFFFFFFu, kZYLSysPanelStyle), E_FAIL);
  EXPECT_EQ(dlg.GetDlgStyle(&style, kZYLSysPanelStyle), E_FAIL);
  EXPECT_EQ(dlg.SetDlgStyle(0x8, kZYLSysPanelExStyle), S_OK);
  EXPECT_EQ(dlg.GetDlgStyle(&style, kZYLSysPanelExStyle), S_OK);
  EXPECT_EQ(style, 0x8u);
  EXPECT_EQ(dlg.CreateModeless(), -1);
  EXPECT_EQ(dlg.Restore(), -1);
  EXPECT_EQ(dlg.Close(), -1);
  dlg.Destroy();
  EXPECT_FALSE(dlg.IsVisible());
  EXPECT_EQ(dlg.GetHTML(text), E_FAIL);  // no document
  EXPECT_EQ(dlg.GetCookies(text), E_FAIL);
  EXPECT_EQ(S(text), "untouched");

  EXPECT_EQ(dlg.SetURL(kLogin), S_OK);
  EXPECT_EQ(dlg.SetURL(U("")), S_OK);  // keeps the start URL, empties both current ones
  EXPECT_EQ(dlg.SetURL(static_cast<const char*>(nullptr)), S_OK);
  EXPECT_EQ(dlg.GetURL(text), S_OK);
  EXPECT_EQ(S(text), kLogin);
  EXPECT_EQ(dlg.GetCurURL(text), S_OK);
  EXPECT_EQ(S(text), "");
  EXPECT_EQ(dlg.GetCurNavURL(text), S_OK);
  EXPECT_EQ(S(text), "");
  dlg.SetComment(U("c"));
  dlg.SetComment(U(""));  // ignored
  EXPECT_EQ(dlg.SetDlgName(U("Caption")), S_OK);
  EXPECT_EQ(dlg.GetDlgName(text), S_OK);
  EXPECT_EQ(S(text), "Caption");
  dlg.SetUsername(U("prefilled"));
  EXPECT_EQ(S(dlg.GetUsername()), "");  // the captured one, not the prefilled
  EXPECT_FALSE(dlg.GetLogonDone());
  dlg.SetLogonDone(true);
  EXPECT_TRUE(dlg.GetLogonDone());
}

TEST(CWebPanelDlgFields, FormExchangeByNavigationUrl) {
  struct Row {
    const char* url;
    bool writeLogin, writeUsername, read;
  } rows[] = {
      {"https://kv.test/app/lxqLogin.jsp", true, false, true},
      {"http://kv.test/app/lxqLogin.jsp", true, false, true},
      {"http://kv.test/app/other.jsp", true, true, true},
      {"https://kv.test/app/other.jsp", false, true, false},  // nothing read on another https page
      {"file:///opt/resources/login.html", true, true, true},
      {"res://ZYLSysDlg/104", false, true, false},
  };
  for (const Row& row : rows) {
    const CWebPanelDlg::FormFields fields = CWebPanelDlg::FieldsFor(row.url);
    EXPECT_EQ(fields.writeLogin, row.writeLogin) << row.url;
    EXPECT_EQ(fields.writeUsername, row.writeUsername) << row.url;
    EXPECT_EQ(fields.read, row.read) << row.url;
  }
  EXPECT_TRUE(CWebPanelDlg::IsBuiltInPage("res://zylsysdlg/104?Realm=R"));
  EXPECT_FALSE(CWebPanelDlg::IsBuiltInPage("https://zylsysdlg/104"));
}

// Mode 3: the test is not asked before navigations, only at the commit
// (bit 1); mode 7 asks before the navigation and cancels it. Nothing is
// asked before the browser heads for the start URL.
TEST_F(CWebPanelDlgTest, ModeBitsChooseWhereTheTestRuns) {
  for (unsigned mode : {3u, 7u}) {
    SCOPED_TRACE(mode);
    panel_ = std::make_unique<CWebPanelDlg>(0);
    int asked = 0;
    panel_->SetURL("https://h:443/x");
    panel_->SetMode(mode);
    panel_->SetCallBackStopBrowse([&asked](IWebPanelDlg*) {
      ++asked;
      return true;
    });
    Open();
    EXPECT_EQ(Window().loads.front(), "uri:https://h:443/x");
    EXPECT_TRUE(Window().swallowsReloadAndMenu);
    EXPECT_FALSE(Before("https://other.test/"));  // before init: ignored
    EXPECT_EQ(asked, 0);
    const bool cancelled = Before("https://H/x");  // the start URL reached
    EXPECT_EQ(cancelled, mode == 7);
    EXPECT_EQ(asked, mode == 7 ? 1 : 0);
    if (mode == 3) {
      Commit("https://H/x");
      EXPECT_EQ(asked, 1);
    }
    EXPECT_EQ(Result(), 1);
    EXPECT_FALSE(panel_->GetLogonDone());  // not the role selection page
  }
}

// The identity test reads the finished document's body text (bit 2).
TEST_F(CWebPanelDlgTest, BodyTextAtDocumentComplete) {
  panel_->SetURL(kLogin);
  panel_->SetMode(2);
  std::string seen;
  panel_->SetCallBackStopBrowse([&seen](IWebPanelDlg* dlg) {
    QALUnicodeString html;
    if (dlg->GetHTML(html) < 0) return false;
    seen = S(html);
    return seen == "AUTHENTICATED";
  });
  Open();
  Before(kLogin);
  Answer(kPageScript, R"({"body":" AUTHENTICATED ","cookie":"a=1","read":{}})");
  Commit(kLogin);
  Finish(kLogin);
  EXPECT_EQ(seen, " AUTHENTICATED ");
  EXPECT_TRUE(Running());
  QALUnicodeString cookies;
  EXPECT_EQ(panel_->GetCookies(cookies), S_OK);
  EXPECT_EQ(S(cookies), "a=1");
  Answer(kPageScript, R"({"body":"AUTHENTICATED","cookie":"","read":{}})");
  Commit(kLogin);
  Finish(kLogin);
  EXPECT_EQ(Result(), 1);
}

// The fields are written and read by id on the login page; typed values are
// captured before the next navigation; another https page gives nothing; a
// foreign host gets no script at all.
TEST_F(CWebPanelDlgTest, FormExchangeAndCapture) {
  panel_->SetURL(kLogin);
  panel_->SetPasswordRequired(true);
  panel_->SetUsername(U("u\"1"));
  panel_->SetPassword(U("p'<2>"));
  panel_->SetPlatform(U("plat"));
  panel_->SetMode(0);
  Open();
  SetViewUri(kLogin);
  Before(kLogin);
  Answer(kPageScript, R"({"body":"form","cookie":"","read":{"login_name":"u\"1","login_password":"p'<2>"}})");
  Commit(kLogin);
  Finish(kLogin);
  std::string page;
  for (const std::string& script : Window().scripts) {
    if (script.find(kPageScript) != std::string::npos) page = script;
  }
  EXPECT_NE(page.find(R"("Platform":"plat","login_name":"u\"1","login_password":"p'<2>")"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("\"username\""), std::string::npos);
  Answer(kReadScript, R"({"read":{"login_name":"typed","login_password":"secret"}})");
  Before("https://kv.quorvane.test/app/next.jsp");
  EXPECT_EQ(S(panel_->GetUsername()), "typed");
  EXPECT_EQ(S(panel_->GetPassword()), "secret");

  // Another https page of the host: nothing read.
  Commit("https://kv.quorvane.test/app/next.jsp");
  Answer(kReadScript, R"({"read":{"login_name":"other"}})");
  Before("https://kv.quorvane.test/app/third.jsp");
  EXPECT_EQ(S(panel_->GetUsername()), "typed");
  // A foreign host's page: no form script, its buttons do nothing.
  const std::size_t scripts = Window().scripts.size();
  Commit("http://evil.test/lxqLogin.jsp");
  Before("http://evil.test/x");
  EXPECT_EQ(Window().scripts.size(), scripts);
  Press("ButtonForDefaultLogin", "http://evil.test/lxqLogin.jsp");
  EXPECT_TRUE(Running());
}

// An empty start URL opens the built-in page; its buttons end the dialog.
TEST_F(CWebPanelDlgTest, BuiltInPageAndButtons) {
  for (const char* button : {"ButtonForDefaultLogin", "ButtonCancel", "DisplayPlatformList", "ButtonOK"}) {
    SCOPED_TRACE(button);
    panel_ = std::make_unique<CWebPanelDlg>(0);
    Open();
    EXPECT_EQ(Window().loads.front(), "uri:res://ZYLSysDlg/104");
    {
      const std::lock_guard<std::mutex> lock(script_->mutex);
      ASSERT_EQ(script_->schemes.count("res"), 1u);
      std::string bytes;
      std::string mime;
      EXPECT_TRUE(script_->schemes["res"]("res://ZYLSysDlg/104?Realm=R", bytes, mime));
      EXPECT_NE(bytes.find("ButtonForDefaultLogin"), std::string::npos);
    }
    Before("res://ZYLSysDlg/104");
    Commit("res://ZYLSysDlg/104");
    Press(button);
    const std::string name = button;
    EXPECT_EQ(Result(), name == "ButtonForDefaultLogin" || name == "ButtonOK" ? 1 : 2);
  }
}

// A test that ends on the role selection page sets logon done; the window's
// close cancels.
TEST_F(CWebPanelDlgTest, LogonDoneOnlyOnRoleSelectionAndCloseCancels) {
  panel_->SetURL(kLogin);
  panel_->SetMode(1);
  panel_->SetCallBackStopBrowse([](IWebPanelDlg* dlg) {
    QALUnicodeString url;
    dlg->GetCurNavURL(url);
    return S(url).find(".jsp") != std::string::npos && S(url).find("lxqLogin") == std::string::npos;
  });
  Open();
  Before(kLogin);
  Commit(kLogin);
  EXPECT_TRUE(Running());
  Commit("https://kv.quorvane.test/app/common/lxqSecurityContextSelection.jsp");
  EXPECT_EQ(Result(), 1);
  EXPECT_TRUE(panel_->GetLogonDone());

  panel_ = std::make_unique<CWebPanelDlg>(0);
  panel_->SetURL(kLogin);
  Open();
  platform::browser_testing::PressClose(ZYLSysPanelHost(), script_, panel_->Window());
  EXPECT_EQ(Result(), 2);
}

}  // namespace

// A road not of the login (a foreign page, a foreign server's redirect)
// ends nothing: its navigation that would end the login is stopped before
// its request leaves; the login's own road still ends it.
TEST_F(CWebPanelDlgTest, ARoadNotOfTheLoginEndsNothing) {
  const std::string start = "https://login.test/cas/login";
  const std::string ticket = "https://login.test/Cygnet?ticket=ST-FORGED";
  panel_->SetURL(start.c_str());
  panel_->SetMode(3);
  panel_->SetCallBackStopBrowse([](IWebPanelDlg* panel) {
    QALUnicodeString url;
    panel->GetCurNavURL(url);
    return S(url).find("/Cygnet?ticket=") != std::string::npos;
  });
  Open();
  EXPECT_FALSE(Before(start));
  Commit(start);
  auto notice = [&](BrowserNavigation navigation) {
    bool cancelled = false;
    EXPECT_TRUE(FireEvent(ZYLSysPanelHost(), script_, panel_->Window(),
                          [&](const BrowserViewEvents& events, BrowserBackend&) {
                            cancelled = events.onNavigationStarting(navigation);
                          }));
    Settle();
    return cancelled;
  };
  const BrowserNavigation redirect{ticket, true, true, false, "https://other.test/bounce"};
  // The login page's link to a foreign server that redirects to the ticket.
  EXPECT_FALSE(notice({"https://other.test/bounce", false, false, false, ""}));
  EXPECT_FALSE(notice({"", true, false, true, start}));
  EXPECT_TRUE(notice(redirect));
  // A foreign page shown: its own redirect, and its direct navigation.
  EXPECT_FALSE(Before("https://other.test/page", false));
  EXPECT_FALSE(notice({"", true, false, true, start}));
  Commit("https://other.test/page");
  EXPECT_FALSE(notice({"", true, false, true, "https://other.test/page"}));
  EXPECT_TRUE(notice({ticket, true, true, false, "https://login.test/cas/bounce"}));
  EXPECT_TRUE(Before(ticket, false));
  // Were the ticket's page shown all the same, it would end nothing.
  EXPECT_FALSE(notice({ticket, true, false, true, ""}));
  Commit(ticket);
  EXPECT_TRUE(Running());
  EXPECT_EQ(S([&] { QALUnicodeString url; panel_->GetCurNavURL(url); return url; }()), ticket);
  // The login's own road: its page's form, redirected by the login host.
  Commit(start);
  EXPECT_FALSE(notice({"", true, false, true, start}));
  EXPECT_FALSE(notice({ticket, true, true, false, start}));
  Commit(ticket);
  EXPECT_EQ(Result(), 1);
}
