// The real daemon, run in its console mode in a private tree, answering the
// Python client on its global pipe and publishing its tray block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "launcher/core/core_test_support.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/service_test_support.h"
#include "platform/temp_dir.h"
#include "platform/user_test_support.h"

namespace {

namespace fs = std::filesystem;
using core_testing::ReadFile;
using core_testing::WriteFile;
using shared_data_test::Client;
using shared_data_test::Count;
using shared_data_test::kClient;
using shared_data_test::kPython;
using shared_data_test::Output;
using shared_data_test::Quote;

class SharedDataDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::MakePrivateTemporaryFolder("orvalon", root_));
    // Other accounts reach the runtime folder (and nothing else of the tree
    // that matters here) through it.
    fs::permissions(root_, fs::perms(0755));
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    fs::create_directories(root_ + "/rt");
    fs::permissions(root_ + "/rt", fs::perms(0755));
    std::error_code ec;
    fs::create_hard_link(ORVALON_BINARY, bin_ + "/Orvalon", ec);
    if (ec) fs::copy_file(ORVALON_BINARY, bin_ + "/Orvalon");
    WriteFile(bin_ + "/data.dir", root_ + "/data\n");
    WriteFile(bin_ + "/launcher.conf", "LOGLEVEL=internal\nTEST_MODE=raw\n");
    std::map<std::string, std::string> environment{{"ZYLLD_RUNTIME_DIR", root_ + "/rt"},
                                                   {"NOTIFY_SOCKET", ""},
                                                   {"ZYLLD_DEBUG", ""},
                                                   {"TVX_LAUNCHER_SECU_HOLD", ""}};
    program_ = std::make_unique<platform::testing::StartedProgram>(std::vector<std::string>{bin_ + "/Orvalon"},
                                                                   environment, root_ + "/stdout", root_ + "/stderr");
    ASSERT_TRUE(WaitFor("[SharedData::UpdateData] Updating with: ")) << ReadFile(root_ + "/stderr");
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      const int status = program_->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(root_ + "/stderr");
      EXPECT_NE(LogText().find("[SharedData::StopCom] The communication loop is stopped."), std::string::npos);
    }
    fs::remove_all(root_);
  }

  std::string MainData() const { return root_ + "/data/Quorvane/Orvalon"; }
  std::string LogText() const { return core_testing::DaemonLogText(MainData()); }
  // The bound only keeps a broken run from hanging the suite.
  bool WaitFor(const std::string& what, std::size_t before = 0) {
    for (int i = 0; i < 3000; ++i) {
      if (Count(LogText(), what) > before) return true;
      if (program_->Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Expect(const std::string& message, const std::string& line, const std::string& user = "") {
    SCOPED_TRACE(message);
    const std::size_t before = Count(LogText(), line);
    Client("send " + root_ + "/rt/zyl_launcher_pipe " + Quote(message), user);
    EXPECT_TRUE(WaitFor(line, before)) << "missing: " << line;
  }

  std::string root_;
  std::string bin_;
  std::unique_ptr<platform::testing::StartedProgram> program_;
};

TEST_F(SharedDataDaemonTest, AnswersEachMessageTypeAndRefusesOtherUsers) {
  Expect(R"({"msgType": 6, "payload": {}})", "{INF}:[SharedData::ProcessMessage] PONG!");
  const std::string folder = root_ + "/userdata";
  fs::create_directories(folder);
  Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + folder + R"("}})",
         "[SharedData::SetPath] Trying to set the Folder [USER_DATA] to: \"" + folder + "\"");
  EXPECT_TRUE(WaitFor("[FileAndFoldersManager::SetFolder]"));
  EXPECT_NE(Output("grep -rl " + Quote(folder) + " " + MainData()).find("faf_manager.save"), std::string::npos);
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "0"}, "uuid": "r1"}})",
         "[SharedData::BindSession] There is a Rosette ID but either the process's ID <0> or the pipename <> is "
         "missing.");
  Expect(R"({"msgType": 7, "payload": {"pid": "0"}})",
         "[SharedData::FinalizeUpdate] Invalid session JSON object: [N/A]");

  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  const std::string& name = user.Name();
  Expect(R"({"msgType": 6, "payload": {}})", "{INF}:[SharedData::ProcessMessage] PONG!", name);
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "0"}, "pid": "1"}})",
         "[SharedData::BindSession] Refused: the session session<0|root> is not the sender's own", name);
  Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": "/root"}})",
         "[SharedData::SetPath] Refused: the folder \"/root\"", name);
  Expect(R"({"msgType": 7, "payload": {"pid": "1"}})",
         "[SharedData::FinalizeUpdate] Refused: the self-update is not the sender's own", name);
  EXPECT_EQ(Output("grep -rl --exclude-dir=logs '\"/root\"' " + MainData()), "");
}

TEST_F(SharedDataDaemonTest, HostileInputLeavesItAnswering) {
  const std::string pipe = root_ + "/rt/zyl_launcher_pipe";
  for (const char* message : {"{", "[]", R"({"msgType": 99999999999999999999999999999})", R"({"msgType": 1})",
                              R"({"msgType": 2, "payload": 5})", R"({"msgType": 7, "payload": {"pid": "x"}})"}) {
    Output(kPython + kClient + " send " + pipe + " " + Quote(message));
  }
  Output(kPython + kClient + " empty " + pipe);
  Output(kPython + kClient + " length " + pipe + " 4294967295");
  Output(kPython + kClient + " big " + pipe + " 1000000");
  Output(kPython + kClient + " many " + pipe + " 100");
  Expect(R"({"msgType": 6, "payload": {}})", "{INF}:[SharedData::ProcessMessage] PONG!");
  EXPECT_FALSE(program_->Ended());
}

TEST_F(SharedDataDaemonTest, TrayBlockIsReadableButNotWritableByOthers) {
  const std::string block = root_ + "/rt/VqLauncherSharedMemory";
  const std::string marker = "[SharedData::UpdateData] Updating with: ";
  const std::string log = LogText();
  const std::string line = log.substr(log.find(marker) + marker.size());
  // The stand-in server has no ports yet: version||-1||||-1.
  const std::string text = line.substr(0, line.find('\n'));
  EXPECT_EQ(text.substr(text.find("||")), "||-1||||-1") << text;
  const std::string reader = kPython + kClient + " read-block " + block;
  EXPECT_EQ(Output(reader), "size 512\ntext " + text + "\nends-with-zero True\nwritable yes\n");
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  EXPECT_EQ(Output(shared_data_test::AsUser(user.Name()) + reader),
            "size 512\ntext " + text + "\nends-with-zero True\nwritable no\n");
}

}  // namespace
