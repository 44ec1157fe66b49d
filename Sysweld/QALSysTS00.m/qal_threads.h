// The framework's thread class: an object that owns one thread, runs a
// function (or an overridden body) on it with one argument, and offers start,
// join, exit and terminate. Each thread runs with its creator's current
// context (zyl_sys_context.h).
//
// Stopping another thread is cooperative: Linux has no safe way to end a
// thread from outside, so Exit and Terminate called from another thread mark
// the thread ended and raise a stop request that the body polls with
// IsStopRequested; Join still waits until the body has returned. Called on the
// thread itself they end it at once (by unwinding to the start routine, so
// destructors run; a body must not swallow that unwinding with catch (...)).
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

class ZYLSysContext;

// Bits of QALThreads::GetState.
constexpr std::uint32_t QALThreadsConstructed = 1;
constexpr std::uint32_t QALThreadsStartRequested = 2;
constexpr std::uint32_t QALThreadsRunning = 4;
constexpr std::uint32_t QALThreadsEnded = 16;
constexpr std::uint32_t QALThreadsConstructionFinished = 32;
constexpr std::uint32_t QALThreadsJoined = 64;

class QALThreads {
 public:
  using Function = int (*)(void* argument);

  // The name is not kept; `argument` is handed to the function.
  explicit QALThreads(const char* name = nullptr, void* argument = nullptr);
  // Joins a thread that was not joined yet (after a stop request), so the
  // thread never reaches freed state; owners normally join first.
  virtual ~QALThreads();
  QALThreads(const QALThreads&) = delete;
  QALThreads& operator=(const QALThreads&) = delete;

  // 0 when a thread was started, 1 when one is running or a start is pending,
  // -1 when no thread could be made. A thread that ended may be started again.
  virtual int Start();
  // The thread body; the base runs the function on the argument (0 without a
  // function).
  virtual int Begin(void* argument);
  virtual int SetFunctionAndArgument(Function function, void* argument);
  virtual int SetFunction(Function function);
  // Waits for the thread to end; returns at once when it ended and was
  // joined already, or when called on the thread itself.
  virtual void Join();
  // Ends the thread with `exitCode` (see the class comment).
  virtual void Exit(int exitCode);
  // Ends the thread without storing an exit code (see the class comment).
  virtual void Terminate(int exitCode);
  virtual int IsRunning();
  virtual std::uint32_t GetState();
  // The kernel's id of the started thread (gettid); 0 before the first start.
  virtual int GetThreadId();
  // 1 while running, else the exit code stored when the thread ended.
  virtual int GetExitCode();
  // A diagnostic hook that does nothing.
  virtual void Message(const char* text);

  // The thread's handle, or 0 when no thread is held.
  std::thread::native_handle_type GetThreadHandle();

  // True once Exit or Terminate asked this thread to stop from another
  // thread; cleared by Start. Bodies that run long poll it.
  bool IsStopRequested() const;

  struct State;

 private:
  static void Run(QALThreads* owner, State* state);
  std::unique_ptr<State> state_;
};
