/*
 * Runs BrowserHost against a scripted fake backend, so no real display or web engine is involved.
 * Each test puts a shared script into a factory, gives that to a host, calls Start, then sends
 * requests from threads other than the UI thread and checks how they end. Together they cover a
 * failed start, concurrent callers, a request that is never answered, and Stop with a request
 * outstanding.
 */
#include "platform/browser_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/browser_host_fake_test_support.h"

namespace platform {
namespace {

using browser_testing::FakeBrowserBackend;
using browser_testing::FakeScript;
using namespace std::chrono_literals;

BrowserHost::Factory FakeFactory(const std::shared_ptr<FakeScript>& script) {
  // The lambda holds its own reference to the script, so the script lives as long as the factory
  // does.
  return [script] { return std::make_unique<FakeBrowserBackend>(script); };
}

TEST(BrowserHost, WithoutDisplayTheThreadIsGoneAndEveryRequestFailsAtOnce) {
  auto script = std::make_shared<FakeScript>();
  script->displayOpens = false;
  BrowserHost host(FakeFactory(script));
  EXPECT_FALSE(host.Start(30s));
  EXPECT_FALSE(host.Alive());
  EXPECT_FALSE(host.Start(30s));  // settled once
  const auto started = std::chrono::steady_clock::now();
  const BrowserCallResult result = host.Call([](BrowserBackend&) { return 0; }, 30s);
  EXPECT_EQ(result.status, BrowserCallResult::kGone);
  EXPECT_FALSE(host.Post([](BrowserBackend&) {}));
  // Far below the 30s given to Call, so a request that waited out its timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(BrowserHost, EachOfManyThreadsGetsItsOwnCompletion) {
  auto script = std::make_shared<FakeScript>();
  BrowserHost host(FakeFactory(script));
  ASSERT_TRUE(host.Start(30s));
  EXPECT_EQ(host.Version(), "2.50.6");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::atomic<int> matched{0};
  std::atomic<int> onUiThread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Unique to each request because i stays below 1000: thread 3, request 7 expects 3007, so
        // another caller's result cannot match.
        const int expected = t * 1000 + i;
        const BrowserCallResult result = host.Call(
            [&host, &onUiThread, expected](BrowserBackend&) {
              if (host.IsUiThread()) ++onUiThread;
              return expected;
            },
            30s);
        if (result.Done() && result.value == expected) ++matched;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), kThreads * kPerThread);
  EXPECT_EQ(onUiThread.load(), kThreads * kPerThread);
}

TEST(BrowserHost, AStalledRequestFailsByItsDeadlineAndLaterRequestsStillWork) {
  auto script = std::make_shared<FakeScript>();
  BrowserHost host(FakeFactory(script));
  ASSERT_TRUE(host.Start(30s));
  const auto started = std::chrono::steady_clock::now();
  const BrowserCallResult stalled = host.CallAsync(
      // Never completes: a controller that does not answer.
      [](BrowserBackend&, BrowserHost::Completion) {},
      200ms);
  EXPECT_EQ(stalled.status, BrowserCallResult::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Succeeds only if the unanswered request has not blocked the UI thread.
  const BrowserCallResult later = host.Call([](BrowserBackend&) { return 7; }, 30s);
  ASSERT_TRUE(later.Done());
  EXPECT_EQ(later.value, 7);
}

TEST(BrowserHost, StopEndsPendingRequestsAndRunsTheEndHooksOnTheUiThread) {
  auto script = std::make_shared<FakeScript>();
  BrowserHost host(FakeFactory(script));
  // A failed ASSERT returns from the test, so it comes before the waiter thread starts: destroying
  // a joinable std::thread ends the program.
  ASSERT_TRUE(host.Start(30s));
  // Stays false if the hook never runs, so the one check below covers both that case and the wrong
  // thread.
  std::atomic<bool> hookOnUi{false};
  host.AddEndHook([&] { hookOnUi = host.IsUiThread(); });
  std::thread waiter;
  std::atomic<int> status{-1};
  waiter = std::thread([&] {
    // Completes only when the thread goes.
    status = host.CallAsync([](BrowserBackend&, BrowserHost::Completion) {}, 60s).status;
  });
  // Whether the request reaches the UI thread before the stop or after it,
  // it ends as "gone" and never waits out its minute.
  host.Stop();
  // Joined before status is read, so the waiter's store has happened.
  waiter.join();
  EXPECT_EQ(status.load(), BrowserCallResult::kGone);
  EXPECT_TRUE(hookOnUi.load());
  EXPECT_FALSE(host.Alive());
  EXPECT_EQ(host.Call([](BrowserBackend&) { return 0; }, 30s).status, BrowserCallResult::kGone);
}

}  // namespace
}  // namespace platform
