// The login facade (see the header).
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "platform/environment.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

std::mutex g_facadeMutex;  // making and destroying panels
std::mutex g_stateMutex;   // guards g_url and g_comment
std::string g_url;
std::string g_comment;
// Written by the end tests on the panel's thread while the login's caller
// waits in ShowModal; one hub-off login runs at a time.
std::atomic<bool> g_success{false};
// Set by a ticket URL, a captured cookie or SetCASLogin, and cleared whenever a CWebPanelApp is
// constructed. It is shared by the whole process, not held per object.
std::atomic<bool> g_casLogin{false};
// Null until a factory is registered. The constructor then creates no panel, and the login methods
// return 0.
std::atomic<ZYLSysPanelFactory> g_browserFactory{nullptr};
std::atomic<ZYLSysPanelFactory> g_legacyFactory{nullptr};
std::atomic<ZYLSysPanelCookieReader> g_cookieReader{nullptr};

// The facade's tracer "ZYLSysDlg" (silent unless switched on).
ZYLSysTracer* Tracer() {
  static ZYLSysTracer* const tracer = [] {
    ZYLSysTracer* slot = nullptr;
    ZYLSysTrace::CreateTracer(&slot, "ZYLSysDlg");
    return slot;
  }();
  return tracer;
}

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  ZYLSysTracer* const tracer = Tracer();
  if (tracer == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  tracer->VPrint(0, nullptr, 0, format, arguments);
  va_end(arguments);
}

// URLs are traced with their tickets and credentials masked.
std::string ForTrace(std::string_view url) { return QALHttpMaskForTrace(url); }

const char* SuccessWord() { return g_success ? "" : "No "; }

std::string Url() {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_url;
}

std::string Comment() {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  return g_comment;
}

// The result code of GetCurNavURL is not looked at. If the panel leaves the string empty, the URL
// doesn't parse, no end test matches and browsing goes on.
std::string CurrentNavigation(IWebPanelDlg* panel) {
  QALUnicodeString url;
  panel->GetCurNavURL(url);
  return url.ToStdString();
}

bool PresentArgument(const char* name, std::string* value) {
  int count = 0;
  return ZYLSysTSGetArg(name, &count, value) == 0;
}

}  // namespace

// Affects only facades constructed afterwards, because the constructor loads the pointer once and
// the panel then stays with its object.
void ZYLSysRegisterPanelFactory(bool legacy, ZYLSysPanelFactory factory) {
  (legacy ? g_legacyFactory : g_browserFactory).store(factory);
}

void ZYLSysRegisterPanelCookieReader(ZYLSysPanelCookieReader reader) { g_cookieReader.store(reader); }

// The answer is fixed at the first call, so the choice of factory and the way the status page is
// read agree for the life of the process.
bool ZYLSysUsesLegacyPanel() {
  // Set at all chooses it, even to the empty text, which the framework's
  // look-up counts as unset.
  static const bool legacy = [] {
    std::string value;
    return platform::GetEnvironmentVariable("ZYLSysDlgDisableWebView", value) ||
           QALGetEnvU("ZYLSysDlgDisableWebView");
  }();
  return legacy;
}

// Ends the browsing when the status page reports an authenticated user. A null panel also returns
// true, so that a browse without a dialog stops. The origin is checked against the shared start
// URL, not against the address the panel was first given.
bool ZYLSysIsEndOfBrowseLoginIdrenna(IWebPanelDlg* panel) {
  if (panel == nullptr) {
    Trace("[ZYLSysIsEndOfBrowseLoginIdrenna] No dialog!");
    return true;
  }
  const std::string url = CurrentNavigation(panel);
  Trace("[ZYLSysIsEndOfBrowseLoginIdrenna] CurrentURL: %s", ForTrace(url).c_str());
  bool end = false;
  int result = 0;
  if (ZYLSysIsAuthnStatusUrl(url, Url(), ZYLSysGetCASRootUrl())) {
    QALUnicodeString html;
    result = panel->GetHTML(html);
    // A negative result is a failure: end stays false and the login is not taken as finished.
    if (result >= 0) {
      const std::string text = html.ToStdString();
      // The legacy panel must deliver exactly this word. For the other panel the word may sit
      // inside markup, as in "<pre>AUTHENTICATED</pre>".
      end = ZYLSysUsesLegacyPanel() ? text == "AUTHENTICATED" : text.find("AUTHENTICATED") != std::string::npos;
    }
  }
  Trace("[ZYLSysIsEndOfBrowseLoginIdrenna] return %s (hr=0x%08x)", end ? "true" : "false",
        static_cast<unsigned>(result));
  return end;
}

