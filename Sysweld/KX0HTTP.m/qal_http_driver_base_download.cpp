// The driver base's body download and worker control (see the header): the
// workers of a request, the queue-backed and direct reads, the body readers
// and the WebSocket message readers.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_sock.h"
#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "platform/http_client.h"

namespace {

constexpr const char* kGetBodyLabel = "QALHttpDriverBase::GetBody";
constexpr const char* kDownloadExLabel = "QALHttpDriverBase::DownloadEx";
constexpr const char* kFragmentLabel = "QALHttpDriverBase::DownloadWebSocketFragment";
constexpr ZYLSysResult kNoData = -8;
constexpr ZYLSysResult kWrongLength = -4;
// How long a reader spins for the download worker's next block before it
// sleeps on the queue.
constexpr std::chrono::microseconds kQueueSpin{200};
// Exit code of a thread that still runs.
constexpr int kStillActive = 259;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

enum class Woken { kYes, kDead, kNoPool };

// Wakes a live worker with the mode; a dead one goes back to its pool (the
// request goes on without it) and is forgotten.
template <class Worker>
Woken WakeOrGiveBack(Worker** worker, bool running, QALHttpWorkerKind kind, bool go) {
  if (running) {
    (*worker)->Go(go);
    return Woken::kYes;
  }
  if (!QALHttpThreadPoolGate::Exists()) return Woken::kNoPool;
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(kind);
  if (pool != nullptr) pool->GiveBack(*worker);
  *worker = nullptr;
  return Woken::kDead;
}

}  // namespace

QALHttpDriverBase::~QALHttpDriverBase() {
  DropPendingBlock();
  if (inputQueue_ != nullptr) QALHttpDrainDataQueue(inputQueue_.get());
}

void QALHttpDriverBase::DropPendingBlock() {
  std::free(pendingData_);
  pendingData_ = nullptr;
  pendingSize_ = 0;
}

// ---- Workers ---------------------------------------------------------------------

bool QALHttpDriverBase::IsThreadRunning(QALThreads* worker) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::IsThreadRunning (Thread=<%p>)", id, static_cast<void*>(worker));
  // A thread that was started but has not run yet is live too: its start
  // returns before the thread marks itself running. One look at the flags:
  // the thread sets "running" before it clears "start requested", so one of
  // them is set at every moment, but two looks could fall on either side.
  const bool live = (worker->GetState() & (QALThreadsRunning | QALThreadsStartRequested)) != 0;
  const int code = live ? kStillActive : worker->GetExitCode();
  if (code == kStillActive) {
    TraceLine("[%08u]\tQALHttpDriverBase::IsThreadRunning (Ret=<1>)", id);
    return true;
  }
  TraceLine("[%08u]\tQALHttpDriverBase::IsThreadRunning (Ret=<2>)", id);
  return false;
}

