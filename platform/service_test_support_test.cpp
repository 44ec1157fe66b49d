#include "platform/service_test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Process ids wrap quickly on a busy machine (32768 by default): a signal
// meant for a program that has ended and been waited for must not reach the
// program that took its id over. The kernel hands out a chosen id next when
// root writes the one before it to ns_last_pid.
TEST(StartedProgram, ASignalAfterTheWaitReachesNoOtherProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose the next process id";
  platform::testing::StartedProgram first({"/bin/true"}, {}, "/dev/null", "/dev/null");
  ASSERT_TRUE(first.Started());
  first.Wait();
  const pid_t freed = first.Pid();

  std::unique_ptr<platform::testing::StartedProgram> second;
  for (int attempt = 0; attempt < 20 && !second; ++attempt) {
    {
      std::ofstream next("/proc/sys/kernel/ns_last_pid");
      next << freed - 1;
    }
    auto started = std::make_unique<platform::testing::StartedProgram>(std::vector<std::string>{"/bin/sleep", "30"},
                                                                       std::map<std::string, std::string>{},
                                                                       "/dev/null", "/dev/null");
    if (started->Pid() == freed) second = std::move(started);
  }
  if (!second) GTEST_SKIP() << "another process took the id first";

  first.Signal(SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second->Ended()) << "the signal for the ended program killed the one that took its id";
  second->Signal(SIGKILL);
  second->Wait();
}

}  // namespace
