#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/core/request_caller.h"
#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_test_support.h"

namespace {

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class Registry : public process_test::HelperTest {
 protected:
  // In the daemon's state folder, not beside the program.
  static std::string StateFolder(Folder id) {
    std::string folder;
    EXPECT_TRUE(FileAndFoldersManager::GetFolder(id, folder, true));
    return folder;
  }
  static std::string CacheFile() { return StateFolder(FOLDER_INTERNAL_DATA_PATH) + "/ue_user_cache"; }
  static platform::UserAccount Self() { return *platform::FindUserById(platform::CurrentUserId()); }
  static platform::UserAccount Named(const std::string& name) {
    platform::UserAccount account = Self();
    account.name = name;
    return account;
  }
};

TEST_F(Registry, EverythingRefusesBeforeInitialize) {
  EXPECT_FALSE(UserExtension::InitializeExtension("rid"));
  EXPECT_FALSE(UserExtension::InitializeExtension(UserSession(1, "root")));
  std::uint32_t pid = 1;
  EXPECT_FALSE(UserExtension::InitializeExtension("rid", UserSession(1, "root"), "p", pid));
  EXPECT_FALSE(UserExtension::CloseAll());
  EXPECT_NE(LogText().find("[UserExtension::InitializeExtension] UserExtension global initialization not done!"),
            std::string::npos);
}

TEST_F(Registry, CacheFileLoadsAndSkipsBrokenLines) {
  core_testing::WriteFile(CacheFile(), "bob@#1234\nbob@#5678\na@#b@#c\nann@#99\n");
  ASSERT_TRUE(UserExtension::Initialize());
  std::string user;
  EXPECT_TRUE(UserExtension::GetUserInCache("5678", user));
  EXPECT_EQ(user, "bob");
  EXPECT_FALSE(UserExtension::GetUserInCache("1234", user));
  EXPECT_NE(LogText().find("[UserExtension::Load] Unsupported line syntax, require [2] item not [3]. concerned line: "
                           "[a@#b@#c]"),
            std::string::npos);
}

// The cache and the helper records are replaced in one step with mode 0600
// (an older, wider file too), and save files a crash left behind are gone
// after the start; a link among them is removed, its target left alone.
TEST_F(Registry, SavesArePrivateAndUnfinishedOnesAreClearedAtStart) {
  core_testing::WriteFile(CacheFile(), "someone@#old\n");
  std::filesystem::permissions(CacheFile(), std::filesystem::perms(0644));
  const std::string target = root_ + "/elsewhere";
  core_testing::WriteFile(target, "keep");
  const std::vector<std::string> stale{CacheFile() + ".tmp-a1B2c3",
                                       StateFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH) + "/ue_42.tmp-zzzzzz"};
  for (const std::string& file : stale) core_testing::WriteFile(file, "half");
  const std::string link = StateFolder(FOLDER_DATA_PATH) + "/faf_manager.save.tmp-QQQQQQ";
  std::filesystem::create_symlink(target, link);
  const std::string notOurs = StateFolder(FOLDER_DATA_PATH) + "/notes.tmp-1";  // not a save file's name

  core_testing::WriteFile(notOurs, "x");
  UseSessions({{4, Self()}});
  ASSERT_TRUE(UserExtension::Initialize());
  for (const std::string& file : stale) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << link;
  EXPECT_EQ(core_testing::ReadFile(target), "keep");
  EXPECT_TRUE(std::filesystem::exists(notOurs));

  ASSERT_TRUE(UserExtension::InitializeExtension(UserSession(4, Self().name)));
  const RequestCaller::Scope caller(Self().uid);
  ASSERT_TRUE(UserExtension::InitializeExtension("rid-private"));
  EXPECT_EQ(core_testing::ReadLines(CacheFile()),
            (std::vector<std::string>{Self().name + "@#rid-private", "someone@#old"}));
  EXPECT_EQ(std::filesystem::status(CacheFile()).permissions(), std::filesystem::perms(0600));
  EXPECT_FALSE(std::filesystem::exists(moduleDir_ + "/ue_user_cache"));
  std::size_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(StateFolder(FOLDER_INTERNAL_DATA_TOKEN_PATH))) {
    if (entry.path().filename().string().rfind("ue_", 0) != 0) continue;
    ++records;
    EXPECT_EQ(entry.status().permissions(), std::filesystem::perms(0600)) << entry.path();
  }
  EXPECT_EQ(records, 1u);
  UserExtension::CloseAll();
}

TEST_F(Registry, MissingCacheIsAnEmptyCache) {
  ASSERT_TRUE(UserExtension::Initialize());
  std::string user;
  EXPECT_FALSE(UserExtension::GetUserInCache("x", user));
}

