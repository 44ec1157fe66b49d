/*
 * Tests the login panel that wraps the dialog, on the same fake browser. A panel creates its
 * window while it is constructed and registers as that window's owner, which is how page events
 * get back to it. Settings go in first, then ShowModal or CreateModeless starts the login, and
 * Close or Destroy ends it. Cookies live in a jar that belongs to the fixture and is read and
 * filled on the UI thread, where the browser side uses it.
 */
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_fake_test_support.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"
#include "platform/browser_cookies_fake_test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::BrowserBackend;
using platform::BrowserCookie;
using platform::browser_testing::FakeBrowserCookies;
using platform::browser_testing::RunOnUi;

QALUnicodeString U(const char* text) { return QALUnicodeString::FromUTF8(text); }
// Copies the characters, so the result does not depend on the text it was read from.
std::string S(const QALUnicodeString& text) { return std::string(text.NarrowView()); }

class DlgWebViewTest : public panel_testing::PanelFake {
 protected:
  void SetUp() override {
    PanelFake::SetUp();
    ::unsetenv("QALHTTPCookieShareSession");
    // The fake keeps a pointer to the fixture's jar. script_ comes from the base, so its SetUp
    // runs first, and the jar outlives the base's TearDown.
    script_->cookies = &jar_;
  }
  void TearDown() override {
    ::unsetenv("QALHTTPCookieShareSession");
    PanelFake::TearDown();
  }
  std::vector<BrowserCookie> Jar() {
    std::vector<BrowserCookie> jar;
    // Copied on the UI thread, so the test never reads the jar while the browser side changes it.
    EXPECT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend&) { jar = jar_.jar; }));
    return jar;
  }
  void Fill() {
    BrowserCookie only;
    only.name = "onlybrowser";
    only.value = "1";
    only.domain = "login.example.com";
    only.path = "/";
    // Replaces the whole jar, leaving one cookie that the browser has and the store was not given.
    EXPECT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend&) { jar_.jar = {only}; }));
  }
  FakeBrowserCookies jar_;
};

TEST_F(DlgWebViewTest, SettingsAreKeptAndForwardedAsThePanelInterfaceSays) {
  std::unique_ptr<DlgWebView> panel(DlgWebView::Create(0, 0, 0x8));
  ASSERT_NE(panel, nullptr);
  IWebPanelDlg& dlg = *panel;
  std::uint32_t style = 0;
  EXPECT_EQ(dlg.GetDlgStyle(&style, kZYLSysPanelExStyle), S_OK);
  EXPECT_EQ(style, kSimpleDlgClientEdge);  // what the window answers, whatever was kept

  QALUnicodeString text;
  EXPECT_EQ(dlg.SetURL("https://login.example.com/cas?service=a"), S_OK);
  EXPECT_EQ(dlg.SetURL(U("")), S_OK);  // ignored
  EXPECT_EQ(dlg.SetURL(static_cast<const char*>(nullptr)), S_OK);
  EXPECT_EQ(dlg.GetURL(text), S_OK);
  EXPECT_EQ(S(text), "https://login.example.com/cas?service=a");
  // No page has loaded yet, so the current address is the one that was set; the empty and null
  // settings before did not clear it.
  EXPECT_EQ(dlg.GetCurURL(text), S_OK);
  EXPECT_EQ(S(text), "https://login.example.com/cas?service=a");

  EXPECT_EQ(dlg.SetHtml("<p>x</p>"), S_OK);
  EXPECT_EQ(dlg.GetHTML(text), S_OK);
  EXPECT_EQ(S(text), "<p>x</p>");
  EXPECT_EQ(dlg.SetComment("c"), S_OK);
  EXPECT_EQ(dlg.SetMode(7), S_OK);
  // A marker: GetCookies reports success but must leave the caller's text as it was.
  text = U("untouched");
  EXPECT_EQ(dlg.GetCookies(text), S_OK);
  EXPECT_EQ(S(text), "untouched");

  EXPECT_EQ(dlg.SetDlgName(U("Login Panel")), S_OK);
  EXPECT_EQ(dlg.GetDlgName(text), S_OK);
  EXPECT_EQ(S(text), "Login Panel");
  EXPECT_FALSE(dlg.GetLogonDone());
  dlg.SetLogonDone(true);
  EXPECT_TRUE(dlg.GetLogonDone());
  EXPECT_EQ(dlg.GetCurNavURL(text), S_OK);
}

