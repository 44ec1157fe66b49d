/*
 * Turns the facade's panel calls into work on a SimpleDlg, and keeps the URL, markup, stop-browse
 * callback and captured credentials in the panel itself under its mutex. A login first brings the
 * browser's cookies in line with the store through the process-wide main controller, then copies
 * the stored URL into the dialog and runs it. While the page is open, the dialog calls back
 * through the nested Owner, which writes into the same fields that the getters read. The cookie
 * functions at the end need no panel: they work on the main controller, which each of them obtains
 * first.
 */
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview.h"

#include <cstdint>
#include <string>
#include <utility>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_private_cookie_cache.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_panel_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_simple_dlg.h"

namespace {

// May give null, so callers test the pointer before printing.
ZYLSysTracer* Trace() { return ZYLSysWebViewTrace(); }

// URLs may carry tickets or credentials in their query: traced masked.
std::string UrlForTrace(const QALUnicodeString& url) { return QALHttpMaskForTrace(url.NarrowView()); }

// Guards the set-up of the one main controller that all panels share; a panel's own mutex_ covers
// only that panel's fields.
std::mutex g_controllerMutex;

}  // namespace

// Only a negative result of RequestWindow counts as failure. The half-built panel is then simply
// deleted, since the destructor copes with a null dialog as well as with one that has no window.
DlgWebView* DlgWebView::Create(int /*unused*/, platform::BrowserWindowId parent, std::uint32_t exStyle) {
  if (!IsWebView2Installed()) return nullptr;
  auto* panel = new DlgWebView();
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("DlgWebView::DlgWebView (CWndParent=<%p>)", reinterpret_cast<void*>(parent));
  }
  panel->dialog_ = SimpleDlg::Create(parent);
  if (panel->dialog_ != nullptr) {
    panel->dialog_->SetDlgStyle(exStyle, kSimpleDlgExStyleIndex);
    panel->dialog_->SetHiddenMode(false);
    panel->dialog_->SetURL(QALUnicodeString());
    panel->dialog_->SetOwner(&panel->owner_);
  }
  // The result is not looked at: a missing main controller does not stop the panel from being
  // made.
  functionCreateMainControler();
  if (panel->dialog_ == nullptr || panel->dialog_->RequestWindow(true) < 0) {
    // No window: the facade gets no panel rather than one that cannot show.
    delete panel;
    return nullptr;
  }
  return panel;
}

IWebPanelDlg* DlgWebViewPanelFactory(int unused, void* parent, std::uint32_t exStyle) {
  // The pointer carries a window id and is never dereferenced; it passes through uintptr_t because
  // static_cast cannot turn a pointer into an integer.
  return DlgWebView::Create(unused, static_cast<platform::BrowserWindowId>(reinterpret_cast<std::uintptr_t>(parent)),
                            exStyle);
}

DlgWebView::~DlgWebView() {
  if (ZYLSysTracer* trace = Trace()) trace->Print("DlgWebView::~DlgWebView");
  if (dialog_ != nullptr) {
    // The owner is a member of this panel, so the dialog has to let go of it before the panel's
    // memory goes away.
    dialog_->SetOwner(nullptr);
    DeleteSimpleDlg(dialog_);
    dialog_ = nullptr;
  }
}

SimpleDlg* DlgWebView::functionCreateMainControler() {
  ZYLSysTracer* trace = Trace();
  if (trace) trace->Print("\tfunctionCreateMainControler");
  if (!IsWebView2Installed()) return nullptr;
  if (trace) trace->Print("\tDlgWebView::functionCreateMainControler");
  const std::lock_guard<std::mutex> lock(g_controllerMutex);
  SimpleDlg* main = SimpleDlg::GetMainControler();
  if (main != nullptr) {
    // Done on every call, not just the first: the controller is put back to hidden, blank and
    // ownerless before its thread is asked for, so no state of an earlier use carries over in
    // these settings.
    main->SetHiddenMode(true);
    if (trace) trace->Print("\tDlgWebView::functionCreateMainControler2");
    main->SetURL(QALUnicodeString::FromUTF8("about:blank"));
    main->SetOwner(nullptr);
    StartSimpleDlgThread(main);
  }
  return main;
}

// The order matters: the browser is emptied before the store is copied into it, as a later delete
// would also remove the cookies just copied. With a shared session nothing is touched. If no
// private cache opens, only the reload is skipped and the copy still runs.
void DlgWebView::PrepareCookies() {
  ZYLSysTracer* trace = Trace();
  if (QALHttpTools::IsCookieShareSession(trace)) return;
  QALSysCookieMaster::LoadPrivateCacheOnce(trace);
  if (SimpleDlg* main = functionCreateMainControler()) main->DeleteAllCookie();
  ZYLSysPrivateCookieCache* cache = ZYLSysPrivateCookieCache::Open(trace);
  if (cache != nullptr) {
    ZYLSysPrivateCookieCache::Reload(&cache, trace, 0);
    ZYLSysPrivateCookieCache::Destroy(&cache);
  }
  QALSysCookieMaster::CopyToWebView();
}

