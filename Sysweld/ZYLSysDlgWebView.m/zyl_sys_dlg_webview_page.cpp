// What a login window does with its page (see the header).
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_page.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_cookies.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_env.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"
#include "platform/environment.h"

using platform::BrowserBackend;
using platform::BrowserWindowId;

namespace {

// Ties a login window's browser view to the login: which addresses count as its own, which scripts
// run in the page and when the login is over. Subscribe routes the view's events to handlers that
// find their panel again by window. OnNavigationStarting judges loads before they leave;
// OnNavigationCompleted injects the cookie script, fetches the markup for OnMarkup and starts the
// autofill. A redirect, the markup or a posted message can finish the login, each through
// EndLogin. The handlers share the panel's result, its road and its committed address.
ZYLSysTracer* Trace() { return ZYLSysWebViewTrace(); }

// The window number in pointer form, for the %p of the trace lines.
void* Handle(BrowserWindowId window) { return reinterpret_cast<void*>(window); }

// What a handler needs to find its panel again.
struct BackendRef {
  // Copied by value into each handler. The backend is a plain pointer, so it must outlive the
  // events it is registered with.
  BrowserBackend* backend;
  BrowserWindowId window;
};

std::string Masked(const std::string& uri) { return QALHttpMaskForTrace(uri); }

// A page's message longer than this is refused unread.
constexpr std::size_t kMaxMessage = 64 * 1024;
// A page's markup longer than this (characters) is not read; its JSON text
// (every character escaped at worst) is bounded with it.
constexpr std::size_t kMaxMarkup = 1024 * 1024;
constexpr std::size_t kMaxMarkupJson = 6 * kMaxMarkup + 2;
constexpr unsigned kMaxAutofillDelayMs = 60000;

std::mutex g_delayMutex;  // guards g_delay
// Empty until AutofillDelay has read the environment; the reset empties it again.
std::optional<unsigned> g_delay;

const bool g_resetRegistered = [] {
  ZYLSysAddPanelReset([] {
    const std::lock_guard<std::mutex> lock(g_delayMutex);
    g_delay.reset();
  });
  return true;
}();

// Gives the text as a quoted JSON string, which the scripts use as a literal. A quote or backslash
// in a password is escaped and does not end the literal early.
std::string Json(const std::string& text) {
  std::string out;
  ZYLSysJSONValue::String(text).Serialize(out, true, "");
  return out;
}

std::string JsonList(const std::vector<std::string>& texts) {
  std::string out = "[";
  // The size test finds the first element: the text is then just "[", of size 1, and no comma is
  // due. Two entries a and b give ["a","b"].
  for (const std::string& text : texts) out += (out.size() > 1 ? "," : "") + Json(text);
  return out + "]";
}

// The autofill with the two values given as script literals.
std::string AutofillWith(const std::string& userLiteral, bool hasUser, const std::string& passwordLiteral,
                         bool hasPassword, unsigned delayMs) {
  // The work is put into a timer so that the page has delayMs to build its fields. With neither
  // value the timer still runs, but its body is empty.
  std::string script = "setTimeout(function ()\t\t{";
  if (hasUser) {
    script +=
        "var user = document.getElementsByName('login_name');"
        "if (user.length == 0) user = document.getElementsByName('username');"
        "if (user.length > 0) { user[0].readOnly = true; user[0].style.background = \"lightgrey\"; user[0].value = " +
        userLiteral +
        "; }"
        "var next = document.getElementsByName('login_password');"
        "if (next.length == 0) next = document.getElementsByName('password');"
        "if (next.length > 0) next[0].focus();";
  }
  // Only a password leads to a submit; with a user name alone the field is filled and the focus
  // goes to the password for the person to type. A page with a "loginForm" element is submitted by
  // its own ltSubmit(), any other by its first form.
  if (hasPassword) {
    script +=
        "var pwd = document.getElementsByName('login_password');"
        "if (pwd.length == 0) pwd = document.getElementsByName('password');"
        "if (pwd.length > 0) { pwd[0].value = " +
        passwordLiteral +
        "; pwd[0].readOnly = true; pwd[0].style.background = \"lightgrey\"; }"
        "if (document.getElementById('loginForm')) { ltSubmit(); }"
        "else if (document.forms.length > 0) { document.forms[0].submit(); }";
  }
  return script + "}, " + std::to_string(delayMs) + ");";
}

// The start URL's origin and the CAS root's when it is https: the login's
// own origins besides the certified domain (ZYLSysIsLoginOrigin).
std::vector<ZYLSysPanelUrl> LoginOrigins(const std::string& startUrl) {
  // An address that cannot be split is left out, so the list may be empty. The start URL is taken
  // with whatever scheme it has, while the CAS root counts only with https.
  std::vector<ZYLSysPanelUrl> origins;
  ZYLSysPanelUrl origin;
  if (ZYLSysSplitPanelUrl(startUrl, &origin)) origins.push_back(origin);
  if (ZYLSysSplitPanelUrl(ZYLSysGetCASRootUrl(), &origin) && origin.scheme == "https") origins.push_back(origin);
  return origins;
}

}  // namespace

