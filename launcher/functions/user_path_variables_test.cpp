/*
 * Checks the expansion of user variables at two levels. The table tests pass made-up environments
 * straight to ExpandUserVariables, so their results do not depend on the machine. The fixture
 * tests go through resolveEnvVarInPath and ResolveDataStoragePath with a rosetteId bound to the
 * account that runs the tests, and with one that is bound to nothing. Output strings start with a
 * known value, which shows whether a call wrote to them.
 */
#include "launcher/functions/user_path_variables.h"

#include <gtest/gtest.h>

#include "launcher/core/core_test_support.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user.h"

namespace {

using FunctionalCore::ExpandUserVariables;

// XDG_DATA_HOME and TMPDIR are absent, so LOCALAPPDATA and TEMP must take their fallbacks, while
// XDG_CONFIG_HOME is set and must win over $HOME/.config.
const std::vector<std::string> kEnvironment = {
    "HOME=/home/ann", "USER=ann", "XDG_CONFIG_HOME=/home/ann/conf", "LANG=C.UTF-8", "Mixed=m", "EMPTY=",
};

TEST(UserPathVariables, ExpansionTable) {
  struct Case {
    std::string path;
    std::vector<std::string> environment;
    std::string expanded;
  };
  // Cases with a short environment of their own test a fallback or a value that kEnvironment
  // cannot show, such as an XDG_CONFIG_HOME that is set but empty and counts as unset.
  const Case cases[] = {
      {"/plain/path", kEnvironment, "/plain/path"},
      {"%HOME%/data", kEnvironment, "/home/ann/data"},
      {"%LANG%", kEnvironment, "C.UTF-8"},
      // Windows names, in any case, at their Linux places.
      {"%USERPROFILE%\\Vantorix", kEnvironment, "/home/ann\\Vantorix"},
      {"%homepath%", kEnvironment, "/home/ann"},
      {"%AppData%/x", kEnvironment, "/home/ann/conf/x"},
      {"%APPDATA%", {"HOME=/h"}, "/h/.config"},
      {"%APPDATA%", {"HOME=/h", "XDG_CONFIG_HOME="}, "/h/.config"},
      {"%LOCALAPPDATA%", kEnvironment, "/home/ann/.local/share"},
      {"%LOCALAPPDATA%", {"XDG_DATA_HOME=/d"}, "/d"},
      {"%TEMP%|%tmp%", kEnvironment, "/tmp|/tmp"},
      {"%TEMP%", {"TMPDIR=/run/user/1/t"}, "/run/user/1/t"},
      {"%USERNAME%", kEnvironment, "ann"},
      // Linux names match exactly.
      {"%Mixed%|%MIXED%|%home%", kEnvironment, "m|%MIXED%|%home%"},
      {"a%EMPTY%b", kEnvironment, "ab"},
      // Unknown references stay as written; the scan goes on after them.
      {"%NOPE%/x", kEnvironment, "%NOPE%/x"},
      {"%NOPE%HOME%", kEnvironment, "%NOPE%HOME%"},
      {"%%HOME%", kEnvironment, "%%HOME%"},
      {"%HOME%%USER%", kEnvironment, "/home/annann"},
      {"50%", kEnvironment, "50%"},
      {"a%HOME", kEnvironment, "a%HOME"},
      {"%HOME%%", kEnvironment, "/home/ann%"},
      // A value is not expanded again.
      {"%A%", {"A=%HOME%", "HOME=/h"}, "%HOME%"},
  };
  for (const Case& c : cases) {
    std::string expanded = "unchanged";
    // The call answers true for unknown and unpaired references too; the length of the result is
    // its one reason to fail.
    EXPECT_TRUE(ExpandUserVariables(c.path, c.environment, expanded)) << c.path;
    EXPECT_EQ(expanded, c.expanded) << c.path;
  }
}

TEST(UserPathVariables, TooLongAResultIsRefused) {
  // One value of 3000 bytes fits into the limit of 4096, two make 6000 and do not.
  const std::vector<std::string> environment = {"BIG=" + std::string(3000, 'x')};
  std::string expanded = "unchanged";
  EXPECT_TRUE(ExpandUserVariables("%BIG%", environment, expanded));
  EXPECT_FALSE(ExpandUserVariables("%BIG%%BIG%", environment, expanded));
  // Still the 3000 bytes of the first call: the refused one wrote nothing.
  EXPECT_EQ(expanded.size(), 3000u);
  // A path without any "%" leaves the loop at once, so this case reaches the check behind it, with
  // 4097 bytes.
  EXPECT_FALSE(ExpandUserVariables(std::string(FunctionalCore::kMaxExpandedPathBytes + 1, 'p'), {}, expanded));
  EXPECT_EQ(expanded.size(), 3000u);
}

// The request's user: the account of the session its rosetteId is bound to.
class ResolveEnvVarInPath : public core_testing::CoreTest {
 protected:
  // The session tables are shared state, so they are emptied before the binding is made and again
  // in TearDown; otherwise a binding could reach other tests.
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    UserExtension::ClearTables();
    process_test::BindHelper("rid-path", "qvpath", platform::CurrentUserName());
  }
  void TearDown() override {
    UserExtension::ClearTables();
    core_testing::CoreTest::TearDown();
  }
};

