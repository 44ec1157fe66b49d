// The process-wide cache of open request handles (QALHttpHdlRequest): a set
// of handle values, made once with a requested size of 4 and guarded by its
// own mutex. The WinINet-style driver adds a request handle when it opens it
// and removes it when it closes it.
#pragma once

#include <cstdint>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class ZYLSysTracer;

// Adds the handle: 0, E_INVALIDARG for a null handle, E_FAIL when it is in
// the cache already.
ZYLSysResult ZYLSysSetHdlRequest(void* handle, ZYLSysTracer* tracer, std::uint32_t requestId);
// Removes every entry with the handle: 0.
ZYLSysResult ZYLSysDelHdlRequest(void* handle, ZYLSysTracer* tracer, std::uint32_t requestId);
// Whether the handle is in the cache (tests).
bool ZYLSysHasHdlRequest(void* handle);
