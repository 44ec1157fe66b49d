// The driver base's body download against a driver whose network is a
// script: the bodies go through real download workers of the process's
// pools, and the readers (GetBody, DownloadEx) drain their queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_sock.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"

namespace {

using http_testing::BodyByte;

// A scripted body driver that uses the base's worker control (the scripted
// driver only counts those calls).
class PoolDriver : public http_testing::BodyDriver {
 public:
  static PoolDriver* Create(std::uint64_t bodyBytes, std::size_t readSize = kQALHttpBlockSize) {
    auto* driver = new PoolDriver;
    driver->bodyBytes = bodyBytes;
    driver->readSize = readSize;
    return driver;
  }

  // A new request whose response announced `contentLength` (0: unknown) in
  // the transfer mode; the body counters start again.
  void NewResponse(std::uint64_t contentLength, std::int64_t mode = kQALHttpTransferLength) {
    endOfDownload_ = false;
    directRead_ = false;
    contentLength_ = contentLength;
    transferMode_ = mode;
    bytesReceived_ = 0;
    delivered = 0;
    connectionState_.reset(new QALHttpConnectionState);
  }
  void SetDirectRead(bool value) { directRead_ = value; }
  bool Live(QALThreads* worker) { return IsThreadRunning(worker); }
  void SetReceiveTimeout(int ms) { receiveTimeout_ = ms; }

  ZYLSysResult GetBody(unsigned flags, std::size_t* length, char** body) override {
    return QALHttpDriverBase::GetBody(flags, length, body);
  }
  ZYLSysResult GetThreads() override { return QALHttpDriverBase::GetThreads(); }
  ZYLSysResult StartThreads(bool go, ZYLSysResult code) override {
    return QALHttpDriverBase::StartThreads(go, code);
  }
  ZYLSysResult StartDLThread(bool go, ZYLSysResult code) override {
    return QALHttpDriverBase::StartDLThread(go, code);
  }
  ZYLSysResult StartCBThread(bool go, ZYLSysResult code) override {
    return QALHttpDriverBase::StartCBThread(go, code);
  }
  // The direct read (HEAD): pieces of the script, failing once
  // `directFailAfter` bytes went out.
  std::uint64_t directFailAfter = UINT64_MAX;
  ZYLSysResult QueryDataAvailableNetwork(std::size_t* available) override {
    if (delivered.load() >= directFailAfter) return E_FAIL;
    const std::uint64_t left = bodyBytes - delivered.load();
    *available = static_cast<std::size_t>(left < readSize ? left : readSize);
    return 0;
  }

 private:
  PoolDriver() : BodyDriver('D') {}
};
using PoolDriverHolder = QALSysRefHolder<PoolDriver>;

bool BytesAre(const char* body, std::size_t length, std::uint64_t start = 0) {
  for (std::size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(body[i]) != BodyByte(start + i, 0)) return false;
  }
  return true;
}

// Takes the workers and lets the download worker read.
void StartBody(PoolDriver* driver) {
  ASSERT_EQ(0, driver->GetThreads());
  ASSERT_NE(nullptr, driver->DownloadThread());
  ASSERT_EQ(0, driver->StartThreads(true, 0));
}

// A worker whose thread was just started is live, though its thread may not
// have run yet: taken for dead, its request read an empty body (a loaded
// machine's "LenResponse != Size" on a request that got its worker fresh).
TEST(QALHttpDriverBaseBody, AJustStartedWorkerIsLive) {
  class Waiting : public QALThreads {
   public:
    int Begin(void*) override {
      while (!release.load()) std::this_thread::yield();
      return 0;
    }
    std::atomic<bool> release{false};
  };
  PoolDriverHolder driver(PoolDriver::Create(0));
  int taken = 0;
  for (int i = 0; i < 200; ++i) {
    Waiting worker;
    ASSERT_EQ(0, worker.Start());
    if (!driver->Live(&worker)) ++taken;
    worker.release = true;
    worker.Join();
    EXPECT_FALSE(driver->Live(&worker));
  }
  EXPECT_EQ(0, taken) << "of 200 just started workers were taken for dead";
}

// A starting thread marks itself running, then no longer start-requested:
// at every moment one of the two is set, but two looks at them can straddle
// the change (running not yet, start-requested no more) and take the worker
// for dead (2 of 200 fresh workers on a fully loaded machine). Here the
// worker makes that change right after its first look.
TEST(QALHttpDriverBaseBody, AWorkerThatMarksItselfRunningBetweenTwoLooksIsLive) {
  class Starting : public QALThreads {
   public:
    int IsRunning() override { return Look(QALThreadsRunning) != 0 ? 1 : 0; }
    std::uint32_t GetState() override { return Look(QALThreadsRunning | QALThreadsStartRequested); }

   private:
    std::uint32_t Look(std::uint32_t mask) {
      const std::uint32_t flags = running_ ? QALThreadsRunning : QALThreadsStartRequested;
      running_ = true;
      return flags & mask;
    }
    bool running_ = false;
  };
  PoolDriverHolder driver(PoolDriver::Create(0));
  Starting worker;
  EXPECT_TRUE(driver->Live(&worker));
}