bool SimpleDlgPage::IsAllowed(const std::string& uri, const std::string& startUrl, const std::string& certifiedDomain) {
  // The one test behind navigations, messages, markup, autofill and certificates, so these cannot
  // disagree about what belongs to the login.
  return ZYLSysIsLoginOrigin(uri, startUrl, ZYLSysGetCASRootUrl(), certifiedDomain);
}

std::vector<std::string> SimpleDlgPage::Patterns(const std::string& startUrl, const std::string& certifiedDomain) {
  std::vector<std::string> patterns;
  // Start URL and CAS root often share a host, which would give the same pattern twice.
  auto add = [&patterns](const std::string& pattern) {
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(pattern);
  };
  // The pattern carries no port, so two origins that differ only in port give one pattern. Guarded
  // compares the port inside the page.
  for (const ZYLSysPanelUrl& origin : LoginOrigins(startUrl)) add(origin.scheme + "://" + origin.host + "/*");
  // The engine's "*." matches the domain itself and every host below it.
  if (!certifiedDomain.empty()) add("https://*." + certifiedDomain + "/*");
  return patterns;
}

// The script moves the native cookie property to "_cookie" and puts a setter in its place. When an
// assignment changes the visible cookies, the setter raises "cookiechange" and tells other
// documents of the origin over the channel; the listener then posts the message. With "a=1"
// present, setting "b=2" posts VqprevCOOKIES<a=1>VqnewCOOKIES<a=1; b=2>VqnewCOOKIESend. Cookies
// that arrive with a response run no setter, and HttpOnly ones are not visible to it.
const std::string& SimpleDlgPage::CookieChangeScript() {
  // Kept apart from the page's own scripts' names; a second run on the same
  // document leaves the first in place.
  static const std::string script =
      "(function () {\n"
      "  if (Object.getOwnPropertyDescriptor(Document.prototype, '_cookie')) return;\n"
      "  let lastCookie = document.cookie;\n"
      "  const expando = '_cookie';\n"
      "  const nativeCookieDesc = Object.getOwnPropertyDescriptor(Document.prototype, 'cookie');\n"
      "  Object.defineProperty(Document.prototype, expando, nativeCookieDesc);\n"
      "  const channel = new BroadcastChannel('cookie-channel');\n"
      "  Object.defineProperty(Document.prototype, 'cookie', {\n"
      "    enumerable: true,\n"
      "    configurable: true,\n"
      "    get() { return this[expando]; },\n"
      "    set(value) {\n"
      "      this[expando] = value;\n"
      "      const cookie = this[expando];\n"
      "      try {\n"
      "        if (cookie !== lastCookie) {\n"
      "          const detail = {oldValue: lastCookie, newValue: cookie};\n"
      "          this.dispatchEvent(new CustomEvent('cookiechange', {detail: detail}));\n"
      "          channel.postMessage(detail);\n"
      "        }\n"
      "      } finally {\n"
      "        lastCookie = cookie;\n"
      "      }\n"
      "    }\n"
      "  });\n"
      "  channel.onmessage = (msg) => {\n"
      "    lastCookie = msg.data.newValue;\n"
      "    document.dispatchEvent(new CustomEvent('cookiechange', {detail: msg.data}));\n"
      "  };\n"
      "  document.addEventListener('cookiechange', ({detail: {oldValue, newValue}}) => {\n"
      "    window.chrome.webview.postMessage(`VqprevCOOKIES<${oldValue}>VqnewCOOKIES<${newValue}>VqnewCOOKIESend`);\n"
      "  });\n"
      "})();\n";
  return script;
}

// An empty value leaves its half of the script out, so a field is not overwritten with nothing.
std::string SimpleDlgPage::AutofillScript(const std::string& user, const std::string& password, unsigned delayMs) {
  return AutofillWith(Json(user), !user.empty(), Json(password), !password.empty(), delayMs);
}

// Takes the same flags and delay as the real script, so the trace shows the same steps with both
// values replaced by stars.
std::string SimpleDlgPage::MaskedAutofillScript(const std::string& user, const std::string& password,
                                                unsigned delayMs) {
  return AutofillWith("\"***\"", !user.empty(), "\"***\"", !password.empty(), delayMs);
}

