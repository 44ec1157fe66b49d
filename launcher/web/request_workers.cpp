#include "launcher/web/request_workers.h"

RequestWorkers::RequestWorkers(std::size_t maxThreads) : maxThreads_(maxThreads) {}

RequestWorkers::~RequestWorkers() { Join(); }

bool RequestWorkers::TryRun(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  if (idle_ > tasks_.size()) {
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  if (threads_.size() >= maxThreads_) return false;
  threads_.emplace_back(&RequestWorkers::Loop, this);  // throws when no thread can start
  tasks_.push_back(std::move(task));
  return true;
}

void RequestWorkers::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    wake_.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
}

void RequestWorkers::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}
