#include "backbone/zyl_sys_child_process.h"

#include <chrono>
#include <optional>
#include <thread>

#include "Sysweld/QALSysTS00.m/zyl_sys_process.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "launcher/core/logger.h"

std::chrono::milliseconds ZYLSysRestartPace::Next(std::chrono::steady_clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) recent_.pop_front();
  // A child that went a minute without a restart starts afresh.
  if (recent_.empty()) backoff_ = kFirstDelay;
  std::chrono::milliseconds delay{0};
  if (recent_.size() >= static_cast<std::size_t>(kImmediatePerMinute) || backoff_ > kFirstDelay) {
    delay = backoff_;
    backoff_ = std::min(backoff_ * 2, kLongestDelay);
  }
  recent_.push_back(now + delay);
  return delay;
}

ZYLSysChildProcess::ZYLSysChildProcess() { ZYLSysTrace::CreateTracer(&tracer_, "ZYLSysProcess"); }

ZYLSysChildProcess::~ZYLSysChildProcess() {
  stopping_ = true;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    state_ = kStateEnding;
    StopWatcher();
    lock.unlock();
    callQueue_.Stop();
    lock.lock();
    arguments_.clear();
    callback_ = nullptr;
    data_ = nullptr;
  }
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

template <typename... Args>
void ZYLSysChildProcess::Warn(const char* format, Args... args) {
  if (tracer_ != nullptr) tracer_->PrintWarning(format, args...);
}

int ZYLSysChildProcess::SetArguments(const std::vector<std::string>& arguments) {
  if (state_ != kStateNew) return 0;
  if (arguments.empty()) return -1;
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return -1;
  arguments_ = arguments;
  state_ = kStateArguments;
  return 0;
}

void ZYLSysChildProcess::StopWatcher() {
  if (!watcher_) return;
  if (watchStop_) watchStop_->Signal();
  watcher_->Join();
  watcher_.reset();
}

int ZYLSysChildProcess::Launch(bool watch, bool wait, EventCallback callback, void* data) {
  const int state = state_;
  if ((state != kStateArguments && state != kStateEnding && state != kStateStopped) || arguments_.empty()) return -1;
  // The watcher reads the fields below: it ends before they change.
  StopWatcher();
  callback_ = callback;
  data_ = data;
  bool waiting = wait;
  if (watch) {
    waiting = false;
    if (callQueue_.Start(-1) != 0) return -1;
    watch_ = true;
  }
  wait_ = waiting;
  stopping_ = false;

  std::uint32_t pid = 0;
  int exitStatus = 0;
  platform::ProcessHandle process;
  const std::vector<std::string> rest(arguments_.begin() + 1, arguments_.end());
  const std::uint32_t flags = QALLibMuteBoth | (waiting ? QALLibWaitProcess : 0);
  if (QALStartProcessEx(arguments_.front(), rest, flags, &pid, &exitStatus, nullptr, &process) != 0) return -1;
  process_ = std::move(process);
  pid_ = static_cast<int>(pid);
  // Running before the watcher looks: it watches only a running child.
  state_ = kStateRunning;
  if (watch_) {
    watchStop_ = std::make_unique<platform::StopEvent>();
    watcher_ = std::make_unique<ZYLSysWorker>();
    watcher_->Prepare(&ZYLSysChildProcess::Watch, this);
    if (watcher_->Start() != 0) {
      watcher_.reset();
      return -1;
    }
  }
  if (waiting) StopLocked();
  return exitStatus != 0 ? -1 : 0;
}

int ZYLSysChildProcess::Relaunch(bool watch, EventCallback callback, void* data) {
  // The mutex is busy while the child's starter still holds it for the
  // launch this restart follows (a child that ended at once): the restart
  // waits for it rather than leave the child down for good. Whoever holds
  // the mutex otherwise (a stop, the destructor) has begun a stop first,
  // which ends the wait.
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  while (!stopping_ && !lock.try_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!lock.owns_lock() || stopping_) return -1;
  return Launch(watch, false, callback, data);
}