unsigned SimpleDlgPage::AutofillDelay() {
  const std::lock_guard<std::mutex> lock(g_delayMutex);
  if (!g_delay.has_value()) {
    std::string purify;
    // The presence of the variable alone raises the default from 500 to 5000 milliseconds; its
    // content is not looked at.
    unsigned delay = platform::GetEnvironmentVariable("ReplayPurify", purify) ? 5000 : 500;
    std::string text;
    // Nine digits at most keep the number below 2^32, so the cast from strtoul loses nothing.
    if (platform::GetEnvironmentVariable("ZYLSysDlgJavaScriptTimer", text) && !text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Larger values are cut to the limit: "120000" gives 60000. "0" is accepted and gives no
      // delay.
      delay = std::min<unsigned>(static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10)), kMaxAutofillDelayMs);
    } else if (platform::GetEnvironmentVariable("ZYLSysDlgJavaScriptTimer", text)) {
      // Reached when the variable is set but empty, too long or not all digits. The default stays
      // in use, and the line is traced once because the result is stored below.
      if (ZYLSysTracer* trace = Trace()) {
        trace->Print("\tSimpleDlg::ExecuteJSUserPasswordSubmit (ZYLSysDlgJavaScriptTimer is not a number of "
                     "milliseconds: %u used)",
                     delay);
      }
    }
    g_delay = delay;
  }
  return *g_delay;
}

std::string SimpleDlgPage::Guarded(const std::string& script, const std::string& startUrl,
                                   const std::string& certifiedDomain) {
  // The page's origin as ZYLSysIsLoginOrigin writes it: the port explicit.
  std::vector<std::string> origins;
  // The test is repeated inside the page because scripts are evaluated later than the check in
  // this process, and the view may show another document by then.
  for (const ZYLSysPanelUrl& origin : LoginOrigins(startUrl)) {
    origins.push_back(origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port));
  }
  // location.port is empty on a scheme's default port, while the list holds ports explicitly. The
  // script therefore fills in 443 for https and 80 otherwise before it compares.
  std::string test = JsonList(origins) +
                     ".indexOf(location.protocol + '//' + location.hostname.toLowerCase() + ':' + "
                     "(location.port || (location.protocol == 'https:' ? '443' : '80'))) >= 0";
  // Hosts of the certified domain count only over https on the default port. The leading dot in
  // endsWith matters: for "corp.test" the host "sso.corp.test" passes and "xcorp.test" does not.
  if (!certifiedDomain.empty()) {
    const std::string domain = Json(certifiedDomain);
    test += " || (location.protocol == 'https:' && (location.port == '' || location.port == '443') && "
            "(location.hostname.toLowerCase() == " + domain +
            " || location.hostname.toLowerCase().endsWith('.' + " + domain + ")))";
  }
  // An if statement has the value of its block, so the result of MarkupScript still comes back
  // through the guard. When the test fails the script does not run and there is no string result.
  return "if (" + test + ") {\n" + script + "\n}";
}

void SimpleDlgPage::PreparePage(BrowserBackend& backend, SimpleDlg& dlg) {
  const BrowserWindowId window = dlg.window_.load();
  // The script list is empty: the cookie script is not registered here but evaluated after each
  // completed load.
  backend.SetPageScripts(window, {}, Patterns(dlg.GetURL().ToStdString(), ZYLSysCertifiedDomain()));
}

