// The worker threads against scripted drivers: the blocks a body becomes,
// errors, the stop marker, the asynchronous HEAD, the bound on the download
// queue and the WebSocket path.
#include "Sysweld/KX0HTTP.m/qal_http_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"

namespace {

using http_testing::Answer;
using http_testing::BodyDriver;
using http_testing::BodyDriverHolder;
using http_testing::CallbackHolder;
using http_testing::Eventually;
using http_testing::ReceivedBlock;
using http_testing::RecordingCallback;
using http_testing::RunThroughWorkers;

// A download and a callback pool of one worker each, for one test.
struct Pools {
  // Each pool holds a single worker, so an idle count of 1 means that worker is home, and 0 means
  // it is lent out.
  QALHttpThreadPool download{QALHttpWorkerKind::kDownload, 1};
  QALHttpThreadPool callback{QALHttpWorkerKind::kCallback, 1};

  // The workers go home on their own threads, some time after the callback has seen its last
  // block, so the counts are polled rather than read once.
  bool AllBack() {
    return Eventually([&] { return download.IdleCount() == 1 && callback.IdleCount() == 1; });
  }
  // One request of the driver through the two workers, to its end block or
  // error block, with both workers back in their pools afterwards.
  bool Serve(QALHttpDriverBase* driver, RecordingCallback* recorder) {
    // The callback is set before any worker is taken, so a refusal here leaves both pools
    // untouched.
    if (driver->SetOptions(10000, recorder, 8) != 0) return false;
    RunThroughWorkers(driver, static_cast<QALThreadHttpDownload*>(download.Take()),
                      static_cast<QALThreadHttpCallback*>(callback.Take()));
    // AllBack is asked only once the recorder has finished, and the result is kept so that the
    // callback is taken off the driver on the failing path too.
    const bool served = recorder->WaitFinished(1) && AllBack();
    // Passing null takes the callback off only after the wait for both workers, because until they
    // are home they may still use it through the driver.
    driver->SetOptions(10000, nullptr, 8);
    return served;
  }
};

// The function returns void because ASSERT_EQ needs that. A fatal failure leaves only this helper,
// and the calling test runs on, marked as failed.
void GiveCallback(QALHttpDriverBase* driver, QALHttpCallback* callback) {
  ASSERT_EQ(driver->SetOptions(10000, callback, 8), 0);
}

// The sizes follow from kQALHttpBlockSize: 100000 = 3 * 32768 + 1696, so three full blocks and a
// rest. A body of exactly 32768 gives one full block and no empty data block before the end block.
TEST(QALHttpWorkers, ABodyReachesOnDataAsBlocksThenTheEndBlock) {
  struct Case {
    std::uint64_t body;
    // The driver's read size is varied independently of the block size. 32768 is no multiple of
    // 5000, so reads of 5000 give full blocks only if the last read into each block is cut to the
    // space left.
    std::size_t readSize;
    std::vector<std::uint32_t> sizes;  // the data blocks, then one end block
  };
  const Case cases[] = {
      {100000, 32768, {32768, 32768, 32768, 1696}},
      {100000, 5000, {32768, 32768, 32768, 1696}},  // small reads fill whole blocks
      {32768, 32768, {32768}},
      {0, 32768, {}},  // the first read gives nothing: the data block is itself the end block
  };
  // Every case gets its own pools, driver and recorder, so byte totals and block lists start from
  // nothing.
  for (const Case& c : cases) {
    Pools pools;
    BodyDriverHolder driver(BodyDriver::Create(c.body, c.readSize));
    CallbackHolder callback(new RecordingCallback);
    ASSERT_TRUE(pools.Serve(driver.get(), callback.get()));
    const std::vector<ReceivedBlock> blocks = callback->Blocks();
    // The data blocks, the end block, and no final notification after it.
    ASSERT_EQ(blocks.size(), c.sizes.size() + 1) << c.body << " " << c.readSize;
    // The running sum mirrors the pushed field, which includes the block it stands in: 32768,
    // 65536, 98304 and 100000 for the first case.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      total += c.sizes[i];
      EXPECT_EQ(blocks[i].status, 0);
      EXPECT_EQ(blocks[i].size, c.sizes[i]) << i;
      EXPECT_EQ(blocks[i].pushed, total) << i;
      EXPECT_TRUE(blocks[i].hasData);
    }
    EXPECT_EQ(blocks.back().status, 0);
    EXPECT_EQ(blocks.back().size, 0u);
    EXPECT_FALSE(blocks.back().hasData);
    // The end block adds no bytes, so its pushed count repeats the total of the last data block,
    // or 0 for the empty body.
    EXPECT_EQ(blocks.back().pushed, c.body);
    EXPECT_EQ(callback->badBytes.load(), 0);
  }
}

