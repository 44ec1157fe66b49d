/*
 * Starts real programs through Executor::Run and checks the record that comes back, together with
 * the environment block, the job binding and the elevation result. Where a program has to show
 * what it received, its script writes a file into the fixture's folder; the test waits for the end
 * through SetAwaitCompletion and only then reads that file. Environment variables and the elevator
 * command belong to the whole test process, so the tests that set them put them back before they
 * check results, and a failed check cannot carry them into a later test.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/process/executor.h"
#include "launcher/process/job_handler.h"
#include "platform/temp_dir.h"
#include "platform/user_test_support.h"

namespace {

using Process::Executor;

// /bin/sh -c <script>.
std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Copies the raw buffer, so NUL bytes and line ends survive. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExecutorLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / ("qvexec" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    // The umask can take bits away from a newly created folder, so the mode is set in a step of
    // its own.
    std::filesystem::permissions(folder_, std::filesystem::perms::all);  // test users write here too
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

// WaitOn stores the shell's 3, and FinalizeExecution hands it to the record as rc; aurc stays 0
// because the start itself worked.
TEST_F(ExecutorLocal, AwaitedStartGivesTheExitCode) {
  const Executor executor = Executor::NewExecution().SetAwaitCompletion();
  const auto record = executor.Run(Shell("exit 3"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->IsFinished());
  EXPECT_EQ(record->GetRc(), 3u);
  EXPECT_EQ(record->GetAurc(), 0);
  EXPECT_NE(record->GetPid(), 0u);
  // regex_match has to cover the whole text, so the blank after the last bracket is part of the
  // expected form.
  EXPECT_TRUE(std::regex_match(record->ToString(),
                               std::regex("\\[" + executor.GetId() + "\\] pid: \\[" + std::to_string(record->GetPid()) +
                                          "\\] finish: \\[true\\] rc: \\[3\\] aurc: \\[0\\] hProc: \\[[0-9A-F]{16}\\] ")))
      << record->ToString();
}

// Without SetAwaitCompletion, WaitOn returns false at once and the record takes over the open
// handle with no exit code. The later Wait on the record collects the 3.
TEST_F(ExecutorLocal, StartWithoutWaitGivesARunningRecord) {
  const auto record = Executor::NewExecution().Run(Shell("exit 3"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->IsFinished());
  EXPECT_TRUE(record->GetHandle().IsValid());
  EXPECT_TRUE(record->Wait());
  EXPECT_EQ(record->GetRc(), 3u);
  EXPECT_FALSE(record->IsRunning());
  EXPECT_TRUE(record->IsFinished());
}

// A failed start throws nothing: aurc holds the launch failure, 14, and rc the system's error. As
// root the missing program is turned down by MayRunWithOwnRights, otherwise by StartProcess, and
// both ways must give rc 2 and pid 0.
TEST_F(ExecutorLocal, FailedStartsAreRecords) {
  const Executor executor = Executor::NewExecution().SetAwaitCompletion();
  const auto missing = executor.Run({"/no/such/program", "arg"});
  EXPECT_EQ(missing->ToString(), "[" + executor.GetId() +
                                     "] pid: [0] finish: [true] rc: [2] aurc: [14] hProc: [0000000000000000] ");
  // An impersonated start without a session starts nothing.
  const auto noSession = Executor(Executor::kModeImpersonated).Run({"/bin/true"});
  EXPECT_TRUE(noSession->IsFinished());
  EXPECT_EQ(noSession->GetRc(), 1365u);
  EXPECT_EQ(noSession->GetAurc(), 14);
  EXPECT_EQ(noSession->GetPid(), 0u);
}

TEST_F(ExecutorLocal, EachItemReachesTheProgramAsOneArgumentUnchanged) {
  // Each list is started as it is; the program writes back every argument it
  // got, each ended by a NUL. Nothing joins and splits the items again.
  const std::vector<std::vector<std::string>> lists = {
      {"plain", "two words", "", "tab\there"},
      {"say \"hi\"", "\"", "\"\"", "a\"b\"c", "\"quoted\""},
      {"\\", "a\\", "a\\\\", "dir with blank\\", "\\\"", "a\\\\\\\"b", "C:\\Program Files\\"},
      {"", "", "  ", "trailing ", " leading", "ünïcødé"},
      {"Med\"ium --evil x", "--evil", "$HOME", "`id`", "'; rm -rf x'"},
  };
  const auto out = folder_ / "argv.bin";
  for (const auto& list : lists) {
    // The "sh" after the script becomes $0, so "$@" holds exactly the list's items. The
    // redirection truncates the file, so no list sees the output of the one before.
    std::vector<std::string> items = {"/bin/sh", "-c", "printf '%s\\0' \"$@\" > '" + out.string() + "'", "sh"};
    items.insert(items.end(), list.begin(), list.end());
    const auto record = Executor::NewExecution().SetAwaitCompletion().Run(items);
    ASSERT_EQ(record->GetRc(), 0u);
    std::string expected;
    // An argument cannot contain a NUL, which makes the boundaries unambiguous: "two words" gives
    // one NUL at its end, while a split would give two. An empty item still shows as a lone NUL.
    for (const auto& argument : list) expected += argument + '\0';
    EXPECT_EQ(ReadFile(out), expected);
  }
}

// A program whose folder's name holds a double quote, blanks and "--" is
// that program, started with its own arguments only (in a private folder: a
// start by root takes a program from folders only root can change).
TEST_F(ExecutorLocal, AProgramPathHoldingQuotesBlanksAndDashesNamesThatProgram) {
  std::string privateFolder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("qvexecp", privateFolder));
  const std::filesystem::path folder = std::filesystem::path(privateFolder) / "Med\"ium --evil x";
  std::filesystem::create_directories(folder);
  // Without write access for group and others, as a start by root demands of the folders on the
  // path.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const auto out = folder_ / "argv.txt";
  {
    // The enclosing block closes the stream before the start: the script must be flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream program(folder / "setup");
    program << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
  }
  std::filesystem::permissions(folder / "setup", std::filesystem::perms(0755));
  const auto record = Executor::NewExecution().SetAwaitCompletion().Run({(folder / "setup").string(), "--multi"});
  ASSERT_EQ(record->GetAurc(), 0) << record->ToString();
  EXPECT_EQ(record->GetRc(), 0u);
  // The first line is the script's $0; a path cut at its quote or a blank would change it or add
  // lines.
  EXPECT_EQ(ReadFile(out), (folder / "setup").string() + "\n--multi\n");
  std::filesystem::remove_all(privateFolder);
}

TEST_F(ExecutorLocal, EnvironmentChangesApplyToThePlainStart) {
  // Set in the test's own environment, because a plain start applies its changes to a copy of
  // that.
  setenv("QV_REMOVED", "present", 1);
  const Executor executor =
      Executor::NewExecution().SetAwaitCompletion().PutEnv("QV_ADDED", "new value").PutEnv("QV_REMOVED", "");
  // ${QV_REMOVED+set} gives "set" even for a variable that is present but empty, so only a real
  // removal passes.
  const auto record = executor.Run(Shell("test \"$QV_ADDED\" = 'new value' && test -z \"${QV_REMOVED+set}\""));
  unsetenv("QV_REMOVED");
  EXPECT_EQ(record->GetRc(), 0u);
}

TEST_F(ExecutorLocal, BuildEnvBlock) {
  // An empty block means there is nothing to change; the impersonated start then falls back to the
  // user's own environment.
  EXPECT_TRUE(Executor::BuildEnvBlock({"A=1"}, {}).empty());
  // Names match exactly, as in every Linux environment.
  EXPECT_EQ(Executor::BuildEnvBlock({"Path=a", "TEMP=t"}, {{"PATH", "b"}, {"TEMP", ""}}),
            (std::vector<std::string>{"PATH=b", "Path=a"}));
  EXPECT_EQ(Executor::BuildEnvBlock({"X=a=b", "Y=1"}, {{"X", "c"}}), (std::vector<std::string>{"X=c", "Y=1"}));
  // The search for "=" begins at the second character, so this entry's name is "=odd" and it is
  // kept whole.
  EXPECT_EQ(Executor::BuildEnvBlock({"=odd=1"}, {{"Z", "2"}}), (std::vector<std::string>{"=odd=1", "Z=2"}));
  // Removing a name that is not there leaves the base entries, not an empty block.
  EXPECT_EQ(Executor::BuildEnvBlock({"A=1"}, {{"B", ""}}), (std::vector<std::string>{"A=1"}));
}

// With no session given, FinalizeExecution takes that of this process and puts the program in its
// job. Shutdown must end the sleep by SIGKILL, hence 128 + 9 = 137; a program left alone would end
// after 100 seconds with 0.
TEST_F(ExecutorLocal, SecureExecutionBindsToTheSessionsJob) {
  const auto record = Executor::NewExecution().SetSecureExecution().Run({"/bin/sleep", "100"});
  ASSERT_TRUE(record->GetHandle().IsValid());
  EXPECT_TRUE(record->IsRunning());
  JobHandler::Shutdown();  // as at the daemon's exit
  EXPECT_TRUE(record->Wait());
  EXPECT_EQ(record->GetRc(), 128u + 9u);
}

// The first elevator ends with 126 without running the program, which FinalizeExecution turns into
// a failed start with pid 0, although the elevator itself did run. The second, env, simply runs
// the program, so its 4 passes through. The refusal is only noticed because the start is awaited.
TEST_F(ExecutorLocal, RefusedElevationIsAFailedStart) {
  platform::SetElevatorCommand(std::vector<std::string>{"/bin/sh", "-c", "exit 126", "elevator"});
  const auto refused = Executor::NewExecutionAsAdmin().SetAwaitCompletion().Run({"/bin/true"});
  platform::SetElevatorCommand(std::vector<std::string>{"/usr/bin/env"});
  const auto granted = Executor::NewExecutionAsAdmin().SetAwaitCompletion().Run(Shell("exit 4"));
  platform::SetElevatorCommand(std::nullopt);
  EXPECT_TRUE(refused->IsFinished());
  EXPECT_EQ(refused->GetRc(), 1223u);
  EXPECT_EQ(refused->GetAurc(), 14);
  EXPECT_EQ(refused->GetPid(), 0u);
  EXPECT_EQ(granted->GetRc(), 4u);
  EXPECT_EQ(granted->GetAurc(), 0);
}

TEST_F(ExecutorLocal, ImpersonatedStartRunsAsTheSessionsUserWithItsOwnEnvironment) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  const auto out = folder_ / "identity.txt";
  setenv("QV_DAEMON_ONLY", "secret", 1);
  const Executor executor =
      Executor::NewImpersonifiedExecution(UserSession(4000000u, user.Name())).SetAwaitCompletion().PutEnv("QV_ASKED", "yes");
  // The reads below rely on this order: uid, groups and folder take one line each, and the rest is
  // the environment.
  const auto record = executor.Run(Shell("{ id -u; id -G; pwd; env; } > " + out.string()));
  unsetenv("QV_DAEMON_ONLY");
  ASSERT_EQ(record->GetAurc(), 0);
  EXPECT_EQ(record->GetRc(), 0u);
  std::stringstream lines(ReadFile(out));
  std::string uid, groups, cwd, entry;
  std::getline(lines, uid);
  std::getline(lines, groups);
  std::getline(lines, cwd);
  EXPECT_EQ(uid, std::to_string(account->uid));
  std::vector<std::uint32_t> expected = platform::GroupsOfUser(*account);
  std::vector<std::uint32_t> seen;
  std::stringstream groupList(groups);
  for (std::uint32_t g = 0; groupList >> g;) seen.push_back(g);
  // The order of the groups carries no meaning, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(cwd, user.Home());
  std::vector<std::string> environment;
  while (std::getline(lines, entry)) environment.push_back(entry);
  const auto has = [&](const std::string& e) {
    return std::find(environment.begin(), environment.end(), e) != environment.end();
  };
  EXPECT_TRUE(has("HOME=" + user.Home()));
  EXPECT_TRUE(has("USER=" + user.Name()));
  EXPECT_TRUE(has("LOGNAME=" + user.Name()));
  EXPECT_TRUE(has("QV_ASKED=yes"));
  for (const auto& e : environment) {
    EXPECT_EQ(e.find("QV_DAEMON_ONLY"), std::string::npos);
    // rfind with position 0 matches only at the start of the entry, so the text may still occur
    // inside a value.
    EXPECT_NE(e.rfind("ZYLLD_", 0), 0u) << e;
  }
}

}  // namespace
