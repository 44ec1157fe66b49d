// A page's start of an installed product on the real road: curl calls
// "startCygnet" on the real root daemon, which serves a user session
// (tools/user-session.sh) and has the real Tessmire of that user start the
// product's program.
#include <unistd.h>

#include <chrono>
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

  // Runs `count` calls of the form `call` (WriteCallForm) at once, each a
  // curl that hangs up after `hangUpSeconds`; their "<HTTP status> <seconds>"
  // lines (status 000 for a call that got no answer before it hung up).
  std::vector<std::string> CallsAtOnce(const std::string& call, int count, int hangUpSeconds) {
    const std::string script = "for i in $(seq " + std::to_string(count) + "); do curl -s -o /dev/null -w '%{http_code} %{time_total}\\n' --max-time " +
                               std::to_string(hangUpSeconds) + " -X POST --data-binary @" + call + ".form " +
                               Url("function") + " > " + call + ".$i.out & done; wait; cat " + call + ".*.out";
    std::vector<std::string> lines;
    const std::string out = http_test::Output("bash -c " + http_test::Quote(script));
    for (std::size_t from = 0, at; (at = out.find('\n', from)) != std::string::npos; from = at + 1) {
      lines.push_back(out.substr(from, at - from));
    }
    return lines;
  }

  // The pid of the session user's running helper, empty when there is none.
  std::string HelperPid() const {
    std::string pid = http_test::Output("pgrep -u " + UserName() + " -f 'Tessmire run' | head -n 1");
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }

  std::unique_ptr<platform::testing::ScopedRegistryStore> store_;
  std::unique_ptr<launch_test::InstalledProducts> products_;
};

// A helper kept from answering (the user stops their own Tessmire) holds
// neither the daemon's request workers nor an installation: the calls that
// hand something to it end with an error within seconds, at most a share of
// them waits on it at once, and a caller that hangs up frees what its call
// held, the installation's lock of a start included.
TEST_F(TessmireLaunchSession, AStoppedHelperHoldsNeitherTheWorkersNorTheInstallationsLock) {
  Start();
  const auto& a = products_->A();
  const std::string start = "{\"instID\": \"" + a.id + "\", \"exeName\": \"app\"}";
  ASSERT_EQ(Call("startCygnet", start).code, 0) << LogText();
  const std::string helper = HelperPid();
  ASSERT_FALSE(helper.empty());
  ASSERT_EQ(std::system(("kill -STOP " + helper).c_str()), 0);
  struct EndHelper {
    std::string pid;
    ~EndHelper() { (void)std::system(("kill -KILL " + pid + " 2>/dev/null").c_str()); }
  } endHelper{helper};

  // 64 shortcut calls at once, whose callers hang up after 20 s: those that
  // find room end with an error within the hand-over's deadline (the others
  // get 503 at once), and once the callers are gone nothing is held.
  const std::string shortcut = WriteCallForm(
      "createShortcut", "{\"installPath\": \"" + a.target + "\", \"exeName\": \"app\", \"scName\": \"Stalled\"}");
  const std::vector<std::string> answered = CallsAtOnce(shortcut, 64, 20);
  ASSERT_EQ(answered.size(), 64u);
  int errors = 0;
  for (const std::string& line : answered) {
    EXPECT_TRUE(line.rfind("200 ", 0) == 0 || line.rfind("503 ", 0) == 0 || line.rfind("000 ", 0) == 0) << line;
    if (line.rfind("200 ", 0) == 0) ++errors;
  }
  EXPECT_GT(errors, 0);
  EXPECT_EQ(Call("discoverAllInstall", "{}").code, 0) << LogText();
  EXPECT_FALSE(fs::exists(user_->Home() + "/Desktop/Stalled.desktop"));

  // A start whose caller hangs up after 2 s frees the installation at once:
  // the next start is not refused as one that is under way (109); it ends
  // with an error of its own within the hand-over's deadline.
  const std::string startForm = WriteCallForm("startCygnet", start);
  const std::vector<std::string> leaving = CallsAtOnce(startForm, 1, 2);
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving[0].substr(0, 4), "000 ") << leaving[0];
  const auto began = std::chrono::steady_clock::now();
  const function_test::Answer second = Call("startCygnet", start);
  EXPECT_NE(second.code, 0) << second.raw;
  EXPECT_NE(second.code, 109) << second.raw << LogText();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
}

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

// A product whose path is not UTF-8 ("lat\xe9n"): the helper would get the
// path with U+FFFD in place of the byte if it crossed the pipe as rewritten
// JSON text, and would start the program of that other folder, which the
// daemon never checked. The start and the shortcut are refused with an
// error instead; nothing runs, no entry is written.
TEST_F(TessmireLaunchSession, APathThatIsNotUtf8IsRefusedOnBothRoadsAndNeverRewritten) {
  // The same products in the folder spelled with U+FFFD.
  const launch_test::InstalledProducts rewritten(root_ + "/lat\xef\xbf\xbdn", *store_);
  const launch_test::InstalledProducts latin(root_ + "/lat\xe9n", *store_);
  Start();
  const std::string id = latin.A().id;
  const function_test::Answer started = Call("startCygnet", "{\"instID\": \"" + id + "\", \"exeName\": \"app\"}");
  EXPECT_EQ(started.code, 127) << started.raw << LogText();
  const function_test::Answer shortcut =
      Call("createShortcut", "{\"instID\": \"" + id + "\", \"exeName\": \"app\", \"scName\": \"Latin\"}");
  EXPECT_EQ(shortcut.code, 128) << shortcut.raw << LogText();
  EXPECT_FALSE(fs::exists(user_->Home() + "/Desktop/Latin.desktop"));
  // Given time to run, neither folder's program ran.
  sleep(2);
  EXPECT_TRUE(rewritten.Recorded("QALSTART").empty());
  EXPECT_TRUE(latin.Recorded("QALSTART").empty());
}

}  // namespace
