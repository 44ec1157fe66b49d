// The legacy login panel (see the header).
#include "Sysweld/ZYLSysDlg.m/zyl_sys_web_panel_dlg.h"

#include <map>
#include <utility>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_page_dump.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_resources.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_sizing.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_url.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookies.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_page.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "platform/environment.h"

using platform::BrowserBackend;
using platform::BrowserHost;
using platform::BrowserWindowId;

namespace {

ZYLSysTracer* g_trace = nullptr;

// Asks CreateTracer on each call and returns whatever the pointer then holds. The result can be
// null, so code that prints tests it first; keep that test at new call sites.
ZYLSysTracer* Trace() {
  ZYLSysTrace::CreateTracer(&g_trace, "ZYLSysDlg");
  return g_trace;
}

// Reports whether the variable is set, which differs from its having text: a variable set to
// nothing can still count as set. When value is given it is overwritten in both cases, so a caller
// must not expect an earlier content to survive an unset variable.
bool EnvSet(const char* name, std::string* value = nullptr) {
  std::string text;
  const bool set = platform::GetEnvironmentVariable(name, text);
  if (value != nullptr) *value = text;
  return set;
}

// Turns a text into a JSON string literal with its quotes, for pasting into script source. A user
// name such as a"b becomes "a\"b", so a quote or backslash in a value cannot end the literal early
// and run on as script.
std::string Json(const std::string& text) {
  std::string out;
  ZYLSysJSONValue::String(text).Serialize(out, true, "");
  return out;
}

std::string Masked(const std::string& url) { return QALHttpMaskForTrace(url); }

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The window table: events reach only the panels found here (UI thread).
std::map<BrowserWindowId, CWebPanelDlg*> g_windows;

// Gives null for a window that was never entered or has been taken out. The map has no lock of its
// own, so callers must be on the UI thread, and callbacks that run late use the null answer to do
// nothing.
CWebPanelDlg* Lookup(BrowserWindowId window) {
  auto found = g_windows.find(window);
  return found == g_windows.end() ? nullptr : found->second;
}

// The user agent ZYLForceUserAgent asks for ("" keeps the engine's own):
// a value beginning with "1" is the framework's agent, any other the value.
const std::string& ForcedUserAgent() {
  // Worked out on the first call and kept for the life of the process, so a later change of the
  // environment has no effect.
  static const std::string agent = [] {
    std::string value;
    if (!EnvSet("ZYLForceUserAgent", &value)) return std::string();
    // rfind with position 0 matches only at the very start, so this is a "begins with" test: "1"
    // and "10x" both select the built agent, while "x1" is returned as it stands. If no agent can
    // be built, the empty text leaves the engine's own in place.
    if (value.rfind('1', 0) == 0) {
      const char* built = QALHttpTools::BuildUserAgent('A', Trace(), 0);
      return std::string(built != nullptr ? built : "");
    }
    return value;
  }();
  return agent;
}

// The dialog's own window styles (pop-up, visible, caption, system menu,
// sizing border, minimise and maximise boxes; topmost, application window).
constexpr std::uint32_t kDialogStyle = 0x90CF0048u;
// 0x00040000 is the application window bit and 0x00000008 the topmost bit. GetDlgStyle reports
// this value when a window exists and no style was kept, and both Open and PlaceWindow combine it
// with the kept style to decide about staying above.
constexpr std::uint32_t kDialogExStyle = 0x00040008u;

// The scheme of the built-in page, served once per web context.
bool g_schemeServed = false;

// Runs during static initialisation, so the reset hook is in place before any panel exists. The
// reset empties the table without deleting panels: callbacks still on their way then find nothing
// in Lookup and do nothing, and clearing the flag makes the next Open serve the scheme again.
const bool g_resetRegistered = [] {
  ZYLSysAddPanelReset([] {
    g_schemeServed = false;
    g_windows.clear();
  });
  return true;
}();

// The listener sits in the capture phase, so it hears the click before the page's own handlers on
// the element can stop it. It walks from the clicked node up through its parents, so a click on an
// image inside a button still counts, and it posts only the nearest listed id, as in
// {"ZYLSysDlgClick":"ButtonOK"}. OnMessage reads that member name and those ids, so both sides
// must change together.
constexpr const char* kButtonScript = R"JS((function () {
  var ids = ['ButtonOK', 'ButtonCancel', 'DisplayPlatformList', 'ButtonForDefaultLogin', 'signInButton'];
  document.addEventListener('click', function (event) {
    for (var node = event.target; node; node = node.parentNode) {
      if (node.id && ids.indexOf(node.id) >= 0) {
        window.chrome.webview.postMessage(JSON.stringify({ZYLSysDlgClick: node.id}));
        return;
      }
    }
  }, true);
})();)JS";

}  // namespace

// What runs on the UI thread for a panel's window.
struct CWebPanelDlg::Ui {
  // The flag takes the backend's answer, so a refused registration is tried again by the next
  // panel, while a successful one is not repeated.
  static void ServeBuiltInPage(BrowserBackend& backend) {
    if (g_schemeServed) return;
    g_schemeServed = backend.ServeScheme("res", [](const std::string& uri, std::string& bytes, std::string& mime) {
      return ZYLSysDlgResource(uri, &bytes, &mime);
    });
  }

  // The handlers hold the window's id and not the panel, and look the panel up at each event. Once
  // EndDialog or the destructor has taken the entry out, a late event finds null and is dropped
  // instead of reaching a deleted object. For a navigation the dropped case answers false, which
  // lets it go on; true stops it.
  static platform::BrowserViewEvents Events(BrowserBackend& backend, BrowserWindowId window) {
    platform::BrowserViewEvents events;
    events.onNavigationStarting = [&backend, window](const platform::BrowserNavigation& navigation) {
      CWebPanelDlg* panel = Lookup(window);
      return panel != nullptr && panel->OnBeforeNavigate(backend, navigation);
    };
    events.onLoadCommitted = [&backend, window](const std::string& uri) {
      if (CWebPanelDlg* panel = Lookup(window)) panel->OnNavigateComplete(backend, uri);
    };
    events.onLoadFinished = [&backend, window](const std::string& uri) {
      if (CWebPanelDlg* panel = Lookup(window)) panel->OnDocumentComplete(backend, uri);
    };
    events.onTitleChanged = [&backend, window](const std::string& title) {
      // The caption follows the document's title.
      if (Lookup(window) != nullptr && !title.empty()) backend.SetTitle(window, title);
    };
    events.onMessage = [&backend, window](const platform::BrowserMessage& message) {
      if (CWebPanelDlg* panel = Lookup(window)) panel->OnMessage(backend, message);
    };
    return events;
  }

