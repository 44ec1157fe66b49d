#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

// The recursive kind: the owning thread may take it again; each Lock needs its
// Unlock.
class RecursiveLock final : public ZYLSysMutexObject {
 public:
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  int TryLock() override { return mutex_.try_lock() ? 0 : 1; }

 private:
  std::recursive_mutex mutex_;
};

// The non-recursive kind. It is built on an atomic word rather than on
// std::mutex because a second Lock or TryLock from the owning thread is part of
// its contract (the first blocks, the second answers busy), which std::mutex
// leaves undefined. State: 0 free, 1 held, 2 held with possible waiters; an
// unlock wakes a waiter only in state 2, so an uncontended lock never enters
// the kernel.
class ExclusiveLock final : public ZYLSysMutexObject {
 public:
  void Lock() override {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (expected != 2) expected = state_.exchange(2, std::memory_order_acquire);
    while (expected != 0) {
      state_.wait(2, std::memory_order_relaxed);
      expected = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void Unlock() override {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }
  int TryLock() override {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed) ? 0 : 1;
  }

 private:
  std::atomic<int> state_{0};
};

}  // namespace

ZYLSysMutex::ZYLSysMutex(int recursive) {
  if (recursive != 0) {
    object_.reset(new (std::nothrow) RecursiveLock);
  } else {
    object_.reset(new (std::nothrow) ExclusiveLock);
  }
}

ZYLSysMutex::~ZYLSysMutex() = default;

void ZYLSysMutex::Lock() {
  if (object_) object_->Lock();
}

void ZYLSysMutex::Unlock() {
  if (object_) object_->Unlock();
}

int ZYLSysMutex::TryLock() { return object_ ? object_->TryLock() : 1; }
