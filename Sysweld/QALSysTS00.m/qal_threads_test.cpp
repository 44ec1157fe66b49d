#include "Sysweld/QALSysTS00.m/qal_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Sysweld/QALSysTS00.m/zyl_sys_context.h"

namespace {

// A body that reports it runs, waits until released, and returns 7.
struct Gate {
  std::promise<void> running;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> runs{0};
};

int GatedBody(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  if (gate->runs.fetch_add(1) == 0) {
    gate->running.set_value();
  }
  gate->released.wait();
  return 7;
}

TEST(QALThreads, StartTwiceExitCodeAndJoinTwice) {
  Gate gate;
  QALThreads thread("gated", &gate);
  EXPECT_EQ(thread.GetState(), QALThreadsConstructed | QALThreadsConstructionFinished);
  ASSERT_EQ(thread.SetFunction(&GatedBody), 0);
  ASSERT_EQ(thread.Start(), 0);
  EXPECT_EQ(thread.Start(), 1);  // pending or running: nothing new
  gate.running.get_future().wait();
  // A refused start while running leaves no pending start behind, so the
  // object can be started again once the thread ended.
  EXPECT_EQ(thread.Start(), 1);
  EXPECT_NE(thread.IsRunning(), 0);
  EXPECT_EQ(thread.GetExitCode(), 1);
  EXPECT_GT(thread.GetThreadId(), 0);
  EXPECT_NE(thread.GetThreadHandle(), std::thread::native_handle_type{});
  gate.release.set_value();
  thread.Join();
  EXPECT_EQ(thread.IsRunning(), 0);
  EXPECT_EQ(thread.GetExitCode(), 7);
  EXPECT_EQ(thread.GetState() & (QALThreadsEnded | QALThreadsJoined), QALThreadsEnded | QALThreadsJoined);
  EXPECT_EQ(thread.GetThreadHandle(), std::thread::native_handle_type{});
  thread.Join();  // returns at once
  EXPECT_EQ(gate.runs.load(), 1);

  // An ended object starts again: a new thread, the same body.
  ASSERT_EQ(thread.Start(), 0);
  thread.Join();
  EXPECT_EQ(gate.runs.load(), 2);
  EXPECT_EQ(thread.GetExitCode(), 7);
}

TEST(QALThreads, JoinAfterTheEndWithoutAnEarlierJoin) {
  std::promise<void> ended;
  struct Body : QALThreads {
    std::promise<void>* ended = nullptr;
    int Begin(void*) override {
      ended->set_value();
      return 3;
    }
  } thread;
  thread.ended = &ended;
  ASSERT_EQ(thread.Start(), 0);
  ended.get_future().wait();
  thread.Join();
  EXPECT_EQ(thread.GetExitCode(), 3);
  thread.Join();
}

TEST(QALThreads, ExitOnTheThreadItselfEndsItWithThatCode) {
  struct Body : QALThreads {
    std::atomic<bool> after{false};
    int Begin(void*) override {
      Exit(5);
      after = true;
      return 9;
    }
  } thread;
  ASSERT_EQ(thread.Start(), 0);
  thread.Join();
  EXPECT_EQ(thread.GetExitCode(), 5);
  EXPECT_FALSE(thread.after.load());
}

// Terminating another thread is a stop request the body honours; no exit
// code is stored and the object is not running any more.
TEST(QALThreads, TerminateFromAnotherThreadIsACooperativeStop) {
  struct Body : QALThreads {
    std::promise<void> running;
    int Begin(void*) override {
      running.set_value();
      while (!IsStopRequested()) std::this_thread::yield();
      return 4;
    }
  } thread;
  ASSERT_EQ(thread.Start(), 0);
  thread.running.get_future().wait();
  thread.Terminate(11);
  EXPECT_EQ(thread.IsRunning(), 0);
  EXPECT_NE(thread.GetState() & QALThreadsEnded, 0u);
  thread.Join();
  EXPECT_EQ(thread.GetExitCode(), 1);
  thread.Terminate(11);  // not running: nothing
}

ZYLSysContext* gSeenInBody = nullptr;
int RecordContext(void*) {
  gSeenInBody = ZYLSysGetCurrentContext();
  return 0;
}

TEST(QALThreads, BodyRunsInItsCreatorsContext) {
  ZYLSysContext* main = nullptr;
  ASSERT_EQ(ZYLSysContextManager::Get()->GetMainContext(&main), 0);
  ZYLSysContext creators;
  ZYLSysSetCurrentContext(&creators);
  QALThreads thread;
  ZYLSysSetCurrentContext(main);
  thread.SetFunctionAndArgument(&RecordContext, nullptr);
  ASSERT_EQ(thread.Start(), 0);
  thread.Join();
  EXPECT_EQ(gSeenInBody, &creators);
  // The body's thread set none when it ended, so the main context is back.
  EXPECT_EQ(ZYLSysGetCurrentContext(), main);
}

TEST(QALThreads, NoFunctionRunsNothingAndEndsWithZero) {
  QALThreads thread;
  ASSERT_EQ(thread.Start(), 0);
  thread.Join();
  EXPECT_EQ(thread.GetExitCode(), 0);
}

}  // namespace