// Creates a panel only when the communication hub is off, then resets the state shared by all
// facades. SetURL must therefore come after construction, and constructing a second facade clears
// the URL of the first. The comment text is not reset. The two mutexes are taken one after the
// other, never together, so they impose no lock order.
CWebPanelApp::CWebPanelApp(bool passwordRequired, unsigned char creator, void* parentWindow,
                           std::uint32_t extraExStyleForFactory)
    : creator_(creator) {
  {
    const std::lock_guard<std::mutex> lock(g_facadeMutex);
    Trace("CWebPanelApp::CWebPanelApp (iIsPasswordRequired=<%s>)", passwordRequired ? "true" : "false");
    if (!IsZYLCommunicationHubOn()) {
      const ZYLSysPanelFactory factory = (ZYLSysUsesLegacyPanel() ? g_legacyFactory : g_browserFactory).load();
      if (factory != nullptr) panel_.reset(factory(0, parentWindow, extraExStyleForFactory));
      if (!panel_) Trace("CWebPanelApp::CWebPanelApp NO _Dlg created !!!!!");
    }
    if (panel_) panel_->SetPasswordRequired(passwordRequired);
  }
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  g_url.clear();
  g_success = false;
  g_casLogin = false;
}

CWebPanelApp::~CWebPanelApp() {
  // Panels are destroyed under the same mutex that guards their creation, so the two can't
  // overlap.
  const std::lock_guard<std::mutex> lock(g_facadeMutex);
  panel_.reset();
}

// Only stores the address; the panel receives it when a login method runs. The end tests also read
// it as the start URL whose origin they accept, so changing it during a login changes which pages
// can end that login.
int CWebPanelApp::SetURL(const char* url) {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  g_url = url != nullptr ? url : "";
  Trace("\tCWebPanelApp::SetURLUnicode (url=<%s>)", ForTrace(g_url).c_str());
  return 0;
}

int CWebPanelApp::SetComment(const char* comment) {
  const std::lock_guard<std::mutex> lock(g_stateMutex);
  g_comment = comment != nullptr ? comment : "";
  Trace("\tCWebPanelApp::SetCommentUnicode (Comment=<%s>)", ForTrace(g_comment).c_str());
  return 0;
}

bool CWebPanelApp::IsCASLogin() { return g_casLogin; }

void CWebPanelApp::SetCASLogin(bool seen) { g_casLogin = seen; }

// Needs a panel; the callers return early without one. Blocks in ShowModal, during which the end
// tests run as callbacks. No state lock is held here, since those tests take g_stateMutex through
// Url().
int CWebPanelApp::ShowPanel() {
  for (const auto& [index, bits] : {std::pair<int, std::uint32_t>{kZYLSysPanelStyle, extraStyle},
                                    std::pair<int, std::uint32_t>{kZYLSysPanelExStyle, extraExStyle}}) {
    if (bits == 0) continue;
    std::uint32_t style = 0;
    panel_->GetDlgStyle(&style, index);
    // Adds bits to the current style and removes none: 0x10 with extra bits 0x4 becomes 0x14.
    panel_->SetDlgStyle(style | bits, index);
  }
  // Cleared first so that an old error isn't blamed on the panel, and saved straight after
  // ShowModal, before tracing or other calls can overwrite it.
  errno = 0;
  const int result = panel_->ShowModal();
  lastError_ = errno;
  return result;
}

// Turns the ShowModal result into the facade's: 1 and 2 pass through, anything else becomes a
// failure code carrying the saved errno in its low 16 bits. An errno of 5 gives 0x80070005; an
// errno of 0 still gives the negative 0x80070000. Every result but 1 also withdraws the panel's
// logon-done mark.
int CWebPanelApp::Outcome(int shown) {
  if (shown == 1) return 1;
  panel_->SetLogonDone(false);
  if (shown == 2) return 2;
  return static_cast<int>(0x80070000u | static_cast<unsigned>(lastError_ & 0xFFFF));
}

