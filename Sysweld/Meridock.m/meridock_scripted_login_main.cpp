// Meridock with a scripted login panel, for the tests of the hub's test mode,
// its commands and its forwarding. Every login operation appends one line to
// the file "MERIDOCK_TEST_LOGIN_RECORD" names:
//   LoginCas <url> <user> <password> a=<arg a> Url=<arg Url> LoginWithUI=<0|1>
//   LoginLattix <url> <user> <password>
//   SetSecurityContext <url> <flag>
//   GetTransient <service>
// (a missing text is "-"). LoginCas, LoginLattix and GetTransient answer the
// number in "MERIDOCK_TEST_LOGIN_STATUS" (E_NOTIMPL when unset);
// ZYLSysCASUrlCheck answers the number in the file "MERIDOCK_TEST_CAS_FILE"
// names (0 when there is none) and records "CASUrlCheck". The other services
// answer as the stand-in does. (These definitions take the place of the
// stand-in's, whose object the linker then never pulls.)
// "MERIDOCK_TEST_HEAD_DEADLINE_MS" shortens the server's header deadline.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Sysweld/KX0HTTP.m/zyl_sys_login_services.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_server.h"
#include "Sysweld/Meridock.m/hub_program.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_args.h"

namespace {

const char* Text(const char* text) { return text != nullptr && *text != '\0' ? text : "-"; }

void Record(const std::string& line) {
  const char* record = std::getenv("MERIDOCK_TEST_LOGIN_RECORD");
  if (record == nullptr) return;
  std::ofstream(record, std::ios::app) << line << "\n";
}

std::string Argument(const char* name) {
  std::string value;
  int count = 0;
  if (ZYLSysTSGetArg(name, &count, &value) != 0) return "-";
  return value.empty() ? "\"\"" : value;
}

ZYLSysResult ScriptedStatus() {
  const char* status = std::getenv("MERIDOCK_TEST_LOGIN_STATUS");
  return status != nullptr ? std::atoi(status) : E_NOTIMPL;
}

}  // namespace

ZYLSysLoginRequest::ZYLSysLoginRequest(unsigned char creator, void* parentWindow)
    : creator_(creator), parentWindow_(parentWindow) {}

ZYLSysResult ZYLSysLoginRequest::LoginCas(const char* url, const char* user, const char* password, const char*) {
  int count = 0;
  Record(std::string("LoginCas ") + Text(url) + " " + Text(user) + " " + Text(password) + " a=" + Argument("a") +
         " Url=" + Argument("Url") + " LoginWithUI=" + (ZYLSysTSGetArg("LoginWithUI", &count, nullptr) == 0 ? "1" : "0"));
  return ScriptedStatus();
}

ZYLSysResult ZYLSysLoginRequest::LoginLattix(const char* url, const char* user, const char* password, const char*, int,
                                             const char*) {
  Record(std::string("LoginLattix ") + Text(url) + " " + Text(user) + " " + Text(password));
  return ScriptedStatus();
}

ZYLSysResult ZYLSysLoginRequest::GetTransient(const char* service, QALUnicodeString*, QALUnicodeString*, int) {
  Record(std::string("GetTransient ") + Text(service));
  return ScriptedStatus();
}

ZYLSysResult ZYLSysLoginRequest::SetSecurityContext(const char* url, const char*, bool disableAutoLogin) {
  if (std::getenv("MERIDOCK_TEST_LOGIN_RECORD") == nullptr) return E_FAIL;
  Record(std::string("SetSecurityContext ") + (url != nullptr ? url : "") + " " + (disableAutoLogin ? "1" : "0"));
  return 0;
}

ZYLSysResult ZYLSysCASUrlCheck(QALUnicodeString*, QALUnicodeString*, QALUnicodeString*, int) {
  Record("CASUrlCheck");
  const char* file = std::getenv("MERIDOCK_TEST_CAS_FILE");
  if (file == nullptr) return 0;
  std::ifstream in(file);
  long long value = 0;
  if (!(in >> value)) return 0;
  return static_cast<ZYLSysResult>(value);
}
bool ZYLSysHasIAMVersionHeader(QALHttpDriver*) { return false; }
bool QALSysUseWebView2() { return false; }
bool IsWebview2EnvAvailable() { return false; }
ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString&, QALUnicodeString&) { return E_FAIL; }
ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString&, const QALUnicodeString&) { return E_FAIL; }
ZYLSysResult FuncDeleteAllCookieWebview2() { return E_FAIL; }

int main(int argc, char** argv) {
  // The server's header deadline, shortened so that tests need not wait 10 s.
  if (const char* deadline = std::getenv("MERIDOCK_TEST_HEAD_DEADLINE_MS")) {
    QALSysSHServer::SetHeaderDeadlineForTesting(std::atoi(deadline));
  }
  return HubMain(argc, argv);
}
