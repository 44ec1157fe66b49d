// QALHttpAsyncInternetInfo: the reference-counted record a WinINet-style
// driver makes for each request and hands to the HTTP layer as the context
// value of its handles; the status callback writes the error code and the
// handles into it and then sets one of its events, and the driver thread
// reads them after its wait.
//
// The closing functions. The layer completes every close at once
// (platform/http_client.h), so CloseHandleAsync never waits: a close that
// answered "pending" would be waited for with the closing event, bounded by
// the layer's own guarantee that a close completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Sysweld/KX0HTTP.m/qal_http_callbacks.h"
#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "platform/http_client.h"

class ZYLSysTracer;

// Modes of the record.
inline constexpr int kQALHttpInfoModeNone = 0;
inline constexpr int kQALHttpInfoModeSync = 1;
inline constexpr int kQALHttpInfoModeAsync = 2;

// Kinds of the layer call in flight (the state field).
inline constexpr int kQALHttpStateConnecting = 1;
inline constexpr int kQALHttpStateSending = 2;
inline constexpr int kQALHttpStateEnding = 3;
inline constexpr int kQALHttpStateReading = 4;
inline constexpr int kQALHttpStateClosing = 5;
inline constexpr int kQALHttpStateQuerying = 6;

class QALHttpAsyncInternetInfo : public QALSysRefCounted {
 public:
  explicit QALHttpAsyncInternetInfo(std::uint32_t requestId);

  int mode = kQALHttpInfoModeNone;
  platform::HttpHandle connectionHandle = 0;
  platform::HttpHandle requestHandle = 0;
  std::atomic<int> state{0};
  std::atomic<std::int64_t> receivedBytes{0};
  bool chunkedUpload = false;
  // Serialises the driver's layer calls on this record's handles with the
  // closing of those handles; the status callback never takes it.
  std::mutex lock;
  std::unique_ptr<ZYLSysEvent> completionEvent;
  std::unique_ptr<ZYLSysEvent> closingEvent;
  std::unique_ptr<ZYLSysEvent> handleCreatedEvent;
  ZYLSysTracer* tracer = nullptr;  // "InternetInfo"
  std::atomic<ZYLSysResult> errorCode{0};
  // The driver's shared connection state (a reference is held).
  QALHttpConnectionState* connectionState = nullptr;
  std::uint32_t requestId = 0;
  std::atomic<bool> requestComplete{false};
  // The result of the last request-complete notice (the count of a pending
  // read or query).
  std::atomic<std::uint64_t> lastResult{0};

  // Takes a reference to the driver's connection state (replacing one held).
  void SetConnectionState(QALHttpConnectionState* state);

 protected:
  ~QALHttpAsyncInternetInfo() override;
};

// Closes the handle under the record's lock, its status callback removed
// first. A null handle: 0. No record or no closing event: E_FAIL. The
// handle variable is cleared once the handle is closed.
ZYLSysResult CloseHandleAsync(ZYLSysTracer* tracer, platform::HttpHandle* handle, QALHttpAsyncInternetInfo* info);
// Closes by the record's mode: 2 CloseHandleAsync; 1 refused ("NO MORE SYNC",
// E_FAIL, the handle left open); others E_FAIL.
ZYLSysResult FuncCloseHandle(ZYLSysTracer* tracer, platform::HttpHandle* handle, QALHttpAsyncInternetInfo* info);
// Removes the callback and closes, ignoring the result; clears the variable.
ZYLSysResult CloseHandleAsyncNoCB(ZYLSysTracer* tracer, platform::HttpHandle* handle);
