// The stand-in of the cookie store's driver entry points (see the header).
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"

ZYLSysResult QALSysGetCookie(const char* /*url*/, const char* /*parameters*/, std::string* text, unsigned /*flags*/) {
  if (text != nullptr) text->clear();
  return kQALSysNoCookie;
}

ZYLSysResult QALSysSetCookie(const char* /*url*/, const char* /*cookie*/, unsigned /*flags*/) { return S_OK; }
