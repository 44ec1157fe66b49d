// The watched child's restart, against a shell child that records each of
// its starts in a file.
#include "backbone/zyl_sys_child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

template <typename Condition>
bool Within30s(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::size_t LinesOf(const std::string& path) {
  std::ifstream in(path);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

TEST(ZYLSysChildProcessTest, AChildThatEndsWhileItsStarterHoldsTheMutexIsStartedAgain) {
  std::string pattern = (fs::temp_directory_path() / "zylchildXXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string starts = pattern + "/starts";
  {
    ZYLSysChildProcess child;
    ASSERT_EQ(child.SetArguments({"/bin/sh", "-c", "echo start >> \"$0\"; exec sleep 30", starts}), 0);
    // As the starter of a watched process does: the launch under the mutex,
    // which it still holds when the child ends (here: killed at once).
    {
      std::lock_guard<std::mutex> lock(child.Mutex());
      ASSERT_EQ(child.Launch(true, false, nullptr, nullptr), 0);
      ASSERT_TRUE(Within30s([&] { return LinesOf(starts) == 1; }));
      ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
      ASSERT_TRUE(Within30s([&] { return child.State() == ZYLSysChildProcess::kStateEnding; }));
      // The restart is queued at once; give it time to meet the busy mutex.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(Within30s([&] { return LinesOf(starts) == 2; })) << LinesOf(starts);
    EXPECT_TRUE(Within30s([&] { return child.State() == ZYLSysChildProcess::kStateRunning; }));
    child.Stop();
  }
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
}

}  // namespace
