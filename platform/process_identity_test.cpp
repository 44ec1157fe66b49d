#include "platform/process_identity.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ProcessIdentity, NamesOneProcessForAsLongAsItRuns) {
  platform::ProcessIdentity self;
  ASSERT_FALSE(platform::IdentifyProcess(static_cast<std::uint32_t>(getpid()), self));
  EXPECT_TRUE(platform::IsProcessRunning(self));
  platform::ProcessIdentity read;
  ASSERT_TRUE(platform::ProcessIdentity::FromText(self.ToText(), read));
  EXPECT_EQ(read.pid, self.pid);
  EXPECT_EQ(read.startTicks, self.startTicks);
  EXPECT_EQ(read.account, std::optional<std::uint32_t>(getuid()));
  // The same id with another start time is another process, and so is the
  // same id and start time under another account.
  platform::ProcessIdentity other = self;
  other.startTicks += 1;
  EXPECT_FALSE(platform::IsProcessRunning(other));
  other = self;
  other.account = getuid() + 1;
  EXPECT_FALSE(platform::IsProcessRunning(other));

  // A child that ended and waits to be reaped no longer runs.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  platform::ProcessIdentity started;
  ASSERT_FALSE(platform::IdentifyProcess(static_cast<std::uint32_t>(child), started));
  EXPECT_TRUE(platform::IsProcessRunning(started));
  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(platform::IsProcessRunning(started));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::IsProcessRunning(started));

  for (const char* text : {"", "12", "0 5", "x 5", "12 y", "12 5 6 7", "12 5 x", "12 5 4294967296", "-1 5", "4294967296 1"}) {
    EXPECT_FALSE(platform::ProcessIdentity::FromText(text, read)) << text;
  }
}

}  // namespace