int ZYLSysChildProcess::Watch(void* self) {
  auto& child = *static_cast<ZYLSysChildProcess*>(self);
  const platform::StopEvent& stop = *child.watchStop_;
  if (!child.process_.IsValid()) return -1;
  int exitCode = -1;
  bool ended = false;
  std::optional<std::uint32_t> code;
  if (child.state_ == kStateRunning) {
    const platform::Error error = child.process_.WaitEnd(&stop, -1, ended, code);
    // A failed wait counts as an end, as a failed read of the exit code does.
    if (!error && !ended) return 0;
    if (ended && code) exitCode = static_cast<int>(*code);
  }
  // Seen ended while running; a stop (the state changed by itself) ends the
  // watch quietly.
  int running = kStateRunning;
  if (!child.state_.compare_exchange_strong(running, kStateEnding)) return 0;
  if (child.callback_ != nullptr) child.callback_(kStateEnding, exitCode, child.data_);
  if (!child.watch_) {
    if (child.process_.Status().state == platform::ProcessState::kEnded) child.pid_ = 0;
    return 0;
  }
  if (child.state_ != kStateEnding) return -1;
  const std::chrono::milliseconds delay = child.pace_.Next(std::chrono::steady_clock::now());
  Logger::Warn("[ZYLSysProcess] The child " + std::to_string(child.pid_.load()) + " ended (exit " +
               std::to_string(exitCode) + "); it is started again in " + std::to_string(delay.count()) + " ms.");
  child.Warn("Child %d ended (exit:%d); restart in %lld ms", child.pid_.load(), exitCode,
             static_cast<long long>(delay.count()));
  if (delay.count() > 0 && stop.Wait(static_cast<int>(delay.count()))) return 0;
  if (child.state_ != kStateEnding || child.stopping_) return 0;
  if (child.callQueue_.Post(kRestartCall, &ZYLSysChildProcess::OnRestartCall, &child) != 0) {
    child.Warn("Restart of child %d NOT queued.", child.pid_.load());
    return -1;
  }
  return 0;
}

void ZYLSysChildProcess::OnRestartCall(int id, int flag, void* self) {
  if (id != kRestartCall || flag != 0) return;
  auto& child = *static_cast<ZYLSysChildProcess*>(self);
  // A failed restart is silent: the call-back is not called and the child
  // stays down.
  if (child.Relaunch(true, child.callback_, child.data_) == 0 && child.callback_ != nullptr) {
    child.callback_(child.state_, -1, child.data_);
  }
}

void ZYLSysChildProcess::MarkEnding() {
  stopping_ = true;
  int running = kStateRunning;
  state_.compare_exchange_strong(running, kStateEnding);
}

int ZYLSysChildProcess::Stop() {
  const int state = state_;
  if (state != kStateRunning && state != kStateEnding) return state;
  // No restart may start once the stop has begun: the queue's thread ends
  // first (a restart it runs now completes), then the watcher of the child
  // that runs last.
  stopping_ = true;
  callQueue_.Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  return StopLocked();
}

int ZYLSysChildProcess::StopLocked() {
  const int state = state_;
  if (state != kStateRunning && state != kStateEnding) return state;
  state_ = kStateEnding;
  StopWatcher();
  if (wait_) {
    pid_ = 0;
  } else if (pid_ != 0 && process_.IsValid()) {
    // Through the handle: the very child, even when its id names another
    // process by now (it cannot while the handle keeps the child unreaped).
    const platform::Error killed = process_.Kill();
    bool ended = false;
    std::optional<std::uint32_t> code;
    if ((!killed || killed.code == platform::kInvalidParameter) &&
        !process_.WaitEnd(nullptr, kKillWaitMs, ended, code) && ended) {
      pid_ = 0;
      process_ = platform::ProcessHandle();
    }
  }
  callQueue_.Stop();
  state_ = kStateStopped;
  return kStateEnding;
}
