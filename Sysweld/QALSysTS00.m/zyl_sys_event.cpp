#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"

#include <chrono>
#include <new>

std::unique_ptr<ZYLSysEvent> ZYLSysEvent::Create(bool initiallySignalled) {
  return std::unique_ptr<ZYLSysEvent>(new (std::nothrow) ZYLSysEvent(initiallySignalled));
}

void ZYLSysEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

void ZYLSysEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

int ZYLSysEvent::Wait(ZYLSysEvent* event, int milliseconds) {
  if (event == nullptr) return ZYLSysEventWaitMissing;
  std::unique_lock<std::mutex> lock(event->mutex_);
  if (milliseconds < 0) {
    event->changed_.wait(lock, [event] { return event->signalled_; });
    return ZYLSysEventWaitSignalled;
  }
  // A zero wait only tests (a condition wait with a deadline already past
  // still enters the kernel).
  if (milliseconds == 0) return event->signalled_ ? ZYLSysEventWaitSignalled : ZYLSysEventWaitTimedOut;
  // The deadline is on the steady clock, so a change of the wall clock neither
  // shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  if (!event->changed_.wait_until(lock, deadline, [event] { return event->signalled_; })) {
    return ZYLSysEventWaitTimedOut;
  }
  return ZYLSysEventWaitSignalled;
}
