// Meridock: the communication hub of a user's session (hub_main.h). Its
// logins show the browser login panel (Sysweld/ZYLSysDlgWebView.m), or the
// legacy one when ZYLSysDlgDisableWebView is set (Sysweld/ZYLSysDlg.m).
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"
#include "Sysweld/Meridock.m/hub_program.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_web_panel_dlg.h"
#include "Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview.h"

int main(int argc, char** argv) {
  // The legacy login panel, for the logins without the browser panel.
  ZYLSysRegisterLegacyPanel();
  ZYLSysRegisterPanelFactory(false, &DlgWebViewPanelFactory);
  return HubMain(argc, argv);
}
