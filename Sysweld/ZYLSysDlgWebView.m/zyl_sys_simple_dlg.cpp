// The browser login window and its requests (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookies.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_env.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_page.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "platform/environment.h"
#include "platform/thread_identity.h"

using platform::BrowserBackend;
using platform::BrowserHost;
using platform::BrowserWindowId;

namespace {

ZYLSysTracer* Trace() { return ZYLSysWebViewTrace(); }

unsigned ThreadNumber() { return static_cast<unsigned>(platform::CurrentThreadId()); }

// Only presence counts, not the text: ZYLSysDlgNoCenter=0 still switches centring off.
bool EnvSet(const char* name) {
  std::string value;
  return platform::GetEnvironmentVariable(name, value);
}

// The window table: the UI thread serves only the windows found here; the
// threads that delete panels take entries out through the UI thread too.
std::mutex g_tableMutex;  // guards g_windows
// An entry lives from CreateWindow until Close or DeleteSimpleDlg takes it out.
std::map<BrowserWindowId, SimpleDlg*> g_windows;

// The pointer is used after the lock is released. On the UI thread it stays valid for the running
// callback, because DeleteSimpleDlg posts its erase and delete to that same thread.
SimpleDlg* Lookup(BrowserWindowId window) {
  const std::lock_guard<std::mutex> lock(g_tableMutex);
  auto found = g_windows.find(window);
  return found == g_windows.end() ? nullptr : found->second;
}

// Settled once per process (forgotten by the tests' reset).
std::mutex g_onceMutex;  // guards the values below
// Width and height before DPI scaling; empty until the first panel asks for them.
std::optional<std::pair<int, int>> g_size;
std::optional<bool> g_neverHide;
bool g_dpiReady = false;
SimpleDlg* g_mainControler = nullptr;

const bool g_resetRegistered = [] {
  ZYLSysAddPanelReset([] {
    SimpleDlg* main = nullptr;
    {
      const std::lock_guard<std::mutex> lock(g_onceMutex);
      g_size.reset();
      g_neverHide.reset();
      g_dpiReady = false;
      // Taken out under the lock but deleted after it: DeleteSimpleDlg takes the host's and the
      // table's mutexes, and neither should nest inside g_onceMutex.
      main = std::exchange(g_mainControler, nullptr);
    }
    if (main != nullptr) DeleteSimpleDlg(main);  // the host is gone: at once
    const std::lock_guard<std::mutex> lock(g_tableMutex);
    g_windows.clear();
  });
  return true;
}();

// atoi reads the leading number and gives 0 when there is none: "800px" becomes 800, "wide"
// becomes 0.
int AtoiEnv(const char* name) {
  std::string value;
  platform::GetEnvironmentVariable(name, value);
  return std::atoi(value.c_str());
}

// The codes have their top bit set and are negative as int, so the switch compares them as
// unsigned 32-bit values.
const char* FailureText(int hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80004005u:
      return "Edge runtime unable to start";
    case 0x80070002u:
      return "Couldn't find Edge WebView2 Runtime";
    case 0x80070005u:
      return "Unable to create user data folder, Access Denied";
    case 0x80070050u:
      return "User data folder cannot be created because a file with the same name already exists";
    default:
      return "Failed to create WebView2 environment";
  }
}

}  // namespace

