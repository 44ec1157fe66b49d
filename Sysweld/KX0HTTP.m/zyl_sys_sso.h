// Single sign-on without a panel: the settings every login reads from the
// environment, the check of a live CAS session, the form login, two small
// readers of an HTTP answer and the session dump a test harness asks for.
#pragma once

#include <string>
#include <string_view>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALHttpClientBase;

// Bits of ZYL_AUTHCHECKMETHOD (read once per process).
inline constexpr unsigned kZYLSysAuthServiceCygnet = 2;   // "service=Cygnet" in login URLs
inline constexpr unsigned kZYLSysAuthPlainCookie = 4;     // the CAS cookie is always "CASTGC"
inline constexpr unsigned kZYLSysAuthCaptureCookie = 8;   // the data-management test reads the cookie
inline constexpr ZYLSysResult kZYLSysSessionExpired = static_cast<ZYLSysResult>(0x803D0022u);

// The largest answer the helpers read.
inline constexpr std::size_t kZYLSysSsoMaxAnswer = 1u << 20;

// VIZOZIZAVARA_DUZ_IZI (read at every call) with a trailing "/"; empty when
// unset or empty.
std::string ZYLSysGetCASRootUrl();
unsigned ZYLSysGetAuthCheckMethod();
// "CASTGC", or "CASTGC_<tenant in lower case>" for a cloud tenant unless bit
// 4 is set; fixed at the first call.
QALUnicodeString ZYLSysGetCASCookieName();

// Asks <root>/api/authenticated/user/me: 0 with a user name and an e-mail,
// kZYLSysSessionExpired without them, E_FAIL for an empty root. With
// `keepBody` the raw answer goes to `body` (may be null).
ZYLSysResult CheckIfCASValid(const QALUnicodeString& root, QALUnicodeString* user, QALUnicodeString* email,
                             std::string* body, bool keepBody);
// CheckIfCASValid on ZYLSysGetCASRootUrl.
ZYLSysResult ZYLSysCASCheckRoot(QALUnicodeString* user, QALUnicodeString* email, std::string* body, bool keepBody);

// The login form's POST without a window: 0 when logged in, E_INVALIDARG for
// a missing argument or a login URL that would carry the password in clear
// (not https and not loopback), E_FAIL when the page has no login ticket or
// failed, E_ACCESSDENIED when the service refused. `success` null: the
// service's default success text.
ZYLSysResult ZYLSysCASFormLogin(const char* loginUrl, const char* user, const char* password, const char* success);

// The login ticket "lt" of a login page: as an escaped JSON pair inside a
// script string, as a plain JSON pair, or as a form field. False when none.
bool ZYLSysFindLoginTicket(std::string_view page, std::string* ticket);
// application/x-www-form-urlencoded value.
std::string ZYLSysFormEncode(std::string_view value);

// The status code of the client's last answer; 0 (and a line on standard
// output) when it cannot be read or is below 100.
int ZYLSysHttpStatusCode(QALHttpClientBase& client);

// Writes `text` to `path` (emptied first, made 0600, never through a link).
ZYLSysResult ZYLSysWriteTextFile(const char* path, std::string_view text);

// With QMB_TVX_JSESSION_DIR set: writes "<dir>/<pid>_<n>_<service>_URL.txt"
// and, when the cookie store has cookies for the URL, "..._COOKIES.txt". The
// folder must be the user's own and writable by nobody else.
ZYLSysResult ZYLSysLoginSessionDump(const char* service, const char* url);
