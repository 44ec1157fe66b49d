#include "Sysweld/QALSysTS00.m/qal_threads.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include "Sysweld/QALSysTS00.m/zyl_sys_context.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"
#include "platform/thread_identity.h"

struct QALThreads::State {
  // Guards function, argument, thread and exitCode; the flags change
  // atomically and are also read without it.
  ZYLSysMutex mutex{1};
  Function function = nullptr;
  void* argument = nullptr;
  std::thread thread;
  std::atomic<int> threadId{0};
  std::atomic<std::uint32_t> flags{QALThreadsConstructed};
  int exitCode = 1;
  std::atomic<bool> stopRequested{false};
  // The constructing thread's current context, made current in the body.
  ZYLSysContext* creatorContext = nullptr;
};

namespace {

// Unwinds a thread that ends itself to its start routine.
struct ThreadEnds {};

// The per-thread locale hook: on with 1 before a body, off with 0 after.
using LocaleHook = void (*)(int on);

// Bound once per process; none when no part of the program offers it.
LocaleHook BoundLocaleHook() {
  static const LocaleHook hook = [] {
    ZYLSysLoadResult result;
    ZYLSysLoadFunction(result, "QALSysTS", "ZYLSysCLocaleSetPerThread");
    return reinterpret_cast<LocaleHook>(result.function);
  }();
  return hook;
}

bool IsOwnThread(const QALThreads::State& state) {
  return state.threadId.load() == static_cast<int>(platform::CurrentThreadId());
}

}  // namespace

QALThreads::QALThreads(const char* /*name*/, void* argument) : state_(std::make_unique<State>()) {
  state_->argument = argument;
  state_->creatorContext = ZYLSysGetCurrentContext();
  state_->flags.fetch_or(QALThreadsConstructionFinished);
}

QALThreads::~QALThreads() {
  std::thread thread;
  {
    std::lock_guard<ZYLSysMutex> lock(state_->mutex);
    thread = std::move(state_->thread);
  }
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  state_->stopRequested.store(true);
  thread.join();
}

int QALThreads::Start() {
  std::thread previous;
  {
    std::lock_guard<ZYLSysMutex> lock(state_->mutex);
    // A refused start changes nothing: marking it pending would refuse every
    // later start of this object.
    if ((state_->flags.load() & (QALThreadsRunning | QALThreadsStartRequested)) != 0) {
      return 1;
    }
    state_->flags.fetch_or(QALThreadsStartRequested);
    state_->flags.fetch_and(~(QALThreadsEnded | QALThreadsJoined));
    previous = std::move(state_->thread);
  }
  // A thread that ended without being joined is reaped before its successor
  // takes its place (outside the lock: its end takes the lock).
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();
    } else {
      previous.join();
    }
  }
  std::lock_guard<ZYLSysMutex> lock(state_->mutex);
  state_->stopRequested.store(false);
  state_->threadId.store(0);
  state_->exitCode = 1;
  try {
    state_->thread = std::thread(&QALThreads::Run, this, state_.get());
  } catch (const std::system_error&) {
    return -1;
  }
  // The id is the new thread's own (gettid); wait until it has told it.
  state_->threadId.wait(0);
  return 0;
}

void QALThreads::Run(QALThreads* owner, State* state) {
  state->threadId.store(static_cast<int>(platform::CurrentThreadId()));
  state->threadId.notify_all();
  void* argument = nullptr;
  {
    std::lock_guard<ZYLSysMutex> lock(state->mutex);
    state->flags.fetch_or(QALThreadsRunning);
    state->flags.fetch_and(~QALThreadsStartRequested);
    if (state->creatorContext != nullptr) {
      ZYLSysSetCurrentContext(state->creatorContext);
    }
    argument = state->argument;
  }
  int result = 0;
  try {
    result = owner->Begin(argument);
  } catch (const ThreadEnds&) {
    // Exit or Terminate on this thread stored what it had to.
  }
  {
    std::lock_guard<ZYLSysMutex> lock(state->mutex);
    ZYLSysSetCurrentContext(nullptr);
  }
  try {
    owner->Exit(result);
  } catch (const ThreadEnds&) {
  }
}

int QALThreads::Begin(void* argument) {
  Function function = nullptr;
  {
    std::lock_guard<ZYLSysMutex> lock(state_->mutex);
    function = state_->function;
  }
  // The hook is switched off again also when the body ends its thread.
  struct LocaleScope {
    LocaleHook hook = BoundLocaleHook();
    LocaleScope() {
      if (hook != nullptr) hook(1);
    }
    ~LocaleScope() {
      if (hook != nullptr) hook(0);
    }
  } scope;
  return function != nullptr ? function(argument) : 0;
}

int QALThreads::SetFunctionAndArgument(Function function, void* argument) {
  std::lock_guard<ZYLSysMutex> lock(state_->mutex);
  state_->function = function;
  state_->argument = argument;
  return 0;
}

int QALThreads::SetFunction(Function function) {
  std::lock_guard<ZYLSysMutex> lock(state_->mutex);
  state_->function = function;
  return 0;
}

void QALThreads::Join() {
  std::thread thread;
  {
    std::lock_guard<ZYLSysMutex> lock(state_->mutex);
    const std::uint32_t before = state_->flags.fetch_or(QALThreadsJoined);
    if ((before & (QALThreadsRunning | QALThreadsStartRequested)) == 0 && (before & QALThreadsJoined) != 0) {
      return;
    }
    if (!state_->thread.joinable() || state_->thread.get_id() == std::this_thread::get_id()) {
      return;
    }
    thread = std::move(state_->thread);
  }
  thread.join();
}

void QALThreads::Exit(int exitCode) {
  {
    std::lock_guard<ZYLSysMutex> lock(state_->mutex);
    if ((state_->flags.load() & QALThreadsRunning) == 0) {
      return;
    }
    state_->flags.fetch_or(QALThreadsEnded);
    state_->flags.fetch_and(~QALThreadsRunning);
    state_->exitCode = exitCode;
  }
  if (IsOwnThread(*state_)) {
    throw ThreadEnds{};
  }
  state_->stopRequested.store(true);
}

void QALThreads::Terminate(int /*exitCode*/) {
  // Like Exit, but the exit code is not stored.
  if ((state_->flags.load() & QALThreadsRunning) == 0) {
    return;
  }
  state_->flags.fetch_or(QALThreadsEnded);
  state_->flags.fetch_and(~QALThreadsRunning);
  if (IsOwnThread(*state_)) {
    throw ThreadEnds{};
  }
  state_->stopRequested.store(true);
}

int QALThreads::IsRunning() { return (state_->flags.load() & QALThreadsRunning) != 0 ? 1 : 0; }

std::uint32_t QALThreads::GetState() { return state_->flags.load(); }

int QALThreads::GetThreadId() { return state_->threadId.load(); }

int QALThreads::GetExitCode() {
  std::lock_guard<ZYLSysMutex> lock(state_->mutex);
  return (state_->flags.load() & QALThreadsRunning) != 0 ? 1 : state_->exitCode;
}

void QALThreads::Message(const char* /*text*/) {}

std::thread::native_handle_type QALThreads::GetThreadHandle() {
  std::lock_guard<ZYLSysMutex> lock(state_->mutex);
  return state_->thread.joinable() ? state_->thread.native_handle() : std::thread::native_handle_type{};
}

bool QALThreads::IsStopRequested() const { return state_->stopRequested.load(); }
