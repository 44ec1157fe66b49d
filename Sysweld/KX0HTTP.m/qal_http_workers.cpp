// The HTTP worker threads (see the header).
#include "Sysweld/KX0HTTP.m/qal_http_workers.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/http_client.h"

namespace {

// Binding and detaching drivers in workers.
std::mutex& WorkersMutex() {
  static auto* mutex = new std::mutex;  // outlives every worker, also at exit
  return *mutex;
}

// Steady clock, so the values do not jump with the wall clock. They mean something only compared
// with each other, not as a time of day.
std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pointer as the traces show it after "0x": 16 hexadecimal digits.
unsigned long long Address(const void* pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The download queue: the data blocks' share, the end or error block and the
// stop marker.
constexpr int kDownloadQueuePlaces = kQALHttpQueuedBlocks + 2;
// How often a download worker waiting for room looks at the queue again when
// no reader tells it (the callback worker's pops do not).
constexpr int kRoomPollMs = 2;

// Replaces a held driver: a reference on the new one, the old one released
// (outside the lock: its destructor may be long).
void ReplaceDriver(QALHttpDriverBase** slot, QALHttpDriverBase* driver) {
  // The new reference is taken before the old one is dropped, so binding the driver that is
  // already held cannot destroy it: a count of 1 goes to 2 and back to 1.
  if (driver != nullptr) driver->AddRef();
  QALHttpDriverBase* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(WorkersMutex());
    previous = *slot;
    *slot = driver;
  }
  if (previous != nullptr) previous->Release();
}

// The bound driver with a reference for the caller (null without one).
QALHttpDriverBase* HoldDriver(QALHttpDriverBase* const* slot) {
  // Reading the slot and adding the reference happen under one lock. Otherwise another thread's
  // ReplaceDriver could drop the last reference between the two, and the caller would get a
  // destroyed driver.
  std::lock_guard<std::mutex> lock(WorkersMutex());
  if (*slot != nullptr) (*slot)->AddRef();
  return *slot;
}

// The download queue: whoever drops its last reference (the worker after a
// stop marker the reader never took, or the driver) frees the blocks left.
// For a WebSocket driver the same queue carries QALHttpWSMessage records
// instead; the worker says so before it pushes the first one, and every
// drain frees what the queue holds by its kind.
class DataBlockQueue : public ZYLSysBlockingQueue {
 public:
  // The drain has to run in this destructor: HoldsMessages finds the flag with a dynamic_cast,
  // which would no longer see a DataBlockQueue once the base destructor runs.
  ~DataBlockQueue() override { QALHttpDrainDataQueue(this); }
  std::atomic<bool> holdsMessages{false};
};

// A new waiting queue (bound 0: unbounded) with one reference for the caller
// and one kept in *slot; null without memory. `dataBlocks`: a queue of
// QALHttpDataBlock that frees the blocks left in it.
ZYLSysBlockingQueue* NewSharedQueue(QALSysRefHolder<ZYLSysBlockingQueue>* slot, int bound, bool dataBlocks = false) {
  ZYLSysBlockingQueue* queue = nullptr;
  if (dataBlocks) {
    auto* blocks = new (std::nothrow) DataBlockQueue;
    // A queue that fails to initialize is released here and goes on as null, so both kinds of
    // queue share the null check below.
    if (blocks != nullptr && !blocks->Initialize(true, bound)) {
      blocks->Release();
      blocks = nullptr;
    }
    queue = blocks;
  } else {
    queue = ZYLSysBlockingQueue::Create(true, bound);
  }
  if (queue == nullptr) return nullptr;
  // The queue now has two references: the one it was created with goes to the caller, who must
  // release it, and the added one is what the slot adopts.
  queue->AddRef();
  slot->reset(queue);
  return queue;
}

// Pops without waiting and ends at the first Pop that yields nothing, so it frees what is queued
// now, not what a writer pushes later.
void DrainMessages(ZYLSysBlockingQueue* queue) {
  if (queue == nullptr) return;
  void* item = nullptr;
  while (queue->Pop(&item, 0) == 1) QALHttpFreeWSMessage(static_cast<QALHttpWSMessage*>(item));
}

// False for a null queue and for a plain ZYLSysBlockingQueue, as the cast gives null for both.
// Such queues are drained as data blocks unless the caller uses DrainMessages itself.
bool HoldsMessages(ZYLSysBlockingQueue* queue) {
  const auto* typed = dynamic_cast<DataBlockQueue*>(queue);
  return typed != nullptr && typed->holdsMessages.load();
}

}  // namespace

// The zeroed block already has the shape of an end block: status 0, size 0, no data. Callers fill
// in only what differs. It must go back through QALHttpFreeDataBlock, which pairs with calloc.
QALHttpDataBlock* QALHttpNewDataBlock() {
  return static_cast<QALHttpDataBlock*>(std::calloc(1, sizeof(QALHttpDataBlock)));
}

// Frees the block together with its data, so the data must come from malloc or calloc and belong
// to this block alone.
void QALHttpFreeDataBlock(QALHttpDataBlock* block) {
  if (block == nullptr) return;
  std::free(block->data);
  std::free(block);
}

// The kind is asked once, before the first Pop: the items are untyped pointers, and freeing a
// message as a block would read the wrong record.
void QALHttpDrainDataQueue(ZYLSysBlockingQueue* queue) {
  if (queue == nullptr) return;
  if (HoldsMessages(queue)) return DrainMessages(queue);
  void* item = nullptr;
  while (queue->Pop(&item, 0) == 1) QALHttpFreeDataBlock(static_cast<QALHttpDataBlock*>(item));
}

void QALHttpFreeWSMessage(QALHttpWSMessage* message) {
  if (message == nullptr) return;
  std::free(message->buffer);
  std::free(message);
}