void SimpleDlgPage::Subscribe(BrowserBackend& backend, SimpleDlg& dlg) {
  const BrowserWindowId window = dlg.window_.load();
  ZYLSysTracer* trace = Trace();
  auto after = [trace](const char* what) {
    if (trace) trace->Print("\tSimpleDlg::OnCreateCoreWebView2ControllerCompleted (after %s)", what);
  };
  if (trace) {
    trace->Print("\tSimpleDlg::OnCreateCoreWebView2ControllerCompleted (HWND=<%p> / error=<%X>)", Handle(window), 0u);
  }
  // Each handler finds its panel by the window: a panel that is gone hears
  // nothing.
  BackendRef ref{&backend, window};
  // The handlers are collected here and handed over together at the end, so none of them is active
  // before SetViewEvents. They capture ref and not the dlg parameter, which may be gone when an
  // event arrives.
  platform::BrowserViewEvents events;
  events.onMessage = [ref](const platform::BrowserMessage& message) {
    if (SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window)) OnWebMessageReceived(*ref.backend, *dlg, message);
  };
  after("add_WebMessageReceived");
  events.onLoadCommitted = [ref](const std::string& uri) {
    SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window);
    if (dlg == nullptr) return;
    // Set when a page is committed, not when its load starts. While a new load is pending it still
    // names the page shown, which is what ForeignTicketNavigation needs to know who sent the
    // navigation.
    dlg->committedUri_ = uri;
    if (ZYLSysTracer* trace = Trace()) {
      trace->Print("\tSimpleDlg::OnContentLoadingEventHandler (HWND=<%p> / URL=%s)", Handle(ref.window),
                   Masked(uri).c_str());
    }
  };
  after("add_ContentLoading");
  events.onNavigationStarting = [ref](const platform::BrowserNavigation& navigation) {
    SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window);
    // True cancels the navigation. A panel that no longer exists gives false and lets it pass.
    return dlg != nullptr && OnNavigationStarting(*ref.backend, *dlg, navigation);
  };
  after("add_NavigationStarting");
  after("add_FrameNavigationStarting");
  events.onClientCertificate = [ref](const platform::BrowserCertificateRequest& request) {
    SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window);
    // The answer is an index into the request's candidates; -1 chooses none.
    return dlg != nullptr ? OnClientCertificate(*ref.backend, *dlg, request) : -1;
  };
  after("lwebview2_5");
  events.onTlsError = [ref](const std::string& uri) {
    if (SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window)) OnTlsError(*ref.backend, *dlg, uri);
  };
  events.onFavicon = [ref](const std::string& uri, const std::vector<unsigned char>& png) {
    if (SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window)) OnFavicon(*ref.backend, *dlg, uri, png);
  };
  after("lwebview2_15");
  events.onLoadFinished = [ref](const std::string&) {
    if (SimpleDlg* dlg = SimpleDlg::FromWindow(ref.window)) OnNavigationCompleted(*ref.backend, *dlg);
  };
  after("add_NavigationCompleted");
  // The title as soon as the page has one (a completion may come first).
  events.onTitleChanged = [ref](const std::string& title) {
    // Empty titles are dropped, so the window keeps the one it has.
    if (SimpleDlg::FromWindow(ref.window) != nullptr && !title.empty()) ref.backend->SetTitle(ref.window, title);
  };
  events.onWebProcessEnded = [ref](const std::string& reason) {
    if (ZYLSysTracer* trace = Trace()) {
      trace->ReportError(__FILE__, __LINE__, "\tSimpleDlg::OnProcessFailed (HWND=<%p> / web process %s)",
                         Handle(ref.window), reason.c_str());
    }
  };
  backend.SetViewEvents(window, std::move(events));
}

// A navigation to the login's ticket address while the page shown is not of
// the login: a ticket that a foreign page chose must not reach the login's
// host from this window, so the navigation is stopped before its request
// leaves (true: cancel it).
bool SimpleDlgPage::ForeignTicketNavigation(SimpleDlg& dlg, const std::string& uri, const std::string& shown) {
  const std::string start = dlg.GetURL().ToStdString();
  // An empty committed address means no page has been shown yet, so the login's own first load is
  // not taken for a foreign one. A page of the login may go to the ticket address.
  if (uri.empty() || dlg.committedUri_.empty() || IsAllowed(dlg.committedUri_, start, ZYLSysCertifiedDomain()) ||
      !ZYLSysIsTicketUrl(uri, start, ZYLSysGetCASRootUrl())) {
    return false;
  }
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (CANCEL a ticket URL=%s sent by a page not of the login)",
                 shown.c_str());
  }
  return true;
}

