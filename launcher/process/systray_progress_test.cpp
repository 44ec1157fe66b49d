// The helper's tray messages as the tray's side receives them: a Python
// receiver of its own framing bound to the "VqLauncherTray" window socket
// (20-byte little-endian records, sender credentials checked) writes one
// line "message wParam lParam" per record. Every test posts WM_CLOSE last
// and reads up to it, so each record posted before it is counted.
#include "launcher/process/systray_progress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/config.h"
#include "launcher/foundation/toolbox_env.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/process_test_support.h"
#include "platform/program_link_test_support.h"
#include "platform/service_test_support.h"
#include "platform/user_test_support.h"
#include "platform/window_message.h"

namespace {

namespace fs = std::filesystem;

const std::string kPeers = std::string(TEST_SOURCE_DIR) + "/backbone/daemon_operations_peers.py";


// Keeps a receiver running as a separate process for the length of each test. The messenger posts
// to it by route 3, so its repository need not exist.
class SystrayProgressTest : public process_test::HelperTest {
 protected:
  void SetUp() override {
    process_test::HelperTest::SetUp();
    comms_ = SystrayComs::Direct(std::string("/nonexistent"));
    received_ = root_ + "/tray.txt";
    const std::string socket = platform::WindowSocketPath(SystrayComs::kTrayWindowClass);
    receiver_ = std::make_unique<platform::testing::StartedProgram>(
        std::vector<std::string>{"/usr/bin/python3", kPeers, "window", socket, received_},
        std::map<std::string, std::string>{}, root_ + "/receiver.out", root_ + "/receiver.out");
    // A receiver that fails at its start ends the wait at once, because Ended is part of the
    // condition. The assertion below then tells the two outcomes apart and prints what the
    // receiver wrote.
    ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(socket) || receiver_->Ended(); }));
    ASSERT_FALSE(receiver_->Ended()) << core_testing::ReadFile(root_ + "/receiver.out");
  }
  void TearDown() override {
    receiver_.reset();
    process_test::HelperTest::TearDown();
  }

  // What the tray received before the closing message, which is posted now.
  std::vector<std::string> Received() {
    EXPECT_TRUE(comms_.ShutdownSystray());
    std::vector<std::string> lines;
    EXPECT_TRUE(platform::testing::Eventually([&] {
      lines = core_testing::ReadLines(received_);
      // The file grows while it is polled; only the closing line in last place shows that
      // everything posted before it has been written.
      return !lines.empty() && lines.back() == "16 0 0";
    })) << core_testing::ReadFile(received_);
    if (!lines.empty()) lines.pop_back();
    std::error_code ignored;
    // Removed so that the next call in the same test sees only what was posted after this one. The
    // slice test relies on that when it calls Received once for each row.
    fs::remove(received_, ignored);
    return lines;
  }
  bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }

  std::string received_;
  std::unique_ptr<platform::testing::StartedProgram> receiver_;
  SystrayComs comms_{std::string()};  // made in SetUp, once the log is open
};

