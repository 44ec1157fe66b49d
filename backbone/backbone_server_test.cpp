// The helper's pipe server as another process sees it: the test server
// program (Backbone::Start with stand-in operations) driven by a Python
// client with its own framing code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backbone/backbone_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/process_test_support.h"

namespace {

namespace fs = std::filesystem;
using shared_data_test::AsUser;
using shared_data_test::Count;
using shared_data_test::Output;
using shared_data_test::Quote;

const std::string kClient = std::string(TEST_SOURCE_DIR) + "/backbone/backbone_client.py";
const char* const kPipe = "userExt_42_1700000000";

class BackboneServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bbserverXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Reachable for the other account of the refusal test; the socket's own
    // mode and the peer check decide who gets in.
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ + "/runtime");
    fs::permissions(root_ + "/runtime", fs::perms(0755));
    setenv("QMB_TVX_TMP", root_.c_str(), 1);
    setenv("ZYLLD_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
  }

  void TearDown() override {
    if (server_.IsValid() && !stopped_) {
      server_.Kill();
      std::optional<std::uint32_t> ignored;
      server_.Wait(ignored);
    }
    unsetenv("QMB_TVX_TMP");
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void StartServer(const std::string& deadlineMs = "") {
    std::vector<std::string> argv{BACKBONE_TEST_SERVER, kPipe};
    if (!deadlineMs.empty()) argv.push_back(deadlineMs);
    server_ = platform::testing::StartProgram(argv);
    ASSERT_TRUE(platform::testing::Eventually([this] { return fs::exists(Socket()); }));
  }

  std::string Socket() const { return root_ + "/runtime/" + kPipe; }

  std::string Client(const std::string& arguments, const std::string& user = "") {
    return Output(AsUser(user) + shared_data_test::kPython + kClient + " " + Quote(Socket()) + " " + arguments +
                  " 2>&1");
  }

  // Stops the server with "STOP" and gives its exit code.
  std::uint32_t StopServer() {
    const std::string stop = Client("stop");
    EXPECT_NE(stop.find("PASSED"), std::string::npos) << stop;
    stopped_ = true;
    return platform::testing::ExitCodeOf(server_);
  }

  std::string LogText() const { return backbone_test::LogText(root_); }

  std::size_t TokenFiles() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry :
         fs::directory_iterator(root_ + "/LauncherData/Quorvane/Orvalon/InternalData/Token", ec)) {
      (void)entry;
      ++count;
    }
    return count;
  }

  // The resident size of the server in KiB.
  long ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(server_.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  std::string root_;
  platform::ProcessHandle server_;
  bool stopped_ = false;
};

TEST_F(BackboneServerTest, RepliesToTheTableAndStopsOnStop) {
  StartServer();
  EXPECT_EQ(TokenFiles(), 1u);
  const std::string table = Client("table");
  EXPECT_NE(table.find("PASSED"), std::string::npos) << table;
  EXPECT_NE(LogText().find("[Backbone::Process] Cannot build requestInfo from JSON: nullptr"), std::string::npos);
  EXPECT_EQ(StopServer(), 0u);
  EXPECT_EQ(TokenFiles(), 0u);
  EXPECT_NE(LogText().find("[Backbone::Start] Main function ended! (rc = 0)"), std::string::npos);
}

TEST_F(BackboneServerTest, FiftyClientsTimesTwentyRequestsAreEachAnsweredWithTheirOwn) {
  StartServer();
  const std::string flood = Client("flood 50 20");
  EXPECT_NE(flood.find("sent 1000 answered 1000 matched 1000"), std::string::npos) << flood;
  EXPECT_NE(flood.find("PASSED"), std::string::npos) << flood;
  EXPECT_EQ(StopServer(), 0u);
}

TEST_F(BackboneServerTest, ALengthHeaderOfTwoGiBIsRefusedBeforeAllocation) {
  StartServer();
  // A first request, so the resident size is measured on a warm server.
  EXPECT_NE(Client("gone 1").find("PASSED"), std::string::npos);
  const long before = ResidentKiB();
  const std::string huge = Client("huge");
  EXPECT_NE(huge.find("PASSED"), std::string::npos) << huge;
  const long after = ResidentKiB();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_NE(Client("gone 1").find("PASSED"), std::string::npos);  // still serving
  EXPECT_EQ(StopServer(), 0u);
}

TEST_F(BackboneServerTest, ASilentClientIsDroppedAtTheDeadlineWhileOthersAreServed) {
  // A deadline that leaves a loaded machine room to serve the others first.
  StartServer("4000");
  const std::string silent = Client("silent 4");
  EXPECT_NE(silent.find("PASSED"), std::string::npos) << silent;
  EXPECT_NE(LogText().find("[Backbone::ThreadFunc] Failed to read data from the pipe!"), std::string::npos);
  EXPECT_EQ(StopServer(), 0u);
}

TEST_F(BackboneServerTest, ClientsThatLeaveBeforeTheReplyDoNotHurtTheServer) {
  StartServer();
  const std::string gone = Client("gone 100");
  EXPECT_NE(gone.find("PASSED"), std::string::npos) << gone;
  EXPECT_EQ(StopServer(), 0u);
}

TEST_F(BackboneServerTest, AnotherAccountIsRefusedBeforeAByteIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  StartServer();
  // Open the socket's mode, so only the peer check stands in the way.
  ASSERT_EQ(::chmod(Socket().c_str(), 0666), 0);
  const std::string refused = Client("refused", "65534");
  EXPECT_NE(refused.find("PASSED"), std::string::npos) << refused;
  // The refused socket is closed before the refusal is logged, so the client
  // can be done before the line is there.
  EXPECT_TRUE(platform::testing::Eventually(
      [this] { return LogText().find("Refused a client of the account [65534]") != std::string::npos; }));
  const std::string log = LogText();
  EXPECT_EQ(log.find("intruder"), std::string::npos);
  EXPECT_EQ(Count(log, "BEGIN PROCESSING MESSAGE"), 0u);
  // With the socket's own mode, the account does not even reach it.
  ASSERT_EQ(::chmod(Socket().c_str(), 0600), 0);
  const std::string closed = Client("refused", "65534");
  EXPECT_NE(closed.find("refused at connect"), std::string::npos) << closed;
  EXPECT_EQ(StopServer(), 0u);
}

}  // namespace