  // The window, its view and the first navigation; `done` gets 0 or the
  // failure.
  static void Open(BrowserBackend& backend, CWebPanelDlg& panel, BrowserHost::Completion done) {
    ZYLSysTracer* trace = Trace();
    if (!DlgWebView::GetEnvironment(backend)) {
      done(E_FAIL);
      return;
    }
    ServeBuiltInPage(backend);
    std::string caption;
    std::uint32_t keptExStyle;
    {
      // The settings are copied out under the lock and used after it is released, so no backend
      // call is made while the mutex is held.
      const std::lock_guard<std::mutex> lock(panel.mutex_);
      caption = panel.caption_;
      keptExStyle = panel.keptExStyle_;
    }
    const ZYLSysDlgPageSize start = ZYLSysDlgStartSize(backend.TextDpi());
    platform::BrowserWindowSpec spec;
    spec.title = caption.empty() ? "Logon" : caption;
    spec.width = start.width;
    spec.height = start.height;
    spec.parent = panel.parent_;
    // The dialog's own extended style holds WS_EX_TOPMOST.
    spec.keepAbove = ZYLSysDlgKeepAbove(kDialogExStyle, keptExStyle);
    // The callbacks below are built before the window has an id, so they share this cell, which is
    // filled when CreateWindow returns. Until then it holds 0, and since 0 is never entered in the
    // table, an early close or failure finds no panel and is ignored.
    auto id = std::make_shared<BrowserWindowId>(0);
    spec.onCloseRequest = [&backend, id] {
      if (CWebPanelDlg* panel = Lookup(*id)) panel->EndDialog(backend, 2);
    };
    spec.onFailure = [&backend, id] {
      if (CWebPanelDlg* panel = Lookup(*id)) panel->EndDialog(backend, -1);
    };
    *id = backend.CreateWindow(spec);
    // Nothing has been entered in the table yet and window_ is still 0, so this failure needs no
    // undoing.
    if (*id == 0) {
      done(E_FAIL);
      return;
    }
    // The entry must exist before CreateView is called, because the view's completion accepts the
    // panel only if it is found under this window.
    g_windows[*id] = &panel;
    panel.window_.store(*id);
    const BrowserWindowId window = *id;
    backend.CreateView(window, [&backend, &panel, window, done](int hr) {
      // The view may be ready only after the panel has closed or been destroyed. The comparison
      // uses just the address, so the panel is not touched unless the table still vouches for it.
      if (Lookup(window) != &panel) {
        done(E_FAIL);
        return;
      }
      if (hr != 0) {
        // Undoes the steps in reverse: out of the table first, so that events raised by the
        // destruction find no panel, then window_ to 0 so the destructor does not try to remove
        // the window again.
        g_windows.erase(window);
        panel.window_.store(0);
        backend.DestroyWindow(window);
        done(hr);
        return;
      }
      InitDialog(backend, panel, window);
      done(0);
    });
    (void)trace;
  }

  // Handlers, user agent and page scripts are all set before Navigate at the end, so that the
  // first page is already covered by them. Moving the navigation up would let the start page load
  // without its button script or go past OnBeforeNavigate.
  static void InitDialog(BrowserBackend& backend, CWebPanelDlg& panel, BrowserWindowId window) {
    // What the pages set in the shared web context reaches the process's
    // cookie store, as with the browser login window (the hub's forwarded
    // requests then carry the session).
    SimpleDlgWatchCookies(backend);
    backend.SetViewEvents(window, Events(backend, window));
    backend.SwallowReloadAndContextMenu(window);
    if (!ForcedUserAgent().empty()) backend.SetUserAgent(window, ForcedUserAgent());
    std::string start;
    bool allowHide;
    {
      const std::lock_guard<std::mutex> lock(panel.mutex_);
      // With no URL given, the built-in login page becomes the start URL, and from here on
      // startUrl_ is not empty. OfLogin, Allowed and OnMessage judge addresses against it.
      if (panel.startUrl_.empty()) panel.startUrl_ = std::string(kZYLSysDlgLoginPageUrl);
      panel.currentUrl_ = panel.currentNavigationUrl_ = panel.startUrl_;
      panel.firstFill_ = true;
      // For other schemes initDone_ waits until OnBeforeNavigate sees the browser head for the
      // start URL. A file start counts as initialised at once and does not depend on that match.
      if (ZYLSysDlgSchemeOf(panel.startUrl_) == "file") panel.initDone_ = true;
      start = panel.startUrl_;
      allowHide = panel.allowHide_;
    }
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tCWebPanelDlg::OnInitDialog (Url=<%s>, AllowHide=<%s>)", Masked(start).c_str(),
                   allowHide ? "true" : "false");
    }
    // The page's buttons reach the panel through the message bridge, on the
    // login's hosts and the built-in page only.
    std::vector<std::string> patterns = SimpleDlgPage::Patterns(start);
    patterns.push_back("res://ZYLSysDlg/*");
    patterns.push_back("res://zylsysdlg/*");
    backend.SetPageScripts(window, {kButtonScript}, patterns);
    const ZYLSysDlgPageSize size = ZYLSysDlgStartSize(backend.TextDpi());
    panel.PlaceWindow(backend, size.width, size.height, !allowHide);
    // Must be set before Navigate: OnBeforeNavigate uses it up to recognise this one load as the
    // panel's own. Without it a panel starting on the built-in page would have its first
    // navigation refused.
    panel.ownBuiltInLoad_ = ZYLSysDlgSchemeOf(start) == "res";
    backend.Navigate(window, start);
  }
};

IWebPanelDlg* CWebPanelDlg::Create(int, void* parent, std::uint32_t) {
  // The one-time set-up of the other system's hidden HTML view has no
  // counterpart here. Without a display no window can ever show: no panel.
  if (!ZYLSysPanelHost().Start(ZYLSysPanelRequestDeadline())) {
    if (ZYLSysTracer* trace = Trace()) trace->Print("CWebPanelDlg::Create (no display: no panel)");
    return nullptr;
  }
  // The parent pointer is never followed; its value is taken as a window id, and null becomes 0,
  // which EndDialog treats as no parent. The object comes from new and no reference to it is kept
  // here.
  return new CWebPanelDlg(static_cast<BrowserWindowId>(reinterpret_cast<std::uintptr_t>(parent)));
}

void ZYLSysRegisterLegacyPanel() { ZYLSysRegisterPanelFactory(true, &CWebPanelDlg::Create); }

CWebPanelDlg::CWebPanelDlg(BrowserWindowId parent) : parent_(parent), closeEvent_(ZYLSysEvent::Create(false)) {
  ZYLSysTracer* trace = Trace();
  if (trace) trace->Print("CWebPanelDlg::CWebPanelDlg (CWndParent=<%p>)", reinterpret_cast<void*>(parent));
  std::string folder;
  if (EnvSet("ZYLSysDlgTraceFilePath", &folder) && !folder.empty()) {
    if (trace) trace->Print("CWebPanelDlg::CWebPanelDlg (ZYLSysDlgTraceFilePath activated)");
    dump_ = ZYLSysDlgPageDump::FromEnvironment();
  }
  // The dialog is visible from its creation on, so it never hides itself
  // while a page loads.
  static const bool neverHide = EnvSet("ZYLSysLoginPanelNeverHide");
  // With this constant true the line below gives false whatever the environment says, so
  // OnBeforeNavigate does not hide the window and HideGuard starts no timer.
  constexpr bool kTemplateVisible = true;
  allowHide_ = !neverHide && !kTemplateVisible;
}

