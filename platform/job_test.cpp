/*
 * Runs real shell and sleep processes to check which of them a Job kills and which it counts as
 * members. The tests watch the processes through handles of their own, which stay usable after the
 * job has dropped its duplicates.
 */
#include "platform/job.h"

#include <gtest/gtest.h>

#include "platform/process_test_support.h"

namespace {

using platform::testing::ExitCodeOf;
using platform::testing::FirstChildOf;
using platform::testing::StartProgram;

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
  // SIGKILL is signal 9, so a killed member reports 128 + 9 = 137. The end of the shell is
  // confirmed first, so a grandchild still running afterwards shows that the kill did not spread.
  EXPECT_EQ(ExitCodeOf(member), 128u + 9u);
  EXPECT_EQ(grandchild.Status().state, platform::ProcessState::kRunning);
  // Left alone, the sleep would outlive the test.
  ASSERT_FALSE(grandchild.Kill());
}

TEST(PlatformJob, TerminateSkipsMembersThatEnded) {
  platform::ProcessHandle quick = StartProgram({"/bin/sh", "-c", "exit 2"});
  platform::ProcessHandle slow = StartProgram({"/bin/sleep", "100"});
  platform::Job job;
  ASSERT_FALSE(job.Add(quick));
  ASSERT_FALSE(job.Add(slow));
  // The exit code comes first because the checks below expect quick to have ended.
  EXPECT_EQ(ExitCodeOf(quick), 2u);
  EXPECT_FALSE(job.Contains(quick));
  EXPECT_EQ(job.RunningMembers(), 1u);
  EXPECT_FALSE(job.Terminate());
  EXPECT_EQ(ExitCodeOf(slow), 128u + 9u);
  EXPECT_EQ(job.RunningMembers(), 0u);
  EXPECT_FALSE(job.Terminate());  // nothing left to do
}

TEST(PlatformJob, AnInvalidHandleCannotJoin) {
  platform::Job job;
  EXPECT_EQ(job.Add(platform::ProcessHandle()).code, platform::kInvalidHandle);
  EXPECT_FALSE(job.Contains(platform::ProcessHandle()));
}

}  // namespace
