#include "launcher/process/job_handler.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process_test_support.h"

namespace {

using platform::testing::ExitCodeOf;
using platform::testing::FirstChildOf;
using platform::testing::StartProgram;

// Gone, or a zombie that only its new parent can reap.
bool EventuallyDead(std::uint32_t pid) {
  return platform::testing::Eventually([&] {
    const std::string state = platform::testing::StateOf(pid);
    return state.empty() || state == "Z";
  });
}

TEST(JobHandler, RefusesBadHandlesAndTheNoSessionId) {
  EXPECT_FALSE(JobHandler::PutInJob(1, platform::ProcessHandle()));
  const platform::ProcessHandle process = StartProgram({"/bin/sleep", "100"});
  EXPECT_FALSE(JobHandler::PutInJob(0xFFFFFFFFu, process));
  ASSERT_FALSE(process.Kill());
  ExitCodeOf(process);
}

TEST(JobHandler, OneJobPerSessionAndShutdownKillsEveryMember) {
  platform::Job* first = JobHandler::CreateJob(71);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(JobHandler::CreateJob(71), first);
  EXPECT_NE(JobHandler::CreateJob(72), first);

  const platform::ProcessHandle a = StartProgram({"/bin/sleep", "100"});
  const platform::ProcessHandle b = StartProgram({"/bin/sleep", "100"});
  const platform::ProcessHandle parent = StartProgram({"/bin/sh", "-c", "sleep 100 & wait"});
  ASSERT_TRUE(JobHandler::PutInJob(71, a));
  ASSERT_TRUE(JobHandler::PutInJob(72, b));
  ASSERT_TRUE(JobHandler::PutInJob(72, parent));
  EXPECT_EQ(first->RunningMembers(), 1u);
  platform::Error error;
  const platform::ProcessHandle grandchild = platform::ProcessHandle::Open(FirstChildOf(parent.Pid()), error);
  ASSERT_FALSE(error);

  JobHandler::Shutdown();
  EXPECT_EQ(ExitCodeOf(a), 128u + 9u);
  EXPECT_EQ(ExitCodeOf(b), 128u + 9u);
  EXPECT_EQ(ExitCodeOf(parent), 128u + 9u);
  // The member's own child is no member, and lives on.
  EXPECT_EQ(grandchild.Status().state, platform::ProcessState::kRunning);
  EXPECT_FALSE(grandchild.Kill());
  // A later start finds a fresh table.
  EXPECT_NE(JobHandler::CreateJob(71), nullptr);
}

// Puts a program that starts a child of its own into a job, notes both ids,
// and exits the way a daemon ends.
[[noreturn]] void StartMemberAndExit(const std::string& pidFile) {
  platform::StartRequest request;
  request.argv = {"/bin/sh", "-c", "sleep 100 & wait"};
  platform::StartedProcess started;
  if (platform::StartProcess(request, started) || !JobHandler::PutInJob(5, started.handle)) std::_Exit(2);
  const std::uint32_t grandchild = FirstChildOf(started.handle.Pid());
  std::ofstream(pidFile) << started.handle.Pid() << " " << grandchild;
  std::exit(0);
}

TEST(JobHandlerDeathTest, JobsEndTheirProgramsWhenTheProcessExitsButNotTheirChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same name in the re-executed child that runs the statement.
  const std::string pidFile = ::testing::TempDir() + "qv_jobhandler_exit_member";
  EXPECT_EXIT(StartMemberAndExit(pidFile),
      ::testing::ExitedWithCode(0), "");
  std::uint32_t member = 0;
  std::uint32_t grandchild = 0;
  std::ifstream(pidFile) >> member >> grandchild;
  std::remove(pidFile.c_str());
  ASSERT_NE(member, 0u);
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(EventuallyDead(member));
  platform::Error error;
  const platform::ProcessHandle survivor = platform::ProcessHandle::Open(grandchild, error);
  ASSERT_FALSE(error);
  EXPECT_EQ(survivor.Status().state, platform::ProcessState::kRunning);
  EXPECT_FALSE(survivor.Kill());
}

}  // namespace
