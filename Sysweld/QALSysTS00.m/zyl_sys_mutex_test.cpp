/*
 * Checks both kinds of lock, first on who may take a held lock and then on mutual exclusion under
 * load. Whether a lock is free is probed with TryLock from a short-lived second thread, because
 * the owner of a recursive lock would succeed even while holding it. Each probe is joined before
 * its answer is read.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_lock_test_support.h"

using zyl_sys_test::LetOthersRun;
using zyl_sys_test::WaitFor;

TEST(ZYLSysMutex, TryLockAnswersTakenOrBusyByKindAndThread) {
  struct Case {
    int recursive;
    int ownerSecondTry;  // TryLock by the thread that holds it
  } cases[] = {{1, 0}, {0, 1}};
  for (const auto& c : cases) {
    ZYLSysMutex mutex(c.recursive);
    ASSERT_TRUE(mutex.IsValid());
    EXPECT_EQ(mutex.TryLock(), 0) << c.recursive;
    EXPECT_EQ(mutex.TryLock(), c.ownerSecondTry) << c.recursive;
    int otherThread = -1;
    std::thread([&] { otherThread = mutex.TryLock(); }).join();
    EXPECT_EQ(otherThread, 1) << c.recursive;
    // The recursive lock was taken twice above and needs two unlocks; the other kind refused the
    // second try and holds one.
    if (c.ownerSecondTry == 0) mutex.Unlock();
    mutex.Unlock();
    std::thread([&] {
      otherThread = mutex.TryLock();
      // The probing thread releases what it took, since a recursive lock must be unlocked by its
      // owner.
      if (otherThread == 0) mutex.Unlock();
    }).join();
    EXPECT_EQ(otherThread, 0) << c.recursive;
  }
}

TEST(ZYLSysMutex, RecursiveLockTakenAgainByItsOwnerNeedsAsManyUnlocks) {
  ZYLSysMutex mutex(1);
  mutex.Lock();
  mutex.Lock();
  mutex.Unlock();
  int otherThread = -1;
  std::thread([&] { otherThread = mutex.TryLock(); }).join();
  // Two locks less one unlock leave one hold, so the lock is still busy for others.
  EXPECT_EQ(otherThread, 1);
  mutex.Unlock();
  std::thread([&] {
    otherThread = mutex.TryLock();
    if (otherThread == 0) mutex.Unlock();
  }).join();
  EXPECT_EQ(otherThread, 0);
}

TEST(ZYLSysMutex, NonRecursiveLockTakenTwiceByOneThreadBlocksUntilReleased) {
  ZYLSysMutex mutex(0);
  std::atomic<int> stage{0};
  std::thread owner([&] {
    mutex.Lock();
    stage = 1;
    mutex.Lock();  // blocks: the owner holds it already
    stage = 2;
    mutex.Unlock();
  });
  ASSERT_TRUE(WaitFor([&] { return stage.load() >= 1; }));
  LetOthersRun();
  // Stage 2 would mean that the second Lock went through while the first hold was still in place.
  EXPECT_EQ(stage.load(), 1);
  // The first hold is released from here, which lets the second Lock through.
  mutex.Unlock();
  // Unlocking from this thread works because the non-recursive lock records no owner: its state
  // goes from 2 to 0 and the waiter is woken.
  ASSERT_TRUE(WaitFor([&] { return stage.load() == 2; }));
  owner.join();
  EXPECT_EQ(mutex.TryLock(), 0);
  mutex.Unlock();
}

TEST(ZYLSysMutex, EveryIncrementUnderContentionIsCounted) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  for (int recursive : {0, 1}) {
    ZYLSysMutex mutex(recursive);
    long counter = 0;  // guarded by mutex
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          // Even rounds block in Lock and odd ones spin on TryLock, so both ways in compete for
          // the same plain counter. An increment lost to overlap would leave it below 8 * 20000 =
          // 160000.
          if (i % 2 == 0) {
            std::lock_guard<ZYLSysMutex> lock(mutex);
            ++counter;
          } else {
            while (mutex.TryLock() != 0) std::this_thread::yield();
            ++counter;
            mutex.Unlock();
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds) << recursive;
  }
}
