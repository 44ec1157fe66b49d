// The browser login window: one top-level "Login Panel" window holding one
// web view, and the state of one login in progress. Every window of the
// process lives on the panel UI thread (zyl_sys_panel_host.h); the callers'
// threads reach it only through requests, each with its own completion and
// deadline, which fail at once when the UI thread is gone.
//
// Results: -1 pending, 1 done/accepted, 2 cancelled/failed. A window closed
// by the person gives 2 unless 1 was set before; a window whose web view
// fails gives 2 too and releases a modal caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_login_road.h"
#include "platform/browser_host.h"

class SimpleDlgOwner;

// Window style indexes and the fixed styles of the panel's windows.
inline constexpr int kSimpleDlgStyleIndex = -16;    // GWL_STYLE
inline constexpr int kSimpleDlgExStyleIndex = -20;  // GWL_EXSTYLE
inline constexpr std::uint32_t kSimpleDlgOverlappedWindow = 0xCF0000;
inline constexpr std::uint32_t kSimpleDlgClientEdge = 0x200;
inline constexpr std::uint32_t kSimpleDlgTopmost = 0x8;  // kept above other windows

// The timers of a window: 1 shows a window whose page keeps loading, 2 ends
// after a navigation's completion.
inline constexpr int kSimpleDlgShowTimer = 1;
inline constexpr unsigned kSimpleDlgShowTimerMs = 10000;
inline constexpr int kSimpleDlgSettleTimer = 2;
inline constexpr unsigned kSimpleDlgSettleTimerMs = 1000;

// Timer 1's delay: kSimpleDlgShowTimerMs, or what a test set (0 gives the
// default back). The test programs shorten it to see the window shown after
// the delay and not before without waiting the full ten seconds.
unsigned SimpleDlgShowTimerMs();
void SetSimpleDlgShowTimerMsForTest(unsigned milliseconds);

class SimpleDlg {
 public:
  // A login panel owned by `parent` (0: none).
  static SimpleDlg* Create(platform::BrowserWindowId parent);
  // The process's one main controller (its hidden "Login Tools Panel"
  // window, never shown); made once.
  static SimpleDlg* GetMainControler();

  // Asks the UI thread for this panel's window and web view and waits for
  // them; 0, or a failure when there is no window (no UI thread, deadline).
  int RequestWindow(bool modal);
  // Runs `request` for this object on the UI thread (it ends by calling its
  // completion) and waits: 0 when the result is 1 afterwards, else E_FAIL.
  int PostAndWait(std::function<void(SimpleDlg&, platform::BrowserBackend&, platform::BrowserHost::Completion)> request);
  // Starts the navigation and blocks until the window closes or fails
  // (E_FAIL at once when it has no working web view).
  int ShowModal();
  // Starts the navigation and returns.
  int CreateModeless();
  // Shows the window as the page handling does: centred on its monitor when
  // asked, brought to the front when asked, its parent disabled.
  int ShowWindow();
  // Closes the window as its title-bar button does.
  int Close();
  // Destroys the window: its timers stop, it leaves the window table and a
  // caller waiting in ShowModal is released (cancelled unless accepted).
  void Destroy();
  // Whether the window is shown; false without a window.
  bool IsVisible();
  // Shows the window again (restored from a minimised state); whether it was
  // visible before, false without a window.
  int Restore();
  // Hidden mode: the window is never shown (the main controller's).
  void SetHiddenMode(bool hidden) { hiddenMode_.store(hidden); }

  // The cookie exchange with the process's cookie store
  // (zyl_sys_dlg_webview_cookies.h), on the main controller: each returns 0
  // or E_FAIL, and the result becomes 1 or 2.
  int RequestCookies(const QALUnicodeString& url);
  int SetCookiesForQALHttpClient(const QALUnicodeString& url, const QALUnicodeString& cookieText);
  int DeleteAllCookie();

  int SetURL(const QALUnicodeString& url);
  int SetDlgStyle(std::uint32_t style, int index);
  int GetDlgStyle(std::uint32_t* style, int index);
  int SetDlgName(const QALUnicodeString& name);
  int SetUsername(const QALUnicodeString& user);
  int SetPassword(const QALUnicodeString& password);
  int SetPlatform(const QALUnicodeString& platform);
  int GetDlgName(QALUnicodeString& name);
  void SetPageHtml(const QALUnicodeString& html);

  QALUnicodeString GetURL();
  QALUnicodeString GetCurURL();
  QALUnicodeString GetCurNavURL();
  QALUnicodeString GetUsername();
  QALUnicodeString GetPassword();