// What runs on the UI thread for the panels.
struct SimpleDlgUi {
  static void SetUpDpiOnce() {
    {
      const std::lock_guard<std::mutex> lock(g_onceMutex);
      if (g_dpiReady) return;
      g_dpiReady = true;
    }
    // The process counts as per-monitor aware: nothing to switch.
    const bool aware = ZYLSysGetProcessDpiAwareness() != 0;
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tDlgWebViewEnv::GetEnvironment (DPI=<%s>)!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", aware ? "AWARE" : "UNAWARE");
    }
  }

  // The window's close: by its title-bar button, by the panel, or because
  // its web view failed.
  static void Close(BrowserBackend& backend, BrowserWindowId window) {
    // A window that is no longer in the table has no panel to tell, so only the window itself is
    // destroyed.
    SimpleDlg* dlg = Lookup(window);
    if (dlg == nullptr) {
      backend.DestroyWindow(window);
      return;
    }
    ZYLSysTracer* trace = Trace();
    if (trace) trace->Print("\tHandleSimpleDlgMessage WM_CLOSE!!!");
    for (int timer : {1, 2, 3}) backend.KillTimer(window, timer);
    backend.StopLoading(window);
    backend.Hide(window);
    // ShowAndCenterWindow made the parent insensitive; it must be given back here or the user
    // could not go on working in it.
    if (dlg->parent_ != 0) {
      backend.SetSensitive(dlg->parent_, true);
      backend.Show(dlg->parent_, true);
    }
    // Only a pending result (-1) becomes 2, closed without a login. A result of 1 set earlier by a
    // finished login survives the close.
    int pending = -1;
    dlg->result_.compare_exchange_strong(pending, 2);
    // This wakes a thread waiting in ShowModal while dlg is still used below. A DeleteSimpleDlg
    // from that thread is posted here and so runs after this function has returned.
    dlg->closeEvent_->Set();
    if (trace) trace->Print("\tHandleSimpleDlgMessage WM_DESTROY!!!");
    {
      const std::lock_guard<std::mutex> lock(g_tableMutex);
      g_windows.erase(window);
    }
    // From here on the panel's methods see 0 and treat the window as gone; a second Close does
    // nothing.
    dlg->window_.store(0);
    backend.DestroyWindow(window);
  }

  static void Fail(BrowserBackend& backend, BrowserWindowId window) {
    SimpleDlg* dlg = Lookup(window);
    if (dlg == nullptr) return;
    if (ZYLSysTracer* trace = Trace()) {
      trace->ReportError(__FILE__, __LINE__, "[%08u]\tSimpleDlg::InitWebView (%s / Error=<0x%x>)", ThreadNumber(),
                         "Edge runtime unable to start", static_cast<unsigned>(E_FAIL));
    }
    // Set before Close, which wakes the waiting caller: that caller must already find the panel
    // failed, and SendNavigate refuses it from then on.
    dlg->failed_.store(true);
    Close(backend, window);
  }

  // Starts the web view and reports through `done`, which runs on both the failing and the
  // finished path, since a caller is blocked on it. initStatus_ records the outcome: 0 not settled
  // yet, -1 ready, anything else the failure code.
  static void InitWebView(BrowserBackend& backend, SimpleDlg& dlg, BrowserHost::Completion done) {
    const BrowserWindowId window = dlg.window_.load();
    ZYLSysTracer* trace = Trace();
    if (!DlgWebView::GetEnvironment(backend)) {
      if (trace) {
        trace->Print("\tSimpleDlg::InitWebView (HWND=<%p> / ICON=%p Error=<%x>)", reinterpret_cast<void*>(window),
                     nullptr, static_cast<unsigned>(E_FAIL));
      }
      dlg.initStatus_.store(E_FAIL);
      dlg.failed_.store(true);
      done(E_FAIL);
      return;
    }
    // The callback runs later and holds the window's id, not the panel, which may have been
    // deleted meanwhile. If Lookup finds nothing, the panel steps are skipped, but `done` is still
    // called with the engine's code.
    backend.CreateView(window, [&backend, window, done](int hr) {
      ZYLSysTracer* trace = Trace();
      SimpleDlg* dlg = Lookup(window);
      if (dlg != nullptr) {
        if (trace) trace->Print("\tHandleSimpleDlgMessage WM_CUSTOM_INIT_WEBVIEW Done!!!");
        for (int timer : {1, 2, 3}) backend.KillTimer(window, timer);
        if (hr == 0) {
          SimpleDlgPage::Subscribe(backend, *dlg);
          int creating = 0;
          // Moves 0 to -1 only, so a failure code already stored is not overwritten by a late
          // success.
          dlg->initStatus_.compare_exchange_strong(creating, -1);
          SimpleDlgWatchCookies(backend);
        } else {
          dlg->initStatus_.store(hr);
          dlg->failed_.store(true);
          // No page will ever answer in this window, so a pending result ends as 2 and a waiting
          // caller is released.
          int pending = -1;
          dlg->result_.compare_exchange_strong(pending, 2);
          dlg->closeEvent_->Set();
        }
      }
      if (trace) {
        if (hr != 0) {
          trace->ReportError(__FILE__, __LINE__, "[%08u]\tSimpleDlg::InitWebView (%s / Error=<0x%x>)",
                             ThreadNumber(), FailureText(hr), static_cast<unsigned>(hr));
        }
        trace->Print("\tSimpleDlg::InitWebView (HWND=<%p> / ICON=%p Error=<%x>)", reinterpret_cast<void*>(window),
                     nullptr, static_cast<unsigned>(hr));
      }
      done(hr);
    });
  }

  // Makes the window of `dlg` (kind 0: the tools window; 1 or 2: a login
  // window), enters it into the window table and starts its web view.
  static void CreateWindow(BrowserBackend& backend, SimpleDlg& dlg, int kind, BrowserHost::Completion done) {
    SetUpDpiOnce();
    std::uint32_t exStyle;
    {
      const std::lock_guard<std::mutex> lock(dlg.textMutex_);
      exStyle = dlg.exStyle_ | kSimpleDlgClientEdge;
    }
    const unsigned dpi = backend.TextDpi();
    platform::BrowserWindowSpec spec;
    spec.title = kind == 0 ? "Login Tools Panel" : "Login Panel";
    // The panel keeps its size unscaled and scales it at each use, with the DPI of that moment.
    spec.width = ZYLSysScaleForDpi(dlg.width_, dpi);
    spec.height = ZYLSysScaleForDpi(dlg.height_, dpi);
    spec.parent = kind == 0 ? 0 : dlg.parent_;
    spec.keepAbove = (exStyle & kSimpleDlgTopmost) != 0;
    // Both callbacks need the window's id before CreateWindow has returned it. They share this
    // cell, which is filled right after the call, and read it when they run.
    auto id = std::make_shared<BrowserWindowId>(0);
    spec.onCloseRequest = [&backend, id] { Close(backend, *id); };
    spec.onFailure = [&backend, id] { Fail(backend, *id); };
    *id = backend.CreateWindow(spec);
    if (*id == 0) {
      if (ZYLSysTracer* trace = Trace()) {
        trace->ReportError(__FILE__, __LINE__, "[%08u]\t%s (CreateWindowEx Error=<0x%x>)", ThreadNumber(),
                           kind == 0 ? "FuncGetHWNDTools" : "FuncGetHWND", static_cast<unsigned>(E_FAIL));
      }
      dlg.initStatus_.store(E_FAIL);
      dlg.failed_.store(true);
      done(E_FAIL);
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(g_tableMutex);
      // Must come before InitWebView: its callback finds the panel through this table, and without
      // the entry it would take the panel for deleted and leave initStatus_ at 0.
      g_windows.emplace(*id, &dlg);
    }
    dlg.window_.store(*id);
    InitWebView(backend, dlg, std::move(done));
  }
};