CWebPanelDlg::~CWebPanelDlg() {
  if (ZYLSysTracer* trace = Trace()) trace->Print("CWebPanelDlg::~CWebPanelDlg");
  // A window is left here only if the dialog was not ended through EndDialog, which stores 0 after
  // taking it down.
  const BrowserWindowId window = window_.load();
  if (window != 0) {
    // Out of the table on the UI thread, so no event reaches this object
    // afterwards.
    const platform::BrowserCallResult gone = ZYLSysPanelHost().Call(
        [this, window](BrowserBackend& backend) {
          // EndDialog's posted step may have run between the load above and this call, so the
          // table is asked again; otherwise the same window would be destroyed twice.
          if (Lookup(window) == this) {
            g_windows.erase(window);
            backend.DestroyWindow(window);
          }
          return 0;
        },
        ZYLSysPanelRequestDeadline());
    (void)gone;
  }
  // The worker uses this object's iconBusy_ as its last step, so it must have finished before the
  // members go. Destroying a std::thread that is still joinable would also terminate the process.
  if (iconWorker_.joinable()) iconWorker_.join();
}

// Blocks the calling thread while the UI thread runs the dialog. It gives 1 when the login ended
// well, 2 when it was cancelled or the host died, and -1 when no window came up or the window
// failed. It must not be called on the UI thread, which has to stay free to open and end the
// window.
int CWebPanelDlg::ShowModal() {
  ZYLSysTracer* trace = Trace();
  // The state of an earlier run is cleared before the window is opened. EndDialog stores a result
  // only over -1 and returns at once if ending_ is set, so without this a second run would keep
  // the first answer and never close.
  closeEvent_->Reset();
  result_.store(-1);
  ending_.store(false);
  BrowserHost& host = ZYLSysPanelHost();
  if (!host.Start(ZYLSysPanelRequestDeadline())) return -1;
  const platform::BrowserCallResult made = host.CallAsync(
      [this](BrowserBackend& backend, BrowserHost::Completion done) { Ui::Open(backend, *this, std::move(done)); },
      ZYLSysPanelRequestDeadline());
  // Two kinds of failure meet here: the call did not complete in time, traced as E_FAIL, or Open
  // completed and passed on its own error.
  if (!made.Done() || made.value != 0) {
    if (trace) {
      trace->ReportError(__FILE__, __LINE__, "\tCWebPanelDlg::ShowModal (no window / Error=<0x%x>)",
                         static_cast<unsigned>(made.Done() ? made.value : E_FAIL));
    }
    return -1;
  }
  // The wait is cut into 250 ms slices so that a dead browser host is noticed; EndDialog's posted
  // step, which sets the event, would never run there and an endless wait would hang the caller.
  while (ZYLSysEvent::Wait(closeEvent_.get(), 250) != ZYLSysEventWaitSignalled) {
    if (!host.Alive()) {
      int pending = -1;
      // Only a run still pending becomes a cancel. If EndDialog had already stored 1 and the host
      // died before the event was set, the 1 stays.
      result_.compare_exchange_strong(pending, 2);
      break;
    }
  }
  // The login's cookies reach the store before it answers.
  if (result_.load() == 1) SimpleDlgFileJarAtLoginEnd();
  return result_.load();
}

// The single way to end a running dialog. The close button, the page's buttons, the stop test and
// a failure may all arrive, and the exchange lets just the first through: after a cancel with 2, a
// later OK with 1 returns here and changes nothing.
void CWebPanelDlg::EndDialog(BrowserBackend& backend, int result) {
  if (ending_.exchange(true)) return;
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::_EndDialog");
  const BrowserWindowId window = window_.load();
  int pending = -1;
  result_.compare_exchange_strong(pending, result);
  // Both timers are stopped before the window is hidden; a show timer still running could
  // otherwise bring the window back between here and its destruction.
  backend.KillTimer(window, kCWebPanelDlgHideGuardTimer);
  backend.KillTimer(window, kCWebPanelDlgShowTimer);
  backend.StopLoading(window);
  backend.Hide(window);
  if (parent_ != 0) backend.SetSensitive(parent_, true);
  // Destroyed after the current event (which may be the view's own).
  backend.Post([&backend, this, window] {
    if (Lookup(window) == this) {
      g_windows.erase(window);
      window_.store(0);
      backend.DestroyWindow(window);
    }
    // Set last, so ShowModal wakes only after the window has left the table and been destroyed.
    // The caller may delete the panel as soon as ShowModal returns, so nothing after this may
    // touch the object.
    closeEvent_->Set();
  });
}

// Asks the caller's callback whether the login is complete and ends the dialog with 1 if so. True
// means that the dialog is ending, which OnBeforeNavigate also uses to stop the navigation; no
// callback, an ending dialog or a foreign road give false without asking.
bool CWebPanelDlg::RunStopBrowse(BrowserBackend& backend) {
  ZYLSysStopBrowse test;
  {
    // The callback is copied and then called without the lock. It receives this panel and may call
    // getters such as GetCurURL or GetHTML, which lock the same non-recursive mutex; calling it
    // under the lock would block the thread on itself.
    const std::lock_guard<std::mutex> lock(mutex_);
    test = stopBrowse_;
  }
  if (!test || ending_.load()) return false;
  if (road_.Foreign()) {
    // The page shown came by a road not of the login: it signs nobody in.
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tCWebPanelDlg::_setLogonDone (no test: the page came by a road not of the login)");
    }
    return false;
  }
  const bool answer = test(this);
  SetLogonDoneFromTest(answer);
  if (answer) EndDialog(backend, 1);
  return answer;
}

void CWebPanelDlg::SetLogonDoneFromTest(bool answer) {
  bool done;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The flag is only raised here, never lowered: it needs both a positive answer and the
    // security context page as the current navigation. A positive answer on another page still
    // ends the dialog but leaves logonDone_ as it was.
    if (answer && Contains(currentNavigationUrl_, "lxqSecurityContextSelection.jsp")) logonDone_ = true;
    done = logonDone_;
  }
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tCWebPanelDlg::_setLogonDone (LogonDone=<%s>)", done ? "true" : "false");
  }
}

bool CWebPanelDlg::OfLogin(const std::string& uri) {
  if (IsBuiltInPage(uri)) return true;
  std::string start;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    start = startUrl_;
  }
  return SimpleDlgPage::IsAllowed(uri, start);
}

// Tries the caller's test as if the browser were already at uri, without ending anything. The
// address is put in currentNavigationUrl_ for the duration, since that is where GetCurNavURL lets
// the callback read it, and the test runs unlocked because the callback may call the getters.
bool CWebPanelDlg::WouldEnd(const std::string& uri) {
  ZYLSysStopBrowse test;
  std::string before;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    test = stopBrowse_;
    before = currentNavigationUrl_;
    currentNavigationUrl_ = uri;
  }
  const bool would = test && test(this);
  const std::lock_guard<std::mutex> lock(mutex_);
  // The old address goes back only if the trial value is still there, so an address set by the
  // callback itself is not overwritten.
  if (currentNavigationUrl_ == uri) currentNavigationUrl_ = before;
  return would;
}

