#include "platform/user_environment.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform {
namespace {

TEST(UserEnvironment, BlockEntries) {
  struct Case {
    std::string block;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"", {}},
      {std::string("A=1\0B=x=y\0", 10), {"A=1", "B=x=y"}},
      {std::string("A=1\0B=2", 7), {"A=1", "B=2"}},  // no final NUL
      {std::string("noequals\0=v\0\0C=\0", 16), {"C="}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEnvironmentBlock(c.block), c.entries);
}

// A program's environment is read as it was given, and only as its owner.
TEST(UserEnvironment, EnvironmentOfAProcessOfItsOwner) {
  StartRequest request;
  request.argv = {"/bin/sleep", "60"};
  request.environment = std::vector<std::string>{"HOME=/home/x", "APPDATA_LIKE=a b", "PATH=/usr/bin:/bin"};
  StartedProcess started;
  ASSERT_FALSE(StartProcess(request, started));
  const std::uint32_t pid = started.handle.Pid();
  // The program replaces the fork's copy of our own environment once it
  // runs: wait for its own block.
  std::optional<std::vector<std::string>> read;
  for (int i = 0; i < 6000; ++i) {
    read = EnvironmentOfProcess(pid, CurrentUserId());
    if (read && *read == *request.environment) break;
    usleep(10000);
  }
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *request.environment);
  EXPECT_FALSE(EnvironmentOfProcess(pid, CurrentUserId() + 1));
  EXPECT_FALSE(started.handle.Kill());
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(started.handle.Wait(code));
  EXPECT_FALSE(EnvironmentOfProcess(0, CurrentUserId()));
}

// Without a service manager or a session leader the account's clean
// environment is used.
TEST(UserEnvironment, FallsBackToTheCleanEnvironment) {
  const auto account = FindUserById(CurrentUserId());
  ASSERT_TRUE(account);
  const auto environment = SessionUserEnvironment(*account, 4000000u);
  EXPECT_NE(std::find(environment.begin(), environment.end(), "HOME=" + account->home), environment.end());
}

}  // namespace
}  // namespace platform