// Runs on the UI thread. A width or height of 0 or less keeps the window's present size, and a
// parent of 0 means no window is made insensitive. The size is applied only when centring;
// otherwise the window stays as and where it is.
void ShowAndCenterWindow(BrowserBackend& backend, BrowserWindowId window, bool topmost, BrowserWindowId parent,
                         bool centre, bool bringFront, int width, int height) {
  // The window is being shown now, so the timer that would show it later must not fire and centre
  // it again.
  backend.KillTimer(window, kSimpleDlgShowTimer);
  if (centre) {
    const bool keepSize = width <= 0 || height <= 0;
    const platform::BrowserRect frame = backend.Frame(window);
    const int w = keepSize ? frame.width : width;
    const int h = keepSize ? frame.height : height;
    const platform::BrowserRect monitor = backend.MonitorOf(window);
    if (!keepSize) backend.Resize(window, w, h);
    // The monitor's origin is added so that the window stays on its own monitor. A 665 by 619
    // window on a 1920 by 1080 monitor at 0,0 goes to 627,230; with the monitor's origin at 1920,0
    // it goes to 2547,230.
    backend.Move(window, monitor.x + (monitor.width - w) / 2, monitor.y + (monitor.height - h) / 2);
  }
  backend.SetKeepAbove(window, topmost);
  backend.Show(window, bringFront);
  if (parent != 0) backend.SetSensitive(parent, false);
  backend.SetSensitive(window, true);
}

