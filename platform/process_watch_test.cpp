/*
 * Runs each check with a pidfd and with forced polling, since both must give the same answers.
 * Forked children that stay unreaped serve as zombies, and a second thread kills the child or
 * signals the stop while the test waits.
 */
#include "platform/process_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/pipe.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A child that sleeps until killed; it stays a zombie until reaped.
pid_t Sleeper() {
  // The caller has to kill and reap the child, which otherwise pauses without end.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(ProcessWatchTest, AZombieCountsAsGoneWithAPidfdAndWithPolling) {
  for (const bool polling : {false, true}) {
    const pid_t pid = Sleeper();
    Error error;
    ProcessWatch watch = ProcessWatch::Open(static_cast<std::uint32_t>(pid), polling, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(watch.UsesPidfd(), !polling);
    EXPECT_FALSE(watch.IsGone());
    EXPECT_FALSE(IsProcessGone(static_cast<std::uint32_t>(pid)));
    StopEvent stop;
    std::thread killer([pid] {
      std::this_thread::sleep_for(100ms);
      ::kill(pid, SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch.WaitGone(stop, 50ms));
    // A generous limit: the kill comes after 100 ms, and polling notices it within about another
    // 50 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    killer.join();
    // Not reaped yet: a zombie.
    EXPECT_TRUE(watch.IsGone());
    EXPECT_TRUE(IsProcessGone(static_cast<std::uint32_t>(pid)));
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(ProcessWatchTest, AStopEndsTheWaitAndBadIdsAreRefused) {
  for (const bool polling : {false, true}) {
    Error error;
    // Watching this very process guarantees that it outlives the wait, so only the stop can end
    // it.
    ProcessWatch watch = ProcessWatch::Open(static_cast<std::uint32_t>(::getpid()), polling, error);
    ASSERT_FALSE(error);
    StopEvent stop;
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(100ms);
      stop.Signal();
    });
    EXPECT_FALSE(watch.WaitGone(stop, 50ms));
    stopper.join();
  }
  Error error;
  ProcessWatch::Open(0, false, error);
  EXPECT_EQ(error.code, kInvalidParameter);
  // The first id past 2^31-1, the largest one accepted.
  ProcessWatch::Open(0x80000000u, false, error);
  EXPECT_EQ(error.code, kInvalidParameter);
  EXPECT_TRUE(IsProcessGone(0));
  EXPECT_FALSE(IsProcessGone(1));  // init: another account's process counts as alive
}

}  // namespace
}  // namespace platform
