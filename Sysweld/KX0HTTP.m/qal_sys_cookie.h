// The cookie store's entry points that the HTTP drivers call: the Cookie
// line a request to a URL carries, and the filing of a response's Set-Cookie
// lines. Until the process's cookie store exists these stand-ins answer "no
// cookie" and accept every cookie without keeping it.
#pragma once

#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

// "No cookie for this URL" (ERROR_NO_MORE_ITEMS... 0x80070103).
inline constexpr ZYLSysResult kQALSysNoCookie = static_cast<ZYLSysResult>(0x80070103u);

// The request line "Cookie: name=value; ..." for `url` into *text; 0, or
// kQALSysNoCookie when there is none.
ZYLSysResult QALSysGetCookie(const char* url, const char* parameters, std::string* text, unsigned flags);
// Files one Set-Cookie value received from `url`; 0 or a failure.
ZYLSysResult QALSysSetCookie(const char* url, const char* cookie, unsigned flags);