bool CWebPanelDlg::IsBuiltInPage(const std::string& uri) {
  // The query and fragment are cut off before comparing, so the login page with "?a=1" or "#top"
  // added still counts as the built-in page. With neither present, find_first_of gives npos and
  // substr keeps the whole address.
  return ZYLSysDlgSchemeOf(uri) == "res" && ZYLSysDlgSameUrl(uri.substr(0, uri.find_first_of("?#")),
                                                             std::string(kZYLSysDlgLoginPageUrl));
}

bool CWebPanelDlg::Allowed(BrowserBackend& backend) {
  // Judges the address that the view has now, not currentNavigationUrl_, which was noted at the
  // last commit. OfLogin makes the same test for an address given to it.
  const std::string uri = backend.Uri(window_.load());
  if (IsBuiltInPage(uri)) return true;
  std::string start;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    start = startUrl_;
  }
  return SimpleDlgPage::IsAllowed(uri, start);
}

// Picks the form fields from the address alone. An https page named lxqLogin.jsp gets the login
// fields and is read; any other plain https page gets only username and password and is not read;
// a plain http page, or one with neither scheme but "resources" in it, gets both sets and is read.
// It takes no lock, so callers may hold the mutex.
CWebPanelDlg::FormFields CWebPanelDlg::FieldsFor(const std::string& url) {
  FormFields fields;
  const bool http = Contains(url, "http://");
  const bool https = Contains(url, "https://");
  const bool resources = !http && !https && Contains(url, "resources");
  // Tested first, so a login page reached over http gets the login fields alone and not the
  // username pair as well.
  if (Contains(url, "lxqLogin.jsp")) {
    fields.writeLogin = true;
  } else if (http || resources) {
    fields.writeUsername = true;
    fields.writeLogin = true;
  } else {
    fields.writeUsername = true;
  }
  fields.read = Contains(url, "lxqLogin.jsp") || http || resources;
  return fields;
}

const char* CWebPanelDlg::ButtonScript() { return kButtonScript; }

// Builds one script that fills fields, reads fields and, with withPage, also returns the page's
// text and cookies. Its result has the shape {body, cookie, read: {login_name, login_password}},
// which ApplyForm takes apart. It locks the mutex itself, so it must not be called with the lock
// held.
std::string CWebPanelDlg::FormScript(bool write, bool withPage) {
  std::string assignments;
  std::vector<std::string> reads;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const FormFields fields = FieldsFor(currentNavigationUrl_);
    if (write && fields.writeUsername) {
      assignments += "\"username\":" + Json(user_.ToStdString()) + ",\"password\":" + Json(password_.ToStdString());
    }
    if (write && fields.writeLogin) {
      if (!assignments.empty()) assignments += ",";
      assignments += "\"Platform\":" + Json(platform_.ToStdString()) + ",\"login_name\":" +
                     Json(user_.ToStdString()) + ",\"login_password\":" + Json(password_.ToStdString());
    }
    if (fields.read) {
      reads.push_back("login_name");
      // Unless a password is required, its field is not even named in the script, so what was
      // typed there does not leave the page. ApplyForm makes the same check again, as the setting
      // may change before the answer arrives.
      if (passwordRequired_) reads.push_back("login_password");
    }
  }
  std::string readList = "[";
  // The list starts as "[", of length 1, so the first id gets no comma and later ones do:
  // ["login_name","login_password"].
  for (const std::string& id : reads) readList += (readList.size() > 1 ? "," : "") + Json(id);
  readList += "]";
  std::string script = "(function () {\n  var r = {};\n";
  if (withPage) {
    script += "  r.body = document.body ? String(document.body.textContent).slice(0, " +
              std::to_string(kCWebPanelDlgMaxBodyText) + ") : null;\n";
    script += "  try { r.cookie = String(document.cookie); } catch (e) { r.cookie = null; }\n";
  }
  script += "  var w = {" + assignments + "};\n";
  script += "  for (var id in w) { var e = document.getElementById(id); if (e && 'value' in e) e.value = w[id]; }\n";
  script += "  var rd = " + readList + "; r.read = {};\n";
  script += "  for (var i = 0; i < rd.length; ++i) { var f = document.getElementById(rd[i]);\n";
  script += "    if (f && typeof f.value === 'string') r.read[rd[i]] = f.value.slice(0, 4096); }\n";
  script += "  return r;\n})()";
  return script;
}

// Stores what a FormScript run brought back. A run without the page leaves the stored text and
// cookies untouched; a run with it replaces them even on failure, so after a failed script GetHTML
// and GetCookies answer E_FAIL instead of showing the previous page.
void CWebPanelDlg::ApplyForm(BrowserBackend&, bool ok, const std::string& json, bool withPage) {
  ZYLSysJSON parser;
  // The limit grows with the same constant that FormScript uses to cut the page's text, so raising
  // that constant raises both together.
  parser.SetMaxTextSize(4 * kCWebPanelDlgMaxBodyText + 65536);
  const bool parsed = ok && parser.ParseString(std::string_view(json)) >= 0 &&
                      parser.GetRoot().GetKind() == ZYLSysJSONKind::kObject;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (withPage) {
    const ZYLSysJSONValue* body = parsed ? &parser.GetRoot().GetMember("body") : nullptr;
    haveDocument_ = body != nullptr && body->GetKind() == ZYLSysJSONKind::kString;
    // An empty page is still a document: body arrives as an empty string and haveDocument_ is
    // true. It is null when the page has no body element, and then there is no document.
    bodyText_ = haveDocument_ ? body->GetString() : std::string();
    const ZYLSysJSONValue* cookie = parsed ? &parser.GetRoot().GetMember("cookie") : nullptr;
    cookies_ = cookie != nullptr && cookie->GetKind() == ZYLSysJSONKind::kString ? cookie->GetString() : "";
  }
  if (!parsed) return;
  const ZYLSysJSONValue& read = parser.GetRoot().GetMember("read");
  const ZYLSysJSONValue& name = read.GetMember("login_name");
  const ZYLSysJSONValue& password = read.GetMember("login_password");
  // An empty value or the one already captured changes nothing.
  if (name.GetKind() == ZYLSysJSONKind::kString && !name.GetString().empty() &&
      name.GetString() != capturedUser_.ToStdString()) {
    capturedUser_ = QALUnicodeString::FromUTF8(name.GetString());
  }
  if (passwordRequired_ && password.GetKind() == ZYLSysJSONKind::kString && !password.GetString().empty() &&
      password.GetString() != capturedPassword_.ToStdString()) {
    capturedPassword_ = QALUnicodeString::FromUTF8(password.GetString());
  }
}