// Needs a non-null dialog_, which both callers check. The URL is copied out and the lock released
// before the dialog is called, because the owner's callbacks take the same non-recursive mutex.
void DlgWebView::PrepareLogin() {
  QALUnicodeString url;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    url = url_;
  }
  dialog_->SetURL(url);
  dialog_->SetHiddenMode(false);
  dialog_->SetOwner(&owner_);
}

int DlgWebView::ShowModal() {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::ShowModal (HWND=%p)",
                 reinterpret_cast<void*>(dialog_ != nullptr ? dialog_->Window() : 0));
  }
  if (dialog_ == nullptr) return E_FAIL;
  PrepareCookies();
  PrepareLogin();
  const int shown = dialog_->ShowModal();
  // A negative value is passed on as the error. Otherwise the dialog's result decides: 1 gives 1,
  // and anything else, such as 0 or -1, gives 2.
  if (shown < 0) return shown;
  return dialog_->Result() == 1 ? 1 : 2;
}

int DlgWebView::CreateModeless() {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::CreateModeless (HWND=%p)",
                 reinterpret_cast<void*>(dialog_ != nullptr ? dialog_->Window() : 0));
  }
  if (dialog_ == nullptr) return E_FAIL;
  PrepareCookies();
  PrepareLogin();
  // The dialog's own result is dropped, so the 1 returned tells the caller only that the panel had
  // a dialog.
  dialog_->CreateModeless();
  return 1;
}

int DlgWebView::SetDlgName(const QALUnicodeString& name) {
  return dialog_ != nullptr ? dialog_->SetDlgName(name) : E_FAIL;
}

int DlgWebView::SetURL(const char* url) {
  IWebPanelDlg& panel = *this;
  return panel.SetURL(QALUnicodeString::FromUTF8(url != nullptr ? url : ""));
}

// An empty URL is accepted but ignored, so the previous one stays; the char overload turns null
// into empty and thus behaves the same.
int DlgWebView::SetURL(const QALUnicodeString& url) {
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tDlgWebView::SetURL (Url=<%s>)", UrlForTrace(url).c_str());
  if (url.IsEmpty()) return S_OK;
  const std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
  currentUrl_ = url;
  return S_OK;
}

// Goes to the dialog only. GetUsername does not return this value, but the one captured from the
// page; the password works alike.
int DlgWebView::SetUsername(const QALUnicodeString& user) {
  return dialog_ != nullptr ? dialog_->SetUsername(user) : E_FAIL;
}

int DlgWebView::SetPassword(const QALUnicodeString& password) {
  return dialog_ != nullptr ? dialog_->SetPassword(password) : E_FAIL;
}

int DlgWebView::SetPlatform(const QALUnicodeString& platform) {
  return dialog_ != nullptr ? dialog_->SetPlatform(platform) : E_FAIL;
}

// Null clears the comment, whereas a null URL leaves the old one in place.
int DlgWebView::SetComment(const char* comment) {
  IWebPanelDlg& panel = *this;
  return panel.SetComment(QALUnicodeString::FromUTF8(comment != nullptr ? comment : ""));
}

int DlgWebView::SetComment(const QALUnicodeString& comment) {
  const std::lock_guard<std::mutex> lock(mutex_);
  comment_ = comment;
  return S_OK;
}

int DlgWebView::SetHTML(const QALUnicodeString& html) {
  // Page markup may hold what a person typed: its size only.
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::SetHTML (Html=<%d bytes>)", static_cast<int>(html.GetNarrowLength()));
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  html_ = html;
  return S_OK;
}

int DlgWebView::SetHtml(const char* html) {
  IWebPanelDlg& panel = *this;
  return panel.SetHTML(QALUnicodeString::FromUTF8(html != nullptr ? html : ""));
}

int DlgWebView::SetMode(unsigned /*mode*/) { return S_OK; }

int DlgWebView::SetCallBackStopBrowse(ZYLSysStopBrowse stop) {
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::SetCallBackStopBrowse (Callback=<%u>)", stop ? 1u : 0u);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // An empty callback is allowed and switches the test off: Owner::StopBrowse then answers false.
  stopBrowse_ = std::move(stop);
  return S_OK;
}

int DlgWebView::GetDlgName(QALUnicodeString& name) {
  return dialog_ != nullptr ? dialog_->GetDlgName(name) : E_FAIL;
}

int DlgWebView::GetURL(QALUnicodeString& url) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    url = url_;
  }
  if (ZYLSysTracer* trace = Trace()) trace->Print("\tDlgWebView::GetURL (Url=<%s>)", UrlForTrace(url).c_str());
  return S_OK;
}

// Gives the URL last set by the caller, not the place the page has reached; GetCurNavURL asks the
// dialog for that.
int DlgWebView::GetCurURL(QALUnicodeString& url) {
  const std::lock_guard<std::mutex> lock(mutex_);
  url = currentUrl_;
  return S_OK;
}

