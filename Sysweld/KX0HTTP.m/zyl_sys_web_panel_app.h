// The login facade: makes the chosen panel, fills it for one login, installs
// the test that ends that login and turns the panel's outcome into a result.
#pragma once

#include <cstdint>
#include <memory>

#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel.h"

// A panel factory: (ignored, parent window, extended style) -> a new panel or
// null. The browser panel and the legacy panel register theirs where they are
// built; none is registered in this build.
using ZYLSysPanelFactory = IWebPanelDlg* (*)(int, void*, std::uint32_t);
void ZYLSysRegisterPanelFactory(bool legacy, ZYLSysPanelFactory factory);
// The legacy panel is chosen when ZYLSysDlgDisableWebView is set (read once).
bool ZYLSysUsesLegacyPanel();

// The identity service's "authenticated" page in a panel: the legacy panel's
// text must be exactly "AUTHENTICATED", the browser panel's contain it.
bool ZYLSysIsEndOfBrowseLoginIdrenna(IWebPanelDlg* panel);

class CWebPanelApp {
 public:
  CWebPanelApp(bool passwordRequired, unsigned char creator, void* parentWindow, std::uint32_t extraExStyle);
  ~CWebPanelApp();
  CWebPanelApp(const CWebPanelApp&) = delete;
  CWebPanelApp& operator=(const CWebPanelApp&) = delete;

  static int SetURL(const char* url);
  static int SetComment(const char* comment);
  // 1 finished, 2 cancelled, 0x8007xxxx when the panel failed, 0 without a
  // panel.
  int LoginCAS(const char* user, const char* password);
  int ConsumeTransient(const QALUnicodeString& url);
  static bool IsCASLogin();
  bool HasPanel() const { return panel_ != nullptr; }

  std::uint32_t extraStyle = 0;
  std::uint32_t extraExStyle = 0;

  bool IsEndOfBrowseLoginCAS(IWebPanelDlg* panel);

 private:
  int Show();
  std::unique_ptr<IWebPanelDlg> panel_;
  unsigned char creator_ = 0;
};