TEST_F(ResolveEnvVarInPath, SessionUsersEnvironment) {
  // The home folder of the account database is what HOME is compared with, so the test holds for
  // whichever account runs it.
  const auto account = platform::FindUserByName(platform::CurrentUserName());
  ASSERT_TRUE(account);
  const RosetteRequestInfo bound = process_test::ValidRequest("rid-path");
  struct Case {
    std::string path;
    bool answer;
    std::string resolved;
  };
  // The unknown name has two "%" and so goes through the session and its environment before it
  // comes back unchanged; the last two paths are answered before any session is looked up.
  const Case cases[] = {
      {"%HOME%/Vantorix", true, account->home + "/Vantorix"},
      {"%USERPROFILE%/Vantorix", true, account->home + "/Vantorix"},
      {"%NOT_A_VARIABLE_HERE%/v", true, "%NOT_A_VARIABLE_HERE%/v"},
      {"no/variables%", true, "no/variables%"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string resolved = "unchanged";
    EXPECT_EQ(FunctionalCore::resolveEnvVarInPath(bound, c.path, resolved), c.answer) << c.path;
    EXPECT_EQ(resolved, c.resolved) << c.path;
  }

  // No session bound: the error, nothing resolved; a path without
  // references needs no session.
  const RosetteRequestInfo unbound = process_test::ValidRequest("rid-nobody");
  std::string resolved = "unchanged";
  EXPECT_FALSE(FunctionalCore::resolveEnvVarInPath(unbound, "%HOME%/x", resolved));
  EXPECT_EQ(resolved, "unchanged");
  EXPECT_TRUE(BacklogHas("[FunctionalCore::resolveEnvVarInPath] The given RosetteId <rid-nobody> is not associated "
                         "to a valid user session!"));
  // The same unbound request now succeeds, which shows that the count of "%" is tested before the
  // session.
  EXPECT_TRUE(FunctionalCore::resolveEnvVarInPath(unbound, "/x/y", resolved));
  EXPECT_EQ(resolved, "/x/y");

  // The wrapper: empty stays empty, a failure leaves the path.
  std::string path;
  EXPECT_TRUE(FunctionalCore::ResolveDataStoragePath(unbound, path));
  EXPECT_EQ(path, "");
  path = "%HOME%/d";
  EXPECT_FALSE(FunctionalCore::ResolveDataStoragePath(unbound, path));
  EXPECT_EQ(path, "%HOME%/d");
  // The path still holds its reference after the failure, so the same string can be expanded now
  // with the bound request.
  EXPECT_TRUE(FunctionalCore::ResolveDataStoragePath(bound, path));
  EXPECT_EQ(path, account->home + "/d");
}

}  // namespace
