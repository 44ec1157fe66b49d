/*
 * Checks the semaphore's creation rules, its result codes, and its blocking between threads. The
 * single-threaded tests follow the count step by step, while the threaded ones use atomics to see
 * whether a waiter is still blocked and how many threads hold a unit at once.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_semaphore.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_lock_test_support.h"

using zyl_sys_test::LetOthersRun;
using zyl_sys_test::WaitFor;

TEST(ZYLSysSemaphore, CreateChecksItsCounts) {
  struct Case {
    int maximum, initial, kind;
    bool made;
    int expectedMaximum;
  } cases[] = {
      {3, 4, 0, false, 0}, {-1, 0, 0, true, INT_MAX}, {-2, 0, 0, false, 0}, {3, -1, 0, false, 0},
      {3, 3, 0, true, 3},  {-1, 5, 0, true, INT_MAX}, {0, 0, 0, false, 0},  {3, 0, 1, false, 0},
  };
  for (const auto& c : cases) {
    auto semaphore = ZYLSysSemaphore::Create(c.maximum, c.initial, c.kind);
    EXPECT_EQ(semaphore != nullptr, c.made) << c.maximum << "," << c.initial << "," << c.kind;
    if (semaphore) {
      int maximum = 0;
      EXPECT_EQ(semaphore->GetMaximum(maximum), S_OK);
      EXPECT_EQ(maximum, c.expectedMaximum);
    }
  }
}

TEST(ZYLSysSemaphore, ReleasePastTheMaximumIsRefusedAndTimedWaitsAnswerTheirCodes) {
  auto semaphore = ZYLSysSemaphore::Create(2, 1);
  ASSERT_NE(semaphore, nullptr);
  // The count goes from 1 to 2 here, so the next Release is refused and leaves it at 2. The two
  // waits that follow take it to 0.
  EXPECT_EQ(semaphore->Release(), S_OK);
  // 298 is 0x12A, which gives 0x80070000 | 0x12A.
  EXPECT_EQ(static_cast<std::uint32_t>(semaphore->Release()), 0x8007012Au);  // too many posts
  EXPECT_EQ(semaphore->TimedWait(0), S_OK);
  EXPECT_EQ(semaphore->Wait(), S_OK);
  EXPECT_EQ(semaphore->TimedWait(0), S_FALSE);
  EXPECT_EQ(semaphore->TimedWait(20), S_FALSE);
  EXPECT_EQ(semaphore->TimedWait(-5), E_INVALIDARG);
  EXPECT_EQ(semaphore->Release(), S_OK);
  EXPECT_EQ(semaphore->TimedWait(-1), S_OK);
}

TEST(ZYLSysSemaphore, AWaiterIsReleasedByAnotherThread) {
  auto semaphore = ZYLSysSemaphore::Create(1, 0);
  std::atomic<int> result{-100};
  std::thread waiter([&] { result = semaphore->TimedWait(60000); });
  LetOthersRun();
  // -100 is no code that TimedWait returns, so it means the waiter has not come back yet.
  EXPECT_EQ(result.load(), -100);
  EXPECT_EQ(semaphore->Release(), S_OK);
  waiter.join();
  EXPECT_EQ(result.load(), S_OK);
}

// Eight threads share three units: never more than three inside, every unit
// comes back.
TEST(ZYLSysSemaphore, NeverLetsMoreThanItsUnitsThrough) {
  auto semaphore = ZYLSysSemaphore::Create(3, 3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> passes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(t % 2 == 0 ? semaphore->Wait() : semaphore->TimedWait(60000), S_OK);
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Leaving the count before Release matters: the other way round, a thread let in by the
        // freed unit could be counted as a fourth.
        --inside;
        ++passes;
        ASSERT_EQ(semaphore->Release(), S_OK);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passes.load(), 8 * 500);
  EXPECT_LE(most.load(), 3);
  // All three units must be back, and the fourth try shows there are no extra ones.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(semaphore->TimedWait(0), S_OK);
  EXPECT_EQ(semaphore->TimedWait(0), S_FALSE);
}
