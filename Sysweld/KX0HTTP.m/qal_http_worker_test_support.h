// Test support of the worker threads and the client: a scripted driver whose
// network delivers a body of a given size (each byte a known function of its
// offset and the request's salt), a callback that records every block it is
// given and checks its bytes, and a request run through the worker pools.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_scripted_driver_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_workers.h"

namespace http_testing {

// The byte a body holds at `offset`.
inline unsigned char BodyByte(std::uint64_t offset, unsigned salt) {
  return static_cast<unsigned char>((offset * 7 + salt) & 0xFF);
}

// A scripted driver whose network delivers `bodyBytes` bytes, at most
// `readSize` per read, and fails with `error` once `errorAfter` bytes went out.
class BodyDriver : public ScriptedDriver {
 public:
  static BodyDriver* Create(std::uint64_t bodyBytes, std::size_t readSize = kQALHttpBlockSize, char kind = 'D') {
    auto* driver = new BodyDriver(kind);
    driver->bodyBytes = bodyBytes;
    driver->readSize = readSize;
    return driver;
  }

  std::uint64_t bodyBytes = 0;
  std::size_t readSize = kQALHttpBlockSize;
  std::uint64_t errorAfter = UINT64_MAX;
  ZYLSysResult error = E_FAIL;
  unsigned salt = 0;
  // Fill the bytes (off: the reads only count, for large bodies).
  bool fill = true;
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<int> reads{0};

  ZYLSysResult ReadFileNetwork(void* buffer, std::size_t size, std::size_t* read) override {
    ++reads;
    const std::uint64_t at = delivered.load();
    if (at >= errorAfter) return error;
    std::uint64_t left = (errorAfter < bodyBytes ? errorAfter : bodyBytes) - at;
    std::size_t n = size < readSize ? size : readSize;
    if (left < n) n = static_cast<std::size_t>(left);
    if (fill) {
      auto* bytes = static_cast<unsigned char*>(buffer);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = BodyByte(at + i, salt);
    }
    delivered += n;
    *read = n;
    return 0;
  }

 protected:
  explicit BodyDriver(char kind) : ScriptedDriver(0, kind) {}
};
using BodyDriverHolder = QALSysRefHolder<BodyDriver>;

// What a callback was given in one OnData call.
struct ReceivedBlock {
  std::int32_t status = 0;
  std::uint32_t size = 0;
  std::uint64_t totalLength = 0;
  std::uint64_t pushed = 0;
  bool hasData = false;
};

// Records every block and checks its bytes against BodyByte (with `salt`);
// `finished` counts the blocks that end a request (no data and size 0).
class RecordingCallback : public QALHttpCallback {
 public:
  explicit RecordingCallback(bool asynchronous = false, unsigned salt = 0)
      : asynchronous_(asynchronous), salt_(salt) {}

  bool IsAsynchronous() override { return asynchronous_; }
  // Nothing to upload: an empty piece.
  ZYLSysResult GetUploadData(int, QALHttpUploadPiece*) override { return 0; }
  ZYLSysResult OnData(int, QALHttpDataBlock* block) override {
    ReceivedBlock received{block->status, block->size, block->totalLength, block->pushed, block->data != nullptr};
    if (block->data != nullptr) {
      const auto* bytes = static_cast<const unsigned char*>(block->data);
      const std::uint64_t start = block->pushed - block->size;
      for (std::uint32_t i = 0; i < block->size; ++i) {
        if (bytes[i] != BodyByte(start + i, salt_)) {
          ++badBytes;
          break;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(received);
    if (block->data == nullptr && block->size == 0) ++finished_;
    changed_.notify_all();
    return 0;
  }

  // Waits (generously) until `count` requests ended; false when they did not.
  bool WaitFinished(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ >= count; });
  }
  std::vector<ReceivedBlock> Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.clear();
    finished_ = 0;
  }

  std::atomic<int> badBytes{0};

 private:
  bool asynchronous_;
  unsigned salt_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedBlock> blocks_;  // guarded by mutex_
  int finished_ = 0;                   // guarded by mutex_
};
using CallbackHolder = QALSysRefHolder<RecordingCallback>;

// Polls (generously) until the condition holds; false when it never did.
template <class Condition>
bool Eventually(Condition condition, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Every worker of the process's download and callback pools is back in its
// pool (the drivers' requests are over, their workers gone home).
inline void ExpectWorkersBack() {
  for (QALHttpWorkerKind kind : {QALHttpWorkerKind::kDownload, QALHttpWorkerKind::kCallback}) {
    QALHttpThreadPool* pool = QALHttpThreadPool::Of(kind);
    ASSERT_NE(nullptr, pool);
    EXPECT_TRUE(Eventually([&] { return pool->IdleCount() == pool->Size(); }));
  }
}

// Hands the driver's body to its callback through a download and a callback
// worker, as a driver does for one request: bind both, give the download
// queue to the callback worker, wake both.
inline void RunThroughWorkers(QALHttpDriverBase* driver, QALThreadHttpDownload* download,
                              QALThreadHttpCallback* callback) {
  download->SetDriver(driver);
  QALSysRefHolder<ZYLSysBlockingQueue> queue(download->GetInputQueue());
  callback->SetDriver(driver);
  callback->SetInputQueue(queue.get());
  download->Go(true);
  callback->Go(true);
}

// The process's thread count (/proc/self/status).
inline int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs this test program again with `environment` (a shell prefix such as
// "env -u HTTPDriver X=1") and a test filter; answers its exit status and
// output.
inline int RunSelf(const std::string& environment, const std::string& filter, std::string* output) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = environment + " '" + self + "' --gtest_filter='" + filter + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, got);
  return pclose(pipe);
}

}  // namespace http_testing