TEST_F(SystrayProgressTest, TheSliceOfTheWorkBecomesTheTraysBar) {
  // Each row is one bar, and `bar` has one entry for each true in `posted`. In 20..60 the factor
  // is 0.4: a value of 1 gives 0.4, rounded up to 1, and so place 21; 50 gives 20 and place 40. In
  // the third row the repeated 10 is posted again, while 5 is below the current value and 150 is
  // above 100.
  const struct {
    std::uint32_t low;
    std::uint32_t high;
    std::vector<std::uint32_t> updates;
    std::vector<bool> posted;
    std::vector<std::string> bar;  // lParam of each 1034 between the start and the stop
  } cases[] = {
      {20, 60, {0, 1, 50, 100}, {true, true, true, true}, {"20", "21", "40", "60"}},
      {0, 50, {1, 99}, {true, true}, {"1", "50"}},
      {0, 100, {10, 10, 5, 150}, {true, true, false, false}, {"10", "10"}},
      {0, 100, {0, 1, 33, 99, 100}, {true, true, true, true, true}, {"0", "1", "33", "99", "100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + ".." + std::to_string(c.high));
    {
      // The bar lives only inside this block, so its destructor posts 101 before Received posts
      // the closing message.
      auto progress = comms_.Downloading(true, c.low, c.high);
      ASSERT_TRUE(progress->IsRunning());
      for (std::size_t i = 0; i < c.updates.size(); ++i) EXPECT_EQ(progress->Update(c.updates[i]), c.posted[i]) << i;
    }
    std::vector<std::string> expected = {"1034 0 0"};
    for (const std::string& bar : c.bar) expected.push_back("1034 0 " + bar);
    expected.push_back("1034 0 101");
    EXPECT_EQ(Received(), expected);
  }
  EXPECT_TRUE(Logged("[SystrayComs::Direct] Instantiating DIRECT SystrayComs with this: [repository:/nonexistent]"));
  EXPECT_TRUE(Logged("[SystrayComs::Downloading] Instanciating ProgressBar..."));
  EXPECT_TRUE(Logged("[Progress::ResetAndBounds] low:[20]//high:[60]//factor:[0.400000]"));
  EXPECT_TRUE(Logged("[Progress::Update] Updating progress to [1]. It was [0]."));
  EXPECT_TRUE(Logged("[Progress::Update] Adjusted percent <1.000000>"));
  EXPECT_TRUE(Logged("[Progress::Update] Adjusted Progress <21>"));
  EXPECT_TRUE(Logged("[Progress::Update] Progression update ignored due to the given progression number [5] being "
                     "lower than the current state [10]"));
  EXPECT_TRUE(Logged("[Progress::Update] The given progression number [150] is invalid! It must be a number between "
                     "0 and 100."));
  EXPECT_TRUE(Logged("[Progress::~Progress] It's time to say goodbye."));
  // The bar appears as SPINNER because the constructor of Progress hands kSpinner to its base
  // class.
  EXPECT_TRUE(Logged("[SystrayOperation::Start] Starting operation: SPINNER"));
}

TEST_F(SystrayProgressTest, OnlyAStartedBarPostsAndStopsOnce) {
  {
    auto idle = comms_.Downloading(false, 0, 100);
    EXPECT_FALSE(idle->IsRunning());
    // Refused because the bar was never started. Its destructor has nothing to stop either, so the
    // tray receives no message from this block.
    EXPECT_FALSE(idle->Update(10));
  }
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(Logged("[Progress::Update] Trying to update the progression of a progress bar that is not running!"));
  {
    auto progress = comms_.Downloading(false, 0, 100);
    EXPECT_TRUE(progress->Start());
    EXPECT_TRUE(progress->Update(30));
    // False means that the bar no longer runs, so the stop was delivered.
    EXPECT_FALSE(progress->Stop());
    EXPECT_FALSE(progress->Update(40));
    // Started again, from its current value.
    EXPECT_TRUE(progress->Start());
    // The current value of 30 outlives the stop and the second start, so 20 is still too low.
    EXPECT_FALSE(progress->Update(20));
    // Setting the bounds puts the current value back to 0, which lets the same 20 pass now. With a
    // factor of 0.1 the product rounds to exactly 2 in 32-bit float, so rounding up adds nothing
    // and the place is 2.
    progress->ResetAndBounds(0, 10);
    EXPECT_TRUE(progress->Update(20));
  }
  EXPECT_EQ(Received(), (std::vector<std::string>{"1034 0 0", "1034 0 30", "1034 0 101", "1034 0 0", "1034 0 2",
                                                  "1034 0 101"}));
}

TEST_F(SystrayProgressTest, BadBoundsThrowAndChangeNothing) {
  auto progress = comms_.Downloading(true, 20, 60);
  EXPECT_TRUE(progress->Update(50));
  try {
    progress->ResetAndBounds(50, 50);
    ADD_FAILURE() << "no range error";
  } catch (const std::range_error& error) {
    EXPECT_STREQ(error.what(),
                 "[Progress::ResetAndBounds] The given high bound of [50] is lower than or equal to the actual lower "
                 "bound [50]!");
  }
  EXPECT_THROW(progress->ResetAndBounds(60, 10), std::range_error);
  EXPECT_EQ(progress->Low(), 20u);
  EXPECT_EQ(progress->High(), 60u);
  EXPECT_FALSE(progress->Update(49));  // the current value stayed as well
  // Equal to the current value and therefore accepted: 50 × 0.4 + 20 gives place 40 a second time.
  EXPECT_TRUE(progress->Update(50));
  // Released here so that its 101 comes before the start message of the next bar in the expected
  // list.
  progress.reset();
  // A bar whose bounds are refused posted its start, and posts no stop.
  EXPECT_THROW(comms_.Downloading(true, 7, 3), std::range_error);
  EXPECT_EQ(Received(),
            (std::vector<std::string>{"1034 0 0", "1034 0 40", "1034 0 40", "1034 0 101", "1034 0 0"}));
}

TEST_F(SystrayProgressTest, UpdatedPostsTheResultAndTheReturnCode) {
  EXPECT_TRUE(comms_.Updated(3, 1603));
  EXPECT_TRUE(comms_.Updated(0, 0));
  // Read while the receiver still runs, since Received posts the closing message and waits for its
  // line.
  EXPECT_EQ(Received(), (std::vector<std::string>{"1037 3 1603", "1037 0 0"}));
  EXPECT_TRUE(Logged("[SystrayComs::Updated] Posting Updating message"));
  receiver_.reset();  // no tray: the post fails
  EXPECT_FALSE(comms_.Updated(1, 0));
}

// One bar shared by request threads: every accepted value reaches the tray,
// in rising order, and nothing follows the stop.
TEST_F(SystrayProgressTest, ABarSharedByThreadsPostsRisingValuesOnly) {
  auto progress = comms_.Downloading(true, 0, 100);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread 0 offers 0, 3, 6 up to 99, thread 1 offers 1, 4, 7 up to 100, and so on, so the
      // threads overlap and overtake each other. Which values are refused depends on the
      // scheduling, so the test counts the accepted ones instead of expecting a fixed list.
      for (std::uint32_t value = t; value <= 100; value += 3) {
        if (progress->Update(value)) ++accepted;
      }
    });
  }
  // The stop falls at an arbitrary point among the updates. Start and Stop still belong to one
  // thread at a time: the start came before the threads existed, and the destructor's stop comes
  // after they are joined.
  std::thread stopper([&] { progress->Stop(); });
  for (auto& thread : threads) thread.join();
  stopper.join();
  // This is the last reference. The destructor finds the bar already stopped, so no second 101
  // follows.
  progress.reset();
  const auto lines = Received();
  // Start and stop must arrive even when the stopper runs before any value is accepted. The
  // assertion also protects front() and back() below from an empty list.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "1034 0 0");
  EXPECT_EQ(lines.back(), "1034 0 101");
  // Two of the lines are the start and the stop. The others must match the updates that gave true
  // one for one, so a lost post and an extra one both show.
  EXPECT_EQ(static_cast<int>(lines.size()) - 2, accepted.load());
  int last = 0;
  // Leaves out the start at index 0 and the stop at the end. The text after the last space is the
  // lParam, the bar's place. Equal neighbours are allowed, because two threads may offer the same
  // value and both be accepted.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const int value = std::stoi(lines[i].substr(lines[i].rfind(' ') + 1));
    EXPECT_GE(value, last) << i;
    last = value;
  }
}

