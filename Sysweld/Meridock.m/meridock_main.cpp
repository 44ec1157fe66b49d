// Meridock: the communication hub of a user's session (hub_main.h).
#include "Sysweld/Meridock.m/hub_program.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_web_panel_dlg.h"

int main(int argc, char** argv) {
  // The legacy login panel, for the logins without the browser panel.
  ZYLSysRegisterLegacyPanel();
  return HubMain(argc, argv);
}
