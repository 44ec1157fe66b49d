// The browser login panel as the login facade drives it: it keeps the
// caller's settings and forwards everything about the window to its
// SimpleDlg on the panel UI thread, and it is that window's owner during a
// login (markup, captured credentials, stop-browse test). Also the entry
// points through which the process's cookie store reaches the browser's
// cookies, all on the main controller.
#pragma once

#include <cstdint>
#include <mutex>

#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_page.h"
#include "platform/browser_host.h"

class SimpleDlg;

class DlgWebView final : public IWebPanelDlg {
 public:
  // A new panel whose login window (hidden) and web view exist; null when
  // there is no browser runtime or no window could be made. The first
  // argument is not used.
  static DlgWebView* Create(int unused, platform::BrowserWindowId parent, std::uint32_t exStyle);
  ~DlgWebView() override;
  DlgWebView(const DlgWebView&) = delete;
  DlgWebView& operator=(const DlgWebView&) = delete;

  int ShowModal() override;
  int SetDlgName(const QALUnicodeString& name) override;
  int SetURL(const char* url) override;
  int SetURL(const QALUnicodeString& url) override;
  int SetUsername(const QALUnicodeString& user) override;
  int SetPassword(const QALUnicodeString& password) override;
  int SetPlatform(const QALUnicodeString& platform) override;
  int SetComment(const char* comment) override;
  int SetComment(const QALUnicodeString& comment) override;
  int SetHTML(const QALUnicodeString& html) override;
  int SetHtml(const char* html) override;
  int SetMode(unsigned mode) override;
  int SetCallBackStopBrowse(ZYLSysStopBrowse stop) override;
  int GetDlgName(QALUnicodeString& name) override;
  int GetURL(QALUnicodeString& url) override;
  int GetCurURL(QALUnicodeString& url) override;
  int GetCurNavURL(QALUnicodeString& url) override;
  int GetHTML(QALUnicodeString& html) override;
  int GetCookies(QALUnicodeString& cookies) override;
  QALUnicodeString GetUsername() override;
  QALUnicodeString GetPassword() override;
  void SetPasswordRequired(bool required) override;
  bool GetLogonDone() override;
  void SetLogonDone(bool done) override;
  int SetDlgStyle(std::uint32_t style, int index) override;
  int GetDlgStyle(std::uint32_t* style, int index) override;
  int CreateModeless() override;
  void Destroy() override;
  bool IsVisible() override;
  int Restore() override;
  int Close() override;

  // The process's main controller with the UI thread running; null without
  // a browser runtime. Serialised; made at the first call.
  static SimpleDlg* functionCreateMainControler();

  // Runtime check and web context (zyl_sys_dlg_webview_env.cpp).
  // Settled once per process (cheap afterwards); false at once without a
  // display, and the UI thread is then gone.
  static bool IsWebView2Installed();
  // The engine's version; E_FAIL with an empty text when the UI thread has
  // no display.
  static ZYLSysResult GetWebViewVersion(QALUnicodeString& version);
  static ZYLSysResult CheckWebView2Version(QALUnicodeString& version);
  // UI thread: the process's web context, made at the first call; a failure
  // is final for the process.
  static bool GetEnvironment(platform::BrowserBackend& backend);

 private:
  // The window's owner link: the page handling reaches the panel through it
  // (SetHTML of the two interfaces differ in their result).
  class Owner final : public SimpleDlgOwner {
   public:
    explicit Owner(DlgWebView& panel) : panel_(panel) {}
    bool StopBrowse() override;
    void SetHTML(const QALUnicodeString& html) override;
    void SetCaptured(const QALUnicodeString& user, const QALUnicodeString& password) override;

   private:
    DlgWebView& panel_;
  };

  DlgWebView() : owner_(*this) {}
  // Before a page opens: the browser holds exactly the store's cookies,
  // unless the session shares its cookies.
  static void PrepareCookies();
  // The dialog set up for the login (URL, shown, this panel as owner).
  void PrepareLogin();

  // Written by the caller before a login and by the page handling during it.
  mutable std::mutex mutex_;
  QALUnicodeString url_;
  bool passwordRequired_ = false;
  SimpleDlg* dialog_ = nullptr;
  ZYLSysStopBrowse stopBrowse_;
  QALUnicodeString comment_;
  QALUnicodeString currentUrl_;
  QALUnicodeString html_;
  QALUnicodeString user_;
  QALUnicodeString password_;
  Owner owner_;
};

// The login facade's browser-panel factory: Create with the parent window
// as the facade passes it.
IWebPanelDlg* DlgWebViewPanelFactory(int unused, void* parent, std::uint32_t exStyle);

// The cookie store's entry points into the browser, on the main controller
// (E_FAIL without one). The hub's global entry points of
// zyl_sys_login_services.h forward to these
// (zyl_sys_dlg_webview_entry_points.cpp).
namespace dlg_webview {
// The browser's cookies of the URL filed in the store before it returns.
ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString& url, QALUnicodeString& unused);
// One cookie into the browser; "Set-Cookie: " is put in front unless the
// text holds it.
ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString& url, const QALUnicodeString& cookieText);
ZYLSysResult FuncDeleteAllCookieWebview2();
bool IsWebview2EnvAvailable();
}  // namespace dlg_webview