void QALHttpDriverBase::StopStaleDownload() {
  QALThreadHttpDownload* worker = downloadThread_;
  if (worker == nullptr || !downloadStarted_.load() || bodyRead_.load() || !worker->IsBoundTo(this)) return;
  TraceLine("[%08u]\tQALHttpDriverBase::GetThreads (stopping the previous download)", requestId_.load());
  worker->Stop();
  // A worker about to finish leaves by itself; one blocked in a network read
  // is woken by the interruption (or at worst the receive time-out).
  const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (worker->IsBoundTo(this) && std::chrono::steady_clock::now() < grace) {
    if (inputQueue_ != nullptr) QALHttpDrainDataQueue(inputQueue_.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (worker->IsBoundTo(this)) InterruptNetworkRead();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(receiveTimeout_ > 0 ? receiveTimeout_ : 0) +
      std::chrono::seconds(5);
  while (worker->IsBoundTo(this) && std::chrono::steady_clock::now() < deadline) {
    if (inputQueue_ != nullptr) QALHttpDrainDataQueue(inputQueue_.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ZYLSysResult QALHttpDriverBase::GetThreads() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::GetThreads (NoDownLoadThread=<%s> DownloadThread=<%p>)", id,
            TrueFalse(endOfDownload_.load()), static_cast<void*>(downloadThread_));
  if (!QALHttpThreadPoolGate::Exists()) {
    endOfDownload_ = true;
    return E_FAIL;
  }
  // The previous request's workers: a started one that is still reading is
  // stopped; the ones never started go back to their pools.
  StopStaleDownload();
  ReleaseThreads();
  workerSkipped_ = false;
  ZYLSysResult result = 0;
  // The request's server holds at most its share of each pool, and a worker
  // is waited for no longer than a connection would be.
  const std::string origin = QALHttpPoolServerOf(currentUrl_);
  const int waitMs = connectTimeout_ > 0 ? connectTimeout_ : -1;
  bool timedOut = false;
  if (!endOfDownload_.load()) {
    downloadThread_ = QALHttpThreadPool::TakeDownload(origin, waitMs, &timedOut);
    if (timedOut) {
      endOfDownload_ = true;
      return Report("QALHttpDriverBase::GetThreads", "(no download worker in time)", kQALHttpQueueTimeout);
    }
    if (downloadThread_ != nullptr) {
      downloadThread_->SetDriver(this);
      downloadStarted_ = false;
      DropPendingBlock();
      if (inputQueue_ != nullptr) QALHttpDrainDataQueue(inputQueue_.get());
      inputQueue_.reset(downloadThread_->GetInputQueue());
    } else {
      TraceLine("[%08u]\tQALHttpDriverBase::GetThreads  NO DL THREAD!!!!!!!", id);
      result = E_FAIL;
    }
  }
  if ((callback_ != nullptr || webSocketCallback_ != nullptr) && !endOfDownload_.load()) {
    TraceLine("[%08u]\tQALHttpDriverBase::GetThreads Callback thread creation ", id);
    callbackThread_ = QALHttpThreadPool::TakeCallback(origin, waitMs, &timedOut);
    if (timedOut) {
      ReleaseThreads();
      endOfDownload_ = true;
      return Report("QALHttpDriverBase::GetThreads", "(no callback worker in time)", kQALHttpQueueTimeout);
    }
    if (callbackThread_ == nullptr) return E_FAIL;
    callbackStarted_ = false;
    callbackThread_->SetDriver(this);
    if (inputQueue_ != nullptr && !endOfDownload_.load()) {
      // The body then reaches only the callback.
      callbackThread_->SetInputQueue(inputQueue_.get());
      inputQueue_.reset();
    }
    if (webSocketCallback_ != nullptr) outputQueue_.reset(callbackThread_->GetOutputQueue());
  }
  AfterGetThreads();
  TraceLine("[%08u]\tQALHttpDriverBase::GetThreads (Error=<%x>)", id, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::IsResendRequestSimple(ZYLSysResult code) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::IsResendRequestSimple", id);
  if (connectionState_ == nullptr || code == 0) return 1;
  TraceLine("[%08u]\tQALHttpDriverBase::IsResendRequestSimple Error=<%x> Closed=<%s>", id,
            static_cast<unsigned>(code), TrueFalse(connectionState_->closed));
  const std::uint32_t error = static_cast<std::uint32_t>(code) & 0xFFFFu;
  TraceLine("[%08u]\tQALHttpDriverBase::IsResendRequestSimple %x", id, error);
  return error == kQALHttpErrorRetry ? 0 : 1;
}

ZYLSysResult QALHttpDriverBase::StartDLThread(bool go, ZYLSysResult code) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::StartDLThread (%s|0x%x)", id, TrueFalse(go), static_cast<unsigned>(code));
  if (downloadStarted_.load() || IsResendRequestSimple(code) == 0 || endOfDownload_.load()) return 0;
  // A body read on the caller's thread (below) gave its worker back already.
  if (workerSkipped_) return 0;
  ZYLSysResult result = 0;
  if (downloadThread_ == nullptr) {
    TraceLine("[%08u]\tQALHttpDriverBase::StartDLThread (NoDL=<%s>, DownloadThread=<%p>)", id,
              TrueFalse(endOfDownload_.load()), static_cast<void*>(downloadThread_));
    return E_FAIL;
  }
  const bool running = IsThreadRunning(downloadThread_);
  if (go && running && callback_ == nullptr && webSocketCallback_ == nullptr && !directRead_.load() &&
      BodyAlreadyReceived()) {
    // Nothing left to read ahead: the worker goes back unused (or, woken by a
    // Stop, on its own) and the body is read directly.
    downloadThread_->ReturnUnwoken();
    TraceLine("[%08u]\tQALHttpDriverBase::StartDLThread (body already received: direct read)", id);
    directRead_ = true;
    bodyRead_ = true;
    downloadThread_ = nullptr;
    workerSkipped_ = true;
    return 0;
  }
  if (running) {
    downloadThread_->SetPerfCallback(perfCallback_.get());
    bodyRead_ = !go;
  }
  switch (WakeOrGiveBack(&downloadThread_, running, QALHttpWorkerKind::kDownload, go)) {
    case Woken::kYes: downloadStarted_ = true; break;
    case Woken::kNoPool:
      result = Report("QALHttpDriverBase::StartDLThread", "(no pool thread)", kQALHttpNoPoolThread);
      break;
    case Woken::kDead:
      endOfDownload_ = true;
      result = callback_ != nullptr ? E_FAIL : 0;
      break;
  }
  TraceLine("[%08u]\tQALHttpDriverBase::StartDLThread (Error=<%x>)", id, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::StartCBThread(bool go, ZYLSysResult code) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::StartCBThread (%s|0x%x)", id, TrueFalse(go), static_cast<unsigned>(code));
  if (callbackStarted_.load() || IsResendRequestSimple(code) == 0) return 0;
  if (callback_ == nullptr && webSocketCallback_ == nullptr) return callbackThread_ == nullptr ? 0 : E_FAIL;
  if (callbackThread_ == nullptr) return E_FAIL;
  ZYLSysResult result = 0;
  const bool running = IsThreadRunning(callbackThread_);
  if (running) {
    TraceLine("[%08u]\tQALHttpDriverBase::StartCBThread 1 (Error=<%x>)", id, static_cast<unsigned>(result));
    TraceLine("[%08u]\tQALHttpDriverBase::StartCBThread 2 (Error=<%x>)", id, static_cast<unsigned>(result));
  }
  switch (WakeOrGiveBack(&callbackThread_, running, QALHttpWorkerKind::kCallback, go)) {
    case Woken::kYes: callbackStarted_ = true; break;
    case Woken::kNoPool:
      result = Report("QALHttpDriverBase::StartCBThread", "(no pool thread)", kQALHttpNoPoolThread);
      break;
    case Woken::kDead: result = E_FAIL; break;
  }
  TraceLine("[%08u]\tQALHttpDriverBase::StartCBThread (Error=<%x>)", id, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::StartULThread(bool go, ZYLSysResult code) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::StartULThread (%s|0x%x)", id, TrueFalse(go), static_cast<unsigned>(code));
  if (uploadStarted_.load()) return 0;
  ZYLSysResult result = 0;
  if (webSocketCallback_ == nullptr) {
    result = uploadThread_ == nullptr ? 0 : E_FAIL;
  } else if (uploadThread_ == nullptr) {
    result = E_FAIL;
  } else {
    switch (WakeOrGiveBack(&uploadThread_, IsThreadRunning(uploadThread_), QALHttpWorkerKind::kUpload, go)) {
      case Woken::kYes: uploadStarted_ = true; break;
      case Woken::kNoPool:
        result = Report("QALHttpDriverBase::StartULThread", "(no pool thread)", kQALHttpNoPoolThread);
        break;
      case Woken::kDead: result = E_FAIL; break;
    }
  }
  TraceLine("[%08u]\tQALHttpDriverBase::StartULThread (Error=<%x>)", id, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::StartThreads(bool go, ZYLSysResult code) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::StartThreads (%s|0x%x)", id, TrueFalse(go), static_cast<unsigned>(code));
  ZYLSysResult result = StartDLThread(go, code);
  if (result >= 0) result = StartCBThread(go, code);
  if (result >= 0) result = StartULThread(go, code);
  TraceLine("[%08u]\tQALHttpDriverBase::StartThreads (Error=<%x>)", id, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::StopThreads() {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::StopThreads", id);
  ZYLSysResult result = 0;
  if (!directRead_.load()) {
    if (downloadThread_ != nullptr) {
      downloadThread_->Stop();
    } else {
      result = E_FAIL;
    }
    if (callback_ != nullptr) {
      if (callbackThread_ != nullptr) {
        callbackThread_->Stop();
      } else {
        result = E_FAIL;
      }
    }
  }
  TraceLine("[%08u]\tQALHttpDriverBase::StopThreads (Error=<%x>)", id, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::ReleaseThreads() {
  // The caller has gone (its client ends, or its next request begins)
  // while a worker still reads the answer for it: the worker is stopped,
  // whatever it waits for (the network, room in a queue nobody reads), and
  // goes home with its server's place; the driver's connection, which holds
  // the rest of an answer nobody reads, is cut (and the transfer ended when
  // the last holder lets the driver go). An asynchronous request belongs to
  // its callback, which is still there.
  if (!asynchronousStarted_.load()) {
    bool stopped = false;
    if (downloadThread_ != nullptr && downloadStarted_.load() && !bodyRead_.load()) {
      stopped = downloadThread_->StopIfBoundTo(this);
    }
    if (callbackThread_ != nullptr && callbackStarted_.load()) stopped = callbackThread_->StopIfBoundTo(this) || stopped;
    if (stopped) {
      TraceLine("[%08u]\tQALHttpDriverBase::ReleaseThreads (stopping the answer nobody reads)", requestId_.load());
      InterruptNetworkRead();
    }
  }
  if (downloadThread_ != nullptr && !downloadStarted_.load()) downloadThread_->Go(false);
  if (callbackThread_ != nullptr && !callbackStarted_.load()) callbackThread_->Go(false);
  if (uploadThread_ != nullptr && !uploadStarted_.load()) uploadThread_->Go(false);
  downloadThread_ = nullptr;
  callbackThread_ = nullptr;
  uploadThread_ = nullptr;
  return 0;
}

// ---- Reads -----------------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::VqInternetQueryDataAvailable(unsigned* available) {
  TraceLine("[%08u]\tQALHttpDriverBase::VqInternetQueryDataAvailable", requestId_.load());
  if (!directRead_.load()) return VqInternetQueryDataAvailableDLThread(available);
  std::size_t count = 0;
  const ZYLSysResult result = QueryDataAvailableNetwork(&count);
  if (available != nullptr) *available = static_cast<unsigned>(count);
  return result;
}

ZYLSysResult QALHttpDriverBase::VqInternetReadFile(std::size_t* length, char** body, unsigned count, int* read) {
  TraceLine("[%08u]\tQALHttpDriverBase::VqInternetReadFile", requestId_.load());
  if (!directRead_.load()) return VqInternetReadFileDLThread(length, body, count, read);
  std::size_t got = 0;
  const ZYLSysResult result = ReadFileNetwork(*body + *length, count, &got);
  if (result < 0) return result;
  *length += got;
  *read = static_cast<int>(got);
  return result;
}

ZYLSysResult QALHttpDriverBase::VqInternetQueryDataAvailableDLThread(unsigned* available) {
  const std::uint32_t id = requestId_.load();
  constexpr const char* kLabel = "QALHttpDriverBase::VqInternetQueryDataAvailableDLThread";
  TraceLine("[%08u]\tQALHttpDriverBase::VqInternetQueryDataAvailableDLThread", id);
  DropPendingBlock();
  if (inputQueue_ == nullptr) return Report(kLabel, "(ERROR_INTERNET_DISCONNECTED)", kQALHttpNoPoolThread);
  // While the network keeps up, the worker pushes a block every few tens of
  // microseconds: a short spin finds it without the sleep, the wake-up and
  // the preemption of the worker that a blocking pop costs for every block.
  if (inputQueue_->GetCount() == 0) {
    const auto spinEnd = std::chrono::steady_clock::now() + kQueueSpin;
    while (inputQueue_->GetCount() == 0 && std::chrono::steady_clock::now() < spinEnd) std::this_thread::yield();
  }
  // The receive time-out counts from the answer's last progress: the worker
  // fills a whole block before it hands it over, and a body whose bytes
  // keep coming slowly is not one that stopped.
  // A caller whose wait can be abandoned (its own client gone) waits in
  // slices and looks between them.
  void* item = nullptr;
  int wait = QueueWaitMs();
  int popped = 0;
  for (;;) {
    const bool got = platform::HttpAbandonableWait(
        [&](int ms) {
          popped = inputQueue_->Pop(&item, ms);
          return popped != 0;
        },
        wait);
    if (got || wait < 0 || downloadThread_ == nullptr || platform::HttpWaitAbandoned()) break;
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count() -
        downloadThread_->LastProgressMs();
    if (since >= QueueWaitMs()) break;
    wait = QueueWaitMs() - static_cast<int>(since);
  }
  if (popped == 0) return Report(kLabel, "Queue timed out", kQALHttpQueueTimeout);
  auto* block = static_cast<QALHttpDataBlock*>(item);
  if (popped < 0 || block == nullptr) return Report(kLabel, "Queue is nullptr", kWrongLength);
  if (downloadThread_ != nullptr) downloadThread_->RoomFreed(inputQueue_->GetCount());
  ZYLSysResult result;
  if (block->status == kQALHttpStopMarker) {
    // The worker was stopped: no more body.
    result = kQALHttpAbort;
    std::free(block->data);
  } else if (block->status >= 0) {
    pendingData_ = static_cast<char*>(block->data);
    pendingSize_ = block->size;
    if (available != nullptr) *available = block->size;
    result = pendingData_ != nullptr || block->size == 0 ? 0 : E_FAIL;
  } else {
    result = block->status;
    std::free(block->data);
  }
  block->data = nullptr;
  QALHttpFreeDataBlock(block);
  TraceLine("[%08u]\tQALHttpDriverBase::VqInternetQueryDataAvailableDLThread (Body=<%p>, BodyLen=<%zd> Error=<%x>)",
            id, static_cast<void*>(pendingData_), pendingSize_, static_cast<unsigned>(result));
  return result;
}

ZYLSysResult QALHttpDriverBase::VqInternetReadFileDLThread(std::size_t* length, char** body, unsigned count,
                                                           int* read) {
  TraceLine("[%08u]\tQALHttpDriverBase::VqInternetReadFileDLThread", requestId_.load());
  if (pendingData_ == nullptr) {
    return Report("QALHttpDriverBase::VqInternetReadFileDLThread", "(ERROR_INTERNET_DISCONNECTED)",
                  kQALHttpNoPoolThread);
  }
  // The block is what the caller was told to expect; never more than `count`.
  const std::size_t n = pendingSize_ < count ? pendingSize_ : count;
  std::memcpy(*body + *length, pendingData_, n);
  *length += n;
  *read = static_cast<int>(n);
  DropPendingBlock();
  return 0;
}

// ---- Body readers ------------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::GetBody(unsigned flags, std::size_t* length, char** body) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::GetBody", id);
  TraceLine("[%08u]\tQALHttpDriverBase::GetBody (Transfert <%d> LenResponse <%zd> Body <0x%p>)", id,
            static_cast<int>(transferMode_), length != nullptr ? *length : 0,
            body != nullptr ? static_cast<void*>(*body) : nullptr);
  if (length == nullptr || body == nullptr) {
    TraceLine("[%08u]\tQALHttpDriverBase::GetBody (ioLenResponse <%p>, oBody <%p>)", id, static_cast<void*>(length),
              static_cast<void*>(body));
    return Report(kGetBodyLabel, "E_INVALIDARG", E_INVALIDARG);
  }
  *body = nullptr;
  const std::size_t expected = *length;
  *length = 0;
  if (endOfDownload_.load()) return 0;
  const bool step = (flags & kQALHttpStepMode) != 0;
  const std::size_t cap = QALHttpBodyCap();
  std::size_t capacity = expected == 0 ? 0xFFFF : expected;
  if (capacity > kQALHttpFirstBodyAllocation) capacity = kQALHttpFirstBodyAllocation;
  // Made when the first bytes are copied: a step read hands the worker's
  // block over and needs none.
  char* buffer = nullptr;
  std::size_t got = 0;
  const auto fail = [&](ZYLSysResult code) {
    std::free(buffer);
    *body = nullptr;
    *length = 0;
    return code;
  };
  for (;;) {
    unsigned available = 0;
    ZYLSysResult result = VqInternetQueryDataAvailable(&available);
    if (result < 0) {
      TraceLine("[%08u]\tQALHttpDriverBase::GetBody (NODATA)", id);
      endOfDownload_ = true;
      if (directRead_.load()) break;
      // A worker still reading (the queue wait ran out) leaves the driver
      // before the caller gets the failure and can touch the connection.
      StopStaleDownload();
      return fail(kNoData);
    }
    if (available == 0) {
      endOfDownload_ = true;
      bodyRead_ = true;
      break;
    }
    if (step && got == 0 && pendingData_ != nullptr && available <= kQALHttpBlockSize) {
      // One piece: the worker's block (kQALHttpBlockSize + 1 bytes, room for
      // the NUL) becomes the caller's body without a copy.
      buffer = pendingData_;
      pendingData_ = nullptr;
      pendingSize_ = 0;
      got = available;
      break;
    }
    if (!step && got + available > cap) {
      // Beyond the cap the rest of the body is never read: the connection
      // cannot carry another answer.
      TraceLine("[%08u]\tQALHttpDriverBase::GetBody (body above %zu bytes)", id, cap);
      DropPendingBlock();
      StopThreads();
      CloseConnection();
      endOfDownload_ = true;
      return fail(Report(kGetBodyLabel, "Body too large", kWrongLength));
    }
    if (buffer == nullptr || got + available > capacity) {
      std::size_t grown = buffer == nullptr ? capacity : capacity * 2;
      if (grown < got + available) grown = got + available;
      if (!step && grown > cap) grown = cap;
      char* larger = static_cast<char*>(std::realloc(buffer, grown + 1));
      if (larger == nullptr) {
        DropPendingBlock();
        return fail(QALHttpTools::ReportOutOfMemory(id, &tracer_, kGetBodyLabel, "*oBody", false));
      }
      buffer = larger;
      capacity = grown;
    }
    int read = 0;
    if (perfCallback_ != nullptr) perfCallback_->BeforeRead(NowMs());
    result = VqInternetReadFile(&got, &buffer, available, &read);
    if (perfCallback_ != nullptr) perfCallback_->AfterRead(NowMs());
    if (result < 0) return fail(result);
    if (read == 0 || step) break;
  }
  if (buffer != nullptr) buffer[got] = '\0';
  if (got == 0) {
    std::free(buffer);
    buffer = nullptr;
  }
  *body = buffer;
  *length = got;
  if (!step) {
    char* connection = nullptr;
    std::size_t connectionLength = 0;
    if (GetResponseHeaders(&connection, &connectionLength, nullptr, 23, nullptr) >= 0 && connection != nullptr &&
        (std::strstr(connection, "Close") != nullptr || std::strstr(connection, "close") != nullptr)) {
      TraceLine("[%08u]\tQALHttpVqDriver::GetBody (Connection Close)", id);
      CloseConnection();
    }
    std::free(connection);
  }
  TraceLine("[%08u]\tQALHttpDriverBase::GetBody OK (Transfert <%d> LenResponse <%zd> Size <%lld> Body <0x%p>)", id,
            static_cast<int>(transferMode_), expected, static_cast<long long>(got), static_cast<void*>(*body));
  if (expected == 0 || expected == got) return 0;
  std::free(*body);
  *body = nullptr;
  *length = 0;
  return Report(kGetBodyLabel, "LenResponse != Size", kWrongLength);
}

ZYLSysResult QALHttpDriverBase::GetBodyKnownLength(std::size_t* length, char** body) {
  if (length == nullptr || body == nullptr) {
    return Report("QALHttpDriverBase::GetBodyKnownLength", "E_INVALIDARG", E_INVALIDARG);
  }
  *length = static_cast<std::size_t>(contentLength_);
  return GetBody(transferMode_ == kQALHttpTransferChunked ? kQALHttpChunkedBody : 0, length, body);
}

ZYLSysResult QALHttpDriverBase::DownloadEx(unsigned flags, std::size_t* length, char** body, int* done) {
  const std::uint32_t id = requestId_.load();
  TraceLine("[%08u]\tQALHttpDriverBase::DownloadEx", id);
  if (length == nullptr || body == nullptr || done == nullptr || *done == 1) {
    return Report(kDownloadExLabel, "E_INVALIDARG", E_INVALIDARG);
  }
  *length = static_cast<std::size_t>(contentLength_);
  *done = 0;
  const bool step = (flags & kQALHttpStepMode) != 0;
  ZYLSysResult result = 0;
  if (transferMode_ == kQALHttpTransferChunked) {
    result = GetBody(flags | kQALHttpChunkedBody, length, body);
    if (result == 0 && *length == 0) *done = 1;
  } else {
    if (step) *length = 0;
    result = GetBody(flags, length, body);
    bytesReceived_ += *length;
    // A verb call's end clears the content length: a length of 0 is then
    // not an announced one.
    if (transferMode_ != kQALHttpTransferLength || !step || contentLength_ == 0) {
      if (*length == 0) *done = 1;
    } else {
      if (bytesReceived_ >= contentLength_ || *length == 0) *done = 1;
      if (result == 0 && *length == 0 && bytesReceived_ < contentLength_) {
        // The body ended before its announced length.
        result = Report(kDownloadExLabel, "LenResponse != Size", kWrongLength);
      }
      if (bytesReceived_ > contentLength_) {
        Cancel();
        *done = 1;
        result = kQALHttpInvalidSize;
      }
    }
  }
  if (*done == 1) {
    if (perfCallback_ != nullptr) perfCallback_->TransferEnded(NowMs());
    if (step && connectionState_ != nullptr && connectionState_->closed) CloseConnection();
  }
  TraceLine("[%08u]\tQALHttpDriverBase::DownloadEx (Error 0x%x)", id, static_cast<unsigned>(result));
  return result;
}

// ---- WebSocket messages ------------------------------------------------------------

ZYLSysResult QALHttpDriverBase::DownloadWebSocketFragment(QALHttpWSMessage** message, unsigned timeoutMs) {
  TraceLine("[%08u]\tQALHttpDriverBase::DownloadWebSocketFragment", requestId_.load());
  if (GetType() != 'Z') {
    return Report("QALHttpDriverBase::DownloadWebSocketFragment ERROR, not a WebSocket driver", "E_INVALIDARG",
                  E_INVALIDARG);
  }
  if (message == nullptr) return Report(kFragmentLabel, "E_INVALIDARG", E_INVALIDARG);
  if (inputQueue_ == nullptr) {
    return Report("QALHttpDriverBase::DownloadWebSocketFragment no _InputQueue", "E_INVALIDARG", E_INVALIDARG);
  }
  void* item = nullptr;
  const int popped = inputQueue_->Pop(&item, static_cast<int>(timeoutMs));
  if (popped == 0) {
    return Report("QALHttpDriverBase::DownloadWebSocketFragment Timeout Exceeded, returning NODATA", "NODATA",
                  kNoData);
  }
  if (popped < 0) return Report("QALHttpDriverBase::DownloadWebSocketFragment Error in PopLast", "E_FAIL", E_FAIL);
  if (item == nullptr) {
    return Report("QALHttpDriverBase::DownloadWebSocketFragment _InputQueue PopLast failed", "E_FAIL", E_FAIL);
  }
  if (downloadThread_ != nullptr) downloadThread_->RoomFreed(inputQueue_->GetCount());
  auto* piece = static_cast<QALHttpWSMessage*>(item);
  if (piece->type == kQALHttpWSNone) {
    // The download worker was stopped: no more messages.
    QALHttpFreeWSMessage(piece);
    return Report("QALHttpDriverBase::DownloadWebSocketFragment download stopped", "E_ABORT", kQALHttpAbort);
  }
  QALHttpFreeWSMessage(*message);
  *message = piece;
  return 0;
}

ZYLSysResult QALHttpDriverBase::DownloadWebSocket(QALHttpWSMessage** message, unsigned timeoutMs) {
  TraceLine("[%08u]\tQALHttpDriverBase::DownloadWebSocket", requestId_.load());
  if (message == nullptr) return Report("QALHttpDriverBase::DownloadWebSocket", "E_INVALIDARG", E_INVALIDARG);
  std::vector<QALHttpWSMessage*> pieces;
  const auto freePieces = [&] {
    for (QALHttpWSMessage* piece : pieces) QALHttpFreeWSMessage(piece);
  };
  // The time limit is the whole message's (a peer that sends a piece now
  // and then holds no reader beyond it), and so is the cap on its size, as
  // for a body read whole; a message beyond it closes the WebSocket as too
  // big (1009).
  constexpr unsigned kWithoutLimit = 0xFFFFFFFFu;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::uint64_t cap = QALHttpBodyCap();
  std::uint64_t total = 0;
  for (;;) {
    unsigned wait = timeoutMs;
    if (timeoutMs != kWithoutLimit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<unsigned>(left.count()) : 0;
    }
    QALHttpWSMessage* piece = nullptr;
    const ZYLSysResult result = DownloadWebSocketFragment(&piece, wait);
    if (result < 0) {
      freePieces();
      return result;
    }
    pieces.push_back(piece);
    total += piece->length;
    if (total > cap) {
      freePieces();
      WebSocketClose(1009, "message too big", static_cast<int>(timeoutMs));
      return Report("QALHttpDriverBase::DownloadWebSocket", "message longer than the cap", kWrongLength);
    }
    if (piece->type != kQALHttpWSBinaryFragment && piece->type != kQALHttpWSTextFragment) break;
  }
  auto* joined = static_cast<QALHttpWSMessage*>(std::calloc(1, sizeof(QALHttpWSMessage)));
  char* buffer = static_cast<char*>(std::malloc(total != 0 ? total : 1));
  if (joined == nullptr || buffer == nullptr) {
    std::free(joined);
    std::free(buffer);
    freePieces();
    return QALHttpTools::ReportOutOfMemory(requestId_.load(), &tracer_, "QALHttpDriverBase::DownloadWebSocket",
                                           "message", false);
  }
  std::size_t at = 0;
  for (const QALHttpWSMessage* piece : pieces) {
    if (piece->length != 0) std::memcpy(buffer + at, piece->buffer, piece->length);
    at += piece->length;
  }
  joined->length = total;
  joined->type = pieces.back()->type;
  joined->buffer = buffer;
  freePieces();
  QALHttpFreeWSMessage(*message);
  *message = joined;
  return 0;
}
