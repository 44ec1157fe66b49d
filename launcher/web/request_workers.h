// The threads that work on the loopback server's requests: at most a fixed
// number at once, started when first needed and kept for the next request,
// all joined when the server stops.
//
// Waking a sleeping thread is a system call that costs the waker several
// microseconds, and the thread that hands requests on is the one every
// request goes through. So at most one idle thread, the spinner, does not
// sleep: it watches for a task for a short while, and a request handed to it
// wakes nobody. The spinner, once it has a task, passes the watch to another
// idle thread (paying the wake-up itself, beside the receiving loop), which
// takes it once awake unless a thread that finished took it first: a thread
// that finishes becomes the spinner when there is none. Every other
// idle thread sleeps on a wake-up of its own, so no thread queues up on a
// shared lock, and the thread that went idle last (warm stack and caches) is
// used first.
#pragma once

#include <atomic>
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
  // workers are stopping) and nothing was started.
  bool TryRun(std::function<void()> task);
  // Waits until every task handed on has ended; refuses new ones from then.
  void Join();

  // How many threads were started so far (they are kept until Join).
  std::size_t ThreadCount();

 private:
  enum Signal : int { kNone, kRun, kSpin, kStop };
  struct Worker {
    std::atomic<int> signal{kNone};
    std::mutex mutex;  // with `wake`, for a thread that sleeps
    std::condition_variable wake;
    std::function<void()> task;  // set before kRun is signalled
    std::thread thread;
  };

  static void Send(Worker& worker, Signal signal);
  // The next signal for the thread (kRun or kStop), spinning first when it
  // is the spinner.
  Signal Wait(Worker& worker, bool spinning);
  void PassTheWatch();
  void Loop(Worker* worker);

  const std::size_t maxThreads_;
  std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  Worker* spinner_ = nullptr;
  bool passing_ = false;  // a sleeping thread is being woken to take the watch
  std::vector<Worker*> idle_;  // sleeping; the last one went idle last
  std::vector<std::unique_ptr<Worker>> workers_;
};