bool SimpleDlgPage::OnNavigationStarting(BrowserBackend& backend, SimpleDlg& dlg,
                                         const platform::BrowserNavigation& navigation) {
  const BrowserWindowId window = dlg.window_.load();
  ZYLSysTracer* trace = Trace();
  const std::string shown = Masked(navigation.uri);
  if (!navigation.mainFrame) {
    // A frame's navigation, or one the page starts and that is told again
    // if it is the top frame's: traced only, unless a page not of the login
    // sends it to the login's ticket address, or a document of another
    // origin (a frame inside the login's page) asked for it (then it is
    // stopped here, before its request leaves).
    if (trace) {
      trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (Frame HWND=<%p> / URL=%s%s%s)", Handle(window),
                   shown.c_str(), navigation.redirect ? " / redirect" : "",
                   navigation.askedByOtherOrigin ? " / asked by another origin" : "");
    }
    // Needed besides the test below: with a foreign frame inside the login's page the committed
    // address is the login's own, and ForeignTicketNavigation would let the ticket through.
    if (navigation.askedByOtherOrigin &&
        ZYLSysIsTicketUrl(navigation.uri, dlg.GetURL().ToStdString(), ZYLSysGetCASRootUrl())) {
      if (trace) {
        trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (CANCEL a ticket URL=%s asked by a document of "
                     "another origin)", shown.c_str());
      }
      return true;
    }
    return ForeignTicketNavigation(dlg, navigation.uri, shown);
  }
  if (trace) {
    trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (HWND=<%p> / URL=%s%s)", Handle(window), shown.c_str(),
                 navigation.redirect ? " / redirect" : "");
  }
  const std::string start = dlg.GetURL().ToStdString();
  const std::string domain = ZYLSysCertifiedDomain();
  // Remembered so that the trace tells the moment the road turns foreign, not each later step on
  // it.
  const bool wasForeign = dlg.road_.Foreign();
  // The road must take in this step before Foreign() is asked below, or the decision would rest on
  // the previous step.
  dlg.road_.Follow(navigation, [&start, &domain](const std::string& uri) { return IsAllowed(uri, start, domain); });
  if (trace && dlg.road_.Foreign() && !wasForeign) {
    trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (the load's road left the login: %s URL=%s)",
                 navigation.redirect ? "redirected by" : "started by",
                 Masked(navigation.from).c_str());
  }
  // Keeps the previous address so that a step cancelled on a foreign road can be undone. The new
  // address is stored before StopBrowse is asked further down.
  QALUnicodeString before;
  if (!navigation.uri.empty()) {
    const std::lock_guard<std::mutex> lock(dlg.textMutex_);
    before = dlg.currentNavigationUrl_;
    dlg.currentNavigationUrl_ = QALUnicodeString::FromUTF8(navigation.uri);
    dlg.currentUrl_ = dlg.currentNavigationUrl_;
  }
  // The window disappears while the next page loads, and the parent is made usable again for that
  // time. The show timer is started unless the panel is to stay hidden; OnMarkup stops it.
  if (dlg.hideOnNavigation_) {
    backend.Hide(window);
    if (dlg.parent_ != 0) backend.SetSensitive(dlg.parent_, true);
    if (!dlg.hiddenMode_) dlg.StartTimer(backend, kSimpleDlgShowTimer);
  }
  // A page's own navigation whose address is not known yet: the test
  // runs when it is.
  if (navigation.uri.empty()) return false;
  SimpleDlgOwner* owner = dlg.Owner();
  if (dlg.road_.Foreign()) {
    // A load that a page not of the login started, or that a server not of
    // the login redirected, signs nobody in: a load the page started is
    // told here once its request has left (a ticket's is stopped); a
    // redirect that would end the login is stopped before it leaves.
    if (navigation.started) return ForeignTicketNavigation(dlg, navigation.uri, shown);
    // StopBrowse is used here to recognise a redirect that would end the login. Other redirects on
    // a foreign road go on.
    if (owner == nullptr || !owner->StopBrowse()) return false;
    if (trace) {
      trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (CANCEL on a road not of the login: URL=%s)",
                   shown.c_str());
    }
    // The refused address must not remain as the current one, so both texts return to what they
    // were before this step.
    const std::lock_guard<std::mutex> lock(dlg.textMutex_);
    dlg.currentNavigationUrl_ = before;
    dlg.currentUrl_ = before;
    return true;
  }
  if (owner == nullptr || !owner->StopBrowse()) return false;
  if (trace) {
    trace->Print("\tSimpleDlg::OnNavigationStartingEventHandler (CANCEL on HWND=<%p> / URL=%s)", Handle(window),
                 shown.c_str());
  }
  // The owner has what it was waiting for. The last request is cancelled as well, so the end
  // address is not loaded.
  EndLogin(backend, dlg);
  return true;
}

void SimpleDlgPage::EndLogin(BrowserBackend& backend, SimpleDlg& dlg) {
  // Stored before logonDone_, so a thread that sees the login done also sees its result. Any value
  // but -1 makes later completions and markup answers stop early.
  dlg.result_.store(1);
  dlg.logonDone_.store(true);
  const BrowserWindowId window = dlg.window_.load();
  // Not from inside the engine's own event: the window goes once it ends.
  backend.Post([&backend, window] {
    // Looks the panel up again because it may have closed before the task runs. A second EndLogin
    // for the same window then finds nothing to close.
    if (SimpleDlg::FromWindow(window) != nullptr) {
      backend.StopLoading(window);
      SimpleDlg::CloseWindow(backend, window);
    }
  });
}

