// The request-handle cache (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_hdl_request.h"

#include <cstdint>
#include <mutex>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// Folds the upper half of the value into the lower, so that handles differing only in their high
// bits still hash apart: 0x100000010 gives 0x10 ^ 0x1 = 0x11. The shift by 32 needs a 64-bit
// uintptr_t.
std::uint32_t HashHandle(const void* item) {
  const auto value = reinterpret_cast<std::uintptr_t>(item);
  return static_cast<std::uint32_t>(value ^ (value >> 32));
}

// Compares the values only; a handle is never dereferenced.
int SameHandle(const void* item, const void* probe) { return item == probe ? 1 : 0; }

struct Cache {
  std::mutex mutex;  // guards set
  ZYLSysHashSet set{4, HashHandle, SameHandle};
};

// The static is initialised once even when several threads arrive together. As it is never
// destroyed, a thread still running at exit finds a live mutex.
Cache& TheCache() {
  static Cache* cache = new Cache;  // lives until the process ends
  return *cache;
}

}  // namespace

ZYLSysResult ZYLSysSetHdlRequest(void* handle, ZYLSysTracer* tracer, std::uint32_t requestId) {
  if (tracer != nullptr) {
    tracer->Print("[%08u]QALHttpHdlRequest->ZYLSysSetHdlRequest (Hdl=<0x%016llX>)", requestId,
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
  }
  // A stored null could not be told from a miss, because ZYLSysHasHdlRequest reads a null from
  // Find as absence.
  if (handle == nullptr) {
    return QALHttpTools::ReportError(requestId, &tracer, "QALHttpHdlRequest->ZYLSysSetHdlRequest", "INVALIDARG",
                                     E_INVALIDARG, false);
  }
  Cache& cache = TheCache();
  // The table's storage is looked at under the lock: an insert may be
  // replacing it.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.set.HasStorage()) {
    return QALHttpTools::ReportOutOfMemory(requestId, &tracer, "ZYLSysSetHdlRequest", "lQALHttpHdlRequestCache", false);
  }
  // 1 means added and a negative value means no memory; what remains is a handle already present,
  // which ends in E_FAIL. The reports run with the mutex held, so they must not call back into
  // this cache.
  const int inserted = cache.set.Insert(handle);
  if (inserted == 1) return 0;
  if (inserted < 0) {
    return QALHttpTools::ReportOutOfMemory(requestId, &tracer, "ZYLSysSetHdlRequest", "lQALHttpHdlRequestCache", false);
  }
  return QALHttpTools::ReportError(requestId, &tracer, "QALHttpHdlRequest->QALSysSetSession", "End", E_FAIL, false);
}

ZYLSysResult ZYLSysDelHdlRequest(void* handle, ZYLSysTracer* tracer, std::uint32_t requestId) {
  if (tracer != nullptr) {
    tracer->Print("[%08u]QALHttpHdlRequest->ZYLSysDelHdlRequest (Hdl=<0x%016llX>)", requestId,
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
  }
  Cache& cache = TheCache();
  // The table's storage is looked at under the lock: an insert may be
  // replacing it.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.set.HasStorage()) {
    return QALHttpTools::ReportOutOfMemory(requestId, &tracer, "ZYLSysDelHdlRequest", "lQALHttpHdlRequestCache", false);
  }
  // Stops at the first null, so removing an absent handle does nothing and still returns 0.
  while (cache.set.Remove(handle) != nullptr) {
  }
  return 0;
}

// The answer holds only for the moment of the lock; another thread may add or remove the handle
// right after.
bool ZYLSysHasHdlRequest(void* handle) {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  return cache.set.Find(handle) != nullptr;
}
