// The framework's counting semaphore with HRESULT-style results. A semaphore
// has a maximum count; a Release that would pass it is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

// The error number of a release past the maximum ("too many posts").
constexpr std::uint32_t ZYLSysErrorTooManyPosts = 298;

class ZYLSysSemaphore {
 public:
  // maximum -1 means 2147483647. None when initial < 0, maximum < -1, the
  // maximum (not -1) is below initial, the maximum is 0, or the kind is not 0
  // (the only kind).
  static std::unique_ptr<ZYLSysSemaphore> Create(int maximum, int initial, int kind = 0);

  ZYLSysSemaphore(const ZYLSysSemaphore&) = delete;
  ZYLSysSemaphore& operator=(const ZYLSysSemaphore&) = delete;

  // Takes a unit, waiting without limit: 0.
  ZYLSysResult Wait();
  // Takes a unit within the time: 0 taken, 1 timed out; -1 waits without
  // limit, another negative time is E_INVALIDARG.
  ZYLSysResult TimedWait(int milliseconds);
  // Gives one unit back: 0, or the "too many posts" error as an HRESULT when
  // the count would pass the maximum.
  ZYLSysResult Release();
  // The maximum count into the int; 0.
  ZYLSysResult GetMaximum(int& maximum) const;

 private:
  ZYLSysSemaphore(int maximum, int initial) : maximum_(maximum), count_(initial) {}

  const int maximum_;
  std::mutex mutex_;
  std::condition_variable released_;
  int count_;  // guarded by mutex_
};
