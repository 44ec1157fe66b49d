// The browser panel's runtime check and its one web context. On Linux the
// engine is WebKitGTK: it is "installed" when the panel UI thread could open
// the display and a web view starts; nothing is downloaded or installed. The
// context keeps its data in the user's web-view folder, which must be the
// user's own (0700, no link, owner = uid) with its cookie store 0600;
// otherwise there is no panel.
#pragma once

#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dpi.h"
#include "platform/browser_host.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview.h"

// DlgWebView (the panel and its runtime check): zyl_sys_dlg_webview.h.

class DlgWebViewEnv {
 public:
  // UI thread: makes the web context with the user-data folder, the cookie
  // store and the language.
  static bool GetEnvironment(platform::BrowserBackend& backend);
  // The user-data sub-folder for a DPI awareness context: "AWARE_PM2/",
  // "AWARE_PM/" or "AWARE/".
  static std::string UserDataSubFolder(ZYLSysDpiAwarenessContext context);
  // "en_US.UTF-8" -> "en-US", "de_DE@euro" -> "de-DE", "fr" -> "fr"; empty
  // for "C", "POSIX", an empty value or one that is not a language tag.
  static std::string LanguageTag(std::string_view locale);
  // Makes `base` + sub-folder the user's private folder (0700) and its
  // cookie store "cookies.sqlite" a private file (0600). E_FAIL when the
  // folder or the file is a link, another user's or not what it should be.
  // The user's client certificates ($XDG_DATA_HOME/Quorvane/
  // ClientCertificates): PEM files with certificate and key, PKCS#12 files
  // without a password; used only while the folder is the user's own, 0700.
  static std::string ClientCertificateFolder();
  static ZYLSysResult PrepareUserDataFolder(const std::string& base, const std::string& subFolder,
                                            std::string& folder, std::string& cookieFile);
};