TEST(QALHttpDriverBaseBody, WholeBodiesByLengthAndTheirFaults) {
  struct Case {
    const char* name;
    std::uint64_t sent;         // bytes the network gives
    std::uint64_t announced;    // Content-Length (0: unknown)
    ZYLSysResult result;
    std::size_t length;
  };
  const Case cases[] = {
      {"ten bytes", 10, 10, 0, 10},
      {"eight of ten", 8, 10, -4, 0},
      {"100000 bytes in blocks", 100000, 100000, 0, 100000},
      {"unknown length", 70000, 0, 0, 70000},
      {"empty", 0, 0, 0, 0},
      // Announced lengths far above what comes are not allocated up front.
      {"a terabyte announced", 1000, 1000000000000ull, -4, 0},
      {"2^64-1 announced", 1000, UINT64_MAX, -4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolDriverHolder driver(PoolDriver::Create(c.sent, 5000));
    driver->NewResponse(c.announced);
    StartBody(driver.get());
    std::size_t length = 0;
    char* body = nullptr;
    EXPECT_EQ(c.result, driver->GetBodyKnownLength(&length, &body));
    EXPECT_EQ(c.length, length);
    if (c.length != 0) {
      ASSERT_NE(nullptr, body);
      EXPECT_TRUE(BytesAre(body, length));
      EXPECT_EQ('\0', body[length]);
    } else {
      EXPECT_EQ(nullptr, body);
    }
    std::free(body);
    EXPECT_TRUE(driver->EndOfDownload());
  }
}

TEST(QALHttpDriverBaseBody, DownloadExStepModeGivesPiecesUntilDone) {
  for (const std::int64_t mode : {kQALHttpTransferLength, kQALHttpTransferChunked, kQALHttpTransferUnknown}) {
    SCOPED_TRACE(mode);
    constexpr std::uint64_t kSize = 200000;
    PoolDriverHolder driver(PoolDriver::Create(kSize, 7000));
    driver->NewResponse(mode == kQALHttpTransferLength ? kSize : 0, mode);
    StartBody(driver.get());
    std::uint64_t total = 0;
    int done = 0;
    int calls = 0;
    bool bytesRight = true;
    while (done == 0 && ++calls < 1000) {
      std::size_t length = 0;
      char* body = nullptr;
      ASSERT_EQ(0, driver->DownloadEx(kQALHttpStepMode, &length, &body, &done));
      if (length != 0) bytesRight = bytesRight && BytesAre(body, length, total);
      ASSERT_LE(length, kQALHttpBlockSize);
      total += length;
      std::free(body);
    }
    EXPECT_EQ(1, done);
    EXPECT_EQ(kSize, total);
    EXPECT_TRUE(bytesRight);
    // Once done, the loop is over.
    std::size_t length = 0;
    char* body = nullptr;
    EXPECT_EQ(E_INVALIDARG, driver->DownloadEx(kQALHttpStepMode, &length, &body, &done));
  }
}

TEST(QALHttpDriverBaseBody, DownloadExWholeAndAnErrorBlock) {
  PoolDriverHolder driver(PoolDriver::Create(90000));
  driver->NewResponse(90000);
  StartBody(driver.get());
  std::size_t length = 0;
  char* body = nullptr;
  int done = 0;
  EXPECT_EQ(0, driver->DownloadEx(0, &length, &body, &done));
  EXPECT_EQ(90000u, length);
  EXPECT_EQ(0, done);  // whole mode: done once a call gives nothing
  std::free(body);

  // The network fails after 40000 bytes: the reader is told, nothing kept.
  PoolDriverHolder failing(PoolDriver::Create(90000));
  failing->errorAfter = 40000;
  failing->NewResponse(90000);
  StartBody(failing.get());
  length = 0;
  body = nullptr;
  EXPECT_EQ(-8, failing->GetBodyKnownLength(&length, &body));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(nullptr, body);
}

TEST(QALHttpDriverBaseBody, HeadReadsDirectlyAndKeepsWhatItRead) {
  PoolDriverHolder driver(PoolDriver::Create(30000, 4000));
  driver->NewResponse(0, kQALHttpTransferUnknown);
  driver->SetDirectRead(true);
  driver->directFailAfter = 12000;
  std::size_t length = 0;
  char* body = nullptr;
  EXPECT_EQ(0, driver->GetBody(0, &length, &body));
  EXPECT_EQ(12000u, length);
  EXPECT_TRUE(BytesAre(body, length));
  std::free(body);
  EXPECT_EQ(nullptr, driver->DownloadThread());
}

TEST(QALHttpDriverBaseWorkers, UnstartedWorkersGoBackToTheirPool) {
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(nullptr, pool);
  ASSERT_TRUE(http_testing::Eventually([&] { return pool->IdleCount() == pool->Size(); }));
  PoolDriverHolder driver(PoolDriver::Create(10));
  // Three times the pool: a request whose workers were never started gives
  // them back at the next one instead of holding them for good.
  for (int request = 0; request < 3 * pool->Size(); ++request) {
    driver->NewResponse(10);
    ASSERT_EQ(0, driver->GetThreads());
    // A re-send asked by the network leaves the worker waiting.
    EXPECT_EQ(0, driver->StartDLThread(true, static_cast<ZYLSysResult>(0x80070000u | kQALHttpErrorRetry)));
    EXPECT_FALSE(driver->DownloadStarted());
  }
  EXPECT_EQ(0, driver->ReleaseThreads());
  EXPECT_TRUE(http_testing::Eventually([&] { return pool->IdleCount() == pool->Size(); }));
}

TEST(QALHttpDriverBaseWorkers, AnUnreadBodyIsStoppedBeforeTheNextRequest) {
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(nullptr, pool);
  // A body far larger than the queue: the worker waits for room.
  PoolDriverHolder driver(PoolDriver::Create(UINT64_MAX));
  driver->fill = false;
  driver->NewResponse(0, kQALHttpTransferUnknown);
  StartBody(driver.get());
  QALThreadHttpDownload* first = driver->DownloadThread();
  ASSERT_TRUE(http_testing::Eventually([&] { return driver->reads.load() > kQALHttpQueuedBlocks; }));
  driver->NewResponse(0, kQALHttpTransferUnknown);
  ASSERT_EQ(0, driver->GetThreads());
  EXPECT_FALSE(first->IsBoundTo(driver.get()));
  EXPECT_EQ(0, driver->ReleaseThreads());
  EXPECT_TRUE(http_testing::Eventually([&] { return pool->IdleCount() == pool->Size(); }));
}

TEST(QALHttpDriverBaseWorkers, QueueReadsWaitAtMostTheReceiveTimeout) {
  // A worker taken and never started: its queue stays empty.
  PoolDriverHolder driver(PoolDriver::Create(10));
  driver->NewResponse(10);
  driver->SetReceiveTimeout(200);
  ASSERT_EQ(0, driver->GetThreads());
  std::size_t length = 0;
  char* body = nullptr;
  EXPECT_EQ(-8, driver->GetBodyKnownLength(&length, &body));
  EXPECT_EQ(nullptr, body);
  driver->ReleaseThreads();
}

TEST(QALHttpDriverBaseWorkers, WebSocketReadersNeedAWebSocketDriver) {
  PoolDriverHolder driver(PoolDriver::Create(10));
  QALHttpWSMessage* message = nullptr;
  EXPECT_EQ(E_INVALIDARG, driver->DownloadWebSocketFragment(&message, 10));
  EXPECT_EQ(E_INVALIDARG, driver->DownloadWebSocket(&message, 10));
  EXPECT_EQ(nullptr, message);
}

TEST(QALHttpDriverBaseBodyCapped, WholeBody) {
  if (QALHttpBodyCap() != 100000) GTEST_SKIP() << "run by AWholeBodyIsCapped";
  PoolDriverHolder driver(PoolDriver::Create(300000));
  driver->NewResponse(0, kQALHttpTransferUnknown);
  StartBody(driver.get());
  std::size_t length = 0;
  char* body = nullptr;
  EXPECT_EQ(-4, driver->GetBodyKnownLength(&length, &body));
  EXPECT_EQ(nullptr, body);
  EXPECT_EQ(1, driver->closedConnections);
  // Step mode reads pieces whatever the body's size.
  PoolDriverHolder stepped(PoolDriver::Create(300000));
  stepped->NewResponse(300000);
  StartBody(stepped.get());
  std::uint64_t total = 0;
  for (int done = 0; done == 0;) {
    ASSERT_EQ(0, stepped->DownloadEx(kQALHttpStepMode, &length, &body, &done));
    total += length;
    std::free(body);
  }
  EXPECT_EQ(300000u, total);
  // The stopped worker of the first body is home before the process ends.
  http_testing::ExpectWorkersBack();
}

TEST(QALHttpDriverBaseBody, AWholeBodyIsCapped) {
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env QALHttpMaxBodySize=100000", "QALHttpDriverBaseBodyCapped.*", &output), 0)
      << output;
  EXPECT_NE(std::string::npos, output.find("[       OK ] QALHttpDriverBaseBodyCapped.WholeBody")) << output;
}

}  // namespace
