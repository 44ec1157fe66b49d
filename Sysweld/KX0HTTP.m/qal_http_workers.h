// The HTTP worker threads: the download worker reads a response body from the
// network into a queue of blocks ahead of the reader; the callback worker
// hands those blocks to the caller's QALHttpCallback and, for asynchronous
// requests, performs the whole request itself; the upload worker sends
// WebSocket messages from an output queue.
//
// Workers are long-lived: a pool (qal_http_pools.h) makes them and starts
// their threads at once, so a parked worker sits in Begin waiting for its
// wake event. A driver takes one for a request, binds it, wakes it with Go
// (true: work; false: go back without working); the worker, when done,
// releases its queues and its driver and gives itself back to the pool that
// made it. A wake that reaches a worker while it is parked in its pool (a late
// Stop of a driver that still points at it) is ignored, so a worker never
// enters its pool twice.
//
// The download worker's input queue holds at most kQALHttpQueuedBlocks data
// blocks (2 MiB): the worker waits while it is full, so a slow reader of a
// large body never makes the body pile up in memory. Stop and Quit end that
// wait. The end, error and stop blocks always find room (the queue has two
// places beyond the data blocks' share).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Sysweld/KX0HTTP.m/qal_http_callbacks.h"
#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/qal_threads.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_blocking_queue.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALHttpDriverBase;
class QALHttpThreadPool;
class ZYLSysTracer;

// The unit of the download queue, allocated with std::malloc by the download
// worker and freed (with its data) by whoever consumes it:
// QALHttpFreeDataBlock. A block with no data and size 0 ends the reading:
// the end block (status 0) or the error block (negative status).
struct QALHttpDataBlock {
  std::int32_t status;       // 0 data, negative an error code, kQALHttpStopMarker
  std::uint64_t totalLength;  // the content length, in the callback worker's HEAD block only
  std::uint32_t size;         // size of the data
  void* data;                 // std::malloc'ed; null in the end, error and stop blocks
  std::uint64_t pushed;       // bytes pushed so far for this request, this block included
  std::uint64_t reserved;     // zero
};
static_assert(sizeof(void*) != 8 || sizeof(QALHttpDataBlock) == 48);

// The status of the block a stopped download worker pushes so that a reader
// waiting on the queue wakes up.
inline constexpr std::int32_t kQALHttpStopMarker = 210;
// Bytes read per data block.
inline constexpr std::size_t kQALHttpBlockSize = 32768;
// E_ABORT: a WebSocket closed, or a download worker's wait ended by Stop or
// Quit.
inline constexpr ZYLSysResult kQALHttpAbort = static_cast<ZYLSysResult>(0x80004004u);
// What a pool answers a worker that comes home when the pool has more
// workers than its size: the worker's thread ends (the pool joins it).
inline constexpr ZYLSysResult kQALHttpWorkerRetired = 1;
// Data blocks the download queue holds at most.
inline constexpr int kQALHttpQueuedBlocks = 64;

// The types of a WebSocket message.
inline constexpr std::int32_t kQALHttpWSBinary = 0;
inline constexpr std::int32_t kQALHttpWSBinaryFragment = 1;
inline constexpr std::int32_t kQALHttpWSText = 2;
inline constexpr std::int32_t kQALHttpWSTextFragment = 3;
inline constexpr std::int32_t kQALHttpWSClose = 4;
// No message: what a stopped download worker pushes last.
inline constexpr std::int32_t kQALHttpWSNone = 7;

// A WebSocket message (drivers of kind 'Z'), allocated with std::malloc.
struct QALHttpWSMessage {
  std::uint64_t length;
  // 0 binary message, 1 binary fragment, 2 UTF-8 message, 3 UTF-8 fragment,
  // 4 close; 7 none.
  std::int32_t type;
  void* buffer;  // std::malloc'ed, owned
};

// A zeroed block, or null without memory.
QALHttpDataBlock* QALHttpNewDataBlock();
// Frees the block and its data; null does nothing.
void QALHttpFreeDataBlock(QALHttpDataBlock* block);
// Pops every block left in the queue without waiting and frees it.
void QALHttpDrainDataQueue(ZYLSysBlockingQueue* queue);
void QALHttpFreeWSMessage(QALHttpWSMessage* message);

// What the three workers share: the wake event, the pool that made the worker
// and whether the worker sits in it.
class QALHttpWorker : public QALThreads {
 public:
  // The pool the worker gives itself back to (set by the pool's factory).
  void SetPool(QALHttpThreadPool* pool) { pool_ = pool; }
  // Set by the pool when the worker enters it and when it leaves it.
  void SetParked(bool parked) { parked_.store(parked); }
  bool IsParked() const { return parked_.load(); }
  // Set when a driver wakes the worker (Go, Stop), cleared by the pool when
  // it lends the worker: a lent worker that was woken is working for a
  // request or on its way back to its pool.
  void MarkWoken() { woken_.store(true); }
  void ClearWoken() { woken_.store(false); }
  bool IsWoken() const { return woken_.load(); }

 protected:
  explicit QALHttpWorker(const char* name);
  // Waits for the wake event and resets it; false without an event.
  bool WaitForWake();
  // Back to the pool (nothing without one, or when the pool refuses);
  // kQALHttpWorkerRetired: the thread ends instead of waiting.
  ZYLSysResult GiveBackToPool();
  void TraceLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::unique_ptr<ZYLSysEvent> wake_;
  ZYLSysTracer* tracer_ = nullptr;
  std::atomic<bool> keepRunning_{true};
  std::atomic<bool> run_{true};

