// Opens the legacy login panel for its GUI test, one way per mode (the
// facade chooses the legacy panel: ZYLSysDlgDisableWebView must be set):
//   legacy_panel identity <url>
//     the transient login on <url> (its end: the identity service's status
//     page whose text is exactly "AUTHENTICATED"); "RESULT <n>"
//   legacy_panel lattix <url> <user> <password> <platform>
//     the data-management login; "RESULT <n>", "LOGONDONE true|false",
//     "USER <captured>", "PASSWORD <captured>"
//   legacy_panel cas <url>
//     the single-sign-on login on <url> (its end: the login host's ticket
//     address "/Cygnet?ticket="); "RESULT <n>"
//   legacy_panel builtin [<url>]
//     the panel alone on <url> (none: its built-in page), telling the text
//     of each finished page ("BODY <text>"); "RESULT <n>"
#include <cstdio>
#include <cstring>
#include <string>

#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_web_panel_dlg.h"

#ifdef LOGIN_PANEL_UBSAN_SUPPRESSIONS
// Defaults of the sanitizer (UBSAN_OPTIONS adds to them): JavaScriptCore's
// own shared pointers pass through our copy of the release function.
extern "C" const char* __ubsan_default_options() { return "suppressions=" LOGIN_PANEL_UBSAN_SUPPRESSIONS; }
#endif

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  ZYLSysRegisterLegacyPanel();
  if (mode == "identity" && argc == 3) {
    Say(std::string("LEGACY ") + (ZYLSysUsesLegacyPanel() ? "true" : "false"));
    CWebPanelApp app(false, 1, nullptr, 0);
    if (!app.HasPanel()) return 3;
    CWebPanelApp::SetURL(argv[2]);  // the login's host, as the requests set it
    Say("RESULT " + std::to_string(app.ConsumeTransient(QALUnicodeString::FromUTF8(argv[2]))));
    return 0;
  }
  if (mode == "cas" && argc == 3) {
    CWebPanelApp app(false, 1, nullptr, 0);
    if (!app.HasPanel()) return 3;
    CWebPanelApp::SetURL(argv[2]);
    CWebPanelApp::SetComment("");
    Say("RESULT " + std::to_string(app.LoginCAS("", "")));
    return 0;
  }
  if (mode == "lattix" && argc == 6) {
    CWebPanelApp app(true, 1, nullptr, 0);
    if (!app.HasPanel()) return 3;
    CWebPanelApp::SetURL(argv[2]);
    CWebPanelApp::SetComment("");
    Say("RESULT " + std::to_string(app.LoginLattix(argv[3], argv[4], argv[5])));
    Say(std::string("LOGONDONE ") + (app.LogonDone() ? "true" : "false"));
    Say("USER " + app.LoginLattixGetUserName().ToStdString());
    Say("PASSWORD " + app.LoginLattixGetUserPassword().ToStdString());
    return 0;
  }
  if (mode == "builtin" && (argc == 2 || argc == 3)) {
    IWebPanelDlg* made = CWebPanelDlg::Create(0, nullptr, 0);
    if (made == nullptr) return 3;
    if (argc == 3) made->SetURL(argv[2]);
    made->SetMode(2);
    made->SetCallBackStopBrowse([](IWebPanelDlg* panel) {
      QALUnicodeString text;
      if (panel->GetHTML(text) >= 0) Say("BODY " + OneLine(text.ToStdString()));
      return false;
    });
    Say("RESULT " + std::to_string(made->ShowModal()));
    delete made;
    return 0;
  }
  return 2;
}
