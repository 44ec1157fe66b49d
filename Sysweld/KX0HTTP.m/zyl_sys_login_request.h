// Helpers of the login requests (ZYLSysLoginRequest, zyl_sys_login_services.h):
// the URLs they build and the answers they read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class CWebPanelApp;
class ZYLSysLoginRequest;

// The recorded credentials when the real ones are unknown.
inline constexpr const char* kZYLSysPlaceholderUser = "Common_Auth_User";
inline constexpr const char* kZYLSysPlaceholderPassword = "Common_Auth_Filler_X";

// "<url>/login" ("/" added when missing, "login" not repeated).
std::string ZYLSysLoginUrlOf(std::string url);
// The CAS login URL of the environment's root; empty without a root. With
// `addRedirect` (and bit 2 of ZYL_AUTHCHECKMETHOD clear) the query item
// "redirect_authn_status=true" is added.
std::string ZYLSysLoginUrl(bool addRedirect);
// Adds a query item with "?" or, after an existing query, "&".
std::string ZYLSysJoinQuery(std::string url, std::string_view item);
// The tenant query of a data-management URL: "tenant=<tenant>" first in the
// query unless the URL already names a tenant or the tenant is empty.
std::string ZYLSysLoginWithTenant(std::string url, const std::string& tenant);
// The role (security context) selection page.
std::string ZYLSysSecurityContextPage(const std::string& url, bool selectRole, bool cloud, const std::string& tenant,
                                      bool preferred);
// The re-authentication URL of a transient answer (its JSON member
// "xqvn_reauth_url"); false when the answer has none.
bool ZYLSysReadTransientAnswer(std::string_view body, std::string* url);
// When the run-time argument "NeedNewTransient" exists: asks for a transient
// URL of the identity service's status page and shows it in the facade's
// panel, then removes the argument. 0 (-1 without a request).
int ZYLSysLoginConsumeNewTransient(ZYLSysLoginRequest* request, CWebPanelApp* facade);
// Calls ZYLSysCredentialsUpdate of "KX0GROUP" when it is registered; E_FAIL
// when it is not available.
ZYLSysResult ZYLSysLoginCredentialsUpdate(ZYLSysLoginRequest* request, std::uint32_t value);
// QMB_TVX_REC names an existing path (once per process).
bool ZYLSysLoginRecordMode();