TEST_F(SystrayProgressTest, TheRepositoryAndTheTestMode) {
  const SystrayComs own = SystrayComs::Direct();
  EXPECT_EQ(own.GetRepository(), ToolBox::GetModuleDirectory());
  SystrayComs comms = SystrayComs::Direct(std::string("/nonexistent"));
  comms.SetExecutableRepository(root_);
  EXPECT_EQ(comms.GetSystrayExePath(), root_ + "/Lumivane");
  EXPECT_TRUE(Logged("[SystrayComs::SetExecutableRepository] Setting repository: \"" + root_ + "\""));
  // Outside the test mode a missing tray program is an error.
  EXPECT_FALSE(comms.StartSystray());
  // In it, nothing is started.
  ASSERT_TRUE(Config::SetRunMode(1));
  // A new messenger is made after the run mode was set, because the mode is carried in the
  // messenger itself. It gives true although the folder holds no tray program, so the skip comes
  // before the check for the program.
  EXPECT_TRUE(SystrayComs::Direct(std::string("/nonexistent")).StartSystray());
  EXPECT_TRUE(Logged("[SystrayComs::StartSystray] ##TVX MODE## this is skipped"));
  EXPECT_TRUE(Received().empty());
}

// From root, a DIRECT messenger bound to a user's session runs the real
// helper as that user ("Tessmire postStatus"), which posts into the user's
// own runtime folder, where a receiver run as the user listens. The session
// is one logind's files describe (tools/user-session.sh); the test runs its
// second half as root inside that session's mount namespace, where the
// session's /run/user is.
class LongSystrayProgressSession : public process_test::HelperTest {
 protected:
  bool Logged(const std::string& line) { return LogText().find(line) != std::string::npos; }
};