// Only settles options; no window is made here. It locks g_onceMutex twice, once inside
// DefaultSize, and the mutex is not recursive, so a caller must not hold it.
SimpleDlg::SimpleDlg(BrowserWindowId parent, bool hiddenMode)
    : hiddenMode_(hiddenMode), parent_(parent), closeEvent_(ZYLSysEvent::Create(false)) {
  DefaultSize(width_, height_);
  centre_ = !EnvSet("ZYLSysDlgNoCenter");
  bringFront_ = !EnvSet("ZYLSysDlgNoBringFront");
  {
    const std::lock_guard<std::mutex> lock(g_onceMutex);
    // The environment is asked once per process; a later change of the variable has no effect
    // until the tests' reset empties the value.
    if (!g_neverHide.has_value()) g_neverHide = EnvSet("ZYLSysLoginPanelNeverHide");
    hideOnNavigation_ = !*g_neverHide;
  }
  // The program file carries no icon on Linux; the desktop gives the
  // window its default one.
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tSimpleDlg::InitWebView No Icon!!!");
}

void SimpleDlg::DefaultSize(int& width, int& height) {
  const std::lock_guard<std::mutex> lock(g_onceMutex);
  if (!g_size.has_value()) {
    g_size = std::make_pair(665, 619);
    // Both variables are needed. With only ZYLSysDlgWidth=800 the size stays 665 by 619; with
    // ZYLSysDlgHeight=600 as well it becomes 800 by 600.
    if (EnvSet("ZYLSysDlgWidth") && EnvSet("ZYLSysDlgHeight")) {
      g_size = std::make_pair(AtoiEnv("ZYLSysDlgWidth"), AtoiEnv("ZYLSysDlgHeight"));
    }
  }
  width = g_size->first;
  height = g_size->second;
}

// Gives the object without a window; RequestWindow makes that. The caller hands the object to
// DeleteSimpleDlg when finished with it.
SimpleDlg* SimpleDlg::Create(BrowserWindowId parent) { return new SimpleDlg(parent, false); }

SimpleDlg* SimpleDlg::GetMainControler() {
  // One creation at a time; the constructor takes g_onceMutex itself.
  static std::mutex creation;
  // Held across both the check and the construction, so two threads asking together cannot each
  // make a panel. It is taken before g_onceMutex, and that order must stay.
  const std::lock_guard<std::mutex> creating(creation);
  {
    const std::lock_guard<std::mutex> lock(g_onceMutex);
    if (g_mainControler != nullptr) return g_mainControler;
  }
  auto* made = new SimpleDlg(0, true);
  const std::lock_guard<std::mutex> lock(g_onceMutex);
  g_mainControler = made;
  return made;
}

// Starts the UI thread and, for a panel without a window, makes its tools window and waits for the
// web view. A null panel only starts the thread.
int StartSimpleDlgThread(SimpleDlg* dlg) {
  BrowserHost& host = ZYLSysPanelHost();
  if (!host.Start(ZYLSysPanelRequestDeadline())) return E_FAIL;
  if (dlg == nullptr || dlg->initStatus_.load() != 0) return S_OK;
  const platform::BrowserCallResult made = host.CallAsync(
      [dlg](BrowserBackend& backend, BrowserHost::Completion done) {
        // Asked again on the UI thread, where windows are made: two callers can both pass the
        // check above, and the second must not make another window for the same panel.
        if (dlg->window_.load() != 0 || dlg->initStatus_.load() != 0) {
          done(dlg->initStatus_.load() == -1 ? 0 : dlg->initStatus_.load());
          return;
        }
        SimpleDlgUi::CreateWindow(backend, *dlg, 0, std::move(done));
      },
      ZYLSysPanelRequestDeadline());
  return made.Done() && made.value == 0 ? S_OK : E_FAIL;
}

