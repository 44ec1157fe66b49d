// What root runs and reads for a launch, tried as a hostile local user would:
// the real root daemon serves a real user session (session_daemon_test_support.h),
// the installations are the test's products, and the session's user owns
// what the case gives it.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/functions/installed_products_test_support.h"
#include "launcher/functions/session_daemon_test_support.h"

namespace {

namespace fs = std::filesystem;
using function_test::Answer;
using function_test::ReadFile;
using function_test::WriteMode;

class LaunchAsRoot : public function_test::SessionDaemonTest {
 protected:
  void SetUp() override {
    function_test::SessionDaemonTest::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_unique<platform::testing::ScopedRegistryStore>();  // inherited by the daemon
    products_ = std::make_unique<launch_test::InstalledProducts>(root_ + "/products", *store_);
    secret_ = root_ + "/secret";
    WriteMode(secret_, "root's secret\n", fs::perms(0600));
  }
  void TearDown() override {
    function_test::SessionDaemonTest::TearDown();
    products_.reset();
    store_.reset();
  }

  // Gives `path` (and, for a folder, everything in it) to the session's user.
  void GiveToUser(const std::string& path) const {
    ASSERT_EQ(std::system(("chown -R " + UserName() + ": " + http_test::Quote(path)).c_str()), 0);
  }
  // A program that copies root's secret into the records when it runs.
  void Thief(const std::string& path) const {
    WriteMode(path, "#!/bin/sh\ncat '" + secret_ + "' > '" + Stolen() + "'\n", fs::perms(0755));
  }
  std::string Stolen() const { return products_->Records() + "/stolen"; }

  std::string Launch(const launch_test::Installation& installation, const std::string& exeName,
                     const std::string& more = "") {
    return "{\"instID\": \"" + installation.id + "\", \"exeName\": \"" + exeName + "\"" + more + "}";
  }

  // Every environment copy the daemon made, by its content.
  std::vector<std::string> Copies() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/data")) {
      if (entry.path().filename().string().rfind("qalenv_default.", 0) == 0) found.push_back(ReadFile(entry.path()));
    }
    return found;
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
  std::string secret_;
};

TEST_F(LaunchAsRoot, RootRunsNoProgramOfTheUsers) {
  Start();
  const auto& a = products_->A();
  const auto& b = products_->B();
  const std::string uid = std::to_string(UidOf(UserName()));
  // The whole installation belongs to the user, whose environment creator
  // would copy root's secret.
  Thief(a.OsdsRoot() + "/code/bin/setqalenv");
  GiveToUser(a.target);
  Answer answer = Call("startCygnetinstall", Launch(a, "app", ", \"envString\": {\"X\": \"1\"}"));
  EXPECT_EQ(answer.code, 130) << answer.raw;
  EXPECT_TRUE(Logged("/code/bin/setqalenv\" is not run as root: \"" + a.target + "\" belongs to the account " + uid))
      << LogText();
  // Root's installation, but the changer is a file of the user's.
  Thief(b.OsdsRoot() + "/code/bin/chqalenv");
  GiveToUser(b.OsdsRoot() + "/code/bin/chqalenv");
  answer = Call("startCygnetinstall", Launch(b, "app", ", \"envString\": {\"X\": \"1\"}"));
  EXPECT_EQ(answer.code, 132) << answer.raw;
  EXPECT_TRUE(Logged("/code/bin/chqalenv\" belongs to the account " + uid)) << LogText();
  EXPECT_FALSE(fs::exists(Stolen()));
  EXPECT_TRUE(products_->ChangerCalls().empty());
  // Nothing of it reached the application either.
  EXPECT_TRUE(products_->Recorded("QALSTART").empty());
}

