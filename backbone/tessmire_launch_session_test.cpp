// A page's start of an installed product on the real road: curl calls
// "startCygnet" on the real root daemon, which serves a user session
// (tools/user-session.sh) and has the real Tessmire of that user start the
// product's program.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/functions/installed_products_test_support.h"
#include "backbone/backbone_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"

namespace {

namespace fs = std::filesystem;

class TessmireLaunchSession : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    backbone_test::UseRealHelper(bin_);
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();  // inherited by the daemon
    products_ = std::make_unique<launch_test::InstalledProducts>(root_ + "/products", *store_);
  }
  void TearDown() override {
    function_test::SessionDaemonTest::TearDown();
    products_.reset();
    store_.reset();
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
};

TEST_F(TessmireLaunchSession, StartCygnetRunsTheProgramAsTheSessionsUser) {
  Start();
  const auto& a = products_->A();
  const function_test::Answer answer = Call("startCygnet", "{\"instID\": \"" + a.id + "\", \"exeName\": \"app\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string uidFile = products_->Records() + "/QALSTART.uid";
  ASSERT_TRUE(http_test::WaitUntil([&] { return fs::exists(uidFile) && !function_test::ReadFile(uidFile).empty(); }))
      << LogText();
  EXPECT_EQ(function_test::ReadFile(uidFile), std::to_string(UidOf(UserName())) + "\n");
  EXPECT_FALSE(products_->Recorded("QALSTART").empty());
  // The helper that started it is the real one, run as the session's user.
  EXPECT_NE(http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run'"), "");
}

// A shortcut that a page asks for, made by the user's real helper, to a
// product whose folder's path holds "%f" and "%%": opened as the desktop
// opens it (gio launch, as the user), it starts the product's launcher with
// the daemon's arguments.
TEST_F(TessmireLaunchSession, AShortcutToAProductWhosePathHoldsPercentSignsStarts) {
  if (http_test::Output("command -v gio >/dev/null && echo found") != "found\n") GTEST_SKIP() << "needs gio";
  // Installations in another folder, which take the first ones' places in
  // the registry.
  const launch_test::InstalledProducts percent(root_ + "/products%f%%", *store_);
  Start();
  const function_test::Answer answer =
      Call("createShortcut", "{\"installPath\": \"" + percent.A().target +
                                 "\", \"exeName\": \"app\", \"scName\": \"Percent\"}");
  ASSERT_EQ(answer.code, 0) << answer.raw << LogText();
  const std::string shortcut = user_->Home() + "/Desktop/Percent.desktop";
  ASSERT_TRUE(fs::exists(shortcut)) << LogText();
  const std::string started = percent.Records() + "/QALSTART.args";
  EXPECT_EQ(AsAccount(UserName(), "env -i HOME=" + http_test::Quote(user_->Home()) + " PATH=/usr/bin:/bin gio launch " +
                                      http_test::Quote(shortcut) + " 2>&1"),
            "rc=0\n")
      << function_test::ReadFile(shortcut);
  ASSERT_TRUE(http_test::WaitUntil([&] { return !percent.Recorded("QALSTART").empty(); }))
      << function_test::ReadFile(shortcut);
  EXPECT_EQ(percent.Recorded("QALSTART"), (std::vector<std::string>{percent.A().OsdsRoot() + "/code/bin/QALSTART",
                                                                     "-run", "app", "-nowindow"}))
      << function_test::ReadFile(shortcut);
}

}  // namespace