// Blocks until the login window and its web view are ready or the deadline passes. `modal` only
// chooses the kind passed to CreateWindow; waiting for the login itself is ShowModal's work.
int SimpleDlg::RequestWindow(bool modal) {
  BrowserHost& host = ZYLSysPanelHost();
  if (!host.Start(ZYLSysPanelRequestDeadline())) return E_FAIL;
  // A settled panel answers at once: -1 is ready, any other value is an earlier failure, which is
  // not tried again.
  if (initStatus_.load() != 0) return initStatus_.load() == -1 ? S_OK : E_FAIL;
  const int kind = modal ? 1 : 2;
  const platform::BrowserCallResult made = host.CallAsync(
      [this, kind](BrowserBackend& backend, BrowserHost::Completion done) {
        if (window_.load() != 0) {
          done(initStatus_.load() == -1 ? 0 : E_FAIL);
          return;
        }
        SimpleDlgUi::CreateWindow(backend, *this, kind, std::move(done));
      },
      ZYLSysPanelRequestDeadline());
  if (!made.Done() || made.value != 0) {
    if (ZYLSysTracer* trace = Trace()) {
      trace->ReportError(__FILE__, __LINE__, "\tSimpleDlg::RequestWindow (no window: %s / Error=<0x%x>)",
                         made.status == platform::BrowserCallResult::kTimedOut ? "deadline passed"
                         : made.status == platform::BrowserCallResult::kGone   ? "UI thread gone"
                                                                               : "creation failed",
                         static_cast<unsigned>(made.Done() ? made.value : E_FAIL));
    }
    // Keeps the panel refused even if its view comes up after the deadline and initStatus_ still
    // turns to -1, because SendNavigate checks both.
    failed_.store(true);
    return E_FAIL;
  }
  return S_OK;
}

// Runs `request` on the UI thread, making the tools window first if the panel has none. The
// request must call its completion, or the caller is held until the deadline. The completion's
// value is not looked at: success means that it was called and that result_ is 1.
int SimpleDlg::PostAndWait(std::function<void(SimpleDlg&, BrowserBackend&, BrowserHost::Completion)> request) {
  if (StartSimpleDlgThread(this) < 0) return E_FAIL;
  const platform::BrowserCallResult done = ZYLSysPanelHost().CallAsync(
      [this, request = std::move(request)](BrowserBackend& backend, BrowserHost::Completion complete) {
        request(*this, backend, std::move(complete));
      },
      ZYLSysPanelRequestDeadline());
  return done.Done() && result_.load() == 1 ? S_OK : E_FAIL;
}

// Runs on the UI thread and starts a new attempt: result_ goes back to pending and the autofill
// record is emptied. An address wins over page text, and the default page is used when neither was
// set.
void SimpleDlg::Navigate(BrowserBackend& backend) {
  result_.store(-1);
  autofilled_.clear();
  const BrowserWindowId window = window_.load();
  std::string url;
  std::string page;
  {
    // The texts are copied so that textMutex_ is free again before the page and the engine are
    // called.
    const std::lock_guard<std::mutex> lock(textMutex_);
    url = navigationUrl_.ToStdString();
    page = (pageHtml_.IsEmpty() ? defaultPage_ : pageHtml_).ToStdString();
  }
  SimpleDlgPage::PreparePage(backend, *this);
  if (url.empty()) {
    backend.LoadHtml(window, page);
  } else {
    backend.Navigate(window, url);
  }
}

// S_OK means that the load was handed to the engine, not that the page has arrived or the login
// succeeded.
int SimpleDlg::SendNavigate() {
  if (failed_.load() || initStatus_.load() != -1 || window_.load() == 0) return E_FAIL;
  result_.store(-1);
  const platform::BrowserCallResult sent = ZYLSysPanelHost().Call(
      [this](BrowserBackend& backend) {
        // The window may have closed between the check on the caller's thread and this moment.
        if (window_.load() == 0) return E_FAIL;
        Navigate(backend);
        return S_OK;
      },
      ZYLSysPanelRequestDeadline());
  return sent.Done() && sent.value == 0 ? S_OK : E_FAIL;
}

