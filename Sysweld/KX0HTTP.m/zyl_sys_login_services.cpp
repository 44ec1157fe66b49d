// The login web panel's services that every program shares (see the header):
// the identity service's user check, the IAM header test and whether the
// cookie store works through the panel's browser.
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"

#include <cstdlib>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_web_panel_app.h"

ZYLSysResult ZYLSysCASUrlCheck(QALUnicodeString* user, QALUnicodeString* email, QALUnicodeString* answer,
                               int keepBody) {
  std::string body;
  const ZYLSysResult result = ZYLSysCASCheckRoot(user, email, &body, keepBody == 1);
  if (answer != nullptr) *answer = QALUnicodeString::FromUTF8(body);
  return result;
}

bool ZYLSysHasIAMVersionHeader(QALHttpDriver* driver) {
  if (driver == nullptr) return false;
  char* value = nullptr;
  std::size_t length = 0;
  const ZYLSysResult result = driver->GetResponseHeaders(&value, &length, nullptr, 0xFFFF, "X-VQ-IAM-VERSION:");
  const bool found = result >= 0 || value != nullptr;
  std::free(value);
  return found;
}

bool QALSysUseWebView2() { return !ZYLSysUsesLegacyPanel() && IsWebview2EnvAvailable(); }