void SimpleDlgPage::OnNavigationCompleted(BrowserBackend& backend, SimpleDlg& dlg) {
  const BrowserWindowId window = dlg.window_.load();
  // The login is already over and its window about to close: a late completion stops the timers
  // and the load, and no script is started.
  if (dlg.result_.load() != -1) {
    for (int timer : {1, 2, 3}) backend.KillTimer(window, timer);
    backend.StopLoading(window);
    return;
  }
  // The show timer stays until the page's markup is back (OnMarkup): a page
  // that keeps its engine busy after its load is shown all the same.
  dlg.StartTimer(backend, kSimpleDlgSettleTimer);
  const std::string start = dlg.GetURL().ToStdString();
  const std::string domain = ZYLSysCertifiedDomain();
  // Judged by the address the view shows now, which after redirects may differ from the start URL.
  const bool allowed = IsAllowed(backend.Uri(window), start, domain);
  // Evaluated at each completion, since a new document does not carry the earlier script. The
  // result is not needed, so there is no callback.
  if (allowed) backend.EvaluateScript(window, Guarded(CookieChangeScript(), start, domain), nullptr);
  // A document without a title (an engine's error page) leaves the
  // window's as it was.
  const std::string title = backend.Title(window);
  if (!title.empty()) backend.SetTitle(window, title);
  ZYLSysTracer* trace = Trace();
  if (trace) {
    trace->Print("\tSimpleDlg::OnNavigationCompletedEventHandler (HWND=<%p> / Title|URL=<%s>)", Handle(window),
                 Masked(title).c_str());
  }
  // A blank start page has no markup to judge and nothing to fill in. The show timer is stopped
  // here because OnMarkup will not run.
  if (start == "about:blank") {
    dlg.KillTimer(backend, kSimpleDlgShowTimer);
    return;
  }
  if (allowed) {
    // The answer arrives later through the callback, by which time the panel may be gone; hence
    // the look-up by window.
    backend.EvaluateScript(window, Guarded(MarkupScript(), start, domain),
                           [&backend, window](bool ok, const std::string& json) {
                             if (SimpleDlg* dlg = SimpleDlg::FromWindow(window)) OnMarkup(backend, *dlg, ok, json);
                           });
  } else {
    // A page not of the login is never the login's end: its markup is not
    // read into this process.
    OnMarkup(backend, dlg, false, std::string());
  }
  // Called for foreign pages as well, as it tests the address itself. It does not wait for the
  // markup.
  ExecuteJSUserPasswordSubmit(backend, dlg);
}

// The length counts JavaScript's UTF-16 units, not bytes. Longer markup, or a document without a
// root element's text, comes back as null or as an empty string.
const std::string& SimpleDlgPage::MarkupScript() {
  // Bounded in the page: longer markup is not the end page, and never
  // crosses into this process.
  static const std::string script =
      "(function () {\n"
      "  var root = document.documentElement;\n"
      "  var html = root ? root.outerHTML : '';\n"
      "  return typeof html === 'string' && html.length <= " + std::to_string(kMaxMarkup) + " ? html : null;\n"
      "})()";
  return script;
}

void SimpleDlgPage::OnMarkup(BrowserBackend& backend, SimpleDlg& dlg, bool ok, const std::string& json) {
  // Stopped before the early return, so the timer does not outlast a login that has ended or lost
  // its owner.
  dlg.KillTimer(backend, kSimpleDlgShowTimer);
  SimpleDlgOwner* owner = dlg.Owner();
  if (owner == nullptr || dlg.result_.load() != -1) return;
  const BrowserWindowId window = dlg.window_.load();
  // Only a string is markup ("null": none, or too long).
  const bool markup = ok && !json.empty() && json.front() == '"' && json.size() <= kMaxMarkupJson;
  // The owner gets the JSON text as it came, with quotes and escapes. An unusable answer sets an
  // empty text, so StopBrowse does not judge the markup of an earlier page.
  owner->SetHTML(QALUnicodeString::FromUTF8(markup ? json : std::string()));
  // On a foreign road the owner is not even asked: markup reached that way cannot end the login.
  const bool end = !dlg.road_.Foreign() && owner->StopBrowse();
  if (ZYLSysTracer* trace = Trace()) {
    // The markup may hold what the page knows of the person: its size only.
    trace->Print("\tSimpleDlg::ExecuteScript getDocument (End HWND=<%p> / Body=<%zu bytes>)", Handle(window),
                 markup ? json.size() : 0u);
  }
  if (end) {
    EndLogin(backend, dlg);
    return;
  }
  if (!dlg.hiddenMode_) Show(backend, dlg, true);
}

