/*
 * Exercises the reader/writer lock through its holder, mostly with a second thread, because the
 * exclusive side is a recursive mutex and the owning thread would get through where another is
 * held off. Atomics report how far a blocked thread has come. The last test runs writers and
 * readers together over two plain fields that only the lock protects.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_rw_lock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_lock_test_support.h"

using zyl_sys_test::LetOthersRun;
using zyl_sys_test::WaitFor;

TEST(ZYLSysRWLock, WaitingWriterIsReleasedOnlyByTheLastReadersUnlock) {
  ZYLSysRWLock lock;
  ASSERT_TRUE(lock.IsValid());
  lock.LockShared();
  int secondReader = -1;
  // A share is only a count, not tied to a thread, so it outlives this short thread and the main
  // thread can give it back below.
  std::thread([&] { secondReader = lock.TryLockShared(); }).join();
  ASSERT_EQ(secondReader, 1);

  std::atomic<bool> writerStarted{false};
  std::atomic<bool> writerHolds{false};
  std::thread writer([&] {
    writerStarted = true;
    lock.LockExclusive();
    writerHolds = true;
    lock.UnlockExclusive();
  });
  ASSERT_TRUE(WaitFor([&] { return writerStarted.load(); }));
  LetOthersRun();
  // A writer that is merely slow also passes this check, so it can miss an early entry but cannot
  // fail by bad timing.
  EXPECT_FALSE(writerHolds.load());
  lock.UnlockShared();  // the first reader leaves
  LetOthersRun();
  EXPECT_FALSE(writerHolds.load());
  lock.UnlockShared();  // the second reader leaves
  EXPECT_TRUE(WaitFor([&] { return writerHolds.load(); }));
  writer.join();
}

TEST(ZYLSysRWLock, ReadersAreHeldOffWhileAWriterHoldsIt) {
  ZYLSysRWLock lock;
  lock.LockExclusive();
  int tried = -1;
  std::thread([&] { tried = lock.TryLockShared(); }).join();
  EXPECT_EQ(tried, 0);

  std::atomic<bool> readerHolds{false};
  std::thread reader([&] {
    lock.LockShared();
    readerHolds = true;
    lock.UnlockShared();
  });
  LetOthersRun();
  EXPECT_FALSE(readerHolds.load());
  lock.UnlockExclusive();
  EXPECT_TRUE(WaitFor([&] { return readerHolds.load(); }));
  reader.join();
}

TEST(ZYLSysRWLock, WriterMayTakeItAgainExclusiveOrShared) {
  ZYLSysRWLock lock;
  lock.LockExclusive();
  lock.LockExclusive();
  // The owner's shares raise the reader count to 1 and then 2. Another LockExclusive before both
  // are returned would wait for ever, since it needs a count of 0 even from the owner.
  EXPECT_EQ(lock.TryLockShared(), 1);
  lock.LockShared();
  lock.UnlockShared();
  lock.UnlockShared();
  lock.UnlockExclusive();
  int tried = -1;
  std::thread([&] { tried = lock.TryLockShared(); }).join();
  EXPECT_EQ(tried, 0) << "one exclusive hold is left";
  lock.UnlockExclusive();
  std::thread([&] {
    tried = lock.TryLockShared();
    if (tried == 1) lock.UnlockShared();
  }).join();
  EXPECT_EQ(tried, 1);
}

TEST(ZYLSysRWLock, ReleasedHolderIsNoLock) {
  ZYLSysRWLock lock;
  ZYLSysRWLock::Release(lock);
  EXPECT_FALSE(lock.IsValid());
  lock.LockExclusive();
  EXPECT_EQ(lock.TryLockShared(), 1);
  lock.UnlockShared();
  lock.UnlockExclusive();
  EXPECT_EQ(ZYLSysRWLock::Create(lock), 0);
  EXPECT_TRUE(lock.IsValid());
  // The exclusive call on the empty holder left nothing behind, so this is the new lock's first
  // hold. The 0 below shows a real lock, as an empty holder would answer 1.
  lock.LockExclusive();
  int tried = -1;
  std::thread([&] { tried = lock.TryLockShared(); }).join();
  EXPECT_EQ(tried, 0);
  lock.UnlockExclusive();
}

// Writers keep two fields equal; readers must never see them apart, and every
// writer's increment is counted.
TEST(ZYLSysRWLock, ReadersNeverSeeAHalfWrittenStateAndNoWriteIsLost) {
  ZYLSysRWLock lock;
  long first = 0, second = 0;  // guarded by lock
  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  constexpr int kRounds = 3000;
  std::atomic<long> tornReads{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<ZYLSysRWLock> hold(lock);
        ++first;
        // Yielding between the two increments widens the moment in which the fields differ, so a
        // reader let in too early is likely to notice.
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock<ZYLSysRWLock> hold(lock);
        if (first != second) ++tornReads;
        ++reads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tornReads.load(), 0);
  EXPECT_EQ(reads.load(), static_cast<long>(kReaders) * kRounds);
  // With 3 writers of 3000 rounds the total must be 9000; overlapping increments could lose some.
  EXPECT_EQ(first, static_cast<long>(kWriters) * kRounds);
  EXPECT_EQ(second, first);
}