TEST_F(Registry, RequestPathBindsToTheActiveSessionAndParksAndCloses) {
  UseSessions({{4, Self()}});
  ASSERT_TRUE(UserExtension::Initialize());
  const RequestCaller::Scope caller(Self().uid);
  EXPECT_FALSE(UserExtension::InitializeExtension(""));
  EXPECT_FALSE(UserExtension::InitializeExtension(UserExtension::kParkedRosetteId));

  // A helper started for the session before any rosetteId: parked.
  const UserSession session(4, Self().name);
  const auto parked = UserExtension::InitializeExtension(session);
  ASSERT_TRUE(parked);
  EXPECT_EQ(UserExtension::Find(UserExtension::kParkedRosetteId), parked);

  // A new rosetteId: bound to the one active session, recorded in the cache,
  // served by the parked helper.
  const auto bound = UserExtension::InitializeExtension("rid-new");
  EXPECT_EQ(bound, parked);
  EXPECT_EQ(core_testing::ReadLines(CacheFile()), (std::vector<std::string>{Self().name + "@#rid-new"}));
  UserSession found;
  ASSERT_TRUE(UserExtension::GetSessionOfRosetteId("rid-new", found));
  EXPECT_EQ(found.ToString(), session.ToString());
  std::set<std::string> ids;
  UserExtension::GetBoundRosetteIds(*parked, ids);
  EXPECT_EQ(ids, (std::set<std::string>{UserExtension::kParkedRosetteId, "rid-new"}));
  EXPECT_EQ(UserExtension::FindByRosetteId(RosetteRequestInfo("rid-new")), parked);

  // Closing forgets every id of the session but keeps the cache.
  EXPECT_TRUE(UserExtension::CloseExtension(session, false));
  EXPECT_FALSE(UserExtension::CloseExtension(session, false));
  EXPECT_FALSE(UserExtension::Find("rid-new"));
  EXPECT_FALSE(UserExtension::GetSessionOfRosetteId(UserExtension::kParkedRosetteId, found));
  std::string user;
  EXPECT_TRUE(UserExtension::GetUserInCache("rid-new", user));
  EXPECT_FALSE(parked->IsRunning());  // detached
  UserExtension::GracefulStop(session, parked->GetPipe(), helper_);
}

// A request whose connection has no recorded caller gets no session, bound
// or not: only a known account (the session's user or root) may act in it.
TEST_F(Registry, ARequestWithoutARecordedCallerGetsNoSession) {
  UseSessions({{4, Self()}});
  ASSERT_TRUE(UserExtension::Initialize());
  EXPECT_FALSE(UserExtension::InitializeExtension("rid-anonymous"));
  EXPECT_FALSE(UserExtension::Find("rid-anonymous"));
  EXPECT_NE(LogText().find("No caller is known for this request: no session for the rosetteID [rid-anonymous]."),
            std::string::npos);
  {
    const RequestCaller::Scope caller(Self().uid);
    ASSERT_TRUE(UserExtension::InitializeExtension("rid-anonymous"));
  }
  // Bound now, and still refused to a request without a caller.
  EXPECT_FALSE(UserExtension::InitializeExtension("rid-anonymous"));
  UserSession session;
  EXPECT_TRUE(UserExtension::GetSessionOfRosetteId("rid-anonymous", session));
  UserExtension::CloseAll();
}

TEST_F(Registry, AHelperThatCannotStartLeavesTheRegistryAsItWas) {
  UseSessions({{4, Self()}});
  ASSERT_TRUE(UserExtension::Initialize());
  const UserSession session(4, Self().name);
  UserExtension::SetHelperProgramForTests(helperDir_ + "/missing");
  EXPECT_FALSE(UserExtension::InitializeExtension(session));
  const RequestCaller::Scope caller(Self().uid);
  EXPECT_FALSE(UserExtension::InitializeExtension("rid-y"));
  EXPECT_FALSE(UserExtension::Find("rid-y"));
  EXPECT_FALSE(UserExtension::CloseExtension(session, true));
  UserExtension extension(session);
  JSON::ValuePtr reply;
  EXPECT_FALSE(extension.RunOperation(JSON::MakeObject(), reply));
  const std::string log = LogText();
  EXPECT_NE(log.find("[UserExtension::InitializeExtension] Cannot start a new UserExtension."), std::string::npos);
  EXPECT_NE(log.find("[UserExtension::InitializeExtension]{CRITICAL} Cannot start the new UserExtension."),
            std::string::npos);
  EXPECT_NE(log.find("[UserExtension::RunOperation] Failed to start userExtention!"), std::string::npos);
}