// With reads of 1000 bytes and an error after 5000, the worker has a partly filled block when the
// read fails. It must push those 5000 bytes as an ordinary data block first, so the reader loses
// nothing that arrived, and only then the block with the error code.
TEST(QALHttpWorkers, AReadErrorGivesTheBytesReadThenTheErrorBlock) {
  Pools pools;
  BodyDriverHolder driver(BodyDriver::Create(100000, 1000));
  driver->errorAfter = 5000;
  // The top bit is set, so the value is negative as a 32-bit status. That sign tells an error
  // block from a data or end block (0) and from the positive stop marker.
  driver->error = static_cast<ZYLSysResult>(0x80072EFEu);
  CallbackHolder callback(new RecordingCallback);
  ASSERT_TRUE(pools.Serve(driver.get(), callback.get()));
  const std::vector<ReceivedBlock> blocks = callback->Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].status, 0);
  EXPECT_EQ(blocks[0].size, 5000u);
  EXPECT_EQ(blocks[1].status, static_cast<ZYLSysResult>(0x80072EFEu));
  EXPECT_EQ(blocks[1].size, 0u);
  EXPECT_FALSE(blocks[1].hasData);
  EXPECT_EQ(callback->badBytes.load(), 0);
}

// The test drives the worker by hand in the order a driver has to follow: take it, bind it, get
// the queue, then Go.
TEST(QALHttpWorkers, GoFalsePushesOnlyTheStopMarkerAndTheWorkerGoesBack) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 1);
  BodyDriverHolder driver(BodyDriver::Create(100000));
  auto* worker = static_cast<QALThreadHttpDownload*>(pool.Take());
  EXPECT_EQ(pool.IdleCount(), 0);
  worker->SetDriver(driver.get());
  // The queue comes with a reference for the caller, which the holder takes over. It keeps the
  // queue alive after the worker has released its own reference on the way home.
  QALSysRefHolder<ZYLSysBlockingQueue> queue(worker->GetInputQueue());
  ASSERT_EQ(worker->Go(false), 0);
  // Waiting for the worker to be home first means it has finished pushing, so the count below can
  // no longer change.
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
  ASSERT_EQ(queue->GetCount(), 1);
  void* item = nullptr;
  // A timeout of 0 does not wait, and a result of 1 means that an item was popped.
  ASSERT_EQ(queue->Pop(&item, 0), 1);
  auto* block = static_cast<QALHttpDataBlock*>(item);
  EXPECT_EQ(block->status, kQALHttpStopMarker);
  EXPECT_EQ(block->size, 0u);
  EXPECT_EQ(block->data, nullptr);
  // Whoever pops a block owns it and has to free it.
  QALHttpFreeDataBlock(block);
  EXPECT_EQ(driver->reads.load(), 0);
  // The worker let its driver go.
  EXPECT_EQ(driver->GetReferenceCount(), 1);
}

// No input queue is set here. Even a worker sent back without working must give the callback one
// closing block, or a caller waiting for the end of its request would wait forever.
TEST(QALHttpWorkers, ACallbackWorkerReleasedWithoutWorkGivesOneFinalBlock) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kCallback, 1);
  BodyDriverHolder driver(BodyDriver::Create(0));
  CallbackHolder callback(new RecordingCallback);
  GiveCallback(driver.get(), callback.get());
  auto* worker = static_cast<QALThreadHttpCallback*>(pool.Take());
  worker->SetDriver(driver.get());
  ASSERT_EQ(worker->Go(false), 0);
  ASSERT_TRUE(callback->WaitFinished(1));
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
  const std::vector<ReceivedBlock> blocks = callback->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].status, 0);
  EXPECT_EQ(blocks[0].size, 0u);
  // The callback comes off the driver only now that the worker is back in its pool.
  GiveCallback(driver.get(), nullptr);
}