TEST_F(LongSystrayProgressSession, ADirectMessengerOfASessionReachesTheUsersTray) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a session of a second account";
  // This variable tells the two runs of the test apart. Unset, it is the outer run, which makes
  // the account and the session and starts this program again; set, it is the inner run, and the
  // value is the folder of the helper.
  const char* innerBin = std::getenv("QV_SYSTRAY_SESSION_BIN");
  if (innerBin == nullptr) {
    platform::testing::ScopedTestUser user;
    if (!user.Available()) GTEST_SKIP() << "useradd failed";
    fs::permissions(root_, fs::perms(0755));
    const std::string bin = root_ + "/bin";
    const std::string out = root_ + "/out";
    fs::create_directories(bin);
    fs::create_directories(out);
    // The receiver runs as the session's user and creates tray.txt in this folder, so that user
    // needs to write here.
    fs::permissions(out, fs::perms(0777));
    // The helper must lie in this folder under the name of kHelperProgram, since the folder
    // becomes the repository of the inner run's messenger.
    platform::testing::LinkOrCopyProgram(TESSMIRE_BINARY, bin + "/Tessmire");
    const std::string log = root_ + "/session.log";
    // The path /proc/<pid>/exe names this test program by the outer run's process number. It stays
    // valid because the outer run waits in std::system until the inner one has ended. The filter
    // keeps the inner run to this one test.
    const int status = std::system(("bash " + std::string(TEST_SOURCE_DIR) + "/tools/user-session.sh --user " +
                                    user.Name() + " --session 7155 -- env QV_SYSTRAY_SESSION_BIN=" + bin +
                                    " QV_SYSTRAY_SESSION_OUT=" + out + " /proc/" + std::to_string(::getpid()) +
                                    "/exe --gtest_filter=LongSystrayProgressSession.* > " + log + " 2>&1")
                                       .c_str());
    const std::string text = core_testing::ReadFile(log);
    EXPECT_EQ(status, 0) << text;
    // The exit status is not enough, because a run whose test was skipped also ends with 0. The
    // report must therefore name one passed test and no skipped one.
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
    EXPECT_EQ(text.find("[  SKIPPED ]"), std::string::npos) << text;
    return;
  }
  const std::string out = std::getenv("QV_SYSTRAY_SESSION_OUT");
  const std::string name = std::getenv("SESSION_USER");
  const std::string runtime = std::string(std::getenv("SESSION_RUNTIME_DIR")) + "/Quorvane";
  const std::string socket = runtime + "/" + SystrayComs::kTrayWindowClass + ".window";
  // The account is changed before the shell starts, so the folder made with mode 700 belongs to
  // the session's user, as whom the helper posts into it. `exec` puts the receiver in the shell's
  // place, so Ended speaks of the receiver itself.
  platform::testing::StartedProgram receiver(
      {"setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups", "--", "sh", "-c",
       "mkdir -p -m 700 " + runtime + " && exec /usr/bin/python3 " + kPeers + " window " + socket + " " + out +
           "/tray.txt"},
      {}, out + "/receiver.out", out + "/receiver.out");
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(socket) || receiver.Ended(); }));
  ASSERT_FALSE(receiver.Ended()) << core_testing::ReadFile(out + "/receiver.out");

  const UserSession session(static_cast<std::uint32_t>(std::stoul(std::getenv("SESSION_ID"))), name);
  // With a session given, each post below runs the helper from `innerBin` as the user, instead of
  // posting on this process's own desktop.
  const SystrayComs comms = SystrayComs::Direct(session, innerBin);
  EXPECT_TRUE(comms.IsInSession());
  EXPECT_TRUE(comms.Updated(3, 1603));
  {
    auto progress = comms.Downloading(true, 20, 60);
    EXPECT_TRUE(progress->Update(50));
  }
  const std::vector<std::string> expected = {"1037 3 1603", "1034 0 0", "1034 0 40", "1034 0 101"};
  std::vector<std::string> lines;
  // No closing message is posted in this case, so the number of lines tells when to stop waiting.
  // If the wait runs out, `lines` still holds the last state for the comparison below.
  EXPECT_TRUE(platform::testing::Eventually([&] {
    lines = core_testing::ReadLines(out + "/tray.txt");
    return lines.size() >= expected.size();
  }));
  EXPECT_EQ(lines, expected) << LogText();
  EXPECT_TRUE(Logged("[SystrayComs::Direct] Instantiating DIRECT SystrayComs with this: [repository:" +
                     std::string(innerBin) + "//session:" + session.ToJSONString() + "]"));
}

}  // namespace