void SimpleDlgPage::Show(BrowserBackend& backend, SimpleDlg& dlg, bool scaled) {
  const BrowserWindowId window = dlg.window_.load();
  std::uint32_t exStyle;
  {
    // The style is copied under the lock, which is released before the backend is called.
    const std::lock_guard<std::mutex> lock(dlg.textMutex_);
    exStyle = dlg.exStyle_;
  }
  const unsigned dpi = backend.TextDpi();
  // 96 dpi is the unscaled size: a width of 800 at 144 dpi gives 1200. The product is formed in
  // long long so that it cannot overflow an int. Without scaling both sizes are passed as 0.
  const int width = scaled ? static_cast<int>(static_cast<long long>(dlg.width_) * dpi / 96) : 0;
  const int height = scaled ? static_cast<int>(static_cast<long long>(dlg.height_) * dpi / 96) : 0;
  ShowAndCenterWindow(backend, window, (exStyle & kSimpleDlgTopmost) != 0, dlg.parent_, dlg.centre_,
                      dlg.bringFront_, width, height);
}

// E_FAIL means there is no window. A page that is not of the login, or one already submitted, is
// an ordinary outcome and gives S_OK without running a script.
int SimpleDlgPage::ExecuteJSUserPasswordSubmit(BrowserBackend& backend, SimpleDlg& dlg) {
  const BrowserWindowId window = dlg.window_.load();
  if (window == 0) return E_FAIL;
  const std::string user = dlg.GetUsername().ToStdString();
  const std::string password = dlg.GetPassword().ToStdString();
  ZYLSysTracer* trace = Trace();
  if (trace) {
    trace->Print("\tSimpleDlg::ExecuteJSUserPasswordSubmit (SetUser=<%s> SetPassword=<%s>)", user.c_str(),
                 password.empty() ? "" : "***");
  }
  const std::string start = dlg.GetURL().ToStdString();
  const std::string domain = ZYLSysCertifiedDomain();
  if (!IsAllowed(backend.Uri(window), start, domain)) {
    // The login's values go to the login's hosts only.
    if (trace) {
      trace->Print("\tSimpleDlg::ExecuteJSUserPasswordSubmit (not on the login's hosts: URL=%s)",
                   Masked(backend.Uri(window)).c_str());
    }
    return S_OK;
  }
  // Once per login and page address: a page that answers the submitted
  // password with itself (a refused password) is left to the person, where
  // submitting again at each completion would lock the account.
  if (!password.empty() && !dlg.autofilled_.insert(backend.Uri(window)).second) {
    if (trace) {
      trace->Print("\tSimpleDlg::ExecuteJSUserPasswordSubmit (already submitted on this page: URL=%s)",
                   Masked(backend.Uri(window)).c_str());
    }
    return S_OK;
  }
  const unsigned delay = AutofillDelay();
  if (trace) {
    trace->Print("\tSimpleDlg::ExecuteJSUserPasswordSubmit (JS=<%s>)",
                 MaskedAutofillScript(user, password, delay).c_str());
  }
  // Guarded checks the origin again at the moment of evaluation, so the values do not run in a
  // page that replaced the one tested above.
  backend.EvaluateScript(window, Guarded(AutofillScript(user, password, delay), start, domain), nullptr);
  return S_OK;
}

