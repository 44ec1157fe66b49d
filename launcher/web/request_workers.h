// The threads that work on the loopback server's requests: at most a fixed
// number at once, started when first needed and kept for the next request,
// all joined when the server stops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RequestWorkers {
 public:
  explicit RequestWorkers(std::size_t maxThreads);
  ~RequestWorkers();
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Hands `task` to a free thread; false when all threads are busy (or the
  // workers are stopping) and nothing was started.
  bool TryRun(std::function<void()> task);
  // Waits until every task handed on has ended; refuses new ones from then.
  void Join();

 private:
  void Loop();

  const std::size_t maxThreads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
