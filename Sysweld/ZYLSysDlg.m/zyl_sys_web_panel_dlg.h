// The legacy login panel: a modal login window on the panel UI thread's
// browser host (zyl_sys_panel_host.h) that the login facade drives through
// IWebPanelDlg. It runs the facade's stop-browse test at the points its mode
// bits choose, exchanges the login form's fields by element id, ends on the
// page's own buttons, and sizes itself and takes its icon from the page.
//
// The window and its events live on the UI thread; ShowModal asks that
// thread for the window and waits until it closes (GTK allows no dialog on
// the caller's thread). The stop-browse test runs on the UI thread while the
// caller waits.
//
// Mode bits: 1 after each committed navigation, 2 after each finished
// document (top frame), 4 before each navigation. Nothing is asked before the
// browser first heads for the start URL ("file:" start URLs: at once).
//
// Scripts, the form exchange and the page's buttons act only on the login's
// own hosts (the start URL's and the CAS root's) and on the built-in page
// "res://ZYLSysDlg/104", judged by the view's own address. A load whose road
// (the page that started it, every redirecting answer) left those ends
// nothing, and its navigation to an address that would end the login is
// stopped before its request leaves. Passwords never reach the traces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_login_road.h"
#include "platform/browser_host.h"

class ZYLSysDlgPageDump;

// The window's timers: 1 the hide guard's, 2 the show delay's.
inline constexpr int kCWebPanelDlgHideGuardTimer = 1;
inline constexpr unsigned kCWebPanelDlgHideGuardMs = 10000;
inline constexpr int kCWebPanelDlgShowTimer = 2;
// The page's body text kept for GetHTML, at most (characters).
inline constexpr std::size_t kCWebPanelDlgMaxBodyText = 4u << 20;

class CWebPanelDlg final : public IWebPanelDlg {
 public:
  // The facade's factory: (ignored, parent window id, ignored); null when
  // the panel UI thread has no display.
  static IWebPanelDlg* Create(int unused, void* parent, std::uint32_t exStyle);
  explicit CWebPanelDlg(platform::BrowserWindowId parent);
  ~CWebPanelDlg() override;
  CWebPanelDlg(const CWebPanelDlg&) = delete;
  CWebPanelDlg& operator=(const CWebPanelDlg&) = delete;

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
  int CreateModeless() override { return -1; }
  void Destroy() override {}
  bool IsVisible() override;
  int Restore() override { return -1; }
  int Close() override { return -1; }

  // The window (0 outside ShowModal).
  platform::BrowserWindowId Window() const { return window_.load(); }

  // The form exchange's fields for a current navigation URL (element ids).
  struct FormFields {
    bool writeLogin = false;     // "Platform", "login_name", "login_password"
    bool writeUsername = false;  // "username", "password"
    bool read = false;           // "login_name" (and "login_password")
  };
  static FormFields FieldsFor(const std::string& navigationUrl);
  // The built-in login page ("res://ZYLSysDlg/…").
  static bool IsBuiltInPage(const std::string& uri);
  // The script that installs the page's button handlers (posts
  // {"ZYLSysDlgClick": id} through the host's message bridge).
  static const char* ButtonScript();

  // The handlers of the window's events (UI thread; public for the tests).
  bool OnBeforeNavigate(platform::BrowserBackend& backend, const platform::BrowserNavigation& navigation);
  void OnNavigateComplete(platform::BrowserBackend& backend, const std::string& uri);
  void OnDocumentComplete(platform::BrowserBackend& backend, const std::string& uri);
  void OnMessage(platform::BrowserBackend& backend, const platform::BrowserMessage& message);
  // Ends the dialog with `result`: the browser stopped, the window destroyed
  // after the current event, the caller released.
  void EndDialog(platform::BrowserBackend& backend, int result);

 private:
  struct Ui;
  friend struct Ui;
  // Runs the stop-browse test (UI thread): true when it ended the dialog.
  bool RunStopBrowse(platform::BrowserBackend& backend);
  void SetLogonDoneFromTest(bool answer);
  void HideGuard(platform::BrowserBackend& backend, bool showAllowed);
  void PlaceWindow(platform::BrowserBackend& backend, int clientWidth, int clientHeight, bool show);
  void AdjustZoom(platform::BrowserBackend& backend);
  // The script that writes the fields and reads them and the page back.
  std::string FormScript(bool write, bool withPage);
  void ApplyForm(platform::BrowserBackend& backend, bool ok, const std::string& json, bool withPage);
  void AnalyzeHtml(platform::BrowserBackend& backend);
  void StartIconDownload(platform::BrowserBackend& backend, const std::string& answer);
  bool Allowed(platform::BrowserBackend& backend);

  // UI thread: the panel's own load of its built-in page is under way (the
  // only way that page opens).
  bool ownBuiltInLoad_ = false;
  // UI thread: the road of the top frame's load (the page that started it,
  // every redirecting answer); one that left the login's hosts ends nothing.
  ZYLSysLoginRoad road_;
  // Whether `uri` is of the login (its hosts, the built-in page).
  bool OfLogin(const std::string& uri);
  // The stop-browse test asked of `uri` as the next navigation (UI thread).
  bool WouldEnd(const std::string& uri);

  const platform::BrowserWindowId parent_;
  std::atomic<platform::BrowserWindowId> window_{0};
  std::atomic<int> result_{-1};
  std::atomic<bool> ending_{false};
  std::unique_ptr<ZYLSysEvent> closeEvent_;
  std::unique_ptr<ZYLSysDlgPageDump> dump_;
  std::thread iconWorker_;
  std::atomic<bool> iconBusy_{false};

  mutable std::mutex mutex_;  // guards everything below
  QALUnicodeString user_;
  QALUnicodeString password_;
  QALUnicodeString platform_;
  QALUnicodeString capturedUser_;
  QALUnicodeString capturedPassword_;
  QALUnicodeString html_;
  std::string startUrl_;
  std::string comment_;
  std::string caption_;
  std::string currentUrl_;
  std::string currentNavigationUrl_;
  std::string bodyText_;
  std::string cookies_;
  bool haveDocument_ = false;
  bool logonDone_ = false;
  bool passwordRequired_ = false;
  bool initDone_ = false;
  bool firstFill_ = true;
  bool showAllowed_ = false;
  bool allowHide_ = false;
  std::uint32_t keptStyle_ = 0xFFFFFFFFu;
  std::uint32_t keptExStyle_ = 0xFFFFFFFFu;
  std::uint64_t mode_ = 7;
  ZYLSysStopBrowse stopBrowse_;
};

// Registers CWebPanelDlg::Create as the facade's legacy panel.
void ZYLSysRegisterLegacyPanel();