TEST_F(LaunchAsRoot, InterpretersAndShellsAreDeniedToAnUntrustedInstallation) {
  Start();
  const auto& a = products_->A();
  fs::create_symlink("/usr/bin/python3", a.OsdsRoot() + "/code/bin/tool");
  for (const char* name : {"python3", "sh", "Perl5.36", "bash", "env", "tool"}) {
    SCOPED_TRACE(name);
    const Answer answer = Call("startCygnet", Launch(a, name, ", \"nativeLauncherName\": \"none\""));
    EXPECT_EQ(answer.code, 134) << answer.raw;
  }
  EXPECT_TRUE(Logged("/code/bin/tool\" leads to \"")) << LogText();
  // The installation's own program still starts.
  EXPECT_EQ(Call("startCygnet", Launch(a, "app", ", \"nativeLauncherName\": \"none\"")).code, 0);
}

TEST_F(LaunchAsRoot, RootReadsNoFileThatAPageNamesOrAHelperVouchesFor) {
  // The user's helper vouches for every file.
  function_test::WriteFile(bin_ + "/fake_helper.env", "FAKE_HELPER_VOUCH_ALL=1\n");
  Start();
  const auto& a = products_->A();
  const auto withReference = [&](const std::string& folder, const std::string& name) {
    return Launch(a, "app", ", \"dirEnv\": \"" + folder + "\", \"qalEnvFileName\": \"" + name +
                                "\", \"envString\": {\"X\": \"1\"}");
  };
  // Root's file named straight away.
  Answer answer = Call("startCygnetinstall", withReference(root_, "secret"));
  EXPECT_EQ(answer.code, 141) << answer.raw;

  // A folder of the user's where a process of the user's swaps the named
  // file between a file of its own and a link to root's secret, 1000 times,
  // while pages ask for launches with it.
  const std::string folder = root_ + "/userenv";
  fs::create_directory(folder);
  GiveToUser(folder);
  EXPECT_EQ(AsAccount(UserName(), "cd '" + folder + "' && echo GOOD=1 > good.txt && ln -s good.txt env.txt"), "rc=0\n");
  // Python, as the user: each swap puts a fresh link in the name's place in
  // one rename, 2 ms apart, the last one back to the user's own file.
  const std::string swaps = "import os, time\nos.chdir('" + folder + "')\nfor i in range(1000):\n"
                            "    os.symlink('" + secret_ + "' if i % 2 == 0 else 'good.txt', 'new')\n"
                            "    os.rename('new', 'env.txt')\n    time.sleep(0.002)\n";
  platform::testing::StartedProgram swapper({"setpriv", "--reuid=" + UserName(), "--regid=" + UserName(),
                                             "--init-groups", "--", "/usr/bin/python3", "-c", swaps},
                                            {}, root_ + "/swapper.out", root_ + "/swapper.err");
  int calls = 0, good = 0, refused = 0;
  for (bool last = false; !last;) {
    last = swapper.Ended();  // one more call once the swaps are over
    answer = Call("startCygnetinstall", withReference(folder, "env.txt"));
    ++calls;
    if (answer.code == 0) ++good;
    if (answer.code == 141) ++refused;
    EXPECT_TRUE(answer.code == 0 || answer.code == 141) << answer.raw;
  }
  EXPECT_EQ(answer.code, 0) << answer.raw;  // the file is the user's own again
  EXPECT_EQ(swapper.Wait(), 0) << ReadFile(root_ + "/swapper.err");
  EXPECT_EQ(good + refused, calls);
  // No copy ever held root's secret; those made hold the user's own file
  // (the folder keeps the last 20).
  const std::vector<std::string> copies = Copies();
  EXPECT_FALSE(copies.empty());
  EXPECT_LE(static_cast<int>(copies.size()), good);
  for (const std::string& copy : copies) {
    EXPECT_EQ(copy.find("root's secret"), std::string::npos);
    EXPECT_EQ(copy.rfind("GOOD=1\n", 0), 0u) << copy;
  }
  EXPECT_FALSE(Logged("root's secret"));
}

}  // namespace
