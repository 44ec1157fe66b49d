// The objects a caller hands to an HTTP driver: the callback that takes the
// body as blocks or runs the request on the worker threads, the streamer that
// supplies a POST body, the timing observer, the WebSocket callback, and the
// per-request connection-state record. All are reference counted; each holder
// releases its own reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALHttpDriver;
struct QALHttpDataBlock;
struct QALHttpWSMessage;

// One piece of an upload filled by QALHttpCallback::GetUploadData: the
// driver adds each piece's size to totalSent and frees data (std::free) after
// sending it.
struct QALHttpUploadPiece {
  std::uint64_t reserved1 = 0;
  std::uint64_t totalSent = 0;
  std::uint64_t reserved2 = 0;
  std::uint64_t size = 0;
  void* data = nullptr;
};
static_assert(sizeof(void*) != 8 || sizeof(QALHttpUploadPiece) == 40);

class QALHttpCallback : public QALSysRefCounted {
 public:
  // The upload body comes in several pieces.
  virtual bool IsChunkedUpload() { return false; }
  // The verb returns at once and the callback worker performs the request.
  virtual bool IsAsynchronous() { return false; }
  // Fills the next upload piece.
  virtual ZYLSysResult GetUploadData(int reserved, QALHttpUploadPiece* piece) = 0;
  // Receives one downloaded block, the end block or the error block.
  virtual ZYLSysResult OnData(int reserved, QALHttpDataBlock* block) = 0;
};

// The body source of PostStream. The driver sets `driver` before use; Write
// sends the next part through it.
class QALHttpStreamer {
 public:
  virtual ~QALHttpStreamer() = default;
  // The whole size, and whether the body goes out in chunks.
  virtual ZYLSysResult GetSize(std::size_t* size, int* chunked) = 0;
  // Sends the next part; state 0 more to send, 1 done, 2 failed (the
  // connection is unusable).
  virtual ZYLSysResult Write(std::size_t* written, int* state) = 0;
  // Starts the body again.
  virtual ZYLSysResult Rewind() = 0;

  QALHttpDriver* driver = nullptr;
};

// A caller's timing observer: each notification takes the current time in
// milliseconds.
class QALHttpPerfCallback : public QALSysRefCounted {
 public:
  virtual void ConnectionStarts(std::int64_t /*now*/) {}
  virtual void RequestSent(std::int64_t /*now*/) {}
  virtual void TransferEnded(std::int64_t /*now*/) {}
  virtual void BeforeWrite(std::int64_t /*now*/) {}
  virtual void AfterWrite(std::int64_t /*now*/) {}
  virtual void BeforeRead(std::int64_t /*now*/) {}
  virtual void AfterRead(std::int64_t /*now*/) {}
};

// A caller's WebSocket callback (option 10006). No driver of this system
// opens WebSockets; the worker threads call it for drivers of kind 'Z'.
class QALHttpWSCallback : public QALSysRefCounted {
 public:
  // The session starts; negative refuses it.
  virtual ZYLSysResult Start() { return 0; }
  // One received message; the callback owns it (QALHttpFreeWSMessage).
  virtual ZYLSysResult Deliver(QALHttpWSMessage* message);
  // The session ended: the driver's last message and the two values the
  // callback worker keeps for it.
  virtual void Finish(const char* /*message*/, bool /*flag*/, std::int32_t /*value*/) {}
};

// Made by OpenRequest for every request; the response analysis marks it
// closed when the server asks to close the connection.
class QALHttpConnectionState : public QALSysRefCounted {
 public:
  // Written by the layer's notice thread, read by the driver's.
  std::atomic<bool> closed{false};
};