TEST(QALHttpWorkers, AnAsynchronousHeadGivesOneBlockWithTheContentLength) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kCallback, 1);
  BodyDriverHolder driver(BodyDriver::Create(0));
  // The scripted answer carries the length in its header only. The test expects it in totalLength,
  // the field that is filled for a HEAD alone.
  driver->answers.push_back(Answer("200 OK", "Content-Length: 123456\r\n"));
  CallbackHolder callback(new RecordingCallback(true));
  GiveCallback(driver.get(), callback.get());
  // The verb returns at once; the worker performs the request.
  ASSERT_EQ(driver->Head("http://h.test/file", 0x400000u, kQALHttpNoStatRecord), 0);
  // No worker has been taken yet, so an empty list shows that Head itself sent nothing, and
  // reading the list needs no lock.
  EXPECT_TRUE(driver->requests.empty());
  auto* worker = static_cast<QALThreadHttpCallback*>(pool.Take());
  worker->SetDriver(driver.get());
  ASSERT_EQ(worker->Go(true), 0);
  ASSERT_TRUE(callback->WaitFinished(1));
  // The worker's thread fills the driver's request list, so the test reads that list only after
  // the worker has gone home.
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
  const std::vector<ReceivedBlock> blocks = callback->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].status, 0);
  EXPECT_EQ(blocks[0].totalLength, 123456u);
  EXPECT_EQ(blocks[0].size, 0u);
  ASSERT_EQ(driver->requests.size(), 1u);
  EXPECT_EQ(driver->requests[0].verb, "HEAD");
  EXPECT_EQ(driver->requests[0].url, "http://h.test/file");
  GiveCallback(driver.get(), nullptr);
}

// Run by QALHttpWorkers.TracesOfADownload in a process of its own, whose
// trace configuration lists the workers' tracers.
TEST(QALHttpWorkersChild, TracesOfADownload) {
  if (!QALGetEnvU("QALHTTP_TRACE_CHILD")) GTEST_SKIP() << "run by QALHttpWorkers.TracesOfADownload";
  Pools pools;
  BodyDriverHolder driver(BodyDriver::Create(100000));
  // This id appears in the trace lines as [00000077], which TraceMessages and the expected lists
  // look for; the three must change together.
  driver->SetRequestId(77);
  CallbackHolder callback(new RecordingCallback);
  ASSERT_TRUE(pools.Serve(driver.get(), callback.get()));
}

// The messages of one worker class in the trace files of a folder, from the
// request id on.
std::vector<std::string> TraceMessages(const std::string& folder, const std::string& className) {
  std::vector<std::string> messages;
  // The iteration order of the files is unspecified, so the messages are in written order only
  // within one file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // The tab before the class name and the colons after it make the name match as a whole.
      // Cutting the line at the id drops whatever the tracer wrote before it.
      const std::size_t id = line.find("[00000077]\t" + className + "::");
      if (id != std::string::npos) messages.push_back(line.substr(id));
    }
  }
  return messages;
}

// Whether `expected` appear in this order among `messages` (each as the
// start of a message).
::testing::AssertionResult InOrder(const std::vector<std::string>& messages, const std::vector<std::string>& expected) {
  // Index of the next expected text. Messages that do not match are skipped: with A, B expected
  // and A, X, B given, it goes 1, 1, 2 and the check succeeds.
  std::size_t at = 0;
  for (const std::string& message : messages) {
    // rfind with position 0 compares only the start of the message, so an expected text may stop
    // before a part that varies, such as an address.
    if (at < expected.size() && message.rfind(expected[at], 0) == 0) ++at;
  }
  // If some text was not found, expected[at] is the first one missing, since the index moves only
  // on a match.
  if (at == expected.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& message : messages) all += message + "\n";
  return ::testing::AssertionFailure() << "missing \"" << expected[at] << "\" in\n" << all;
}

