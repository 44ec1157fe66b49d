// The cookie exchange between the login panel's browser and the process's
// cookie store (QALSysSetCookie), run through the main controller (a
// SimpleDlg) on the panel UI thread:
// - the store asks for the browser's cookies of a URL (SimpleDlg::
//   RequestCookies): they are filed, each with flags 6 (bit 4 keeps the store
//   from handing them back to the browser), before the request returns;
// - the store writes a cookie into the browser (SimpleDlg::
//   SetCookiesForQALHttpClient); a cookie that its URL may not set, or that
//   the browser refuses, fails the write;
// - the store burns the browser's cookies (SimpleDlg::DeleteAllCookie);
// - a page's script writes document.cookie: the page reports the change
//   ("VqprevCOOKIES<old>VqnewCOOKIES<new>VqnewCOOKIESend"); the changed
//   cookie is found by comparing both lists as name -> value maps and, when
//   persistent, filed with flags 6;
// - a response's Set-Cookie: the engine shows no response headers to this
//   side, so the jar's change notification is compared with the last
//   snapshot of the jar (empty when the watch starts: what the jar holds
//   then is filed too) and what changed is filed with flags 6. A cookie that
//   scripts can read and that ends with the session is left out of that
//   path: it may be a script's own session cookie, which the exchange keeps
//   out of the store, and the store still gets it when it asks for the
//   URL's cookies.
// Traces show a cookie as its name and the length of its value.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "platform/browser_cookies.h"
#include "platform/browser_host.h"

class SimpleDlg;

// The flags of every cookie the browser hands to the store.
inline constexpr unsigned kDlgWebViewCookieFlags = 6;
// The longest cookie-change message taken.
inline constexpr std::size_t kCookieChangeMessageMax = 256 * 1024;

// Where cookies from the browser are filed: QALSysSetCookie, or a test's
// recording sink (an empty function restores QALSysSetCookie).
using DlgWebViewCookieSink = std::function<ZYLSysResult(const char* url, const char* text, unsigned flags)>;
void SetDlgWebViewCookieSinkForTest(DlgWebViewCookieSink sink);

// A page message that reports a change of document.cookie.
bool IsCookieChangeMessage(std::string_view message);

// UI thread, for the page message handler: reads the source URL's cookies
// and files the changed one (its name from the message), unless it is a
// session cookie. 0 once the read is asked; E_FAIL for a malformed or
// oversized message or without a cookie jar.
int SimpleDlgCookieChangeMessage(SimpleDlg& dlg, platform::BrowserBackend& backend, const std::string& sourceUrl,
                                 const std::string& message);

// UI thread: the completions of the cookie reads (the browser's answer).
// Both file with flags 6; CopyChangedCookie only the persistent cookies
// named exactly `name`. The number filed.
int GetCookiesForQALHttpClient(platform::BrowserWindowId window, const std::string& url, int error,
                               const std::vector<platform::BrowserCookie>& cookies);
int CopyChangedCookie(platform::BrowserWindowId window, const std::string& url, const std::string& name, int error,
                      const std::vector<platform::BrowserCookie>& cookies);

// UI thread: watches the backend's cookie jar for changes (once per jar;
// again after the panel is reset). Called when a panel's web view is ready.
void SimpleDlgWatchCookies(platform::BrowserBackend& backend);

// The caller's thread (not the UI thread), at the end of a login that
// succeeded, before it answers: the jar is read now and what changed since
// the last read is filed, as a change notification would. The engine's
// notifications stop for good once its network process has ended (the
// engine starts another one, but what watched the first is not renewed and
// no notice of it is given): this read is what brings a later login's
// cookies to the store. Returns once filed, or at the panel's request
// deadline, or at once without a watched jar.
void SimpleDlgFileJarAtLoginEnd();