int SimpleDlgPage::OnWebMessageReceived(BrowserBackend& backend, SimpleDlg& dlg,
                                        const platform::BrowserMessage& message) {
  const BrowserWindowId window = dlg.window_.load();
  ZYLSysTracer* trace = Trace();
  // Worked out before the checks so that the trace can name the kind of message without showing
  // its text, which may hold cookies or a password.
  const bool cookieChange = IsCookieChangeMessage(message.text);
  if (trace) {
    trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (HWND=<%p> / URL=%s)", Handle(window),
                 Masked(message.topUri).c_str());
    trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (HWND=<%p> / Message=<%s of %zu bytes>)",
                 Handle(window), cookieChange ? "cookie change" : "text", message.text.size());
  }
  if (dlg.Owner() == nullptr) return S_OK;
  const std::string start = dlg.GetURL().ToStdString();
  // The address tested is that of the top page.
  if (!IsAllowed(message.topUri, start, ZYLSysCertifiedDomain())) {
    if (trace) trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (refused: not on the login's hosts)");
    return E_FAIL;
  }
  // The limit is inclusive: 65536 bytes are read, 65537 are refused. The test comes before both
  // the cookie path and the parser.
  if (message.text.size() > kMaxMessage) {
    if (trace) trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (refused: too long)");
    return E_FAIL;
  }
  // Must come before the parser: a cookie message is marked text, not JSON, and would be turned
  // down there.
  if (cookieChange) return SimpleDlgCookieChangeMessage(dlg, backend, message.topUri, message.text);
  ZYLSysJSON parser;
  parser.SetMaxTextSize(kMaxMessage);
  const ZYLSysResult parsed = parser.ParseString(std::string_view(message.text));
  if (parsed < 0) {
    if (trace) trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (not JSON: Error=<0x%x>)",
                            static_cast<unsigned>(parsed));
    return parsed;
  }
  const ZYLSysJSONValue& root = parser.GetRoot();
  const ZYLSysJSONValue& name = root.GetMember("login_name");
  const ZYLSysJSONValue& password = root.GetMember("login_password");
  // Both members have to be strings in an object: {"login_name":"a","login_password":"b"} passes,
  // while a number or a bare list is refused. Empty strings are accepted.
  if (root.GetKind() != ZYLSysJSONKind::kObject || name.GetKind() != ZYLSysJSONKind::kString ||
      password.GetKind() != ZYLSysJSONKind::kString) {
    if (trace) trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (not a login message)");
    return E_FAIL;
  }
  if (trace) {
    trace->Print("\tSimpleDlg::OnWebMessageReceivedEventHandler (HWND=<%p> / Name=<%s> / pwd=<%s>)", Handle(window),
                 name.GetString().c_str(), password.GetString().empty() ? "" : "***");
  }
  SimpleDlgOwner* owner = dlg.Owner();
  if (owner == nullptr) return S_OK;
  // The values are handed over before EndLogin marks the login as done, so whoever waits for that
  // mark finds them in place.
  owner->SetCaptured(QALUnicodeString::FromUTF8(name.GetString()), QALUnicodeString::FromUTF8(password.GetString()));
  EndLogin(backend, dlg);
  return S_OK;
}

int SimpleDlgPage::OnClientCertificate(BrowserBackend& backend, SimpleDlg& dlg,
                                       const platform::BrowserCertificateRequest& request) {
  ZYLSysTracer* trace = Trace();
  const std::string start = dlg.GetURL().ToStdString();
  std::string host = request.host;
  // Host names do not depend on case, so the name is lowered before it is put into the address to
  // test.
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The server that asks, as an origin (an IPv6 address in brackets).
  const std::string shown = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  const bool allowed = !host.empty() && request.port > 0 && request.port <= 65535 &&
                       IsAllowed("https://" + shown + ":" + std::to_string(request.port) + "/", start,
                                 ZYLSysCertifiedDomain());
  // A certificate is chosen without asking only for a login host and when there is no choice to
  // make. With none or several candidates the request falls through to -1.
  if (allowed && request.candidates.size() == 1) {
    const platform::BrowserClientCertificate& only = request.candidates.front();
    if (trace) {
      trace->Print("\tSimpleDlg::ICoreWebView2ClientCertificateRequestedEventHandler (ONLY ONE CERT Subject:<%s> / "
                   "Display Name=<%s> / Issuer=<%s>)",
                   only.subject.c_str(), only.file.c_str(), only.issuer.c_str());
    }
    return 0;
  }
  if (trace) {
    trace->Print("\tSimpleDlg::ICoreWebView2ClientCertificateRequestedEventHandler (Host=<%s> / %zu candidates%s: "
                 "none chosen)",
                 host.c_str(), request.candidates.size(), allowed ? "" : " / not a login host");
  }
  // Brings the window up, unless it is to stay hidden, so that the person sees where the login
  // stands. The size is not scaled here.
  if (!dlg.hiddenMode_) Show(backend, dlg, false);
  return -1;
}

void SimpleDlgPage::OnTlsError(BrowserBackend& backend, SimpleDlg& dlg, const std::string& uri) {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tSimpleDlg::ServerCertificateErrorDetected (HWND=<%p> / URL=%s)", Handle(dlg.window_.load()),
                 Masked(uri).c_str());
  }
  // The error is not answered here: the handler traces it and shows the window, and the login's
  // result stays as it is.
  if (!dlg.hiddenMode_) Show(backend, dlg, false);
}

void SimpleDlgPage::OnFavicon(BrowserBackend& backend, SimpleDlg& dlg, const std::string& uri,
                              const std::vector<unsigned char>& png) {
  const BrowserWindowId window = dlg.window_.load();
  // If the backend does not take the image, the handler ends without a trace line.
  if (!backend.SetIconPng(window, png)) return;
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tSimpleDlg::ICoreWebView2GetFaviconCompletedHandler (HWND=<%p> / URL=<%s> / WEB_ICON=%zu bytes)",
                 Handle(window), Masked(uri).c_str(), png.size());
  }
}