TEST(QALHttpWorkers, TracesOfADownload) {
  http_testing::ScratchFolder scratch;
  std::string output;
  const int status = http_testing::RunSelf("env QALHTTP_TRACE_CHILD=1 QALTraceDir='" + scratch.Path() +
                                               "' ZYLSysTrace='-f trace.txt HTTPDLThread HTTPCBThread'",
                                           "QALHttpWorkersChild.TracesOfADownload", &output);
  ASSERT_EQ(status, 0) << output;
  // The exit status is 0 for a skipped test as well, so the output must also show that one test
  // really passed.
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  const std::string dl = "[00000077]\tQALThreadHttpDownload::";
  std::vector<std::string> download = {dl + "GetInputQueue (Queue=<0x"};
  for (const char* size : {"32768", "32768", "32768"}) {
    const std::string bytes = size;
    download.push_back(dl + "RealDownload");
    download.push_back(dl + "RealDownload (Allocated Buffer=<0x");
    download.push_back(dl + "RealDownload Status: Request receive (" + bytes + " Bytes)");
    download.push_back(dl + "RealDownload Status: Break (" + bytes + " Bytes)");
    // The text stops before the total because it differs in each of the three rounds.
    download.push_back(dl + "RealDownload Push in Queue Size=<" + bytes + " Bytes>, total pushed=<");
  }
  // The last block shows how the end is found: 1696 bytes arrive, the next read gives 0, and the
  // partial block is pushed before the end block, both with a total of 100000.
  download.insert(download.end(), {
      dl + "RealDownload Status: Request receive (1696 Bytes)",
      dl + "RealDownload Status: Request receive (0 Bytes)",
      dl + "RealDownload Status: Break (1696 Bytes)",
      dl + "RealDownload Push in Queue Size=<1696 Bytes>, total pushed=<100000 Bytes>",
      dl + "RealDownload Push End in Queue Size=<0 Bytes>, total pushed=<100000 Bytes>",
      dl + "Begin Exited download loop",
      dl + "EXIT THREAD: Queue size = <",
  });
  EXPECT_TRUE(InOrder(TraceMessages(scratch.Path(), "QALThreadHttpDownload"), download));
  const std::string cb = "[00000077]\tQALThreadHttpCallback::";
  // Five ModeRead lines are expected: four for the data blocks and one for the end block.
  EXPECT_TRUE(InOrder(TraceMessages(scratch.Path(), "QALThreadHttpCallback"),
                      {cb + "ModeRead", cb + "ModeRead", cb + "ModeRead", cb + "ModeRead", cb + "ModeRead",
                       cb + "EXIT THREAD: Queue size = <0> ; rc = <0>", cb + "Begin: CALL Release on _OutputQueue ",
                       cb + "Begin: CALL Release on lHttp 0x", cb + "Begin: Releasing itself"}));
}

// Waits until the download queue holds its whole share of data blocks.
bool QueueFull(ZYLSysBlockingQueue* queue) {
  // 64 is a resting point only while the body has more to give, so callers need a body well above
  // 64 * 32768 bytes = 2 MiB.
  return Eventually([&] { return queue->GetCount() == kQALHttpQueuedBlocks; });
}

// A long test: 256 MiB pass through the allocator, seconds under AddressSanitizer.
TEST(LongQALHttpWorkers, ASlowReaderOfALargeBodyNeverHasMoreThan64BlocksWaiting) {
  constexpr std::uint64_t kBody = 256ull << 20;
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 1);
  BodyDriverHolder driver(BodyDriver::Create(kBody));
  driver->fill = false;
  auto* worker = static_cast<QALThreadHttpDownload*>(pool.Take());
  worker->SetDriver(driver.get());
  QALSysRefHolder<ZYLSysBlockingQueue> queue(worker->GetInputQueue());
  ASSERT_EQ(worker->Go(true), 0);
  // The reader starts late: the worker has filled the queue and waits.
  ASSERT_TRUE(QueueFull(queue.get()));
  // The pause gives a worker that ignored the bound time to push more blocks, which the first
  // count below would then show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int most = 0;
  std::uint64_t received = 0;
  int blocks = 0;
  bool ended = false;
  while (!ended) {
    // The count is taken before the Pop, so it includes the block about to be removed and catches
    // the queue at its fullest.
    const int waiting = queue->GetCount();
    if (waiting > most) most = waiting;
    void* item = nullptr;
    // This reader pops straight from the queue and never calls RoomFreed, so the body gets through
    // only if the waiting worker also notices free room by itself.
    ASSERT_EQ(queue->Pop(&item, 60000), 1);
    auto* block = static_cast<QALHttpDataBlock*>(item);
    // An error block matches this as well, so the loop ends on a failed read too, and the byte
    // total below then reveals it.
    ended = block->data == nullptr && block->size == 0;
    received += block->size;
    QALHttpFreeDataBlock(block);
    // The reader pauses between blocks.
    if (++blocks % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::yield();
  }
  EXPECT_EQ(received, kBody);
  // 256 MiB / 32768 = 8192 data blocks, plus the end block.
  EXPECT_EQ(blocks, static_cast<int>(kBody / kQALHttpBlockSize) + 1);
  // The end block may join the 64 data blocks; nothing more ever waits.
  EXPECT_LE(most, kQALHttpQueuedBlocks + 1);
  // The lower bound shows that the queue really was full; without it a slow worker could pass the
  // upper bound without testing it.
  EXPECT_GE(most, kQALHttpQueuedBlocks);
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
}