 private:
  QALHttpThreadPool* pool_ = nullptr;
  std::atomic<bool> parked_{false};
  std::atomic<bool> woken_{false};
};

class QALThreadHttpDownload : public QALHttpWorker {
 public:
  explicit QALThreadHttpDownload(const char* name = "HttpDownload");
  ~QALThreadHttpDownload() override;

  int Begin(void* argument) override;

  // Binds the worker to a driver (a reference is taken; null forgets it).
  ZYLSysResult SetDriver(QALHttpDriverBase* driver);
  // A new input queue for this request, with a reference for the caller.
  ZYLSysBlockingQueue* GetInputQueue();
  void SetPerfCallback(QALHttpPerfCallback* observer);
  // true: read the body; false: give up without reading (a stop marker is
  // pushed).
  ZYLSysResult Go(bool mode);
  ZYLSysResult Stop();
  ZYLSysResult Quit();
  // A worker taken for a request that needs no read-ahead, never woken:
  // drops its queue, observer and driver and goes back to its pool while its
  // thread stays parked in its wait (Go(false) would wake a thread only to
  // park it again). Only the driver that took it, before any Go or Stop.
  ZYLSysResult ReturnUnwoken();
  // Called by a reader after it took a block, with the blocks left: a worker
  // waiting for room is woken once the queue is down to half its share (it
  // then refills in one burst while the reader has work).
  void RoomFreed(int queued);
  // Whether the worker is bound to the driver (it may still read from it).
  bool IsBoundTo(const QALHttpDriverBase* driver);
  // Stop, only while the worker still works for the driver (a worker that
  // went home may work for another request already); whether it did.
  bool StopIfBoundTo(const QALHttpDriverBase* driver);
  // When the worker last got bytes of the body, or was woken to read it
  // (steady clock, milliseconds): a reader waiting for a block while the
  // worker still fills it sees that the answer makes progress.
  std::int64_t LastProgressMs() const { return lastProgressMs_.load(); }

  // Reads up to one block; see the algorithm in the source.
  ZYLSysResult RealDownload(int* lastSize, std::int64_t* total, int* done);
  ZYLSysResult RealDownloadWebSocket(int* done);

 private:
  std::uint32_t RequestId();
  // Pushes a block; a data block first waits while the queue holds its share
  // of data blocks. kQALHttpAbort when Stop or Quit ended that wait.
  ZYLSysResult PushBlock(QALHttpDataBlock* block, bool data);
  // Waits while the queue holds its share of data blocks or messages; false
  // when Stop or Quit ended the wait.
  bool WaitForRoom();

  std::atomic<bool> hasCallback_{false};
  // Set while PushBlock waits for room.
  std::atomic<bool> waitingForRoom_{false};
  std::atomic<std::int64_t> lastProgressMs_{0};
  QALSysRefHolder<ZYLSysBlockingQueue> inputQueue_;
  QALSysRefHolder<QALHttpPerfCallback> observer_;
  QALHttpDriverBase* driver_ = nullptr;  // guarded by the workers' mutex
};

class QALThreadHttpCallback : public QALHttpWorker {
 public:
  explicit QALThreadHttpCallback(const char* name = "HttpCallback");
  ~QALThreadHttpCallback() override;

  int Begin(void* argument) override;

  ZYLSysResult SetDriver(QALHttpDriverBase* driver);
  // The queue the blocks come from (a reference is taken); null: E_FAIL.
  ZYLSysResult SetInputQueue(ZYLSysBlockingQueue* queue);
  // A new output queue, with a reference for the caller.
  ZYLSysBlockingQueue* GetOutputQueue();
  ZYLSysResult Go(bool mode);
  ZYLSysResult Stop();
  ZYLSysResult Quit();
  // Stop, only while the worker still works for the driver; whether it did.
  bool StopIfBoundTo(const QALHttpDriverBase* driver);

 private:
  std::uint32_t RequestId();
  // The caller's callback side of one request.
  ZYLSysResult ServeCallback(QALHttpDriverBase* driver);
  ZYLSysResult WebSocketCallbackProcessing(QALHttpDriverBase* driver);

  std::atomic<bool> webSocketFlag_{false};
  std::atomic<std::int32_t> webSocketValue_{0};
  std::atomic<bool> aborted_{false};
  bool ended_ = false;
  int readMode_ = 1;
  std::uint64_t blocks_ = 0;
  std::uint64_t bytes_ = 0;
  QALSysRefHolder<ZYLSysBlockingQueue> inputQueue_;
  QALSysRefHolder<ZYLSysBlockingQueue> outputQueue_;
  QALHttpDriverBase* driver_ = nullptr;  // guarded by the workers' mutex
};

class QALThreadHttpUpload : public QALHttpWorker {
 public:
  explicit QALThreadHttpUpload(const char* name = "HttpUpload");
  ~QALThreadHttpUpload() override;

  int Begin(void* argument) override;

  // No driver of this system takes an upload worker: a WebSocket driver
  // would bind it and hand it the queue of messages to send.
  ZYLSysResult SetDriver(QALHttpDriverBase* driver);
  ZYLSysResult SetOutputQueue(ZYLSysBlockingQueue* queue);
  ZYLSysResult Go(bool mode);
  ZYLSysResult Quit();

 private:
  std::uint32_t RequestId();
  void ReadInOutputQueueAndSendDataToTheNetwork();

  QALSysRefHolder<ZYLSysBlockingQueue> outputQueue_;
  QALHttpDriverBase* driver_ = nullptr;  // guarded by the workers' mutex
};