int SimpleDlg::ShowModal() {
  // Must precede SendNavigate. A close during the navigation sets the event; resetting it
  // afterwards would lose that signal and leave the loop below waiting.
  closeEvent_->Reset();
  const int sent = SendNavigate();
  if (sent < 0) {
    owner_.store(nullptr);
    return E_FAIL;
  }
  BrowserHost& host = ZYLSysPanelHost();
  // Until the window closes or fails; a UI thread that ends releases us too.
  while (ZYLSysEvent::Wait(closeEvent_.get(), 250) != ZYLSysEventWaitSignalled) {
    // The 250 ms limit on each wait exists for this check, since a UI thread that has ended can no
    // longer set the event. There is no overall deadline: the user may take as long as needed.
    if (!host.Alive()) {
      int pending = -1;
      result_.compare_exchange_strong(pending, 2);
      break;
    }
  }
  // The login's cookies reach the store before it answers.
  if (result_.load() == 1) SimpleDlgFileJarAtLoginEnd();
  owner_.store(nullptr);
  // Says only that the window has ended; whether the login succeeded is in result_ (1 or 2).
  return S_OK;
}

// Sends the load like ShowModal but returns without waiting for the window to close, and so does
// not file the cookies here.
int SimpleDlg::CreateModeless() {
  closeEvent_->Reset();
  return SendNavigate();
}

int SimpleDlg::ShowWindow() {
  if (window_.load() == 0) return E_FAIL;
  const platform::BrowserCallResult shown = ZYLSysPanelHost().Call(
      [this](BrowserBackend& backend) {
        const BrowserWindowId window = window_.load();
        if (window == 0) return E_FAIL;
        std::uint32_t exStyle;
        {
          const std::lock_guard<std::mutex> lock(textMutex_);
          exStyle = exStyle_;
        }
        // The scale is read again, so a text DPI changed since the window was made is followed.
        const unsigned dpi = backend.TextDpi();
        ShowAndCenterWindow(backend, window, (exStyle & kSimpleDlgTopmost) != 0, parent_, centre_, bringFront_,
                            ZYLSysScaleForDpi(width_, dpi), ZYLSysScaleForDpi(height_, dpi));
        return S_OK;
      },
      ZYLSysPanelRequestDeadline());
  return shown.Done() && shown.value == 0 ? S_OK : E_FAIL;
}

// Can be repeated: once the window is gone the request finds 0 and still gives S_OK. E_FAIL means
// that the UI thread did not finish the request.
int SimpleDlg::Close() {
  const platform::BrowserCallResult closed = ZYLSysPanelHost().Call(
      [this](BrowserBackend& backend) {
        const BrowserWindowId window = window_.load();
        if (window != 0) SimpleDlgUi::Close(backend, window);
        return S_OK;
      },
      ZYLSysPanelRequestDeadline());
  return closed.Done() ? S_OK : E_FAIL;
}

void SimpleDlg::Destroy() {
  // The same teardown as a close: the window is gone either way, and a
  // modal caller must not wait for a window that no longer exists.
  Close();
}

// A request that fails or passes its deadline counts as not visible.
bool SimpleDlg::IsVisible() {
  if (window_.load() == 0) return false;
  const platform::BrowserCallResult visible = ZYLSysPanelHost().Call(
      [this](BrowserBackend& backend) {
        const BrowserWindowId window = window_.load();
        return window != 0 && backend.IsVisible(window) ? 1 : 0;
      },
      ZYLSysPanelRequestDeadline());
  return visible.Done() && visible.value == 1;
}

// Shows the window in front and tells whether it was visible before: 1 if so, 0 if it was hidden,
// is gone, or the request failed.
int SimpleDlg::Restore() {
  if (window_.load() == 0) return 0;
  const platform::BrowserCallResult restored = ZYLSysPanelHost().Call(
      [this](BrowserBackend& backend) {
        const BrowserWindowId window = window_.load();
        if (window == 0) return 0;
        const bool was = backend.IsVisible(window);
        backend.Show(window, true);
        return was ? 1 : 0;
      },
      ZYLSysPanelRequestDeadline());
  return restored.Done() ? restored.value : 0;
}

namespace {
std::atomic<unsigned> g_showTimerMs{0};  // 0: kSimpleDlgShowTimerMs
const bool g_showTimerResetRegistered = [] {
  ZYLSysAddPanelReset([] { g_showTimerMs.store(0); });
  return true;
}();
}  // namespace

unsigned SimpleDlgShowTimerMs() {
  const unsigned set = g_showTimerMs.load();
  return set != 0 ? set : kSimpleDlgShowTimerMs;
}