// Two pages can end this login: the ticket URL, which sets both shared flags, and the status page,
// whose content is judged by ZYLSysIsEndOfBrowseLoginIdrenna.
bool CWebPanelApp::IsEndOfBrowseLoginCAS(IWebPanelDlg* panel) {
  Trace("\tCWebPanelApp::IsEndOfBrowseLoginCAS");
  if (panel == nullptr) {
    Trace("\tCWebPanelApp::IsEndOfBrowseLoginCAS (true no dlg)");
    return true;
  }
  const std::string url = CurrentNavigation(panel);
  const std::string root = ZYLSysGetCASRootUrl();
  if (ZYLSysIsTicketUrl(url, Url(), root)) {
    g_success = true;
    g_casLogin = true;
    Trace("\tCWebPanelApp::IsEndOfBrowseLoginCAS (Success + true)");
    return true;
  }
  if (ZYLSysIsAuthnStatusUrl(url, Url(), root)) {
    Trace("\tCWebPanelApp::IsEndOfBrowseLoginCAS redirected to IsEndOfBrowseLoginIdrenna");
    return ZYLSysIsEndOfBrowseLoginIdrenna(panel);
  }
  Trace("\tCWebPanelApp::IsEndOfBrowseLoginCAS (%sSuccess + false)", SuccessWord());
  return false;
}

// Besides testing the page, this captures the CAS cookie as a side effect. The cookie alone
// doesn't end the browsing; one of the three pages below must be reached.
bool CWebPanelApp::IsEndOfBrowseLoginLattix(IWebPanelDlg* panel) {
  Trace("\tCWebPanelApp::IsEndOfBrowseLoginLattix");
  if (panel == nullptr) {
    Trace("\tCWebPanelApp::IsEndOfBrowseLoginLattix (true no dlg)");
    return true;
  }
  const std::string root = ZYLSysGetCASRootUrl();
  const ZYLSysPanelCookieReader reader = g_cookieReader.load();
  // The g_casLogin test makes the capture happen once per login: after a success, later calls skip
  // the reader and don't add the argument again.
  if ((ZYLSysGetAuthCheckMethod() & kZYLSysAuthCaptureCookie) != 0 && !root.empty() && !g_casLogin &&
      reader != nullptr) {
    const std::string name = ZYLSysGetCASCookieName().ToStdString();
    std::string value;
    if (reader(root, name, &value) && !value.empty()) {
      ZYLSysTSAddArg("Cas", value);
      // The cookie is the session itself: its name and length only.
      Trace("\tCWebPanelApp::IsEndOfBrowseLoginLattix (%s=<*** %zu bytes>)", name.c_str(), value.size());
      g_casLogin = true;
    }
  }
  // The page is tested after the cookie, because returning true first would lose a cookie that
  // only appears with the final page.
  const std::string url = CurrentNavigation(panel);
  for (const char* page : {"lxqSecurityContextSelection.jsp", "lxqSecurityContextSelectionProcess.jsp",
                           "lxqNavigator.jsp"}) {
    if (ZYLSysIsPanelPage(url, page, Url(), root)) {
      g_success = true;
      Trace("\tCWebPanelApp::IsEndOfBrowseLoginLattix (Success + true)");
      return true;
    }
  }
  Trace("\tCWebPanelApp::IsEndOfBrowseLoginLattix (%sSuccess + false)", SuccessWord());
  return false;
}

// Accepts only the navigator page. The selection pages that end LoginLattix must not end this
// browse, since the role is still being chosen there.
bool CWebPanelApp::IsEndOfBrowseSelectRoleLattix(IWebPanelDlg* panel) {
  Trace("\tCWebPanelApp::IsEndOfBrowseSelectRoleLattix");
  if (panel == nullptr) {
    Trace("\tCWebPanelApp::IsEndOfBrowseSelectRoleLattix (true no dlg)");
    return true;
  }
  if (ZYLSysIsPanelPage(CurrentNavigation(panel), "lxqNavigator.jsp", Url(), ZYLSysGetCASRootUrl())) {
    g_success = true;
    Trace("\tCWebPanelApp::IsEndOfBrowseSelectRoleLattix (Success + true)");
    return true;
  }
  Trace("\tCWebPanelApp::IsEndOfBrowseSelectRoleLattix (%sSuccess + false)", SuccessWord());
  return false;
}