// Decides on a navigation before its request leaves; true stops it, false lets it go. The order
// matters: the built-in page is guarded first, then the road is followed and tested, and only then
// are the typed values read and the caller's stop test run.
bool CWebPanelDlg::OnBeforeNavigate(BrowserBackend& backend, const platform::BrowserNavigation& navigation) {
  // The built-in page opens only when the panel loads it itself: a page
  // (its top frame or a frame) or a redirect that goes there is stopped
  // before the page shows, or its "Login" would end the login unasked.
  if (ZYLSysDlgSchemeOf(navigation.uri) == "res") {
    // The exchange stands first, so any navigation to the res scheme uses up the permission, even
    // one that is then refused for being a frame or a redirect. One InitDialog therefore allows at
    // most one such load.
    const bool own = std::exchange(ownBuiltInLoad_, false) && navigation.mainFrame && !navigation.redirect &&
                     !navigation.started;
    if (!own) {
      if (ZYLSysTracer* trace = Trace()) {
        trace->Print("\tCWebPanelDlg::OnBeforeNavigate (refused: the built-in page opens for the panel only, "
                     "szUrl=<%s>)", Masked(navigation.uri).c_str());
      }
      return true;
    }
  } else if (navigation.mainFrame && !navigation.started) {
    // A top-level navigation elsewhere withdraws a permission that was not used, so a page cannot
    // claim it later.
    ownBuiltInLoad_ = false;
  }
  // The road of the top frame's load. A navigation on a road not of the
  // login (a page not of the login starts it, or a server not of the login
  // redirects it) that would end the login is stopped before its request
  // leaves: a foreign page's ticket signs nobody in.
  road_.Follow(navigation, [this](const std::string& uri) { return OfLogin(uri); });
  if (!navigation.started && !navigation.uri.empty() && !ending_.load()) {
    // A document's navigation that a document of another origin asked for
    // (a frame inside the login's page) is foreign whatever page is shown.
    const bool foreign = navigation.mainFrame ? road_.Foreign()
                                              : navigation.askedByOtherOrigin || !OfLogin(backend.Uri(window_.load()));
    if (foreign && WouldEnd(navigation.uri)) {
      if (ZYLSysTracer* trace = Trace()) {
        trace->Print("\tCWebPanelDlg::OnBeforeNavigate (stopped: a road not of the login, szUrl=<%s>)",
                     Masked(navigation.uri).c_str());
      }
      return true;
    }
  }
  // Every navigation is told once before its request leaves; the later
  // reports of a page-started one are not new navigations.
  if (navigation.started || ending_.load()) return false;
  bool initDone;
  bool allowHide;
  bool read;
  std::uint64_t mode;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // currentNavigationUrl_ changes only when a page commits, so here it still names the page
    // being left, which is the one whose fields are to be read.
    read = FieldsFor(currentNavigationUrl_).read;
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tCWebPanelDlg::OnBeforeNavigate (szUrl=<%s>, Url=<%s>)", Masked(navigation.uri).c_str(),
                   Masked(startUrl_).c_str());
    }
    // Turns the panel's handling on. Until the browser heads for the start URL, commits and loads
    // are ignored and no stop test runs from them.
    if (ZYLSysDlgSameUrl(navigation.uri, startUrl_)) initDone_ = true;
    initDone = initDone_;
    allowHide = allowHide_;
    mode = mode_;
  }
  if (!initDone) return false;
  // The page being left: what the person typed (read before it goes).
  if (read && Allowed(backend)) {
    if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::DoDataExchange (Read)");
    const BrowserWindowId window = window_.load();
    // The answer comes later, so the callback looks the panel up again. Passing false for the page
    // keeps the stored text and cookies as they are.
    backend.EvaluateScript(window, FormScript(false, false), [&backend, window](bool ok, const std::string& json) {
      if (CWebPanelDlg* panel = Lookup(window)) panel->ApplyForm(backend, ok, json, false);
    });
  }
  HideGuard(backend, false);
  if (allowHide) backend.Hide(window_.load());
  // The mode bits choose when the caller's test runs: 4 before a navigation, 1 when a page
  // commits, 2 once it has loaded and been read. A mode of 6 (4 + 2) tests before leaving a page
  // and after loading the next, but not at the commit.
  if ((mode & 4) != 0) return RunStopBrowse(backend);
  return false;
}

void CWebPanelDlg::OnNavigateComplete(BrowserBackend& backend, const std::string& uri) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::OnNavigateComplete");
  std::uint64_t mode;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!initDone_) return;
    currentNavigationUrl_ = uri;
    // A new document: its text is known once it has loaded.
    bodyText_.clear();
    cookies_.clear();
    // With this false, a stop test run at the commit below gets E_FAIL from GetHTML and
    // GetCookies. A test that needs the page's text has to use mode bit 2.
    haveDocument_ = false;
    mode = mode_;
  }
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tCWebPanelDlg::OnNavigateComplete (szUrl=<%s>)", Masked(uri).c_str());
  }
  if ((mode & 1) != 0) RunStopBrowse(backend);
}

void CWebPanelDlg::OnDocumentComplete(BrowserBackend& backend, const std::string& uri) {
  bool initDone;
  std::string html;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    initDone = initDone_;
    html = html_.ToStdString();
    // currentUrl_ moves when a page has finished loading, currentNavigationUrl_ already when it
    // commits. While a page loads, GetCurURL and GetCurNavURL can therefore differ.
    if (initDone) currentUrl_ = uri;
  }
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::OnNavigateComplete (Init done=<%d>)", initDone);
  AdjustZoom(backend);
  if (!initDone || ending_.load()) return;
  const BrowserWindowId window = window_.load();
  // A given text takes over the whole step: the function returns before the form is filled, the
  // stop test run or the page analysed.
  if (!html.empty()) {
    // The text given instead of a page is written into the document.
    backend.EvaluateScript(window, "document.open(); document.write(" + Json(html) + "); document.close(); 0",
                           nullptr);
    backend.Hide(window);
    return;
  }
  const bool allowed = Allowed(backend);
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::DoDataExchange (%s)", allowed ? "Write" : "Page");
  std::string script = FormScript(allowed, true);
  // For a page not of the login the script carries no user name, password or platform, and reads
  // no fields. The page's text and cookies are still fetched for the stop test, and the empty read
  // object leaves the captured values alone.
  if (!allowed) script = "(function () { var r = {read: {}};\n  r.body = document.body ? String(document.body.textContent).slice(0, " +
                         std::to_string(kCWebPanelDlgMaxBodyText) +
                         ") : null;\n  try { r.cookie = String(document.cookie); } catch (e) { r.cookie = null; }\n"
                         "  return r; })()";
  backend.EvaluateScript(window, script, [&backend, window, uri](bool ok, const std::string& json) {
    CWebPanelDlg* panel = Lookup(window);
    if (panel == nullptr || panel->ending_.load()) return;
    // Must come before the stop test, whose callback may ask for the page's text and cookies or
    // the captured user name and password.
    panel->ApplyForm(backend, ok, json, true);
    std::uint64_t mode;
    bool sameDocument;
    {
      const std::lock_guard<std::mutex> lock(panel->mutex_);
      mode = panel->mode_;
      // Another page may have committed while the script ran. Its address then differs from uri,
      // and the analysis is left to that page's own load.
      sameDocument = panel->currentNavigationUrl_ == uri;
    }
    if ((mode & 2) != 0) {
      ZYLSysTracer* trace = Trace();
      if (trace) trace->Print("\tCWebPanelDlg::OnNavigateComplete (Before stop browse test)");
      const bool ended = panel->RunStopBrowse(backend);
      if (trace) trace->Print("\tCWebPanelDlg::OnNavigateComplete (After stop browse test = <%d>)", ended);
      if (ended) return;
    }
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tCWebPanelDlg::OnNavigateComplete (Analyze Html AllowHide=<%d>)", panel->allowHide_);
    }
    if (sameDocument && ok) panel->AnalyzeHtml(backend);
  });
}