TEST_F(DlgWebViewTest, ThePageHandlingReachesThePanelThroughItsOwnerLink) {
  std::unique_ptr<DlgWebView> panel(DlgWebView::Create(0, 0, 0));
  ASSERT_NE(panel, nullptr);
  SimpleDlgOwner* owner = nullptr;
  // The constructor made the panel the window's owner.
  ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend&) {
    // The panel does not hand out its dialog, so the test looks through the fake's windows for one
    // whose dialog has an owner.
    for (const auto& [id, window] : script_->windows) {
      if (SimpleDlg* dlg = SimpleDlg::FromWindow(id); dlg != nullptr && dlg->Owner() != nullptr) owner = dlg->Owner();
    }
  }));
  ASSERT_NE(owner, nullptr);
  EXPECT_FALSE(owner->StopBrowse());  // no test: never ends
  int asked = 0;
  panel->SetCallBackStopBrowse([&](IWebPanelDlg* p) {
    ++asked;
    // The callback must receive the panel itself, not the inner dialog.
    return p == panel.get();
  });
  EXPECT_TRUE(owner->StopBrowse());
  EXPECT_EQ(asked, 1);
  owner->SetHTML(U("\"<html>\""));
  // Quotes and markup characters have to come back unchanged; escaping belongs to the script, not
  // to the stored value.
  owner->SetCaptured(U("u"), U("p\"&<"));
  QALUnicodeString html;
  panel->GetHTML(html);
  EXPECT_EQ(S(html), "\"<html>\"");
  EXPECT_EQ(S(panel->GetUsername()), "u");
  EXPECT_EQ(S(panel->GetPassword()), "p\"&<");
}

TEST_F(DlgWebViewTest, ClosingTheWindowCancelsAModalLogin) {
  std::unique_ptr<DlgWebView> panel(DlgWebView::Create(0, 0, 0));
  ASSERT_NE(panel, nullptr);
  panel->SetURL("https://login.example.com/cas");
  // ShowModal does not return until the login ends, so it runs on a thread of its own while this
  // one closes the window.
  auto modal = std::async(std::launch::async, [&] { return panel->ShowModal(); });
  // Until the login's page is asked for.
  for (int i = 0; i < 3000; ++i) {
    // Looks every 10 ms, at most 3000 times, so for about 30 seconds. Closing before the load was
    // requested would test a login that had not started.
    bool loading = false;
    ASSERT_TRUE(RunOnUi(ZYLSysPanelHost(), [&](BrowserBackend&) {
      for (const auto& [id, window] : script_->windows) {
        for (const std::string& load : window.loads) loading |= load == "uri:https://login.example.com/cas";
      }
    }));
    if (loading) break;
    std::this_thread::sleep_for(10ms);
  }
  // The window exists before the constructor returned; it is shown on demand.
  EXPECT_EQ(panel->Restore(), 0);  // was hidden
  EXPECT_TRUE(panel->IsVisible());
  EXPECT_EQ(panel->Close(), S_OK);
  ASSERT_EQ(modal.wait_for(30s), std::future_status::ready);
  // 2 is the modal result for a login cancelled by closing its window.
  EXPECT_EQ(modal.get(), 2);
  EXPECT_FALSE(panel->IsVisible());
}

TEST_F(DlgWebViewTest, DestroyReleasesAModelessLoginsWindow) {
  std::unique_ptr<DlgWebView> panel(DlgWebView::Create(0, 0, 0));
  ASSERT_NE(panel, nullptr);
  panel->SetURL("https://login.example.com/cas");
  EXPECT_EQ(panel->CreateModeless(), 1);
  panel->Destroy();
  EXPECT_FALSE(panel->IsVisible());
  // After Destroy the panel still answers, as a hidden one.
  EXPECT_EQ(panel->Restore(), 0);
}

// Without a shared session a login starts with exactly the store's cookies:
// the browser's own are deleted first. (The shared-session setting is read
// once per process, so this program tests the default only.)
TEST_F(DlgWebViewTest, CookiePreparationBeforeALogin) {
  std::unique_ptr<DlgWebView> panel(DlgWebView::Create(0, 0, 0));
  ASSERT_NE(panel, nullptr);
  Fill();
  // Shows that the cookie was there, so the empty jar below must come from the start of the login.
  ASSERT_EQ(Jar().size(), 1u);
  panel->SetURL("https://login.example.com/cas");
  EXPECT_EQ(panel->CreateModeless(), 1);
  EXPECT_TRUE(Jar().empty());
  panel->Close();
}

TEST_F(DlgWebViewTest, CookieEntryPointsWorkOnTheMainControler) {
  ASSERT_NE(DlgWebView::functionCreateMainControler(), nullptr);
  EXPECT_EQ(DlgWebView::functionCreateMainControler(), SimpleDlg::GetMainControler());  // one per process
  EXPECT_TRUE(SimpleDlg::GetMainControler()->HiddenMode());
  EXPECT_TRUE(dlg_webview::IsWebview2EnvAvailable());
  // The same cookie syntax is accepted with and without the header name in front, and the name
  // must not end up in the cookie.
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"a=1; Path=/", "a"}, {"Set-Cookie: b=2; Path=/", "b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(dlg_webview::FuncSetCookiesWebView2(U("https://login.example.com/"), U(c.text)), S_OK) << c.text;
  }
  std::vector<BrowserCookie> jar = Jar();
  ASSERT_EQ(jar.size(), 2u);
  EXPECT_EQ(jar[0].name, "a");
  EXPECT_EQ(jar[1].name, "b");
  QALUnicodeString unused;
  EXPECT_EQ(dlg_webview::FuncGetCookiesWebView2(U("https://login.example.com/"), unused), S_OK);
  EXPECT_EQ(dlg_webview::FuncDeleteAllCookieWebview2(), S_OK);
  EXPECT_TRUE(Jar().empty());
}

}  // namespace
