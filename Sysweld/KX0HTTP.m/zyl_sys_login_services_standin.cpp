// The stand-in of the login web panel's services (see the header).
#include <cstdlib>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_sso.h"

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

bool QALSysUseWebView2() { return false; }

bool IsWebview2EnvAvailable() { return false; }

ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString&, QALUnicodeString&) { return E_FAIL; }

ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString&, const QALUnicodeString&) { return E_FAIL; }

ZYLSysResult FuncDeleteAllCookieWebview2() { return E_FAIL; }
