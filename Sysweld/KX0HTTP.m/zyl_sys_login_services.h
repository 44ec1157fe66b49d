// The login web panel's services that the hub, the HTTP stack, the cookie
// store and the tenant discovery call. ZYLSysCASUrlCheck asks the identity
// service (zyl_sys_sso.h), ZYLSysHasIAMVersionHeader asks the client's
// response headers, QALSysUseWebView2 is true when the legacy panel is not
// chosen and the browser is available (zyl_sys_login_services.cpp). The
// browser entry points (IsWebview2EnvAvailable and the three cookie
// functions) come from the program's link: the hub links the browser panel's
// (Sysweld/ZYLSysDlgWebView.m/zyl_sys_dlg_webview_entry_points.cpp), every
// other program the library ZYLSysNoWebView (zyl_sys_login_services_standin.cpp:
// false and E_FAIL). The login requests themselves are
// zyl_sys_login_request.cpp: through the hub where one is on, else within the
// process (the form login, or the facade's panel, zyl_sys_web_panel_app.h).
#pragma once

#include <cstdint>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALHttpDriver;

// One login operation, made on the stack.
class ZYLSysLoginRequest {
 public:
  // `creator` is the creator flag byte; the parent window is an opaque value
  // (0: none).
  ZYLSysLoginRequest(unsigned char creator, void* parentWindow);
  ~ZYLSysLoginRequest() = default;
  ZYLSysLoginRequest(const ZYLSysLoginRequest&) = delete;
  ZYLSysLoginRequest& operator=(const ZYLSysLoginRequest&) = delete;

  // In a process whose hub is on, each login is the hub's command of the same
  // name: the values percent-encoded in the query, the user name and password
  // only in a form-encoded POST body; the answer is the hub's number.
  ZYLSysResult LoginCas(const char* url, const char* user, const char* password, const char* parameters);
  // 0 on success, 2 when the user cancelled the panel, negative on failure.
  // `parameters` is the platform; the comment is shown by the panel.
  ZYLSysResult LoginLattix(const char* url, const char* user, const char* password, const char* parameters,
                           int reserved, const char* comment);
  ZYLSysResult GetTransient(const char* service, QALUnicodeString* url, QALUnicodeString* text, int reserved);
  ZYLSysResult SetSecurityContext(const char* url, const char* parameters, bool selectRole);

  bool HubOn() const { return hubOn_; }
  // After a successful LoginLattix: 1, and the credentials it recorded.
  unsigned char Status() const { return status_; }
  const QALUnicodeString& UserName() const { return user_; }
  const QALUnicodeString& Password() const { return password_; }

 private:
  unsigned char creator_ = 0;
  void* parentWindow_ = nullptr;
  bool hubOn_ = false;
  bool usePanel_ = true;
  bool passwordRequired_ = false;
  unsigned char status_ = 0;
  std::uint32_t credentialsUpdate_ = 0;
  std::uint32_t extraStyle_ = 0;
  std::uint32_t extraExStyle_ = 0;
  QALUnicodeString user_;
  QALUnicodeString password_;
};

// 0 with a signed-in user's name and e-mail, 0x803D0022 without, E_FAIL when
// the identity service's root is not set.
ZYLSysResult ZYLSysCASUrlCheck(QALUnicodeString* user, QALUnicodeString* email, QALUnicodeString* answer,
                               int reserved);
// Whether the driver's last response carries "X-VQ-IAM-VERSION" (one header
// query 0xFFFF): the answer came from the identity service.
bool ZYLSysHasIAMVersionHeader(QALHttpDriver* driver);
bool QALSysUseWebView2();
bool IsWebview2EnvAvailable();
ZYLSysResult FuncGetCookiesWebView2(const QALUnicodeString& url, QALUnicodeString& scratch);
ZYLSysResult FuncSetCookiesWebView2(const QALUnicodeString& url, const QALUnicodeString& cookieLine);
ZYLSysResult FuncDeleteAllCookieWebview2();