// Runs once a login page has been read and the stop test has not ended the dialog: autofill first,
// then dump and icon, and last the size, which also shows the window. Each script answers later
// and finds the panel again by its window.
void CWebPanelDlg::AnalyzeHtml(BrowserBackend& backend) {
  ZYLSysTracer* trace = Trace();
  const BrowserWindowId window = window_.load();
  std::string navigationUrl;
  bool fill;
  std::string user;
  std::string password;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    navigationUrl = currentNavigationUrl_;
    user = user_.ToStdString();
    password = password_.ToStdString();
    static const bool everyPage = EnvSet("LogonPanelNoFirstPassword");
    fill = firstFill_;
    // Used up by the first page analysed, even if that page is not allowed or there is nothing to
    // fill in. This keeps a page that returns after a wrong password from being filled again,
    // unless the environment asks for every page.
    if (fill && !everyPage) firstFill_ = false;
  }
  // The autofill, on the login's hosts only (the values JSON-encoded).
  if (fill && Allowed(backend) && (!user.empty() || !password.empty())) {
    const unsigned delay = SimpleDlgPage::AutofillDelay();
    if (trace) {
      trace->Print("\tCWebPanelDlg::AnalyzeHTML (EnvJSTimer=<%u>)", delay);
      trace->Print("\tCWebPanelDlg::AnalyzeHTML (Script=<%s>)",
                   SimpleDlgPage::MaskedAutofillScript(user, password, delay).c_str());
    }
    // A navigation may commit before the script runs: the page checks its
    // own origin (the built-in page has none to check).
    std::string script = SimpleDlgPage::AutofillScript(user, password, delay);
    if (!IsBuiltInPage(backend.Uri(window))) {
      std::string start;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        start = startUrl_;
      }
      script = SimpleDlgPage::Guarded(script, start);
    }
    backend.EvaluateScript(window, script, nullptr);
  }
  // The page's dump, then its icon.
  if (ZYLSysDlgMayFetchIcon(navigationUrl)) {
    if (dump_) {
      backend.EvaluateScript(window, kZYLSysDlgPageMarkupScript, [window](bool ok, const std::string& json) {
        CWebPanelDlg* panel = Lookup(window);
        if (panel != nullptr && ok && panel->dump_) panel->dump_->WriteScriptResult(json);
      });
    }
    backend.EvaluateScript(window, kZYLSysDlgIconLinksScript, [&backend, window](bool ok, const std::string& json) {
      if (CWebPanelDlg* panel = Lookup(window); panel != nullptr && ok) panel->StartIconDownload(backend, json);
    });
  }
  // The window's size from the page.
  const ZYLSysDlgSizeSettings& settings = ZYLSysDlgSizeSettingsOnce();
  // Captures only the backend and the window id, because it may run from a script's answer after
  // the panel has gone. It stops the hide guard before placing, so the guard cannot later put the
  // window back to its start size.
  auto place = [&backend, window](const ZYLSysDlgPageMeasure& measure) {
    CWebPanelDlg* panel = Lookup(window);
    if (panel == nullptr) return;
    const ZYLSysDlgPageSize size = ZYLSysDlgSizeForPage(ZYLSysDlgSizeSettingsOnce(), backend.TextDpi(), measure);
    panel->HideGuard(backend, true);
    panel->PlaceWindow(backend, size.width, size.height, true);
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tCWebPanelDlg::AnalyzeHTML (DpiScaleFactor=<%d%%> HtmlWidth=<%d> HtmlHeight=<%d> "
                   "EnvBorderHeight=<%d> ZYLSysDlgBorderWidth=<%d>)",
                   size.scalePercent, size.width, size.height, size.borderHeight, size.borderWidth);
    }
  };
  // The page is measured only when automatic sizing is on and no fixed pair was set. Otherwise,
  // and also when the measuring script fails, a default measure is passed on, so the window is
  // placed and shown in every case.
  if (!settings.pairSet && settings.autoSize) {
    backend.EvaluateScript(window, kZYLSysDlgMeasureScript, [place](bool ok, const std::string& json) {
      ZYLSysDlgPageMeasure measure;
      if (ok) ZYLSysDlgReadMeasure(json, &measure);
      place(measure);
    });
  } else {
    place(ZYLSysDlgPageMeasure{});
  }
}

void CWebPanelDlg::StartIconDownload(BrowserBackend& backend, const std::string& answer) {
  ZYLSysTracer* trace = Trace();
  std::string icon;
  std::string base;
  if (trace) trace->Print("\tCWebPanelDlg::ParseHTMLFile");
  if (!ZYLSysDlgReadIconLinks(answer, &icon, &base) || icon.empty()) {
    if (trace) trace->Print("\tCWebPanelDlg::ParseHTMLFile (hr=<%X>)", static_cast<unsigned>(E_FAIL));
    return;
  }
  std::string navigationUrl;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    navigationUrl = currentNavigationUrl_;
  }
  if (base.empty() && trace) trace->Print("\tCWebPanelDlg::AnalyzeHTML (BaseHref URL=<NONE>)");
  // Without a base address in the page, the icon's link is resolved against the page's own
  // address: the usual rule for relative links.
  const std::string url = ZYLSysDlgIconUrl(icon, base.empty() ? navigationUrl : base, navigationUrl);
  if (trace) trace->Print("\tCWebPanelDlg::DownloadIconToFile (Url=<%s>)", Masked(url).c_str());
  // One download at a time per panel; a page loaded meanwhile keeps the icon
  // that arrives.
  if (iconBusy_.exchange(true)) return;
  // A finished thread stays joinable until joined, and assigning a new thread over a joinable one
  // terminates the process.
  if (iconWorker_.joinable()) iconWorker_.join();
  const BrowserWindowId window = window_.load();
  // The frame is read here because the worker must not use the backend; the thread gets plain
  // copies.
  const platform::BrowserRect frame = backend.Frame(window);
  iconWorker_ = std::thread([this, url, window, frame] {
    ZYLSysDlgIconFile file = ZYLSysDlgDownloadIconToFile(url, frame.width, frame.height);
    // The panel may be gone when this runs: it is touched only while its
    // window is in the table.
    const bool posted = ZYLSysPanelHost().Post([this, window, file](BrowserBackend& backend) {
      ZYLSysTracer* trace = Trace();
      if (trace) {
        trace->Print("\tCWebPanelDlg::DownloadIconToFile (File=<%s> Hr=<%X>)", file.path.c_str(),
                     static_cast<unsigned>(file.result));
      }
      platform::Image image;
      std::string error;
      // Loaded before the table is asked, because loading also removes the file: when the panel
      // has already gone, the temporary file still has to be cleaned up.
      const bool loaded = !file.path.empty() && ZYLSysDlgLoadIcon(file.path, &image, &error);
      if (!loaded && trace && !error.empty()) trace->Print("\tCWebPanelDlg::DownloadIconToFile (%s)", error.c_str());
      if (loaded && Lookup(window) == this) backend.SetIconRgba(window, image.width, image.height, image.rgba);
    });
    if (!posted && !file.path.empty()) {
      // Loading removes the file: done here when no UI thread will.
      platform::Image unused;
      std::string error;
      ZYLSysDlgLoadIcon(file.path, &unused, &error);
    }
    iconBusy_.store(false);
  });
}