// The default takes the message and frees it. An override takes over the same duty, since the
// callback worker does not touch a message again after Deliver.
ZYLSysResult QALHttpWSCallback::Deliver(QALHttpWSMessage* message) {
  QALHttpFreeWSMessage(message);
  return 0;
}

// ---- Common part --------------------------------------------------------------

QALHttpWorker::QALHttpWorker(const char* name) : QALThreads(name), wake_(ZYLSysEvent::Create(false)) {}

// Several Sets before the Reset count as one wake, and the return value does not tell who woke the
// worker. The Begin loops therefore look at keepRunning_, IsParked and run_ afterwards.
bool QALHttpWorker::WaitForWake() {
  if (wake_ == nullptr) return false;
  ZYLSysEvent::Wait(wake_.get(), -1);
  wake_->Reset();
  return true;
}

// Without a pool the answer is an error code, which the Begin loops take as the reason to end the
// thread.
ZYLSysResult QALHttpWorker::GiveBackToPool() {
  return pool_ != nullptr ? pool_->GiveBack(this) : E_POINTER;
}

// Call sites often pass RequestId(), which locks the workers' mutex even when there is no tracer.
// Such a call must not be made while that mutex is held, as it is not recursive.
void QALHttpWorker::TraceLine(const char* format, ...) {
  if (tracer_ == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  tracer_->VPrint(0, nullptr, 0, format, arguments);
  va_end(arguments);
}

// ---- Download worker ------------------------------------------------------------

QALThreadHttpDownload::QALThreadHttpDownload(const char* name) : QALHttpWorker(name) {
  ZYLSysTrace::CreateTracer(&tracer_, "HTTPDLThread");
  TraceLine("[%08u]\tQALThreadHttpDownload::QALThreadHttpDownload", 0u);
}

QALThreadHttpDownload::~QALThreadHttpDownload() {
  TraceLine("[%08u]\tQALThreadHttpDownload::~QALThreadHttpDownload", RequestId());
  QALHttpDrainDataQueue(inputQueue_.get());
  inputQueue_.reset();
  observer_.reset();
  ReplaceDriver(&driver_, nullptr);
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

// Answers 0 when no driver is bound. The driver is asked under the lock, so it cannot be unbound
// and destroyed during the call.
std::uint32_t QALThreadHttpDownload::RequestId() {
  std::lock_guard<std::mutex> lock(WorkersMutex());
  return driver_ != nullptr ? driver_->RequestId() : 0;
}

// The worker takes a reference of its own and the caller keeps its own. Null unbinds.
ZYLSysResult QALThreadHttpDownload::SetDriver(QALHttpDriverBase* driver) {
  hasCallback_ = driver != nullptr && driver->Callback() != nullptr;
  ReplaceDriver(&driver_, driver);
  return 0;
}

// Each call makes a new queue and puts it in place of the one held. It must come before Go: Begin
// reads nothing from the network when it finds no queue. The caller owns one reference on the
// result, which is null without memory.
ZYLSysBlockingQueue* QALThreadHttpDownload::GetInputQueue() {
  ZYLSysBlockingQueue* queue = NewSharedQueue(&inputQueue_, kDownloadQueuePlaces, true);
  TraceLine("[%08u]\tQALThreadHttpDownload::GetInputQueue (Queue=<0x%016llX>)", RequestId(), Address(queue));
  return queue;
}

// The holder adopts the reference added here. The worker reads the observer without a lock, so it
// has to be set before Go.
void QALThreadHttpDownload::SetPerfCallback(QALHttpPerfCallback* observer) {
  if (observer != nullptr) observer->AddRef();
  observer_.reset(observer);
}

// run_ is stored before the event is set, so the woken thread sees the mode of this request.
// Go(false) skips the download loop and only queues the stop marker.
ZYLSysResult QALThreadHttpDownload::Go(bool mode) {
  MarkWoken();
  // Counted from the wake, so the time the worker spent parked or waiting to be started is not
  // taken for a stalled transfer.
  lastProgressMs_ = NowMilliseconds();
  run_ = mode;
  if (wake_ == nullptr) return E_FAIL;
  wake_->Set();
  return 0;
}

void QALThreadHttpDownload::RoomFreed(int queued) {
  // Waking at half avoids one wake per block taken: with a share of 8, say, counts 7 to 5 do
  // nothing and 4 wakes the worker. The flag keeps a worker that is not waiting for room from
  // being woken for nothing.
  if (queued <= kQALHttpQueuedBlocks / 2 && waitingForRoom_.load() && wake_ != nullptr) wake_->Set();
}

// For a worker taken from the pool whose request never started. Once Go or Stop has marked it
// woken, this refuses, because the thread then uses these members itself.
ZYLSysResult QALThreadHttpDownload::ReturnUnwoken() {
  if (IsWoken()) return E_FAIL;
  // The thread waits for its event and touches none of these until woken.
  inputQueue_.reset();
  observer_.reset();
  ReplaceDriver(&driver_, nullptr);
  // Comes last: once in the pool, the worker can be handed to another request, which binds its own
  // driver and queue.
  return GiveBackToPool();
}

// Ends the current request, not the thread: keepRunning_ stays set and the worker goes back to its
// pool. StopIfBoundTo calls this with the workers' mutex held, so nothing here may lock it, not
// even a trace with RequestId().
ZYLSysResult QALThreadHttpDownload::Stop() {
  MarkWoken();
  run_ = false;
  if (wake_ != nullptr) wake_->Set();
  return 0;
}

// The answer holds only at the moment of the call; the worker may unbind right after. To act on
// it, use StopIfBoundTo, which checks and stops under one lock.
bool QALThreadHttpDownload::IsBoundTo(const QALHttpDriverBase* driver) {
  std::lock_guard<std::mutex> lock(WorkersMutex());
  return driver_ == driver;
}

bool QALThreadHttpDownload::StopIfBoundTo(const QALHttpDriverBase* driver) {
  // Under the workers' mutex: the worker forgets its driver under it before
  // it goes home, so a worker found bound is still this request's.
  std::lock_guard<std::mutex> lock(WorkersMutex());
  // Null is refused first: a parked worker has a null driver_, so a null argument would otherwise
  // match it and stop a worker that serves nobody.
  if (driver == nullptr || driver_ != driver) return false;
  Stop();
  return true;
}

// Ends the thread rather than one request. A parked worker leaves Begin at this wake; one that
// waits for room in a full queue gives up there.
ZYLSysResult QALThreadHttpDownload::Quit() {
  keepRunning_ = false;
  if (wake_ != nullptr) wake_->Set();
  return 0;
}

// Each round serves one request: wait for the wake, download until the end, an error or a stop,
// then drop the queue, observer and driver and go back to the pool. The thread ends on Quit, when
// the pool retires it, or when it cannot be given back.
int QALThreadHttpDownload::Begin(void*) {
  TraceLine("[%08u]\tQALThreadHttpDownload::DownloadThread", RequestId());
  ZYLSysResult result = 0;
  while (keepRunning_) {
    if (!WaitForWake()) {
      keepRunning_ = false;
      break;
    }
    if (!keepRunning_) break;
    if (IsParked()) continue;  // a late Stop of a driver that held this worker
    const std::uint32_t id = RequestId();
    std::int64_t total = 0;
    result = 0;
    if (inputQueue_ != nullptr) {
      QALHttpDriverBase* driver = HoldDriver(&driver_);
      const bool webSocket = driver != nullptr && driver->GetType() == 'Z';
      if (driver != nullptr) driver->Release();
      if (auto* typed = dynamic_cast<DataBlockQueue*>(inputQueue_.get())) typed->holdsMessages = webSocket;
      // A Stop ends a network read that waits (a server that went silent)
      // within a look of the layer, not at the receive time-out: the
      // driver that stops this worker waits for it to leave.
      const platform::HttpAbandonWhen stopped([this] { return !run_.load(); });
      // Starts at 1 so that the first round runs. RealDownload sets it to the size of its block;
      // for a WebSocket it stays 1, and only a result below 0, done or a stop ends the loop.
      int lastSize = 1;
      while (run_ && lastSize != 0) {
        int done = 0;
        result = webSocket ? RealDownloadWebSocket(&done) : RealDownload(&lastSize, &total, &done);
        if (result < 0 || done != 0) {
          TraceLine("[%08u]\tQALThreadHttpDownload::Begin Exited download loop", id);
          break;
        }
      }
    }
    // A download that ended by itself has queued its end or error block and leaves run_ set. After
    // a stop the reader may still wait in Pop without a limit, and this marker is what releases
    // it.
    if (!run_ && inputQueue_ != nullptr) {
      TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Stoped", id);
      // A queue of WebSocket messages ends with a message of no type.
      void* marker = nullptr;
      if (HoldsMessages(inputQueue_.get())) {
        auto* none = static_cast<QALHttpWSMessage*>(std::calloc(1, sizeof(QALHttpWSMessage)));
        if (none != nullptr) none->type = kQALHttpWSNone;
        marker = none;
      } else if (QALHttpDataBlock* block = QALHttpNewDataBlock(); block != nullptr) {
        // The status alone tells this block from an end block, as both have size 0 and no data.
        // ServeCallback ends on it without passing it to the callback.
        block->status = kQALHttpStopMarker;
        marker = block;
      }
      if (marker != nullptr) {
        // This finds a place even when the reader is slow: data blocks fill at most the queue's
        // share, and the two places beyond it take one end or error block and this marker.
        inputQueue_->Push(marker, -1);
      } else if (tracer_ != nullptr) {
        tracer_->ReportError(__FILE__, __LINE__,
                             "[%08u]\tQALThreadHttpDownload::RealDownload Stoped NO CB STOP (out of memory)", id);
      }
    }
    if (inputQueue_ != nullptr) {
      TraceLine("[%08u]\tQALThreadHttpDownload::EXIT THREAD: Queue size = <%d> ; Total Size read = <%lld> ; rc = <%x>",
                id, inputQueue_->GetCount(), static_cast<long long>(total), static_cast<unsigned>(result));
    } else {
      TraceLine("[%08u]\tQALThreadHttpDownload::EXIT THREAD: Queue = NULL ; Total Size read = <%lld> ; rc = <%x>", id,
                static_cast<long long>(total), static_cast<unsigned>(result));
    }
    if (observer_ != nullptr) observer_->TransferEnded(NowMilliseconds());
    // With the pools gone there is nowhere to go back to. The thread ends here, and the destructor
    // releases the queue, observer and driver still held.
    if (!QALHttpThreadPoolGate::Exists()) return E_FAIL;
    inputQueue_.reset();
    observer_.reset();
    ReplaceDriver(&driver_, nullptr);
    // A Stop that came after the work must not wake the parked worker.
    if (wake_ != nullptr) wake_->Reset();
    // From here on another request may take this worker and call Go. That is why the references
    // are dropped and the event is reset before this call; a reset after it could swallow the new
    // wake.
    const ZYLSysResult back = GiveBackToPool();
    if (back < 0) return E_FAIL;
    if (back == kQALHttpWorkerRetired) break;  // the pool ends this thread
  }
  return result;
}

// Owns the block whatever happens: it ends up in the queue or is freed here, so the caller must
// not touch it afterwards. Only data blocks wait for room; end and error blocks go straight to the
// places kept for them.
ZYLSysResult QALThreadHttpDownload::PushBlock(QALHttpDataBlock* block, bool data) {
  if (data && !WaitForRoom()) {
    QALHttpFreeDataBlock(block);
    return kQALHttpAbort;
  }
  if (inputQueue_->Push(block, -1) != 1) {
    QALHttpFreeDataBlock(block);
    return E_FAIL;
  }
  return 0;
}

// Keeps the count below the share for data, not below the queue's full bound. False comes only
// from a stop or quit seen while the queue is full; with room the answer is true even when the
// worker was stopped.
bool QALThreadHttpDownload::WaitForRoom() {
  while (inputQueue_->GetCount() >= kQALHttpQueuedBlocks) {
    if (!run_ || !keepRunning_) return false;
    // Stop and Quit set the wake event: the wait ends at once. So does a
    // reader that brought the queue down to half (RoomFreed); the flag is
    // raised before the count is looked at again, so that wake is not lost.
    waitingForRoom_ = true;
    if (inputQueue_->GetCount() >= kQALHttpQueuedBlocks) ZYLSysEvent::Wait(wake_.get(), kRoomPollMs);
    waitingForRoom_ = false;
    // run_ and keepRunning_ are looked at after this reset: a Stop or Quit
    // it swallows is still seen.
    if (wake_ != nullptr) wake_->Reset();
  }
  return true;
}

// Gathers one block from as many reads as it takes and queues it. A body of one and a half blocks
// takes two calls: the first queues a full block; the second queues the half block and an end
// block and sets done. A body of exactly one block also takes two: the second reads 0 bytes at
// once and queues just the end block.
ZYLSysResult QALThreadHttpDownload::RealDownload(int* lastSize, std::int64_t* total, int* done) {
  const std::uint32_t id = RequestId();
  TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload", id);
  if (inputQueue_ == nullptr) return E_FAIL;
  // Not zeroed (that would cost a pass over every block): a NUL follows the
  // bytes read, which is all a reader may look at.
  char* buffer = static_cast<char*>(std::malloc(kQALHttpBlockSize + 1));
  *done = 0;
  *lastSize = 0;
  if (buffer == nullptr) return E_OUTOFMEMORY;
  TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload (Allocated Buffer=<0x%016llX>)", id, Address(buffer));
  // Held for the whole block, so the driver outlives a read that is under way. Without a driver
  // the read counts as E_INVALIDARG, and the reader still gets an error block.
  QALHttpDriverBase* driver = HoldDriver(&driver_);
  std::size_t space = kQALHttpBlockSize;
  ZYLSysResult result = 0;
  for (;;) {
    if (observer_ != nullptr) observer_->BeforeRead(NowMilliseconds());
    std::size_t read = 0;
    result = driver != nullptr ? driver->ReadFileNetwork(buffer + *lastSize, space, &read) : E_INVALIDARG;
    if (result < 0) break;
    if (observer_ != nullptr) observer_->AfterRead(NowMilliseconds());
    if (read > space) read = space;  // a driver never gives more than asked
    TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Status: Request receive (%d Bytes)", id,
              static_cast<int>(read));
    *lastSize += static_cast<int>(read);
    // Only bytes received count as progress; a read that returns nothing leaves the time as it
    // was.
    if (read != 0) lastProgressMs_ = NowMilliseconds();
    // A read of 0 bytes without an error is the end of the body.
    if (read == 0) {
      *done = 1;
      break;
    }
    space = kQALHttpBlockSize - static_cast<std::size_t>(*lastSize);
    // A full block goes out without asking whether more follows, so done stays 0 here and the next
    // call finds out.
    if (space == 0) break;
    // Stopped: a server that drips never fills the block, and its reads
    // never wait long enough to be abandoned.
    if (!run_.load()) break;
  }
  if (driver != nullptr) driver->Release();
  if (result < 0) TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload (Error=0x%x)", id, static_cast<unsigned>(result));
  TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Status: Break (%d Bytes)", id, *lastSize);
  *total += *lastSize;
  // Fits even after a full block: the buffer has one byte more than kQALHttpBlockSize.
  buffer[*lastSize] = '\0';
  // Size 0 with null data is how readers recognize the end, so an empty buffer must not be passed
  // on.
  if (*lastSize == 0) {
    TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload (Delete Buffer=<0x%016llX>)", id, Address(buffer));
    std::free(buffer);
    buffer = nullptr;
  }
  // Takes over `data`: it goes into the block, or is freed when there is no memory for one.
  // `dataBlock` tells PushBlock whether to wait for room.
  const auto push = [&](std::int32_t status, std::uint32_t size, void* data, bool dataBlock) -> ZYLSysResult {
    QALHttpDataBlock* block = QALHttpNewDataBlock();
    if (block == nullptr) {
      std::free(data);
      return E_OUTOFMEMORY;
    }
    block->status = status;
    block->size = size;
    block->data = data;
    // The total already includes this block, so its first byte lies at pushed - size. Blocks of
    // 100 and 50 bytes carry 100 and 150, the second starting at 100, and the end block carries
    // 150 again.
    block->pushed = static_cast<std::uint64_t>(*total);
    return PushBlock(block, dataBlock);
  };
  if (result < 0) {
    // The bytes that arrived before the failure go out first as an ordinary block, then the error
    // in a block of its own without data. The reader thus gets all that was received before it
    // learns of the error.
    if (*lastSize != 0) {
      TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Before Error Size=<%u Bytes>, total pushed=<%lld Bytes>",
                id, static_cast<unsigned>(*lastSize), static_cast<long long>(*total));
      const ZYLSysResult pushed = push(0, static_cast<std::uint32_t>(*lastSize), buffer, true);
      if (pushed < 0) return pushed;
    }
    TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Error=<0x%X>", id, static_cast<unsigned>(result));
    const ZYLSysResult pushed = push(result, 0, nullptr, false);
    return pushed < 0 ? pushed : result;
  }
  TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Push in Queue Size=<%u Bytes>, total pushed=<%lld Bytes>", id,
            static_cast<unsigned>(*lastSize), static_cast<long long>(*total));
  // With 0 bytes this is itself the end block, so it does not wait for room.
  ZYLSysResult pushed = push(0, static_cast<std::uint32_t>(*lastSize), buffer, *lastSize != 0);
  if (pushed < 0) return pushed;
  // A separate end block is needed only when bytes went out above. After an empty read the block
  // just pushed was the end, and a second one would end the request twice.
  if (*done != 0 && *lastSize != 0) {
    TraceLine("[%08u]\tQALThreadHttpDownload::RealDownload Push End in Queue Size=<%d Bytes>, total pushed=<%lld Bytes>",
              id, 0, static_cast<long long>(*total));
    pushed = push(0, 0, nullptr, false);
    if (pushed < 0) return pushed;
  }
  return 0;
}

