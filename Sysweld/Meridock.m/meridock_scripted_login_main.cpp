// Meridock with a scripted login panel, for the tests of the hub's test mode:
// LoginLattix answers the number in "MERIDOCK_TEST_LOGIN_STATUS"; every
// SetSecurityContext is recorded as a line "SetSecurityContext <url> <flag>"
// in the file "MERIDOCK_TEST_LOGIN_RECORD" names. The other services answer
// as the stand-in does. (These definitions take the place of the stand-in's,
// whose object the linker then never pulls.)
#include <cstdio>
#include <cstdlib>

#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/Meridock.m/hub_program.h"

ZYLSysLoginRequest::ZYLSysLoginRequest(unsigned char creator, void* parentWindow)
    : creator_(creator), parentWindow_(parentWindow) {}

ZYLSysResult ZYLSysLoginRequest::LoginCas(const char*, const char*, const char*, const char*) { return E_NOTIMPL; }

ZYLSysResult ZYLSysLoginRequest::LoginLattix(const char*, const char*, const char*, const char*, int, void*) {
  const char* status = std::getenv("MERIDOCK_TEST_LOGIN_STATUS");
  return status != nullptr ? std::atoi(status) : E_NOTIMPL;
}

ZYLSysResult ZYLSysLoginRequest::GetTransient(const char*, QALUnicodeString*, QALUnicodeString*, int) {
  return E_NOTIMPL;
}

ZYLSysResult ZYLSysLoginRequest::SetSecurityContext(const char* url, const char*, bool disableAutoLogin) {
  const char* record = std::getenv("MERIDOCK_TEST_LOGIN_RECORD");
  if (record == nullptr) return E_FAIL;
  std::FILE* file = std::fopen(record, "a");
  if (file == nullptr) return E_FAIL;
  std::fprintf(file, "SetSecurityContext %s %d\n", url != nullptr ? url : "", disableAutoLogin ? 1 : 0);
  std::fclose(file);
  return 0;
}

ZYLSysResult ZYLSysCASUrlCheck(QALUnicodeString*, QALUnicodeString*, QALUnicodeString*, int) { return E_NOTIMPL; }
bool ZYLSysHasIAMVersionHeader(QALHttpDriver*) { return false; }
bool QALSysUseWebView2() { return false; }
bool IsWebview2EnvAvailable() { return false; }
ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString&, QALUnicodeString&) { return E_FAIL; }
ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString&, const QALUnicodeString&) { return E_FAIL; }
ZYLSysResult FuncDeleteAllCookieWebview2() { return E_FAIL; }

int main(int argc, char** argv) { return HubMain(argc, argv); }