  int Result() const { return result_.load(); }
  void SetResult(int result) { result_.store(result); }
  // 0 while the view is being made, -1 once it is ready, else the failure.
  int InitStatus() const { return initStatus_.load(); }
  platform::BrowserWindowId Window() const { return window_.load(); }
  platform::BrowserWindowId Parent() const { return parent_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Centre() const { return centre_; }
  bool BringToFront() const { return bringFront_; }
  bool HideOnNavigation() const { return hideOnNavigation_; }
  bool HiddenMode() const { return hiddenMode_.load(); }
  bool LogonDone() const { return logonDone_.load(); }
  void SetLogonDone(bool done) { logonDone_.store(done); }
  SimpleDlgOwner* Owner() const { return owner_.load(); }
  void SetOwner(SimpleDlgOwner* owner) { owner_.store(owner); }

  // UI thread: the window's timers as the page handling starts them.
  void StartTimer(platform::BrowserBackend& backend, int id);
  void KillTimer(platform::BrowserBackend& backend, int id);
  // UI thread: the navigation of this window (result := -1, then the URL,
  // the page text or the default page).
  void Navigate(platform::BrowserBackend& backend);

  // The window size in 96-DPI units from the environment: 665 × 619 unless
  // both ZYLSysDlgWidth and ZYLSysDlgHeight are set.
  static void DefaultSize(int& width, int& height);
  // file:// + the path with '\' as '/' for a local path; other texts as given.
  static std::string NormaliseUrl(const std::string& url);

  // UI thread: the panel of a window (null when it has none or is gone), and
  // the window's close as its title-bar button does it.
  static SimpleDlg* FromWindow(platform::BrowserWindowId window);
  static void CloseWindow(platform::BrowserBackend& backend, platform::BrowserWindowId window);

 private:
  friend void DeleteSimpleDlg(SimpleDlg* dlg);
  friend int StartSimpleDlgThread(SimpleDlg* dlg);
  friend struct SimpleDlgUi;
  friend struct SimpleDlgPage;
  explicit SimpleDlg(platform::BrowserWindowId parent, bool hiddenMode);
  ~SimpleDlg() = default;
  int SendNavigate();

  // Set at construction, read anywhere.
  int width_ = 665;
  int height_ = 619;
  bool centre_ = true;
  bool bringFront_ = true;
  bool hideOnNavigation_ = true;
  std::atomic<bool> hiddenMode_{false};
  platform::BrowserWindowId parent_ = 0;

  std::atomic<int> result_{-1};
  std::atomic<int> initStatus_{0};
  std::atomic<bool> logonDone_{false};
  std::atomic<bool> failed_{false};
  std::atomic<platform::BrowserWindowId> window_{0};
  std::atomic<SimpleDlgOwner*> owner_{nullptr};
  std::unique_ptr<ZYLSysEvent> closeEvent_;

  // UI thread: the page addresses where this login's autofill has submitted
  // the form (a refused password is not sent again: the page is the
  // person's then). Emptied when a login starts.
  std::set<std::string> autofilled_;
  // UI thread: the top frame's address at its last commit (the page that a
  // page-started navigation leaves).
  std::string committedUri_;
  // UI thread: the road of the top frame's load (the page that started it,
  // every redirecting answer); a load whose road left the login's origins
  // ends nothing, at its start, its commit or once it has loaded.
  ZYLSysLoginRoad road_;

  mutable std::mutex textMutex_;  // guards the texts and styles below
  QALUnicodeString navigationUrl_;
  QALUnicodeString currentUrl_;
  QALUnicodeString currentNavigationUrl_;
  QALUnicodeString user_;
  QALUnicodeString password_;
  QALUnicodeString dialogName_;
  QALUnicodeString platform_;
  QALUnicodeString defaultPage_;  // the program has no page resource: empty
  QALUnicodeString pageHtml_;
  std::uint32_t style_ = 0;
  std::uint32_t exStyle_ = 0;
};

// Starts the panel UI thread once and makes the main controller's window.
// E_FAIL when the thread cannot run (no display).
int StartSimpleDlgThread(SimpleDlg* dlg);
// Tears the object down on the UI thread (its window destroyed, nothing of it
// left for a callback), or at once when that thread is gone.
void DeleteSimpleDlg(SimpleDlg* dlg);
// Shows `window` (on the UI thread): centred on the nearest monitor at
// width × height (its current size when either is 0 or less), shown, brought
// to the front, its parent disabled.
void ShowAndCenterWindow(platform::BrowserBackend& backend, platform::BrowserWindowId window, bool topmost,
                         platform::BrowserWindowId parent, bool centre, bool bringFront, int width, int height);