// Gathers one message, or a buffer's worth of one, and queues it. It returns 0 with done unset to
// be called again; done with 0 means an orderly end that queues nothing.
ZYLSysResult QALThreadHttpDownload::RealDownloadWebSocket(int* done) {
  const std::uint32_t id = RequestId();
  TraceLine("[%08u]\tQALThreadHttpDownload::RealDownloadWebSocket : beginning", id);
  QALSysRefHolder<QALHttpDriverBase> driver(HoldDriver(&driver_));
  if (driver == nullptr || driver->WebSocketHandle() == nullptr || !driver->WebSocketHandleOpen() ||
      driver->GetType() != 'Z' || inputQueue_ == nullptr) {
    return E_FAIL;
  }
  if (driver->WebSocketHandleEnded()) {
    driver->SignalWebSocketEnd();
    TraceLine("[%08u]\tQALThreadHttpDownload::RealDownloadWebSocket oIsEnded=true", id);
    *done = 1;
    return 0;
  }
  // The buffer does not grow. If each receive gives all it can, a message of 1500 bytes goes out
  // as pieces of 1024 and 476 bytes.
  std::size_t capacity = 1024;
  std::size_t filled = 0;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  int type = 7;
  for (;;) {
    std::size_t received = 0;
    const ZYLSysResult result = driver->WebSocketReceive(buffer + filled, capacity - filled, &received, &type);
    // An abort is not an error here: the fragments gathered so far are dropped, and done ends
    // Begin's loop with result 0.
    if (result == kQALHttpAbort) {
      std::free(buffer);
      *done = 1;
      return 0;
    }
    // Fragments gathered before the error are dropped, unlike in RealDownload, which queues the
    // bytes it had.
    if (result < 0) {
      std::free(buffer);
      TraceLine("[%08u]\tQALThreadHttpDownload::RealDownloadWebSocket ERROR=0x%x in receive, no data pushed", id,
                static_cast<unsigned>(result));
      return result;
    }
    if (received == 0) {
      // Nothing now. What came before goes out as it is (a piece of its
      // message, or its end when this receive ended it); so does a message
      // or close frame that is empty. Only an empty receive that tells
      // nothing is skipped.
      const bool ends = type == kQALHttpWSBinary || type == kQALHttpWSText || type == kQALHttpWSClose;
      if (filled != 0 || ends) break;
      std::free(buffer);
      TraceLine("[%08u]\tQALThreadHttpDownload::RealDownloadWebSocket received ZERO data, ignoring this step ", id);
      return 0;
    }
    filled += received;
    if (filled == capacity) {
      TraceLine("[%08u]\tQALThreadHttpDownload::RealDownloadWebSocket will be recalled", id);
      break;
    }
    // Fragments are joined while the buffer has room. Text fragments of 300 and 200 bytes and a
    // last part of 100 go out as one message of 600 bytes with the type of the last part.
    if (type != kQALHttpWSBinaryFragment && type != kQALHttpWSTextFragment) break;
  }
  auto* message = static_cast<QALHttpWSMessage*>(std::calloc(1, sizeof(QALHttpWSMessage)));
  if (message == nullptr) {
    std::free(buffer);
    return E_OUTOFMEMORY;
  }
  // No NUL follows the bytes, and a full buffer has no room for one: readers must go by the
  // length.
  message->length = filled;
  message->type = type;
  message->buffer = buffer;
  // The reader takes the messages at its pace: a peer that sends faster
  // fills the queue's share, no more.
  if (!WaitForRoom()) {
    QALHttpFreeWSMessage(message);
    return kQALHttpAbort;
  }
  // After a successful Push the message belongs to the reader, who may free it at once, so it is
  // not touched again here.
  if (inputQueue_->Push(message, -1) != 1) {
    QALHttpFreeWSMessage(message);
    return E_FAIL;
  }
  return 0;
}

