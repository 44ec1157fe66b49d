/*
 * Checks the pool through its public calls: reuse of threads under load, refusal when full, and
 * shutdown with one thread busy. Latches and a shared future fix the moments that matter, so the
 * outcomes do not hang on thread timing.
 */
#include "launcher/web/request_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace {

TEST(RequestWorkers, EveryTaskRunsOnAFewKeptThreads) {
  RequestWorkers workers(4);
  std::atomic<int> done{0};
  constexpr int kTasks = 20000;
  int handed = 0;
  while (handed < kTasks) {
    // With no wait given, TryRun refuses at once while all four threads are busy, so the loop
    // retries and counts accepted tasks only.
    if (workers.TryRun([&done] { done.fetch_add(1); })) ++handed;
  }
  workers.Join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(workers.ThreadCount(), 0u);  // Join took them all
}

TEST(RequestWorkers, ABusyPoolRefusesAndAFinishedTaskFreesItsThread) {
  RequestWorkers workers(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(workers.TryRun([&started, gate] {
      started.count_down();
      gate.wait();
    }));
  }
  // All three tasks are now held at the gate, which makes the refusal below certain.
  started.wait();
  EXPECT_FALSE(workers.TryRun([] {}));
  EXPECT_EQ(workers.ThreadCount(), 3u);
  release.set_value();
  // Once the tasks end their threads take new ones; no fourth thread starts.
  std::atomic<int> done{0};
  int handed = 0;
  // The deadline turns a pool that never frees its threads into a failed count instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handed < 100 && std::chrono::steady_clock::now() < deadline) {
    if (workers.TryRun([&done] { done.fetch_add(1); })) ++handed;
  }
  EXPECT_EQ(handed, 100);
  EXPECT_EQ(workers.ThreadCount(), 3u);
  workers.Join();
  EXPECT_EQ(done.load(), 100);
}

TEST(RequestWorkers, JoinWaitsForRunningTasksAndRefusesNewOnes) {
  RequestWorkers workers(2);
  std::atomic<bool> finished{false};
  std::latch started(1);
  ASSERT_TRUE(workers.TryRun([&] {
    started.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  }));
  // A second thread is idle when Join comes: it must end too.
  ASSERT_TRUE(workers.TryRun([] {}));
  // Join is called only once the first task is running.
  started.wait();
  workers.Join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(workers.TryRun([] {}));
  workers.Join();  // twice is fine
}

}  // namespace