// Returns 0 without a panel, otherwise 1, 2 or the failure code from Outcome.
int CWebPanelApp::LoginCAS(const char* user, const char* password) {
  if (!panel_) return 0;
  QALUnicodeString name, email, answer;
  // A zero result supplies the user name and makes the dialog unnecessary, so the method reports 1
  // without showing it.
  if (ZYLSysCASUrlCheck(&name, &email, &answer, 0) == 0) {
    panel_->SetUsername(name);
    return 1;
  }
  const std::string url = Url();
  const QALUnicodeString wideUrl = QALUnicodeString::FromUTF8(url);
  panel_->SetURL(wideUrl);
  panel_->SetDlgName(wideUrl);
  panel_->SetComment(QALUnicodeString::FromUTF8(Comment()));
  panel_->SetUsername(QALUnicodeString(user));
  panel_->SetPassword(QALUnicodeString(password));
  std::string value;
  // Arguments named "User" and "Password" override the caller's parameters, so these lines must
  // stay below the two setters above.
  if (PresentArgument("User", &value)) panel_->SetUsername(QALUnicodeString::FromUTF8(value));
  if (PresentArgument("Password", &value)) panel_->SetPassword(QALUnicodeString::FromUTF8(value));
  panel_->SetMode(3);
  // With this marker in the start URL only the authenticated status page ends the login; a ticket
  // URL doesn't. Without it, the CAS test accepts either.
  if (url.find("redirect_authn_status=true") != std::string::npos) {
    panel_->SetCallBackStopBrowse([](IWebPanelDlg* panel) { return ZYLSysIsEndOfBrowseLoginIdrenna(panel); });
  } else {
    // The callback holds a bare this pointer, so the facade must outlive the browsing.
    panel_->SetCallBackStopBrowse([this](IWebPanelDlg* panel) { return IsEndOfBrowseLoginCAS(panel); });
  }
  const int shown = ShowPanel();
  Trace("\tCWebPanelApp::LoginCAS (%sSuccess + %x)", SuccessWord(), static_cast<unsigned>(shown));
  return Outcome(shown);
}

int CWebPanelApp::LoginLattix(const char* user, const char* password, const char* platform) {
  if (!panel_) return 0;
  // Cleared before the dialog so that a cancelled or failed login doesn't leave the credentials of
  // an earlier one behind.
  user_ = QALUnicodeString();
  password_ = QALUnicodeString();
  const std::string url = Url();
  const QALUnicodeString wideUrl = QALUnicodeString::FromUTF8(url);
  // With no URL stored, the panel keeps the address it already has.
  if (!url.empty()) panel_->SetURL(wideUrl);
  panel_->SetComment(QALUnicodeString::FromUTF8(Comment()));
  panel_->SetDlgName(wideUrl);
  panel_->SetUsername(QALUnicodeString(user));
  panel_->SetPassword(QALUnicodeString(password));
  panel_->SetPlatform(QALUnicodeString(platform));
  panel_->SetCallBackStopBrowse([this](IWebPanelDlg* panel) { return IsEndOfBrowseLoginLattix(panel); });
  const int shown = ShowPanel();
  // Must be read before Outcome, which sets the panel's mark to false for every result but 1.
  logonDone_ = panel_->GetLogonDone();
  Trace("\tCWebPanelApp::LoginLattix (%sSuccess + LogonDone(%s) + %x)", SuccessWord(),
        logonDone_ ? "true" : "false", static_cast<unsigned>(shown));
  if (shown == 1) {
    user_ = panel_->GetUsername();
    password_ = panel_->GetPassword();
  }
  return Outcome(shown);
}

int CWebPanelApp::SetSecurityContextLattix() {
  if (!panel_) return 0;
  panel_->SetURL(QALUnicodeString::FromUTF8(Url()));
  panel_->SetComment(QALUnicodeString::FromUTF8(Comment()));
  panel_->SetCallBackStopBrowse([this](IWebPanelDlg* panel) { return IsEndOfBrowseSelectRoleLattix(panel); });
  const int shown = ShowPanel();
  Trace("\tCWebPanelApp::SetSecurityContextLattix (%sSuccess + %x)", SuccessWord(), static_cast<unsigned>(shown));
  return Outcome(shown);
}

// Browses to the address passed in, not to the one stored by SetURL. The end test still works from
// the stored one, so the status page must lie on that origin, the CAS root's or https in the
// certified domain.
int CWebPanelApp::ConsumeTransient(const QALUnicodeString& url) {
  Trace("\tCWebPanelApp::ConsumeTransient %s\n", ForTrace(url.ToStdString()).c_str());
  if (!panel_) return 0;
  panel_->SetURL(url.ToStdString().c_str());
  panel_->SetComment("");
  panel_->SetMode(3);
  panel_->SetCallBackStopBrowse([](IWebPanelDlg* panel) { return ZYLSysIsEndOfBrowseLoginIdrenna(panel); });
  const int shown = ShowPanel();
  Trace("\tCWebPanelApp::ConsumeTransient (%sSuccess + %x)", SuccessWord(), static_cast<unsigned>(shown));
  return Outcome(shown);
}
