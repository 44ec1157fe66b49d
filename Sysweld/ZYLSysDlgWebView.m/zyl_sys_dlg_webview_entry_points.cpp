// The browser entry points of the hub: the cookie store reaches the login
// panel's browser through them (zyl_sys_login_services.h). Linked into
// Meridock only, as objects of their own; every other program links the
// "no web view" library instead. Nothing here is entered in the static table
// of functions bound by name, so a look-up of these names in another program
// stays unbound.
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview.h"

bool IsWebview2EnvAvailable() { return dlg_webview::IsWebview2EnvAvailable(); }

ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString& url, QALUnicodeString& scratch) {
  return dlg_webview::FuncGetCookiesWebView2(url, scratch);
}

ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString& url, const QALUnicodeString& cookieLine) {
  return dlg_webview::FuncSetCookiesWebView2(url, cookieLine);
}

ZYLSysResult FuncDeleteAllCookieWebview2() { return dlg_webview::FuncDeleteAllCookieWebview2(); }
