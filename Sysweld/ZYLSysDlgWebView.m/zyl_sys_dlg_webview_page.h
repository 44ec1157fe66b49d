// What a login window does with its page, on the panel UI thread: it follows
// the navigations (hides the window, asks the owner's stop-browse test, ends
// the login by cancelling the navigation that reached its end), reads each
// finished page's markup for the owner, shows the window when the page needs
// the person, fills and submits the login form, takes the login message a
// page posts, answers client-certificate requests and shows the page's icon.
//
// Pages get scripts and may talk to the host only on the login's own
// origins (ZYLSysIsLoginOrigin: the start URL's and the CAS root's, and
// https pages inside the platform's certified domain, the rule of the
// login's stop-browse tests), judged by the view's own address, never by
// what a page says of itself. Frames are
// only traced: they never end a login; nor does a load whose road (the page
// that started it, every redirecting answer) left the login's origins
// (ZYLSysLoginRoad), and a redirect of such a road that would end it is
// stopped before its request leaves. The markup is read on the login's own
// pages only, at most 1 MiB of it. Passwords never reach the traces.
#pragma once

#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "platform/browser_host.h"

class SimpleDlg;

// The panel object that a login window belongs to during a login.
class SimpleDlgOwner {
 public:
  virtual ~SimpleDlgOwner() = default;
  // The caller's stop-browse test (false without one).
  virtual bool StopBrowse() = 0;
  // The page's markup as the engine gives it: JSON text of a string.
  virtual void SetHTML(const QALUnicodeString& html) = 0;
  // The user name and password of the page's login message.
  virtual void SetCaptured(const QALUnicodeString& user, const QALUnicodeString& password) = 0;
};

struct SimpleDlgPage {
  // A page of the login begun at `startUrl`: ZYLSysIsLoginOrigin with the
  // CAS root and `certifiedDomain` (none when empty).
  static bool IsAllowed(const std::string& uri, const std::string& startUrl, const std::string& certifiedDomain = "");
  // The engine's allow-list of the page scripts: "https://host/*" for the
  // start URL's and the CAS root's hosts ("http://" for a start URL on http)
  // and "https://*.domain/*" for the certified domain. The engine's patterns
  // carry no port: the scripts check the origin themselves (Guarded), and
  // the host checks every message's page (IsAllowed).
  static std::vector<std::string> Patterns(const std::string& startUrl, const std::string& certifiedDomain = "");

  // The script that reports every change of document.cookie to the host.
  static const std::string& CookieChangeScript();
  // The autofill: the values JSON-encoded, the delay in milliseconds.
  static std::string AutofillScript(const std::string& user, const std::string& password, unsigned delayMs);
  // The same with the values as "***", for the trace.
  static std::string MaskedAutofillScript(const std::string& user, const std::string& password, unsigned delayMs);
  // The script that reads a page's markup for the end-of-login test: the
  // document's outer HTML as a string, or null when it is longer than 1 MiB
  // characters (no end page is).
  static const std::string& MarkupScript();
  // ZYLSysDlgJavaScriptTimer as milliseconds (0…60000); without it 500, or
  // 5000 when ReplayPurify is set; settled once per process.
  static unsigned AutofillDelay();
  // Wraps `script` so that it runs only while the document is a page
  // IsAllowed takes (a navigation may commit between asking and running).
  static std::string Guarded(const std::string& script, const std::string& startUrl,
                             const std::string& certifiedDomain = "");

  // At the controller's arrival: the window's page events.
  static void Subscribe(platform::BrowserBackend& backend, SimpleDlg& dlg);
  // At each navigation the host starts: the scripts of the login's hosts.
  static void PreparePage(platform::BrowserBackend& backend, SimpleDlg& dlg);

  // The handlers (public for the tests' fake engine).
  static bool ForeignTicketNavigation(SimpleDlg& dlg, const std::string& uri, const std::string& shown);
  static bool OnNavigationStarting(platform::BrowserBackend& backend, SimpleDlg& dlg,
                                   const platform::BrowserNavigation& navigation);
  static void OnNavigationCompleted(platform::BrowserBackend& backend, SimpleDlg& dlg);
  static void OnMarkup(platform::BrowserBackend& backend, SimpleDlg& dlg, bool ok, const std::string& json);
  static int ExecuteJSUserPasswordSubmit(platform::BrowserBackend& backend, SimpleDlg& dlg);
  static int OnWebMessageReceived(platform::BrowserBackend& backend, SimpleDlg& dlg,
                                  const platform::BrowserMessage& message);
  static int OnClientCertificate(platform::BrowserBackend& backend, SimpleDlg& dlg,
                                 const platform::BrowserCertificateRequest& request);
  static void OnTlsError(platform::BrowserBackend& backend, SimpleDlg& dlg, const std::string& uri);
  static void OnFavicon(platform::BrowserBackend& backend, SimpleDlg& dlg, const std::string& uri,
                        const std::vector<unsigned char>& png);
  // Result 1, the login done, the window closed (after the current event).
  static void EndLogin(platform::BrowserBackend& backend, SimpleDlg& dlg);
  // The window shown as the page handling shows it: centred and scaled to
  // the desktop's resolution, or at its current size.
  static void Show(platform::BrowserBackend& backend, SimpleDlg& dlg, bool scaled);
};
