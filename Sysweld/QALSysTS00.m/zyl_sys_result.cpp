/*
 * Turns errno values into result codes by way of Windows-style numbers.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

#include "platform/error.h"

ZYLSysResult ZYLSysResultFromErrno(int errnoValue) {
  if (errnoValue == 0) return S_OK;
  return ZYLSysResultFromWin32(platform::ErrorFromErrno(errnoValue));
}