// ---- Callback worker ------------------------------------------------------------

QALThreadHttpCallback::QALThreadHttpCallback(const char* name) : QALHttpWorker(name) {
  ZYLSysTrace::CreateTracer(&tracer_, "HTTPCBThread");
  TraceLine("[%08u]\tQALThreadHttpCallback::QALThreadHttpCallback", 0u);
}

QALThreadHttpCallback::~QALThreadHttpCallback() {
  TraceLine("[%08u]\tQALThreadHttpCallback::~QALThreadHttpCallback", RequestId());
  QALHttpDrainDataQueue(inputQueue_.get());
  inputQueue_.reset();
  outputQueue_.reset();
  ReplaceDriver(&driver_, nullptr);
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

std::uint32_t QALThreadHttpCallback::RequestId() {
  std::lock_guard<std::mutex> lock(WorkersMutex());
  return driver_ != nullptr ? driver_->RequestId() : 0;
}

ZYLSysResult QALThreadHttpCallback::SetDriver(QALHttpDriverBase* driver) {
  ReplaceDriver(&driver_, driver);
  return 0;
}

// Shares the queue the download worker fills and takes its own reference on it, so the caller can
// release its own. Null is refused and leaves the former queue in place. Must come before Go.
ZYLSysResult QALThreadHttpCallback::SetInputQueue(ZYLSysBlockingQueue* queue) {
  if (queue == nullptr) return E_FAIL;
  queue->AddRef();
  inputQueue_.reset(queue);
  return 0;
}

// The queue has no bound, so whoever pushes does not wait for room. The caller gets a reference of
// its own to release.
ZYLSysBlockingQueue* QALThreadHttpCallback::GetOutputQueue() {
  ZYLSysBlockingQueue* queue = NewSharedQueue(&outputQueue_, 0);
  TraceLine("[%08u]\tQALThreadHttpCallback::GetOutputQueue AND AddRef(Queue=<0x%016llX>)", RequestId(),
            Address(queue));
  return queue;
}

// Clears what the last request left before the worker wakes. An aborted_ left over from an earlier
// Stop would suppress this request's final notification.
ZYLSysResult QALThreadHttpCallback::Go(bool mode) {
  MarkWoken();
  run_ = mode;
  aborted_ = false;
  if (wake_ == nullptr) return E_FAIL;
  webSocketFlag_ = false;
  webSocketValue_ = 0;
  wake_->Set();
  return 0;
}

// aborted_ keeps the final notification from going out for a stopped request. The wake event does
// not reach a worker that waits in Pop; the download worker's stop marker does.
ZYLSysResult QALThreadHttpCallback::Stop() {
  MarkWoken();
  run_ = false;
  aborted_ = true;
  if (wake_ != nullptr) wake_->Set();
  return 0;
}

bool QALThreadHttpCallback::StopIfBoundTo(const QALHttpDriverBase* driver) {
  std::lock_guard<std::mutex> lock(WorkersMutex());
  if (driver == nullptr || driver_ != driver) return false;
  Stop();
  return true;
}

// Also clears run_, so a request under way ends at its next look at the flag instead of running to
// its end before the thread leaves.
ZYLSysResult QALThreadHttpCallback::Quit() {
  keepRunning_ = false;
  run_ = false;
  aborted_ = true;
  if (wake_ != nullptr) wake_->Set();
  return 0;
}

// Each round serves one request, by what the driver has: a WebSocket callback is tried first, then
// an ordinary callback. With neither, the worker just cleans up and goes back to its pool.
int QALThreadHttpCallback::Begin(void*) {
  ZYLSysResult result = 0;
  while (wake_ != nullptr) {
    WaitForWake();
    if (!keepRunning_) break;
    if (IsParked()) continue;  // a late Stop of a driver that held this worker
    QALSysRefHolder<QALHttpDriverBase> driver(HoldDriver(&driver_));
    const std::uint32_t id = driver != nullptr ? driver->RequestId() : 0;
    if (driver == nullptr) {
      result = 0;
    } else if (QALHttpWSCallback* webSocket = driver->WebSocketCallback(); webSocket != nullptr) {
      webSocket->AddRef();
      QALSysRefHolder<QALHttpWSCallback> held(webSocket);
      // A result of 0 means the driver no longer has the socket open, so there is nothing left to
      // close. Anything else, a failed Start or a stop included, closes it from this side.
      if (WebSocketCallbackProcessing(driver.get()) != 0) driver->WebSocketClose(1000, nullptr, 1000);
      // The local string keeps the text alive for the pointer passed to Finish, which is called
      // after failures too.
      const std::string message = driver->WebSocketMessage();
      webSocket->Finish(message.c_str(), webSocketFlag_.load(), webSocketValue_.load());
      // Frees the leftovers as messages without asking HoldsMessages, since this branch serves
      // WebSocket drivers.
      DrainMessages(inputQueue_.get());
      inputQueue_.reset();
      result = 0;
    } else if (driver->Callback() != nullptr) {
      result = ServeCallback(driver.get());
    }
    TraceLine("[%08u]\tQALThreadHttpCallback::Begin: CALL Release on _OutputQueue %p", id,
              static_cast<void*>(outputQueue_.get()));
    outputQueue_.reset();
    // Drops this round's reference only. The worker's own goes with ReplaceDriver below, before
    // the worker is offered to another request.
    driver.reset();
    if (!QALHttpThreadPoolGate::Exists()) {
      keepRunning_ = false;
      return E_FAIL;
    }
    TraceLine("[%08u]\tQALThreadHttpCallback::Begin: CALL Release on lHttp %p", id, static_cast<void*>(driver_));
    ReplaceDriver(&driver_, nullptr);
    wake_->Reset();
    TraceLine("[%08u]\tQALThreadHttpCallback::Begin: Releasing itself", id);
    const ZYLSysResult back = GiveBackToPool();
    if (back < 0) {
      keepRunning_ = false;
      return E_FAIL;
    }
    if (back == kQALHttpWorkerRetired) break;  // the pool ends this thread
    if (!keepRunning_) break;
  }
  keepRunning_ = false;
  return result;
}

// Passes the request's blocks to the callback until an end, an error or a stop, and makes sure a
// request that was not aborted is told of its end. The callback is held throughout, so it outlives
// its last OnData.
ZYLSysResult QALThreadHttpCallback::ServeCallback(QALHttpDriverBase* driver) {
  const std::uint32_t id = driver->RequestId();
  QALHttpCallback* callback = driver->Callback();
  callback->AddRef();
  QALSysRefHolder<QALHttpCallback> held(callback);
  ended_ = false;
  blocks_ = 0;
  bytes_ = 0;
  // Mode 1 takes blocks from the queue. Mode 3, set below for HEAD, reports the content length in
  // one block and leaves the queue alone.
  readMode_ = 1;
  ZYLSysResult result = 0;
  if (callback->IsAsynchronous() || driver->AsynchronousStarted()) {
    // The request is performed here, on the worker, from what the verb kept.
    const std::string verb = driver->CurrentVerb();
    const std::string url = driver->CurrentUrl();
    if (verb == "HEAD") readMode_ = 3;
    // A failure here skips the loop below, and the final notification then carries it to the
    // callback as its status.
    result = driver->InternalHttpSendDataEx(verb.c_str(), url.c_str(), driver->RequestFlags(), nullptr, nullptr, 0,
                                            driver->RequestContentType(), nullptr, nullptr, nullptr, nullptr);
  }
  while (run_ && result >= 0) {
    if (readMode_ == 1) {
      // Looked at before each Pop, because that Pop waits without a limit. Leaving this way keeps
      // ended_ false, so the callback still gets its final notification below.
      if (driver->EndOfDownload()) {
        run_ = false;
        continue;
      }
      TraceLine("[%08u]\tQALThreadHttpCallback::ModeRead", id);
      if (inputQueue_ == nullptr) {
        result = E_FAIL;
        break;
      }
      void* item = nullptr;
      if (inputQueue_->Pop(&item, -1) != 1 || item == nullptr) {
        result = E_FAIL;
        break;
      }
      auto* block = static_cast<QALHttpDataBlock*>(item);
      if (block->status != kQALHttpStopMarker) {
        // The block stays the worker's: it and the data it still holds are freed as soon as this
        // round ends. A negative answer from the callback ends the request.
        result = callback->OnData(0, block);
        ++blocks_;
        bytes_ += block->size;
      }
      // End blocks, error blocks and the stop marker all match the first test. Setting ended_
      // prevents a second notification below, also after the callback itself failed.
      if ((block->data == nullptr && block->size == 0) || result < 0) {
        run_ = false;
        ended_ = true;
      }
      QALHttpFreeDataBlock(block);
    } else if (readMode_ == 3) {
      QALHttpDataBlock* block = QALHttpNewDataBlock();
      if (block == nullptr) {
        result = E_OUTOFMEMORY;
        break;
      }
      // The block has no data and size 0, so to the callback it is the end of the request as well;
      // the length is all it adds.
      block->totalLength = driver->ContentLength();
      ended_ = true;
      result = callback->OnData(0, block);
      QALHttpFreeDataBlock(block);
      run_ = false;
    } else {
      result = E_FAIL;
      run_ = false;
    }
  }
  if (inputQueue_ != nullptr) {
    TraceLine("[%08u]\tQALThreadHttpCallback::EXIT THREAD: Queue size = <%d> ; rc = <%x>", id,
              inputQueue_->GetCount(), static_cast<unsigned>(result));
  } else {
    TraceLine("[%08u]\tQALThreadHttpCallback::EXIT THREAD: Queue = NULL ; rc = <%x>", id,
              static_cast<unsigned>(result));
  }
  // Reached with ended_ false when sending the request failed, the driver reported the end of the
  // download, or the queue gave nothing. A stopped request stays silent.
  if (!ended_ && !aborted_) {
    // The final notification: the request ended without an end block.
    QALHttpDataBlock* block = QALHttpNewDataBlock();
    if (block != nullptr) {
      block->status = result < 0 ? result : 0;
      callback->OnData(0, block);
      QALHttpFreeDataBlock(block);
    }
  }
  // Emptying the queue also gives room to a download worker still waiting; nothing here calls
  // RoomFreed, so its timed look at the queue notices. Blocks it pushes later are freed with the
  // queue's last reference.
  QALHttpDrainDataQueue(inputQueue_.get());
  inputQueue_.reset();
  return result;
}

// Returns 0 only when the socket is no longer open after a delivery. A failed Start, a stop, a
// queue error, the end marker or a failed delivery all give E_FAIL, and Begin then closes the
// socket.
ZYLSysResult QALThreadHttpCallback::WebSocketCallbackProcessing(QALHttpDriverBase* driver) {
  const std::uint32_t id = driver->RequestId();
  TraceLine("[%08u]\tQALThreadHttpCallBack::WebSocketCallbackProcessing Beginning...", id);
  QALHttpWSCallback* webSocket = driver->WebSocketCallback();
  if (webSocket == nullptr || webSocket->Start() < 0) return E_FAIL;
  for (;;) {
    if (!run_ || inputQueue_ == nullptr) return E_FAIL;
    void* item = nullptr;
    // The wait is limited so that run_ is looked at again even when no message comes.
    const int popped = inputQueue_->Pop(&item, 1000);
    if (popped < 0) {
      TraceLine("[%08u]\tQALThreadHttpCallBack::WebSocketCallbackProcessing Error in PopLast", id);
      return E_FAIL;
    }
    if (popped == 0 || item == nullptr) continue;
    auto* message = static_cast<QALHttpWSMessage*>(item);
    // This is the marker a stopped download worker pushes. It is not passed to the callback.
    if (message->type == kQALHttpWSNone) {
      QALHttpFreeWSMessage(message);
      return E_FAIL;
    }
    // The message passes to the callback here and must not be read afterwards.
    const ZYLSysResult delivered = webSocket->Deliver(message);
    // Asked before the delivery's result, so a failed delivery on a socket that has closed still
    // counts as an orderly end.
    if (!driver->IsWebSocketOpen()) return 0;
    if (delivered < 0) return E_FAIL;
  }
}

// ---- Upload worker --------------------------------------------------------------

QALThreadHttpUpload::QALThreadHttpUpload(const char* name) : QALHttpWorker(name) {
  ZYLSysTrace::CreateTracer(&tracer_, "HTTPULThread");
  TraceLine("[%08u]\tQALThreadHttpUpload::QALThreadHttpUpload", 0u);
}

QALThreadHttpUpload::~QALThreadHttpUpload() {
  // The trace text names the callback worker's destructor, as it always has.
  TraceLine("[%08u]\tQALThreadHttpUpload::~QALThreadHttpCallback", RequestId());
  DrainMessages(outputQueue_.get());
  outputQueue_.reset();
  ReplaceDriver(&driver_, nullptr);
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

std::uint32_t QALThreadHttpUpload::RequestId() {
  std::lock_guard<std::mutex> lock(WorkersMutex());
  return driver_ != nullptr ? driver_->RequestId() : 0;
}

ZYLSysResult QALThreadHttpUpload::SetDriver(QALHttpDriverBase* driver) {
  ReplaceDriver(&driver_, driver);
  return 0;
}

// Takes its own reference on the queue. It must be set before Go: without a queue the send loop
// ends at once and the worker goes back to its pool.
ZYLSysResult QALThreadHttpUpload::SetOutputQueue(ZYLSysBlockingQueue* queue) {
  if (queue == nullptr) return E_FAIL;
  queue->AddRef();
  outputQueue_.reset(queue);
  return 0;
}

ZYLSysResult QALThreadHttpUpload::Go(bool mode) {
  MarkWoken();
  run_ = mode;
  if (wake_ == nullptr) return E_FAIL;
  wake_->Set();
  return 0;
}

// Ends the send loop at its next look at run_. Messages still queued are not sent; Begin frees
// them.
ZYLSysResult QALThreadHttpUpload::Quit() {
  keepRunning_ = false;
  run_ = false;
  if (wake_ != nullptr) wake_->Set();
  return 0;
}

// Each round sends the messages of one request until a stop, a queue error or a failed send, then
// frees the rest, unbinds and goes back to the pool.
int QALThreadHttpUpload::Begin(void*) {
  TraceLine("[%08u]\tQALThreadHttpUpload::Begin", RequestId());
  while (wake_ != nullptr) {
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin waiting for _TriggerLoopEvent", RequestId());
    WaitForWake();
    const std::uint32_t id = RequestId();
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin _TriggerLoopEvent has been set", id);
    if (!keepRunning_) return 0;
    if (IsParked()) continue;
    ReadInOutputQueueAndSendDataToTheNetwork();
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin Releasing data", id);
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin CALL release on OutputQueue %p", id,
              static_cast<void*>(outputQueue_.get()));
    DrainMessages(outputQueue_.get());
    outputQueue_.reset();
    // Without the pools the thread ends here, still bound to its driver; the destructor releases
    // it.
    if (!QALHttpThreadPoolGate::Exists()) return E_FAIL;
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin resetting TriggerLoopEvent again", id);
    wake_->Reset();
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin Releasing driver %p", id, static_cast<void*>(driver_));
    ReplaceDriver(&driver_, nullptr);
    TraceLine("[%08u]\tQALThreadHttpUpload::Begin thread releasing itself", id);
    const ZYLSysResult back = GiveBackToPool();
    if (back < 0) return E_FAIL;
    if (back == kQALHttpWorkerRetired || !keepRunning_) return 0;
  }
  return 0;
}

void QALThreadHttpUpload::ReadInOutputQueueAndSendDataToTheNetwork() {
  const std::uint32_t id = RequestId();
  TraceLine("[%08u]\tQALThreadHttpUpload::ReadInOutputQueueAndSendDataToTheNetwork", id);
  QALSysRefHolder<QALHttpDriverBase> driver(HoldDriver(&driver_));
  while (run_) {
    TraceLine("[%08u]\tTEMP-QALThreadHttpUpload::ReadInOutputQueueAndSendDataToTheNetwork BEGIN loop", id);
    void* item = nullptr;
    // A missing queue counts as an error, so the loop ends instead of spinning. With a queue, the
    // limited wait lets run_ be looked at again while nothing is queued.
    const int popped = outputQueue_ != nullptr ? outputQueue_->Pop(&item, 1000) : -1;
    if (popped < 0) {
      TraceLine("[%08u]\tQALThreadHttpUpload::ReadInOutputQueueAndSendDataToTheNetwork Error in PopLast", id);
      return;
    }
    if (popped == 0 || item == nullptr) continue;
    TraceLine("[%08u]\tQALThreadHttpUpload::ReadInOutputQueueAndSendDataToTheNetwork Sending WebSocket (for real)", id);
    auto* message = static_cast<QALHttpWSMessage*>(item);
    // Splits the type into two flags: type 0 gives false and true, 1 gives false and false, 2
    // gives true and true, 3 gives true and false. Without a driver the send counts as failed.
    const ZYLSysResult sent =
        driver != nullptr ? driver->WebSocketSend(message->buffer, message->length,
                                                  message->type == 2 || message->type == 3,
                                                  message->type == 0 || message->type == 2)
                          : E_FAIL;
    // The worker owns the message it popped, so it is freed whether or not the send worked.
    QALHttpFreeWSMessage(message);
    // One failed send ends the request's sending; the messages behind it are freed unsent in
    // Begin.
    if (sent < 0) return;
  }
}
