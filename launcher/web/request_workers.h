// The threads that work on the loopback server's requests: at most a fixed
// number at once, started when first needed and kept for the next request,
// all joined when the server stops.
//
// Each idle thread sleeps on a wake-up of its own and a request is handed
// straight to one of them (the one that went idle last, whose stack and
// caches are still warm): handing on a request wakes exactly one thread, and
// the threads never queue up on one shared lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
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
  // workers are stopping) and nothing was started. With a `wait`, a task
  // that finds every thread busy waits up to that long for one to come free
  // (a thread that has just handed its answer on is about to).
  bool TryRun(std::function<void()> task, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Waits until every task handed on has ended; refuses new ones from then.
  void Join();

  // How many threads were started so far (they are kept until Join).
  std::size_t ThreadCount();

 private:
  struct Worker {
    std::mutex mutex;  // guards `handed` and `task` while the thread waits
    std::condition_variable wake;
    bool handed = false;
    std::function<void()> task;  // empty when handed over to end the thread
    std::thread thread;
  };

  static void HandOver(Worker& worker, std::function<void()> task);
  void Loop(Worker* worker);

  const std::size_t maxThreads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable freed_;  // a thread went idle, or the workers stop
  bool stopping_ = false;
  std::vector<Worker*> idle_;  // the last one went idle last
  std::vector<std::unique_ptr<Worker>> workers_;
};