// 0 brings the normal delay back, since SimpleDlgShowTimerMs reads it as "not set"; a test that
// wants a short delay passes at least 1.
void SetSimpleDlgShowTimerMsForTest(unsigned milliseconds) { g_showTimerMs.store(milliseconds); }

void SimpleDlg::StartTimer(BrowserBackend& backend, int id) {
  const BrowserWindowId window = window_.load();
  if (window == 0) return;
  const unsigned delay = id == kSimpleDlgShowTimer ? SimpleDlgShowTimerMs() : kSimpleDlgSettleTimerMs;
  // The callback looks its panel up by window id, so a tick after the close finds nothing and does
  // no harm to a deleted panel. It stops its own timer, which makes it fire once. Only the show
  // timer does more than that.
  backend.StartTimer(window, id, delay, [&backend, window, id] {
    SimpleDlg* dlg = Lookup(window);
    if (dlg == nullptr) return;
    backend.KillTimer(window, id);
    // Timer 1: a page that keeps loading is shown anyway, at its size.
    if (id == kSimpleDlgShowTimer) ShowAndCenterWindow(backend, window, false, 0, true, true, 0, 0);
  });
}

void SimpleDlg::KillTimer(BrowserBackend& backend, int id) {
  const BrowserWindowId window = window_.load();
  if (window != 0) backend.KillTimer(window, id);
}

SimpleDlg* SimpleDlg::FromWindow(BrowserWindowId window) { return Lookup(window); }

void SimpleDlg::CloseWindow(BrowserBackend& backend, BrowserWindowId window) { SimpleDlgUi::Close(backend, window); }

std::string SimpleDlg::NormaliseUrl(const std::string& url) {
  if (url.empty() || url == "about:blank" || url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
      url.rfind("file://", 0) == 0) {
    return url;
  }
  std::string path = url;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return "file://" + path;
}

// Stores the address for the next navigation and loads nothing itself. All three addresses start
// out equal. The trace gets the masked form of the text as given, before normalising.
int SimpleDlg::SetURL(const QALUnicodeString& url) {
  const std::string text = NormaliseUrl(url.ToStdString());
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tSimpleDlg::SetURL (Url=<%s>)", QALHttpMaskForTrace(url.ToStdString()).c_str());
  }
  const std::lock_guard<std::mutex> lock(textMutex_);
  navigationUrl_ = QALUnicodeString::FromUTF8(text);
  currentUrl_ = navigationUrl_;
  currentNavigationUrl_ = navigationUrl_;
  return S_OK;
}

int SimpleDlg::SetDlgStyle(std::uint32_t style, int index) {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tSimpleDlg::SetDlgStyle (Index=<%X>, Style=<%X>)", static_cast<unsigned>(index), style);
  }
  // An open window is changed first, and the style is stored only if that worked. Without a window
  // the value is just kept, and CreateWindow and ShowWindow read it later.
  if (window_.load() != 0 && index == kSimpleDlgExStyleIndex) {
    // Of the extended styles only "topmost" means something here: keep above.
    const platform::BrowserCallResult applied = ZYLSysPanelHost().Call(
        [this, style](BrowserBackend& backend) {
          const BrowserWindowId window = window_.load();
          if (window == 0) return E_FAIL;
          backend.SetKeepAbove(window, (style & kSimpleDlgTopmost) != 0);
          return S_OK;
        },
        ZYLSysPanelRequestDeadline());
    if (!applied.Done() || applied.value != 0) {
      if (ZYLSysTracer* trace = Trace()) {
        trace->ReportError(__FILE__, __LINE__, "[%08u]\tSimpleDlg::SetDlgStyle (SetWindowLong Error 0x%x)",
                           ThreadNumber(), static_cast<unsigned>(E_FAIL));
      }
      return E_FAIL;
    }
  }
  const std::lock_guard<std::mutex> lock(textMutex_);
  if (index == kSimpleDlgStyleIndex) style_ = style;
  if (index == kSimpleDlgExStyleIndex) exStyle_ = style;
  return S_OK;
}

