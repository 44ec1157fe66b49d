/*
 * Runs tasks on threads that are started on demand and reused. TryRun gives a task to the last
 * idle worker or starts a new one, and each thread stays in Loop, alternating between running a
 * task and sleeping on its own condition variable. The pool mutex guards the two lists and the
 * stop flag, while each worker's mutex guards its hand-over slot.
 */
#include "launcher/web/request_workers.h"

RequestWorkers::RequestWorkers(std::size_t maxThreads) : maxThreads_(maxThreads) {}

RequestWorkers::~RequestWorkers() { Join(); }

void RequestWorkers::HandOver(Worker& worker, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.task = std::move(task);
    worker.handed = true;
  }
  worker.wake.notify_one();
}

bool RequestWorkers::TryRun(std::function<void()> task, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (idle_.empty() && workers_.size() >= maxThreads_ && wait.count() > 0) {
    freed_.wait_for(lock, wait, [this] { return stopping_ || !idle_.empty(); });
  }
  if (stopping_) return false;
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    // The worker has left the idle list, so no other caller can pick it and the pool lock is not
    // needed for the hand-over.
    lock.unlock();
    HandOver(*worker, std::move(task));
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
    // Without this, Join would try to join a thread that never started.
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
  std::vector<Worker*> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
    idle.swap(idle_);
  }
  freed_.notify_all();
  // An idle thread is handed an empty task and ends; a busy one sees the
  // stop once its task is done.
  for (Worker* worker : idle) HandOver(*worker, nullptr);
  for (const auto& worker : workers) worker->thread.join();
}

void RequestWorkers::Loop(Worker* worker) {
  std::function<void()> task = std::move(worker->task);
  for (;;) {
    task();
    task = nullptr;  // what the task held goes before the thread waits
    {
      // One lock covers the stop check and the listing, so Join either finds this worker idle or
      // the worker sees the stop.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      idle_.push_back(worker);
    }
    freed_.notify_one();
    std::unique_lock<std::mutex> lock(worker->mutex);
    worker->wake.wait(lock, [worker] { return worker->handed; });
    worker->handed = false;
    task = std::move(worker->task);
    if (!task) return;
  }
}