// A download worker that filled its queue for a reader that never comes.
struct WorkerOnAFullQueue {
  // The pool is declared first and so destroyed last, after the queue and the driver that its
  // worker was using.
  QALHttpThreadPool pool{QALHttpWorkerKind::kDownload, 1};
  // 64 MiB make 2048 blocks, far more than the 64 the queue takes, so the worker cannot finish and
  // has to wait for room.
  BodyDriverHolder driver{BodyDriver::Create(64ull << 20)};
  // Borrowed from the pool, not owned.
  QALThreadHttpDownload* worker = nullptr;
  QALSysRefHolder<ZYLSysBlockingQueue> queue;

  bool Start() {
    driver->fill = false;
    worker = static_cast<QALThreadHttpDownload*>(pool.Take());
    worker->SetDriver(driver.get());
    // The queue must be fetched before Go, because GetInputQueue makes the new queue that the
    // worker then fills.
    queue.reset(worker->GetInputQueue());
    return worker->Go(true) == 0 && QueueFull(queue.get());
  }
  // Blocks that were never popped have no other consumer, so they are freed here before the
  // queue's reference goes.
  ~WorkerOnAFullQueue() { QALHttpDrainDataQueue(queue.get()); }
};

TEST(QALHttpWorkers, StopWakesAWorkerWaitingOnAFullQueue) {
  WorkerOnAFullQueue full;
  ASSERT_TRUE(full.Start());
  ASSERT_EQ(full.worker->Stop(), 0);
  // Stop ends the wait for room but not the thread, so the worker is expected back in its pool,
  // ready for another request.
  ASSERT_TRUE(Eventually([&] { return full.pool.IdleCount() == 1; }));
  // The 64 data blocks the reader never took, then the stop marker.
  ASSERT_EQ(full.queue->GetCount(), kQALHttpQueuedBlocks + 1);
  void* item = nullptr;
  for (int i = 0; i < kQALHttpQueuedBlocks; ++i) {
    // The marker goes in behind the data, so a reader still gets all 64 full blocks in order
    // before it learns of the stop.
    ASSERT_EQ(full.queue->Pop(&item, 0), 1);
    EXPECT_EQ(static_cast<QALHttpDataBlock*>(item)->size, kQALHttpBlockSize);
    QALHttpFreeDataBlock(static_cast<QALHttpDataBlock*>(item));
  }
  ASSERT_EQ(full.queue->Pop(&item, 0), 1);
  EXPECT_EQ(static_cast<QALHttpDataBlock*>(item)->status, kQALHttpStopMarker);
  QALHttpFreeDataBlock(static_cast<QALHttpDataBlock*>(item));
}

TEST(QALHttpWorkers, QuitEndsAWorkerWaitingOnAFullQueue) {
  WorkerOnAFullQueue full;
  ASSERT_TRUE(full.Start());
  ASSERT_EQ(full.worker->Quit(), 0);
  // Quit ends the thread, so the test waits for it to stop running and not for an idle worker.
  ASSERT_TRUE(Eventually([&] { return full.worker->IsRunning() == 0; }));
  // Only the fixture's own reference is left, so the worker released its driver although its wait
  // was cut short.
  EXPECT_EQ(full.driver->GetReferenceCount(), 1);
}

