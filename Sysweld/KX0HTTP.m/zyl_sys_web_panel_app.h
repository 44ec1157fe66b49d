// The login facade: makes the chosen panel, fills it for one login, installs
// the test that ends that login and turns the panel's outcome into a result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"

// A panel factory: (ignored, parent window, extended style) -> a new panel or
// null. The browser panel and the legacy panel register theirs where they are
// built; none is registered in this build.
using ZYLSysPanelFactory = IWebPanelDlg* (*)(int, void*, std::uint32_t);
void ZYLSysRegisterPanelFactory(bool legacy, ZYLSysPanelFactory factory);
// The legacy panel is chosen when ZYLSysDlgDisableWebView is set, even to
// the empty text (read once).
bool ZYLSysUsesLegacyPanel();

// Reads a cookie of the panel's browser for a URL (name and value); false
// when there is none. Registered by the browser panel where it is built; the
// data-management login's end test reads the CAS cookie through it.
using ZYLSysPanelCookieReader = bool (*)(const std::string& url, const std::string& name, std::string* value);
void ZYLSysRegisterPanelCookieReader(ZYLSysPanelCookieReader reader);

// The identity service's "authenticated" page in a panel: the legacy panel's
// text must be exactly "AUTHENTICATED", the browser panel's contain it.
bool ZYLSysIsEndOfBrowseLoginIdrenna(IWebPanelDlg* panel);

class CWebPanelApp {
 public:
  CWebPanelApp(bool passwordRequired, unsigned char creator, void* parentWindow, std::uint32_t extraExStyle);
  ~CWebPanelApp();
  CWebPanelApp(const CWebPanelApp&) = delete;
  CWebPanelApp& operator=(const CWebPanelApp&) = delete;

  // The URL and the comment of the next login, process-wide.
  static int SetURL(const char* url);
  static int SetComment(const char* comment);
  // Each login: 1 finished, 2 cancelled, 0x8007xxxx when the panel failed,
  // 0 without a panel.
  int LoginCAS(const char* user, const char* password);
  // The data-management application's login; on 1 the user name and
  // password the panel captured are kept.
  int LoginLattix(const char* user, const char* password, const char* platform);
  // The application's role (security context) selection page.
  int SetSecurityContextLattix();
  int ConsumeTransient(const QALUnicodeString& url);
  QALUnicodeString LoginLattixGetUserName() const { return user_; }
  QALUnicodeString LoginLattixGetUserPassword() const { return password_; }
  bool LogonDone() const { return logonDone_; }
  // A single-sign-on ticket or CAS cookie was seen (process-wide).
  static bool IsCASLogin();
  static void SetCASLogin(bool seen);
  bool HasPanel() const { return panel_ != nullptr; }

  std::uint32_t extraStyle = 0;
  std::uint32_t extraExStyle = 0;

  // The tests that end each login, run by the panel while it browses.
  bool IsEndOfBrowseLoginCAS(IWebPanelDlg* panel);
  bool IsEndOfBrowseLoginLattix(IWebPanelDlg* panel);
  bool IsEndOfBrowseSelectRoleLattix(IWebPanelDlg* panel);

 private:
  // Adds the extra styles and shows the panel: its result.
  int ShowPanel();
  // A result other than 1 clears the panel's logon-done flag and becomes 2
  // or 0x8007xxxx.
  int Outcome(int shown);
  std::unique_ptr<IWebPanelDlg> panel_;
  unsigned char creator_ = 0;
  bool logonDone_ = false;
  int lastError_ = 0;  // the system error right after ShowModal
  QALUnicodeString user_;
  QALUnicodeString password_;
};
