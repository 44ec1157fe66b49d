#include "platform/job.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

platform::ProcessHandle StartProgram(std::vector<std::string> argv) {
  platform::StartRequest request;
  request.argv = std::move(argv);
  platform::StartedProcess started;
  EXPECT_FALSE(platform::StartProcess(request, started));
  return std::move(started.handle);
}

// The id of the first child of a process, once it has one.
std::uint32_t FirstChildOf(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(path);
    std::uint32_t child = 0;
    if (in >> child) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

std::uint32_t ExitCode(const platform::ProcessHandle& process) {
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(process.Wait(code));
  return code.value_or(0);
}

TEST(PlatformJob, ClosingKillsMembersButNotTheirChildren) {
  // The member starts a program of its own and waits for it.
  platform::ProcessHandle member = StartProgram({"/bin/sh", "-c", "sleep 100 & wait"});
  const std::uint32_t grandchildPid = FirstChildOf(member.Pid());
  ASSERT_NE(grandchildPid, 0u);
  platform::Error error;
  platform::ProcessHandle grandchild = platform::ProcessHandle::Open(grandchildPid, error);
  ASSERT_FALSE(error);
  {
    platform::Job job;
    ASSERT_FALSE(job.Add(member));
    EXPECT_TRUE(job.Contains(member));
    EXPECT_FALSE(job.Contains(grandchild));
    EXPECT_EQ(job.RunningMembers(), 1u);
  }
  EXPECT_EQ(ExitCode(member), 128u + 9u);
  EXPECT_EQ(grandchild.Status().state, platform::ProcessState::kRunning);
  ASSERT_FALSE(grandchild.Kill());
}

TEST(PlatformJob, TerminateSkipsMembersThatEnded) {
  platform::ProcessHandle quick = StartProgram({"/bin/sh", "-c", "exit 2"});
  platform::ProcessHandle slow = StartProgram({"/bin/sleep", "100"});
  platform::Job job;
  ASSERT_FALSE(job.Add(quick));
  ASSERT_FALSE(job.Add(slow));
  EXPECT_EQ(ExitCode(quick), 2u);
  EXPECT_FALSE(job.Contains(quick));
  EXPECT_EQ(job.RunningMembers(), 1u);
  EXPECT_FALSE(job.Terminate());
  EXPECT_EQ(ExitCode(slow), 128u + 9u);
  EXPECT_EQ(job.RunningMembers(), 0u);
  EXPECT_FALSE(job.Terminate());  // nothing left to do
}

TEST(PlatformJob, AnInvalidHandleCannotJoin) {
  platform::Job job;
  EXPECT_EQ(job.Add(platform::ProcessHandle()).code, platform::kInvalidHandle);
  EXPECT_FALSE(job.Contains(platform::ProcessHandle()));
}

}  // namespace