// Takes a click from the page's script. The sender's address, the length and the JSON are each
// checked before the id is used, and an id outside the known ones falls through without effect.
void CWebPanelDlg::OnMessage(BrowserBackend& backend, const platform::BrowserMessage& message) {
  ZYLSysTracer* trace = Trace();
  if (ending_.load()) return;
  // Only the login's hosts and the built-in page, by the view's own address.
  std::string start;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    start = startUrl_;
  }
  if (!IsBuiltInPage(message.topUri) &&
      !SimpleDlgPage::IsAllowed(message.topUri, start)) {
    if (trace) trace->Print("\tCWebPanelDlg::OnMessage (refused: not a login page)");
    return;
  }
  // A genuine click is a short object with one id, so longer texts are dropped before any parsing.
  if (message.text.size() > 256) return;
  ZYLSysJSON parser;
  if (parser.ParseString(std::string_view(message.text)) < 0) return;
  const ZYLSysJSONValue& click = parser.GetRoot().GetMember("ZYLSysDlgClick");
  if (click.GetKind() != ZYLSysJSONKind::kString) return;
  const std::string id = click.GetString();
  const BrowserWindowId window = window_.load();
  if (id == "ButtonOK" || id == "ButtonForDefaultLogin") {
    if (trace) trace->Print(id == "ButtonOK" ? "\tCWebPanelDlg::OnButtonOK" : "\tCWebPanelDlg::ButtonForDefaultLogin");
    // The dialog's OK: the form read, then the end with 1.
    backend.EvaluateScript(window, FormScript(false, false), [&backend, window](bool ok, const std::string& json) {
      if (CWebPanelDlg* panel = Lookup(window)) {
        // The typed values must be stored before the end, since ShowModal's caller reads them with
        // GetUsername and GetPassword. If the script fails nothing new is captured, but the dialog
        // still ends with 1.
        panel->ApplyForm(backend, ok, json, false);
        panel->EndDialog(backend, 1);
      }
    });
  } else if (id == "ButtonCancel" || id == "DisplayPlatformList") {
    if (trace) trace->Print("\tCWebPanelDlg::OnButtonCancel");
    EndDialog(backend, 2);
  } else if (id == "signInButton") {
    if (trace) trace->Print("\tCWebPanelDlg::ButtonForTellan");
    backend.Navigate(window, start);
  }
}

// Called with false when a page is being left and with true when its successor is ready. Where
// hiding is allowed, the first starts a timer so that a page that never finishes cannot leave the
// window hidden: when it runs out, the window is placed at its start size and shown.
void CWebPanelDlg::HideGuard(BrowserBackend& backend, bool showAllowed) {
  const BrowserWindowId window = window_.load();
  backend.KillTimer(window, kCWebPanelDlgHideGuardTimer);
  // Held until the function returns. The timer's callback calls HideGuard again and takes this
  // same mutex, so it must run later and not from within StartTimer.
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!showAllowed && allowHide_) {
    showAllowed_ = false;
    backend.StartTimer(window, kCWebPanelDlgHideGuardTimer, kCWebPanelDlgHideGuardMs, [&backend, window] {
      CWebPanelDlg* panel = Lookup(window);
      if (panel == nullptr) return;
      panel->HideGuard(backend, true);
      const ZYLSysDlgPageSize size = ZYLSysDlgStartSize(backend.TextDpi());
      panel->PlaceWindow(backend, size.width, size.height, true);
    });
  } else {
    showAllowed_ = true;
  }
}

void CWebPanelDlg::PlaceWindow(BrowserBackend& backend, int clientWidth, int clientHeight, bool show) {
  const BrowserWindowId window = window_.load();
  // The toolkit's sizes are the client's: no frame to add.
  const platform::BrowserRect place =
      ZYLSysDlgPlaceWindow(clientWidth, clientHeight, 0, 0, backend.Frame(window), backend.WorkAreaOf(window));
  std::uint32_t keptExStyle;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    keptExStyle = keptExStyle_;
  }
  backend.SetKeepAbove(window, ZYLSysDlgKeepAbove(kDialogExStyle, keptExStyle));
  backend.Resize(window, place.width, place.height);
  backend.Move(window, place.x, place.y);
  // A window already on the screen is only moved and resized; starting the timer for it would have
  // no purpose.
  if (!show || backend.IsVisible(window)) return;
  // Shown after the delay, so the page has drawn itself at its size.
  backend.StartTimer(window, kCWebPanelDlgShowTimer, ZYLSysDlgShowDelayOnce(), [&backend, window] {
    if (Lookup(window) != nullptr) backend.Show(window, false);
  });
}

void CWebPanelDlg::AdjustZoom(BrowserBackend& backend) {
  const BrowserWindowId window = window_.load();
  const int expected = ZYLSysScaleForDpi(100, backend.TextDpi());
  static const bool manual = EnvSet("VqDriveHighDPISupportManual");
  // Adding 0.5 rounds to the nearest whole percent. A zoom of 1.15 times 100 comes out just under
  // 115 in floating point and would be cut to 114, so the comparison would fail and the zoom be
  // set again at each load.
  const int current = static_cast<int>(backend.Zoom(window) * 100 + 0.5);
  // With the environment variable set, the zoom is written after every load, even when it already
  // has the expected value.
  if (!manual && current == expected) return;
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("[WebBrowserControl] Zoom factor: (current: %d)/(expected: %d)", current, expected);
  }
  backend.SetZoom(window, expected / 100.0);
}

// The settings. Texts given as narrow texts are UTF-8 here.
int CWebPanelDlg::SetDlgName(const QALUnicodeString& name) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetDlgName (Name=<%s>)", Masked(name.ToStdString()).c_str());
  const std::lock_guard<std::mutex> lock(mutex_);
  caption_ = name.ToStdString();
  return S_OK;
}

int CWebPanelDlg::SetURL(const char* url) {
  if (url == nullptr) return S_OK;
  return SetURL(QALUnicodeString::FromUTF8(url));
}

int CWebPanelDlg::SetURL(const QALUnicodeString& url) {
  const std::string text = url.ToStdString();
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetURL (Url=<%s>)", Masked(text).c_str());
  const std::lock_guard<std::mutex> lock(mutex_);
  // An empty text keeps the earlier start URL but clears both current addresses. If no start URL
  // was ever given, InitDialog puts in the built-in page.
  if (!text.empty()) startUrl_ = text;
  currentUrl_ = currentNavigationUrl_ = text;
  return S_OK;
}

int CWebPanelDlg::SetUsername(const QALUnicodeString& user) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetUsername (UserName=<%s>", user.ToStdString().c_str());
  const std::lock_guard<std::mutex> lock(mutex_);
  user_ = user;
  return S_OK;
}

