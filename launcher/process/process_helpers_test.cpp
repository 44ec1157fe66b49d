/*
 * Runs the helpers on real child programs, by handle and by id, and compares the parent's id with
 * the kernel's own record. Wait returns an error, so ASSERT_FALSE around it means that the wait
 * succeeded.
 */
#include "launcher/process/process_helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/process_test_support.h"

namespace {

using platform::testing::StartProgram;

TEST(ProcessHelpers, EndedProgramGivesItsExitCode) {
  const platform::ProcessHandle process = StartProgram({"/bin/sh", "-c", "exit 3"});
  std::optional<std::uint32_t> ignored;
  // The wait comes first, as the shell may still be running right after its start and the answer
  // would then be 1.
  ASSERT_FALSE(process.Wait(ignored));
  // The program cannot give 99, so a value that was never stored would show.
  std::uint32_t exitCode = 99;
  EXPECT_EQ(Process::IsThisProcessRunning(process, &exitCode), -1);
  EXPECT_EQ(exitCode, 3u);
  EXPECT_EQ(Process::IsThisProcessRunning(process), -1);  // without the out argument
  // By id: the process is our child and not reaped while the handle is open.
  exitCode = 99;
  EXPECT_EQ(Process::IsThisProcessRunning(process.Pid(), &exitCode), -1);
  EXPECT_EQ(exitCode, 3u);
}

TEST(ProcessHelpers, RunningProgramIsKilled) {
  const platform::ProcessHandle process = StartProgram({"/bin/sleep", "100"});
  std::uint32_t exitCode = 99;
  EXPECT_EQ(Process::IsThisProcessRunning(process, &exitCode), 1);
  EXPECT_EQ(exitCode, 99u);  // untouched while it runs
  EXPECT_EQ(Process::IsThisProcessRunning(process.Pid()), 1);
  std::int32_t killed = 0;
  EXPECT_TRUE(Process::HardKill(process, &killed));
  EXPECT_EQ(killed, -1);
  std::optional<std::uint32_t> code;
  // HardKill only sends the signal; the exit code is there once the wait has seen the end.
  ASSERT_FALSE(process.Wait(code));
  EXPECT_EQ(code, 128u + 9u);  // ended by SIGKILL, as a shell reports it
}

TEST(ProcessHelpers, KillById) {
  const platform::ProcessHandle process = StartProgram({"/bin/sleep", "100"});
  EXPECT_TRUE(Process::HardKill(process.Pid()));
  std::optional<std::uint32_t> code;
  ASSERT_FALSE(process.Wait(code));
  EXPECT_EQ(code, 128u + 9u);
}

TEST(ProcessHelpers, IdsThatNameNoSingleProcessAreNeverSignalled) {
  // kill() would take 0 for the caller's process group and -1 (0xFFFFFFFF)
  // for every process.
  for (std::uint32_t pid : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    std::int32_t killed = 0;
    EXPECT_FALSE(Process::HardKill(pid, &killed)) << pid;
    EXPECT_EQ(killed, 0);
    EXPECT_EQ(Process::IsThisProcessRunning(pid), 0) << pid;
  }
  // A handle that was never opened names no process: it is not killed, and its state is unknown.
  EXPECT_FALSE(Process::HardKill(platform::ProcessHandle()));
  EXPECT_EQ(Process::IsThisProcessRunning(platform::ProcessHandle()), 0);
}

}  // namespace

namespace {

TEST(ProcessHelpers, ParentProcessIdIsTheKernelsPPid) {
  std::ifstream status("/proc/self/status");
  std::uint32_t expected = 0;
  for (std::string line; std::getline(status, line);) {
    // The number starts after the five characters of "PPid:", and stoul skips the blank before it.
    if (line.rfind("PPid:", 0) == 0) expected = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
  }
  // Zero would mean that no line was found or that the parent is not visible, and the comparison
  // below would then prove nothing.
  ASSERT_NE(expected, 0u);
  EXPECT_EQ(Process::GetParentProcessID(), expected);
}

}  // namespace
