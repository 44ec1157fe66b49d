/*
 * Exercises the manual-reset event through its public calls: a table of Wait answers by state and
 * time, then real threads blocked in Wait while the test thread calls Set. The threaded tests join
 * their waiters before reading the results, so the counts are final when compared.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_lock_test_support.h"

using zyl_sys_test::LetOthersRun;
using zyl_sys_test::WaitFor;

TEST(ZYLSysEvent, WaitResultsByEventStateAndTime) {
  enum State { kMissing, kUnsignalled, kSignalled, kSetThenReset };
  struct Case {
    State state;
    int milliseconds;
    // An unsignalled event with -1 is left out of the table because that wait has no limit and
    // would hang the test.
    int expected;
  } cases[] = {
      {kMissing, 0, 1000},      {kMissing, -1, 1000},   {kMissing, 1000, 1000},
      {kUnsignalled, 0, 1001},  {kUnsignalled, 30, 1001},
      {kSignalled, 0, 0},       {kSignalled, -1, 0},    {kSignalled, 1000, 0},
      {kSetThenReset, 0, 1001},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ZYLSysEvent> event;
    if (c.state != kMissing) {
      event = ZYLSysEvent::Create(c.state == kSignalled);
      ASSERT_NE(event, nullptr);
    }
    if (c.state == kSetThenReset) {
      event->Set();
      event->Reset();
    }
    EXPECT_EQ(ZYLSysEvent::Wait(event.get(), c.milliseconds), c.expected)
        << "state " << c.state << ", " << c.milliseconds << " ms";
  }
}

TEST(ZYLSysEvent, StaysSignalledUntilResetAndWakesEveryWaiter) {
  auto event = ZYLSysEvent::Create(false);
  constexpr int kWaiters = 6;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The index is captured by value since the loop goes on changing it while the threads run.
    waiters.emplace_back([&, i] {
      ++started;
      // Half wait without limit, half with a deadline far beyond the test.
      const int result = ZYLSysEvent::Wait(event.get(), i % 2 == 0 ? -1 : 60000);
      if (result == 0) ++woken;
    });
  }
  // A thread raises the count before it calls Wait, so this proves that it runs, not that it is
  // blocked yet; LetOthersRun comes between for that reason.
  ASSERT_TRUE(WaitFor([&] { return started.load() == kWaiters; }));
  LetOthersRun();
  EXPECT_EQ(woken.load(), 0);
  event->Set();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), kWaiters);
  // Manual reset: the waits did not consume the signal.
  EXPECT_EQ(ZYLSysEvent::Wait(event.get(), 0), 0);
  EXPECT_EQ(ZYLSysEvent::Wait(event.get(), 0), 0);
  event->Reset();
  EXPECT_EQ(ZYLSysEvent::Wait(event.get(), 0), 1001);
}

TEST(ZYLSysEvent, TimedWaitEndsWithTheSetFromAnotherThread) {
  auto event = ZYLSysEvent::Create(false);
  // -1 is none of Wait's answers, so a result that was not stored would show.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = ZYLSysEvent::Wait(event.get(), 60000); });
  event->Set();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}