int CWebPanelDlg::SetPassword(const QALUnicodeString& password) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetPassword (Pwd=<***>");
  const std::lock_guard<std::mutex> lock(mutex_);
  password_ = password;
  return S_OK;
}

int CWebPanelDlg::SetPlatform(const QALUnicodeString& platform) {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tCWebPanelDlg::SetPlatform (Platform=<%s>", platform.ToStdString().c_str());
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  platform_ = platform;
  return S_OK;
}

int CWebPanelDlg::SetComment(const char* comment) {
  if (comment == nullptr) return S_OK;
  return SetComment(QALUnicodeString::FromUTF8(comment));
}

int CWebPanelDlg::SetComment(const QALUnicodeString& comment) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetComment (Comment=<%s>)", comment.ToStdString().c_str());
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!comment.IsEmpty()) comment_ = comment.ToStdString();
  return S_OK;
}

int CWebPanelDlg::SetHTML(const QALUnicodeString& html) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetHTML (Html=<%zu bytes>)", html.ToStdString().size());
  const std::lock_guard<std::mutex> lock(mutex_);
  html_ = html;
  return S_OK;
}

int CWebPanelDlg::SetHtml(const char* html) {
  if (html == nullptr) return S_OK;
  return SetHTML(QALUnicodeString::FromUTF8(html));
}

int CWebPanelDlg::SetMode(unsigned mode) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A bit set in which 1, 2 and 4 choose the moments of the stop test; 0 means that the events run
  // no test. A change counts from the next event on, as each handler reads the mode afresh.
  mode_ = mode;
  return S_OK;
}

int CWebPanelDlg::SetCallBackStopBrowse(ZYLSysStopBrowse stop) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::SetCallBackStopBrowse (Callback=<%u>)", stop ? 1u : 0u);
  const std::lock_guard<std::mutex> lock(mutex_);
  stopBrowse_ = std::move(stop);
  // Events are ignored again until the browser next heads for the start URL.
  initDone_ = false;
  return S_OK;
}

namespace {

// The field comes by reference and is read only under the lock, so the getters below can pass a
// guarded member without locking first. The trace and the conversion work on the copy. Addresses
// are masked in the trace only; the caller gets the full text.
int GetText(std::mutex& mutex, const std::string& field, QALUnicodeString& out, const char* format) {
  std::string text;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    text = field;
  }
  if (ZYLSysTracer* trace = Trace()) trace->Print(format, Masked(text).c_str());
  out = QALUnicodeString::FromUTF8(text);
  return S_OK;
}

}  // namespace

int CWebPanelDlg::GetDlgName(QALUnicodeString& name) {
  return GetText(mutex_, caption_, name, "\tCWebPanelDlg::GetDlgName (Name=<%s>)");
}
int CWebPanelDlg::GetURL(QALUnicodeString& url) {
  return GetText(mutex_, startUrl_, url, "\tCWebPanelDlg::GetURL (Url=<%s>)");
}
int CWebPanelDlg::GetCurURL(QALUnicodeString& url) {
  return GetText(mutex_, currentUrl_, url, "\tCWebPanelDlg::GetCurURL (CurUrl=<%s>)");
}
int CWebPanelDlg::GetCurNavURL(QALUnicodeString& url) {
  return GetText(mutex_, currentNavigationUrl_, url, "\tCWebPanelDlg::GetCurNavURL (CurNavUrl=<%s>)");
}

// Gives the text content of the loaded page, not its markup and not what SetHTML stored. From a
// commit until the page has been read it answers E_FAIL and leaves html unchanged.
int CWebPanelDlg::GetHTML(QALUnicodeString& html) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::GetHTML (Html=<%zu bytes>)", bodyText_.size());
  if (!haveDocument_) return E_FAIL;
  html = QALUnicodeString::FromUTF8(bodyText_);
  return S_OK;
}

int CWebPanelDlg::GetCookies(QALUnicodeString& cookies) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tCWebPanelDlg::GetCookies (cookies=<%zu bytes>)", cookies_.size());
  if (!haveDocument_) return E_FAIL;
  cookies = QALUnicodeString::FromUTF8(cookies_);
  return S_OK;
}

// Gives what was typed into the page's login_name field, not what SetUsername stored. It stays
// empty until a read brings a value.
QALUnicodeString CWebPanelDlg::GetUsername() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return capturedUser_;
}

QALUnicodeString CWebPanelDlg::GetPassword() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return capturedPassword_;
}

void CWebPanelDlg::SetPasswordRequired(bool required) {
  const std::lock_guard<std::mutex> lock(mutex_);
  passwordRequired_ = required;
}

bool CWebPanelDlg::GetLogonDone() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return logonDone_;
}

void CWebPanelDlg::SetLogonDone(bool done) {
  const std::lock_guard<std::mutex> lock(mutex_);
  logonDone_ = done;
}

int CWebPanelDlg::SetDlgStyle(std::uint32_t style, int index) {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tCWebPanelDlg::SetDlgStyle (Index=<%X>, Style=<%X>)", static_cast<unsigned>(index), style);
  }
  // All bits set is the mark for "no style kept" in GetDlgStyle, so it cannot be stored as a
  // style. An index other than the two known ones stores nothing and still answers S_OK.
  if (style == 0xFFFFFFFFu) return E_FAIL;
  const std::lock_guard<std::mutex> lock(mutex_);
  // Kept and applied when the window is made; of the extended styles only
  // "topmost" means something here, and the dialog has it already.
  if (index == kZYLSysPanelStyle) keptStyle_ = style;
  if (index == kZYLSysPanelExStyle) keptExStyle_ = style;
  return S_OK;
}

int CWebPanelDlg::GetDlgStyle(std::uint32_t* style, int index) {
  std::uint32_t value = 0xFFFFFFFFu;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (index == kZYLSysPanelStyle) value = keptStyle_;
    if (index == kZYLSysPanelExStyle) value = keptExStyle_;
  }
  // With a window: its style, the dialog's own unless one was kept.
  if (value == 0xFFFFFFFFu && window_.load() != 0) {
    if (index == kZYLSysPanelStyle) value = kDialogStyle;
    if (index == kZYLSysPanelExStyle) value = kDialogExStyle;
  }
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tCWebPanelDlg::GetDlgStyle (Index=<%X>, Style=<%X>)", static_cast<unsigned>(index), value);
  }
  if (value == 0xFFFFFFFFu) return E_FAIL;
  if (style != nullptr) *style = value;
  return S_OK;
}

bool CWebPanelDlg::IsVisible() {
  if (window_.load() == 0) return false;
  const platform::BrowserCallResult visible = ZYLSysPanelHost().Call(
      [this](BrowserBackend& backend) {
        // Read again on the UI thread, because the dialog may have closed between the first check
        // and this call. A call that does not complete in time also counts as not visible.
        const BrowserWindowId window = window_.load();
        return window != 0 && backend.IsVisible(window) ? 1 : 0;
      },
      ZYLSysPanelRequestDeadline());
  return visible.Done() && visible.value == 1;
}
