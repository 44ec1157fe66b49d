// "No web view": the browser entry points of the programs that do not show
// the login panel (every program but the hub). Built into a library of its
// own, ZYLSysNoWebView, which those programs link; the hub links the panel's
// entry points instead (zyl_sys_dlg_webview_entry_points.cpp). The choice is
// made when a program is linked, never at run time.
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"

bool IsWebview2EnvAvailable() { return false; }

ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString&, QALUnicodeString&) { return E_FAIL; }

ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString&, const QALUnicodeString&) { return E_FAIL; }

ZYLSysResult FuncDeleteAllCookieWebview2() { return E_FAIL; }
