// The framework's manual-reset event: once Set it stays signalled, waking every
// waiter, until Reset. Waits answer the framework's event codes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

// Results of ZYLSysEvent::Wait.
constexpr int ZYLSysEventWaitSignalled = 0;
constexpr int ZYLSysEventWaitMissing = 1000;
constexpr int ZYLSysEventWaitTimedOut = 1001;

class ZYLSysEvent {
 public:
  // A new event, signalled or not; null when it could not be made.
  static std::unique_ptr<ZYLSysEvent> Create(bool initiallySignalled);

  // Waits until the event is signalled or the time runs out. milliseconds -1
  // (any negative value) waits without limit and then answers 0. Answers 1000
  // for a missing event, 1001 when the time ran out, 0 otherwise; 0 ms only
  // tests the event.
  static int Wait(ZYLSysEvent* event, int milliseconds);

  ZYLSysEvent(const ZYLSysEvent&) = delete;
  ZYLSysEvent& operator=(const ZYLSysEvent&) = delete;

  void Set();
  void Reset();

 private:
  explicit ZYLSysEvent(bool signalled) : signalled_(signalled) {}

  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;  // guarded by mutex_
};
