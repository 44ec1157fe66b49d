/*
 * Tests the session lookups with the machine's default provider and with fixed sessions, and the
 * process and folder checks on the test's own process and a temporary folder. The installed
 * provider is shared by the whole process, so the tests set it to null to get the default back.
 */
#include "platform/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/temp_dir.h"
#include "platform/user.h"

namespace platform {
namespace {

TEST(SessionProvider, WithoutLogindTheOwnUserIsTheOnlySession) {
  SetSessionProvider(nullptr);
  const auto provider = CurrentSessionProvider();
  const auto sessions = provider->Sessions();
  ASSERT_TRUE(sessions);
  // Where systemd runs, the sessions depend on the machine, so only the listing itself is checked.
  if (access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "logind runs here";
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->front().uid, CurrentUserId());
  EXPECT_EQ(sessions->front().userName, CurrentUserName());
  EXPECT_TRUE(sessions->front().IsActiveUserSession());
  EXPECT_EQ(provider->SessionOfProcess(CurrentProcessId()), sessions->front().id);
}

TEST(SessionProvider, AnInstalledFakeIsUsedUntilRemoved) {
  // The fields are id, uid, user name, class, state and seat. The second session is "online", so
  // it is not an active one.
  auto fake = std::make_shared<FakeSessionProvider>(
      std::vector<LoginSession>{{3, 1000, "ann", "user", "active", "seat0"}, {9, 1001, "bob", "user", "online", "seat0"}});
  fake->MapProcess(4242, 9);
  SetSessionProvider(fake);
  const auto provider = CurrentSessionProvider();
  EXPECT_EQ(provider->SessionOfProcess(4242), 9u);
  // An unmapped process gives 0, not none.
  EXPECT_EQ(provider->SessionOfProcess(4243), 0u);
  const auto bob = FindSession(*provider, 9);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->userName, "bob");
  EXPECT_FALSE(bob->IsActiveUserSession());
  EXPECT_FALSE(FindSession(*provider, 4));
  SetSessionProvider(nullptr);
  // `provider` still holds the fake, so a new provider cannot land at the same address and compare
  // equal by chance.
  EXPECT_NE(CurrentSessionProvider(), provider);
}

TEST(SessionChecks, ExecutableAndFolderOwner) {
  const auto self = ExecutableOfProcess(CurrentProcessId());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe").string());
  // 0 is refused before any path is built.
  EXPECT_FALSE(ExecutableOfProcess(0));

  std::string folder;
  // The call returns an error value, so false means the folder was made.
  ASSERT_FALSE(MakePrivateTemporaryFolder("session", folder));
  EXPECT_EQ(OwnerOfFolder(folder), CurrentUserId());
  // A link to a folder, a file and a missing path have no folder owner.
  std::filesystem::create_directory_symlink(folder, folder + "/link");
  { std::ofstream(folder + "/file") << "x"; }
  EXPECT_FALSE(OwnerOfFolder(folder + "/link"));
  EXPECT_FALSE(OwnerOfFolder(folder + "/file"));
  EXPECT_FALSE(OwnerOfFolder(folder + "/missing"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace platform
