// One child program that a parent launches, and, when it is watched,
// launches again whenever it ends.
//
// States: 0 new, 1 arguments set, 2 running, 3 ending (seen ended, or being
// stopped), 4 stopped. 0 -(SetArguments)-> 1 -(Launch)-> 2 -(the child
// ends)-> 3 -(restart)-> 2 ...; 2 or 3 -(Stop)-> 3 -> 4; Launch is allowed
// again from 4.
//
// Linux form: the child is held by its process handle (a pidfd), never by its
// id: the watcher waits on the handle, so an end is seen at once, and a stop
// kills through it, so a process that later took over the id is never
// reached. The ended child stays unreaped while its handle is held, and so
// keeps its id. Restarts keep an immediate pace for the first 5 within a
// minute; after that they wait 1 s, doubling up to 60 s (ZYLSysRestartPace), so that a child that
// dies as it starts does not run the machine hot. Every restart is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"
#include "platform/pipe.h"
#include "platform/process.h"

class ZYLSysTracer;

// The pace of restarts: the delay before the next one. Up to 5 restarts
// within a minute are immediate; then the delays grow from 1 s, doubling up
// to 60 s, until a minute passes without a restart.
class ZYLSysRestartPace {
 public:
  static constexpr int kImmediatePerMinute = 5;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{60000};

  // The delay of a restart asked for at `now`, which it records.
  std::chrono::milliseconds Next(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> recent_;  // restarts of the last minute
  std::chrono::milliseconds backoff_ = kFirstDelay;
};

class ZYLSysChildProcess {
 public:
  // Told (state, exit code, data): (3, exit code) when the child ended,
  // (2, -1) when it was started again.
  using EventCallback = void (*)(int state, int exitCode, void* data);

  static constexpr int kStateNew = 0;
  static constexpr int kStateArguments = 1;
  static constexpr int kStateRunning = 2;
  static constexpr int kStateEnding = 3;
  static constexpr int kStateStopped = 4;
  // The restart's id on the call queue.
  static constexpr int kRestartCall = 2;

  ZYLSysChildProcess();
  // Stops the watcher and the call queue; the child itself goes on running.
  virtual ~ZYLSysChildProcess();
  ZYLSysChildProcess(const ZYLSysChildProcess&) = delete;
  ZYLSysChildProcess& operator=(const ZYLSysChildProcess&) = delete;

  // Element 0 is the program, the rest its arguments. 0, or -1 (none given,
  // or the mutex busy); in any state but 0 nothing changes and 0 comes back.
  int SetArguments(const std::vector<std::string>& arguments);

  // Starts the program; the caller holds the mutex. Allowed in states 1, 3
  // and 4. A watched child gets a watcher that restarts it when it ends;
  // `wait` waits for the end and stops the child. 0, or -1 when it could not
  // be started (or, after a wait, when its exit status was not 0).
  int Launch(bool watch, bool wait, EventCallback callback, void* data);
  // Launch under the mutex; a busy mutex is waited for until it is free or
  // a stop has begun (then -1).
  int Relaunch(bool watch, EventCallback callback, void* data);
  // Only in states 2 and 3: no more restarts, the watcher ends, the child is
  // killed (unless the launch waited for it) and waited for up to 60 s.
  // Returns the previous state (3 after a stop).
  int Stop();
  // The teardown's first step: a running child counts as ending, so its end
  // is not taken for a crash and no restart follows.
  void MarkEnding();

  // The watcher's thread body and the restart's call.
  static int Watch(void* self);
  static void OnRestartCall(int id, int flag, void* self);

  int State() const { return state_.load(); }
  int Pid() const { return pid_.load(); }
  std::mutex& Mutex() { return mutex_; }

  // The longest wait for a killed child's end.
  static constexpr int kKillWaitMs = 60000;

 private:
  int StopLocked();
  void StopWatcher();
  template <typename... Args>
  void Warn(const char* format, Args... args);

  std::atomic<int> state_{kStateNew};
  std::atomic<bool> wait_{false};
  std::atomic<bool> watch_{false};
  // Set by Stop and MarkEnding: a queued restart is dropped.
  std::atomic<bool> stopping_{false};
  std::atomic<int> pid_{0};
  // Below: changed only under mutex_ while no watcher runs (the watcher only
  // reads them).
  std::vector<std::string> arguments_;
  platform::ProcessHandle process_;
  EventCallback callback_ = nullptr;
  void* data_ = nullptr;
  std::unique_ptr<platform::StopEvent> watchStop_;
  std::unique_ptr<ZYLSysWorker> watcher_;
  // Used by one watcher at a time (each starts after the previous one ended).
  ZYLSysRestartPace pace_;
  ZYLSysCallQueue callQueue_;
  std::mutex mutex_;
  ZYLSysTracer* tracer_ = nullptr;
};
