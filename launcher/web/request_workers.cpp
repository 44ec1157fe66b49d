#include "launcher/web/request_workers.h"

#include <chrono>

namespace {

// How long the spinner watches for a task before it goes to sleep.
constexpr std::chrono::microseconds kWatchTime{200};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

RequestWorkers::RequestWorkers(std::size_t maxThreads) : maxThreads_(maxThreads) {}

RequestWorkers::~RequestWorkers() { Join(); }

void RequestWorkers::Send(Worker& worker, Signal signal) {
  {
    // Under the worker's lock, so a thread about to sleep either sees the
    // signal or is asleep when the wake-up comes; a spinning thread is not
    // waiting, and the wake-up then makes no system call.
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.signal.store(signal, std::memory_order_release);
  }
  worker.wake.notify_one();
}

RequestWorkers::Signal RequestWorkers::Wait(Worker& worker, bool spinning) {
  for (;;) {
    if (spinning) {
      const auto until = std::chrono::steady_clock::now() + kWatchTime;
      for (unsigned spins = 1; worker.signal.load(std::memory_order_acquire) == kNone; ++spins) {
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) {
          // Nothing came: sleep like the others, unless a task is being
          // handed over right now (then the signal is on its way).
          std::lock_guard<std::mutex> lock(mutex_);
          if (spinner_ == &worker) {
            spinner_ = nullptr;
            idle_.push_back(&worker);
          }
          break;
        }
        CpuRelax();
      }
    }
    int signal;
    {
      std::unique_lock<std::mutex> lock(worker.mutex);
      worker.wake.wait(lock, [&worker] { return worker.signal.load(std::memory_order_acquire) != kNone; });
      signal = worker.signal.exchange(kNone, std::memory_order_acq_rel);
    }
    if (signal != kSpin) return static_cast<Signal>(signal);
    // Handed the watch: take it now that this thread is awake, so that a
    // task is never handed to a "spinner" that is still waking up.
    std::lock_guard<std::mutex> lock(mutex_);
    passing_ = false;
    if (stopping_) return kStop;  // in no list, so Join did not tell it
    spinning = spinner_ == nullptr;
    if (spinning) {
      spinner_ = &worker;
    } else {
      idle_.push_back(&worker);
    }
  }
}

void RequestWorkers::PassTheWatch() {
  Worker* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || spinner_ != nullptr || passing_ || idle_.empty()) return;
    next = idle_.back();
    idle_.pop_back();
    passing_ = true;
  }
  Send(*next, kSpin);
}

bool RequestWorkers::TryRun(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  Worker* worker = spinner_;
  if (worker != nullptr) {
    spinner_ = nullptr;
  } else if (!idle_.empty()) {
    worker = idle_.back();
    idle_.pop_back();
  }
  if (worker != nullptr) {
    lock.unlock();
    worker->task = std::move(task);
    Send(*worker, kRun);
    return true;
  }
  if (workers_.size() >= maxThreads_) return false;
  auto started = std::make_unique<Worker>();
  started->task = std::move(task);
  Worker* raw = started.get();
  workers_.push_back(std::move(started));
  try {
    raw->thread = std::thread(&RequestWorkers::Loop, this, raw);
  } catch (...) {
    workers_.pop_back();
    throw;
  }
  return true;
}

std::size_t RequestWorkers::ThreadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

void RequestWorkers::Join() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<Worker*> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
    waiting.swap(idle_);
    if (spinner_ != nullptr) waiting.push_back(spinner_);
    spinner_ = nullptr;
  }
  // A waiting thread is told to end; a busy one sees the stop once its task
  // is done.
  for (Worker* worker : waiting) Send(*worker, kStop);
  for (const auto& worker : workers) worker->thread.join();
}

void RequestWorkers::Loop(Worker* worker) {
  for (;;) {
    PassTheWatch();
    worker->task();
    worker->task = nullptr;  // what the task held goes before the thread waits
    bool spinning = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (spinner_ == nullptr) {
        spinner_ = worker;
        spinning = true;
      } else {
        idle_.push_back(worker);
      }
    }
    if (Wait(*worker, spinning) != kRun) return;
  }
}
