#include "Sysweld/QALSysTS00.m/zyl_sys_semaphore.h"

#include <chrono>
#include <climits>
#include <new>

std::unique_ptr<ZYLSysSemaphore> ZYLSysSemaphore::Create(int maximum, int initial, int kind) {
  if (initial < 0 || maximum < -1 || (maximum >= 0 && maximum < initial)) return nullptr;
  // A semaphore that can never hold a unit cannot be made.
  if (maximum == 0 || kind != 0) return nullptr;
  if (maximum == -1) maximum = INT_MAX;
  return std::unique_ptr<ZYLSysSemaphore>(new (std::nothrow) ZYLSysSemaphore(maximum, initial));
}

ZYLSysResult ZYLSysSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait(lock, [this] { return count_ > 0; });
  --count_;
  return S_OK;
}

ZYLSysResult ZYLSysSemaphore::TimedWait(int milliseconds) {
  if (milliseconds == -1) return Wait();
  if (milliseconds < 0) return E_INVALIDARG;
  if (milliseconds == 0) {
    // Only a test: a condition wait with a deadline already past still
    // enters the kernel and gives up the processor.
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ <= 0) return S_FALSE;
    --count_;
    return S_OK;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!released_.wait_until(lock, deadline, [this] { return count_ > 0; })) return S_FALSE;
  --count_;
  return S_OK;
}

ZYLSysResult ZYLSysSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ >= maximum_) return ZYLSysResultFromWin32(ZYLSysErrorTooManyPosts);
    ++count_;
  }
  released_.notify_one();
  return S_OK;
}

ZYLSysResult ZYLSysSemaphore::GetMaximum(int& maximum) const {
  maximum = maximum_;
  return S_OK;
}