int DlgWebView::GetCurNavURL(QALUnicodeString& url) {
  if (dialog_ == nullptr) return E_FAIL;
  url = dialog_->GetCurNavURL();
  return S_OK;
}

int DlgWebView::GetHTML(QALUnicodeString& html) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    html = html_;
  }
  if (ZYLSysTracer* trace = Trace()) {
    trace->Print("\tDlgWebView::GetHTML (Html=<%d bytes>)", static_cast<int>(html.GetNarrowLength()));
  }
  return S_OK;
}

// Reports success and leaves the caller's string as it was.
int DlgWebView::GetCookies(QALUnicodeString& /*cookies*/) { return S_OK; }

// Empty until the page handling has delivered credentials through Owner::SetCaptured.
QALUnicodeString DlgWebView::GetUsername() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return user_;
}

QALUnicodeString DlgWebView::GetPassword() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return password_;
}

void DlgWebView::SetPasswordRequired(bool required) {
  const std::lock_guard<std::mutex> lock(mutex_);
  passwordRequired_ = required;
}

bool DlgWebView::GetLogonDone() { return dialog_ != nullptr && dialog_->LogonDone(); }

void DlgWebView::SetLogonDone(bool done) {
  if (dialog_ != nullptr) dialog_->SetLogonDone(done);
}

int DlgWebView::SetDlgStyle(std::uint32_t style, int index) {
  return dialog_ != nullptr ? dialog_->SetDlgStyle(style, index) : E_FAIL;
}

int DlgWebView::GetDlgStyle(std::uint32_t* style, int index) {
  if (dialog_ == nullptr) return E_FAIL;
  const int got = dialog_->GetDlgStyle(style, index);
  if (ZYLSysTracer* trace = Trace()) {
    // The style is read after the dialog's call, so the trace shows what the caller gets, or 0
    // when a null pointer was passed.
    trace->Print("\tDlgWebView::GetDlgStyle (Index=<%X>, Style=<%X>)", static_cast<unsigned>(index),
                 style != nullptr ? *style : 0u);
  }
  return got;
}

void DlgWebView::Destroy() {
  if (dialog_ != nullptr) dialog_->Destroy();
}

bool DlgWebView::IsVisible() { return dialog_ != nullptr && dialog_->IsVisible(); }

// Without a dialog this gives 0, not the E_FAIL of the setters.
int DlgWebView::Restore() { return dialog_ != nullptr ? dialog_->Restore() : 0; }

int DlgWebView::Close() {
  if (dialog_ != nullptr) dialog_->Close();
  return S_OK;
}

bool DlgWebView::Owner::StopBrowse() {
  // The callback is copied under the lock but run outside it, since it receives the panel and may
  // call getters such as GetURL that lock the same mutex; holding it here would deadlock.
  ZYLSysStopBrowse stop;
  {
    const std::lock_guard<std::mutex> lock(panel_.mutex_);
    stop = panel_.stopBrowse_;
  }
  return stop ? stop(&panel_) : false;
}

void DlgWebView::Owner::SetHTML(const QALUnicodeString& html) {
  IWebPanelDlg& panel = panel_;
  // No lock is taken here because the panel's SetHTML takes it itself.
  panel.SetHTML(html);
}

void DlgWebView::Owner::SetCaptured(const QALUnicodeString& user, const QALUnicodeString& password) {
  const std::lock_guard<std::mutex> lock(panel_.mutex_);
  panel_.user_ = user;
  panel_.password_ = password;
}

namespace dlg_webview {

ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString& url, QALUnicodeString& /*unused*/) {
  SimpleDlg* main = DlgWebView::functionCreateMainControler();
  return main != nullptr ? main->RequestCookies(url) : E_FAIL;
}

ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString& url, const QALUnicodeString& cookieText) {
  SimpleDlg* main = DlgWebView::functionCreateMainControler();
  if (main == nullptr) return E_FAIL;
  static constexpr std::string_view kPrefix = "Set-Cookie: ";
  // The search is case-sensitive and matches anywhere in the text. "a=1; Path=/" is sent as
  // "Set-Cookie: a=1; Path=/", while "Set-Cookie: a=1" goes through unchanged.
  if (cookieText.NarrowView().find(kPrefix) != std::string_view::npos) {
    return main->SetCookiesForQALHttpClient(url, cookieText);
  }
  return main->SetCookiesForQALHttpClient(url, QALUnicodeString::FromUTF8(std::string(kPrefix) + std::string(cookieText.NarrowView())));
}

ZYLSysResult FuncDeleteAllCookieWebview2() {
  SimpleDlg* main = DlgWebView::functionCreateMainControler();
  return main != nullptr ? main->DeleteAllCookie() : E_FAIL;
}

bool IsWebview2EnvAvailable() { return true; }

}  // namespace dlg_webview