// Answers fixed values for the two known indexes, not what SetDlgStyle stored. Another index
// leaves *style untouched, and a null pointer is accepted; the result is S_OK in each case.
int SimpleDlg::GetDlgStyle(std::uint32_t* style, int index) {
  if (style == nullptr) return S_OK;
  if (index == kSimpleDlgExStyleIndex) *style = kSimpleDlgClientEdge;
  if (index == kSimpleDlgStyleIndex) *style = kSimpleDlgOverlappedWindow;
  return S_OK;
}

namespace {

// The shared setter of the panel's texts. `what` is the method name for the trace, and `secret`
// puts "***" there instead of the value, as for the user name and the password.
int StoreText(std::mutex& mutex, QALUnicodeString& field, const QALUnicodeString& value, const char* what,
              bool secret) {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tSimpleDlg::%s (%s)", what, secret ? "***" : value.ToStdString().c_str());
  }
  const std::lock_guard<std::mutex> lock(mutex);
  field = value;
  return S_OK;
}

}  // namespace

int SimpleDlg::SetDlgName(const QALUnicodeString& name) {
  return StoreText(textMutex_, dialogName_, name, "SetDlgName", false);
}
int SimpleDlg::SetUsername(const QALUnicodeString& user) {
  return StoreText(textMutex_, user_, user, "SetUsername", true);
}
int SimpleDlg::SetPassword(const QALUnicodeString& password) {
  return StoreText(textMutex_, password_, password, "SetPassword", true);
}
int SimpleDlg::SetPlatform(const QALUnicodeString& platform) {
  return StoreText(textMutex_, platform_, platform, "SetPlatform", false);
}
int SimpleDlg::GetDlgName(QALUnicodeString& name) {
  const std::lock_guard<std::mutex> lock(textMutex_);
  name = dialogName_;
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tSimpleDlg::GetDlgName (%s)", name.ToStdString().c_str());
  return S_OK;
}
// Used by Navigate only while no address is set; empty text brings the default page back.
void SimpleDlg::SetPageHtml(const QALUnicodeString& html) {
  const std::lock_guard<std::mutex> lock(textMutex_);
  pageHtml_ = html;
}

QALUnicodeString SimpleDlg::GetURL() {
  const std::lock_guard<std::mutex> lock(textMutex_);
  return navigationUrl_;
}
QALUnicodeString SimpleDlg::GetCurURL() {
  const std::lock_guard<std::mutex> lock(textMutex_);
  return currentUrl_;
}
QALUnicodeString SimpleDlg::GetCurNavURL() {
  const std::lock_guard<std::mutex> lock(textMutex_);
  return currentNavigationUrl_;
}
QALUnicodeString SimpleDlg::GetUsername() {
  const std::lock_guard<std::mutex> lock(textMutex_);
  return user_;
}
QALUnicodeString SimpleDlg::GetPassword() {
  const std::lock_guard<std::mutex> lock(textMutex_);
  return password_;
}

// The caller must not touch dlg afterwards: the delete may already have happened or may still be
// queued on the UI thread. Null is ignored.
void DeleteSimpleDlg(SimpleDlg* dlg) {
  if (dlg == nullptr) return;
  // On the UI thread, after whatever it still has to do for this object;
  // at once when no UI thread is left to call back into it.
  const bool posted = ZYLSysPanelHost().Post([dlg](BrowserBackend& backend) {
    const BrowserWindowId window = dlg->Window();
    if (window != 0) {
      {
        const std::lock_guard<std::mutex> lock(g_tableMutex);
        // Taken out before the window is destroyed, so that a callback for this id no longer finds
        // the panel.
        g_windows.erase(window);
      }
      backend.DestroyWindow(window);
    }
    // A panel deleted without a close has not given its parent back yet; after a close this
    // changes nothing.
    if (dlg->Parent() != 0) backend.SetSensitive(dlg->Parent(), true);
    delete dlg;
  });
  if (!posted) {
    {
      const std::lock_guard<std::mutex> lock(g_tableMutex);
      // Without a UI thread there is no window to destroy, so the entries are found by the panel's
      // pointer. erase returns the next iterator, which keeps the loop valid while it removes
      // entries.
      for (auto it = g_windows.begin(); it != g_windows.end();) {
        it = it->second == dlg ? g_windows.erase(it) : std::next(it);
      }
    }
    delete dlg;
  }
}