TEST_F(Registry, TwoActiveSessionsAndANewIdFail) {
  UseSessions({{4, Named("one")}, {5, Named("two")}});
  ASSERT_TRUE(UserExtension::Initialize());
  const RequestCaller::Scope caller(Self().uid);
  EXPECT_FALSE(UserExtension::InitializeExtension("rid-x"));
  EXPECT_NE(LogText().find("[UserExtension::InitializeExtension]{CRITICAL} Cannot find a valid session to start the "
                           "UserExtension for this rosetteId [rid-x]."),
            std::string::npos);
}

TEST_F(Registry, AnnouncedHelpers) {
  UseSessions({{4, Self()}});
  ASSERT_TRUE(UserExtension::Initialize());
  const UserSession session(4, Self().name);
  // Our helper program, run as the session's user: adopted.
  auto announced = StartHelperAs(Self(), "qvannounced");
  std::uint32_t pid = announced.Pid();
  const auto adopted = UserExtension::InitializeExtension("rid-a", session, "qvannounced", pid);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->GetPid(), pid);
  EXPECT_EQ(UserExtension::Find("rid-a"), adopted);
  EXPECT_EQ(core_testing::ReadLines(CacheFile()), (std::vector<std::string>{Self().name + "@#rid-a"}));

  // A second one while the first runs: stopped, the first kept.
  auto second = StartHelperAs(Self(), "qvsecond");
  std::uint32_t secondPid = second.Pid();
  EXPECT_EQ(UserExtension::InitializeExtension("rid-b", session, "qvsecond", secondPid), adopted);
  std::optional<std::uint32_t> code;
  EXPECT_FALSE(second.Wait(code));
  EXPECT_EQ(UserExtension::Find("rid-b"), adopted);

  // Another program is never adopted, and without a recorded helper the
  // result is empty.
  EXPECT_TRUE(UserExtension::CloseExtension(session, true));
  platform::StartRequest request;
  request.argv = {"/bin/sleep", "1000"};
  platform::StartedProcess sleeper;
  ASSERT_FALSE(platform::StartProcess(request, sleeper));
  std::uint32_t sleeperPid = sleeper.handle.Pid();
  EXPECT_FALSE(UserExtension::InitializeExtension("rid-c", session, "qvnone", sleeperPid));
  EXPECT_NE(LogText().find("[UserExtension::InitializeExtension] The targeted process [" + std::to_string(sleeperPid) +
                           "] does not come from our folder"),
            std::string::npos);
  sleeper.handle.Kill();
}

// Anyone may announce any process: one that is not our helper program is
// left running, nothing is run in its place, and the registry is not held
// meanwhile, so a bind of another session goes on at once.
TEST_F(Registry, AnnouncingAnotherProgramLeavesItAloneAndHoldsNothing) {
  UseSessions({{4, Self()}, {5, Self()}});
  ASSERT_TRUE(UserExtension::Initialize());
  const UserSession session(4, Self().name);
  // A helper runs already in the session: the announced process is
  // discarded, which for a program that is not our helper means left alone.
  const auto running = UserExtension::InitializeExtension(session);
  ASSERT_TRUE(running);
  platform::StartRequest request;
  request.argv = {"/usr/bin/sleep", "1000"};
  platform::StartedProcess sleeper;
  ASSERT_FALSE(platform::StartProcess(request, sleeper));
  std::uint32_t sleeperPid = sleeper.handle.Pid();
  const std::size_t stopLines = CountOf(LogText(), "[UserExtension/GracefulStop]");
  std::shared_ptr<UserExtension> result;
  std::thread announce([&] { result = UserExtension::InitializeExtension("rid-s", session, "qvnone", sleeperPid); });
  const auto begin = std::chrono::steady_clock::now();
  const auto other = UserExtension::InitializeExtension(UserSession(5, Self().name));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  announce.join();
  EXPECT_EQ(result, running);
  EXPECT_TRUE(other);
  // A stop waiting for a pipe that is not there takes 15 s: far more.
  EXPECT_LT(seconds, 5.0);
  RecordProperty("concurrent_bind_ms", static_cast<int>(seconds * 1000));
  EXPECT_EQ(sleeper.handle.Status().state, platform::ProcessState::kRunning);
  const std::string log = LogText();
  EXPECT_EQ(CountOf(log, "[UserExtension/GracefulStop]"), stopLines);
  EXPECT_NE(log.find("[UserExtension::InitializeExtension] The targeted process [" + std::to_string(sleeperPid) +
                     "] is not our helper running as the user of the session [session<4|" + Self().name +
                     ">]; it is left alone."),
            std::string::npos);
  sleeper.handle.Kill();
  UserExtension::CloseAll();
}

}  // namespace
