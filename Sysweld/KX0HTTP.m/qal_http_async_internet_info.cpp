// The per-request record and the closing functions (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_async_internet_info.h"

#include "Sysweld/KX0HTTP.m/qal_http_handle_caches.h"
#include "Sysweld/KX0HTTP.m/qal_http_hdl_request.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

// The integer handle is widened to pointer size only to print it with %p and to pass it to
// ZYLSysDelHdlRequest; nothing here dereferences it.
void* AsPointer(platform::HttpHandle handle) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// Answers 0 for a missing record, so the failure paths below can still trace and report.
std::uint32_t RequestIdOf(const QALHttpAsyncInternetInfo* info) { return info == nullptr ? 0 : info->requestId; }

// The closing steps of CloseHandleAsync with the record's lock held.
ZYLSysResult CloseLocked(ZYLSysTracer* tracer, platform::HttpHandle* handle, QALHttpAsyncInternetInfo& info) {
  platform::HttpBackend& layer = platform::HttpLayer();
  // Removing the callback first keeps the closing notice from reaching the record, which may
  // already be in its destructor when this runs.
  layer.SetStatusCallback(*handle, nullptr);
  info.state.store(kQALHttpStateClosing);
  info.closingEvent->Reset();
  ZYLSysResult result = 0;
  if (!layer.CloseHandle(*handle)) {
    const std::uint32_t error = platform::HttpLastError();
    if (error != platform::http_error::kPending) {
      // Any error but pending ends here with *handle still set, so the caller can tell that the
      // handle was not closed; the state stays at closing.
      return QALHttpTools::ReportError(info.requestId, &tracer, "CloseHandleAsync", "InternetCloseHandle",
                                       ZYLSysResultFromWin32(error), false);
    }
    // The layer completes a close at once; a pending one would end with the
    // closing notice.
    ZYLSysEvent::Wait(info.closingEvent.get(), -1);
    info.closingEvent->Reset();
    result = info.errorCode.load();
    if (tracer != nullptr) {
      tracer->Print("[%08u]\tCloseHandleAsync (%p) (Error=<%X>)", info.requestId, AsPointer(*handle),
                    static_cast<unsigned>(result));
    }
  }
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tCloseHandleAsync InternetSetStatusCallback set to NULL (%p)", info.requestId,
                  AsPointer(*handle));
  }
  *handle = 0;
  return result;
}

}  // namespace

QALHttpAsyncInternetInfo::QALHttpAsyncInternetInfo(std::uint32_t id)
    : completionEvent(ZYLSysEvent::Create(false)),
      closingEvent(ZYLSysEvent::Create(false)),
      handleCreatedEvent(ZYLSysEvent::Create(false)),
      requestId(id) {
  ZYLSysTrace::CreateTracer(&tracer, "InternetInfo");
  if (tracer != nullptr) tracer->Print("[%08u]AsyncInternetInfo::AsyncInternetInfo", requestId);
}

void QALHttpAsyncInternetInfo::SetConnectionState(QALHttpConnectionState* state) {
  // AddRef comes before Release, so passing the state already held cannot drop its last reference
  // in between. Null only gives up the held one.
  if (state != nullptr) state->AddRef();
  if (connectionState != nullptr) connectionState->Release();
  connectionState = state;
}

QALHttpAsyncInternetInfo::~QALHttpAsyncInternetInfo() {
  if (tracer != nullptr) tracer->Print("[%08u]AsyncInternetInfo::~AsyncInternetInfo", requestId);
  if (requestHandle != 0) {
    if (IsHdlInSessionConnection(requestHandle, tracer, requestId)) {
      // The value names a cached session or connection now: closing it would
      // close that one for every driver.
      if (tracer != nullptr) {
        tracer->PrintWarning("[%08u]QALHttpWDriver::~AsyncInternetInfo (RequestHandle=<0x%p> has change of type)",
                             requestId, AsPointer(requestHandle));
      }
    } else {
      // The table entry goes first, while requestHandle still holds the value; a successful close
      // sets it to 0.
      ZYLSysDelHdlRequest(AsPointer(requestHandle), tracer, requestId);
      // The close needs mode, closingEvent and the lock, so it must come before the resets below:
      // with mode back at kQALHttpInfoModeNone, FuncCloseHandle would answer E_FAIL and leave the
      // handle open.
      FuncCloseHandle(tracer, &requestHandle, this);
    }
  }
  ZYLSysTrace::ReleaseTracer(&tracer);
  mode = kQALHttpInfoModeNone;
  connectionHandle = 0;
  requestHandle = 0;
  completionEvent.reset();
  closingEvent.reset();
  handleCreatedEvent.reset();
  if (connectionState != nullptr) {
    // Other holders may keep this shared state after the record is gone, so the closed mark is
    // cleared before the reference is given up.
    connectionState->closed = false;
    connectionState->Release();
    connectionState = nullptr;
  }
}

ZYLSysResult CloseHandleAsync(ZYLSysTracer* tracer, platform::HttpHandle* handle, QALHttpAsyncInternetInfo* info) {
  if (handle == nullptr || *handle == 0) return 0;
  // An empty handle has already succeeded above, even without a record. From here a record is
  // required, because its lock guards the close.
  if (info == nullptr || info->closingEvent == nullptr) {
    return QALHttpTools::ReportError(RequestIdOf(info), &tracer, "CloseHandleAsync", "Invalid argument", E_FAIL,
                                     false);
  }
  // The mutex is not recursive: a caller that already holds info->lock must not call this
  // function.
  std::lock_guard<std::mutex> lock(info->lock);
  return CloseLocked(tracer, handle, *info);
}

ZYLSysResult FuncCloseHandle(ZYLSysTracer* tracer, platform::HttpHandle* handle, QALHttpAsyncInternetInfo* info) {
  const platform::HttpHandle value = handle == nullptr ? 0 : *handle;
  if (tracer != nullptr) {
    tracer->Print("[%08u]\tFuncCloseHandle (mode=%d) (%p)", RequestIdOf(info), info == nullptr ? -1 : info->mode,
                  AsPointer(value));
  }
  if (value == 0) return 0;
  if (info == nullptr) {
    return QALHttpTools::ReportError(0, &tracer, "FuncCloseHandle", "Invalid argument", E_FAIL, false);
  }
  // Mode 2 goes on to the locked close. Mode 1 reports an error, mode 0 adds no report, and both
  // answer E_FAIL with *handle unchanged.
  if (info->mode == kQALHttpInfoModeAsync) return CloseHandleAsync(tracer, handle, info);
  if (info->mode == kQALHttpInfoModeSync && tracer != nullptr) {
    tracer->ReportError(__FILE__, __LINE__, "[%08u]\tCloseHandleSync FAILED (NO MORE SYNC) (%p)", info->requestId,
                        AsPointer(value));
  }
  return E_FAIL;
}

// Works without a record, so it takes no lock and sets no state: the caller must make sure that no
// other thread is using the handle.
ZYLSysResult CloseHandleAsyncNoCB(ZYLSysTracer*, platform::HttpHandle* handle) {
  if (handle == nullptr || *handle == 0) return 0;
  platform::HttpBackend& layer = platform::HttpLayer();
  layer.SetStatusCallback(*handle, nullptr);
  layer.CloseHandle(*handle);
  *handle = 0;
  return 0;
}