// A driver of kind 'Z' whose socket delivers a script of received pieces.
class WebSocketDriver : public BodyDriver {
 public:
  static WebSocketDriver* Create() { return new WebSocketDriver; }
  struct Piece {
    std::string data;
    int type;
  };
  std::vector<Piece> pieces;
  std::size_t next = 0;
  int closes = 0;
  char handle = 0;

  void* WebSocketHandle() override { return &handle; }
  bool WebSocketHandleOpen() override { return true; }
  // This must be asked before each WebSocketReceive, which takes the next piece without checking
  // that one is left.
  bool WebSocketHandleEnded() override { return next >= pieces.size(); }
  ZYLSysResult WebSocketReceive(void* buffer, std::size_t size, std::size_t* received, int* type) override {
    const Piece& piece = pieces[next++];
    // A piece longer than the buffer would be cut, and its rest dropped, since next has already
    // moved on. The script's pieces have at most 3 bytes.
    const std::size_t n = piece.data.size() < size ? piece.data.size() : size;
    std::memcpy(buffer, piece.data.data(), n);
    *received = n;
    *type = piece.type;
    return 0;
  }
  ZYLSysResult WebSocketClose(int, const char*, int) override { return ++closes, 0; }
  // The session stays open until the callback has had `openFor` messages.
  bool IsWebSocketOpen() override { return delivered == nullptr || delivered->load() < openFor; }
  std::string WebSocketMessage() override { return "bye"; }
  std::atomic<int>* delivered = nullptr;
  int openFor = 0;

 private:
  // Kind 'Z' is what makes the workers take their WebSocket path instead of reading a body.
  WebSocketDriver() : BodyDriver('Z') {}
};

class RecordingWebSocket : public QALHttpWSCallback {
 public:
  // The message belongs to the callback once delivered, so its bytes are copied before it is
  // freed. The counter is raised last, when the message is already recorded, because it can close
  // the session.
  ZYLSysResult Deliver(QALHttpWSMessage* message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.emplace_back(static_cast<const char*>(message->buffer), message->length);
    types.push_back(message->type);
    QALHttpFreeWSMessage(message);
    ++delivered;
    return 0;
  }
  void Finish(const char* message, bool, std::int32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    finish = message;
    finished = true;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<int> types;
  std::string finish;
  bool finished = false;
  std::atomic<int> delivered{0};
};

TEST(QALHttpWorkers, AWebSocketDriverDeliversEachMessageToItsCallback) {
  Pools pools;
  QALSysRefHolder<WebSocketDriver> driver(WebSocketDriver::Create());
  // A text message in two fragments, then a binary one.
  driver->pieces = {{"hel", 3}, {"lo", 2}, {"bin", 0}};
  QALSysRefHolder<RecordingWebSocket> webSocket(new RecordingWebSocket);
  driver->delivered = &webSocket->delivered;
  // Three pieces make only two messages, because the fragments are joined, so the session closes
  // after the second delivery. A count of 3 would never be reached and the callback worker would
  // not come home.
  driver->openFor = 2;
  // The WebSocket callback goes in under its own option number, 10006, not the 10000 used for
  // block callbacks.
  ASSERT_EQ(driver->SetOptions(10006, webSocket.get(), 8), 0);
  RunThroughWorkers(driver.get(), static_cast<QALThreadHttpDownload*>(pools.download.Take()),
                    static_cast<QALThreadHttpCallback*>(pools.callback.Take()));
  // The download worker ends with the socket's end; the callback worker
  // delivers until the session is no longer open, then ends it.
  ASSERT_TRUE(pools.AllBack());
  std::lock_guard<std::mutex> lock(webSocket->mutex);
  // Types 3 and 2 are a text fragment and its final part, so "hel" and "lo" arrive as one "hello"
  // of type 2.
  EXPECT_EQ(webSocket->messages, (std::vector<std::string>{"hello", "bin"}));
  EXPECT_EQ(webSocket->types, (std::vector<int>{2, 0}));
  EXPECT_TRUE(webSocket->finished);
  EXPECT_EQ(webSocket->finish, "bye");
  // The session ended on the driver's side, so the workers finish the callback without closing the
  // socket themselves.
  EXPECT_EQ(driver->closes, 0);
  ASSERT_EQ(driver->SetOptions(10006, nullptr, 8), 0);
}

}  // namespace
