// The real daemon, run in its console mode in a private tree, answering the
// Python client on its global pipe and publishing its tray block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/core/log_limits.h"
#include "launcher/process/shared_data.h"
#include "launcher/process/shared_data_test_support.h"
#include "platform/free_port_test_support.h"
#include "platform/program_link_test_support.h"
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
    platform::testing::LinkOrCopyProgram(ORVALON_BINARY, bin_ + "/Orvalon");
    WriteFile(bin_ + "/data.dir", root_ + "/data\n");
    WriteFile(bin_ + "/server.port.http", platform::testing::FreePortFileText());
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
  // The bound only keeps a broken run from hanging the suite. It is a time,
  // not a number of tries: each try rereads the whole log, which a flood
  // makes large.
  bool WaitFor(const std::string& what, std::size_t before = 0) {
    return WaitForCount(what, before + 1, std::chrono::seconds(30));
  }
  void Expect(const std::string& message, const std::string& line, const std::string& user = "") {
    SCOPED_TRACE(message);
    const std::size_t before = Count(LogText(), line);
    Client("send " + root_ + "/rt/zyl_launcher_pipe " + Quote(message), user);
    EXPECT_TRUE(WaitFor(line, before)) << "missing: " << line;
  }

  std::string Pipe() const { return root_ + "/rt/zyl_launcher_pipe"; }
  std::string SaveFile() const { return MainData() + "/faf_manager.save"; }
  // The daemon's resident memory, in KiB.
  long ResidentKiB() const {
    const std::string status = ReadFile("/proc/" + std::to_string(program_->Pid()) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
  // Bytes of every log file the daemon has written.
  std::uintmax_t LogBytes() const {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(MainData() + "/logs")) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  }
  // Waits until `what` stands in the log at least `count` times.
  // Gives up at once when the daemon has ended: its log grows no more, and
  // rereading a large log for a minute would only hide the failure.
  bool WaitForCount(const std::string& what, std::size_t count,
                    std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    for (const auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (Count(LogText(), what) >= count) return true;
      if (program_->Ended()) return Count(LogText(), what) >= count;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string root_;
  std::string bin_;
  std::unique_ptr<platform::testing::StartedProgram> program_;
};

// Accounts other than the test user's: numbers no account has (setpriv runs
// the client under them all the same).
const char* const kBareUids[] = {"54321", "54322", "54323", "54324"};
const std::string kPong = "{INF}:[SharedData::ProcessMessage] PONG!";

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
         "[SharedData::SetPath] Refused: the folder [USER_DATA]", name);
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

// Every message of a burst of clients is handled: the listening socket lives
// as long as the listening loop, never shorter, so no client waiting in its
// queue is dropped.
TEST_F(SharedDataDaemonTest, EveryClientOfABurstIsAnswered) {
  const std::size_t before = Count(LogText(), kPong);
  EXPECT_EQ(Client("count " + Pipe() + " 1500"), "failed 0\n");
  EXPECT_TRUE(WaitForCount(kPong, before + 1500));
  EXPECT_EQ(Count(LogText(), kPong), before + 1500);
}

// The folders the daemon (root) writes below are machine-wide: no ordinary
// account moves them, neither with a folder of its own nor relative to
// another folder, and the save file stays as it was.
TEST_F(SharedDataDaemonTest, OrdinaryAccountsCannotMoveTheDataFolders) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  const std::string saved = fs::exists(SaveFile()) ? ReadFile(SaveFile()) : std::string("(none)");
  for (const std::string& account : {user.Name(), std::string(kBareUids[0])}) {
    SCOPED_TRACE(account);
    const std::string folder = root_ + "/owned_by_" + account;
    fs::create_directories(folder);
    ASSERT_EQ(std::system(("chown " + account + " " + folder).c_str()), 0);
    const std::string refused = "[SharedData::SetPath] Refused: ";
    Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + folder + R"("}})", refused, account);
    Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "refItem": "MAIN_DATA", "relPath": ".."}})",
           refused, account);
    Expect(R"({"msgType": 3, "payload": {"targetItem": "MAIN_DATA", "path": ")" + folder + R"("}})", refused, account);
  }
  EXPECT_EQ(fs::exists(SaveFile()) ? ReadFile(SaveFile()) : std::string("(none)"), saved);
}

// Connections that announce more than a message may hold are refused before
// anything is allocated; connections that send nothing are closed at the
// message's deadline; and while ordinary accounts hold every place they may
// have, a message of root still gets through.
TEST_F(SharedDataDaemonTest, IdleAndOversizedConnectionsAreBounded) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  const long memoryBefore = ResidentKiB();
  EXPECT_EQ(Client("announce " + Pipe() + " 8 16777216", user.Name()), "closed 8\n");
  EXPECT_EQ(Client("announce " + Pipe() + " 8 16777216", kBareUids[0]), "closed 8\n");
  EXPECT_LT(ResidentKiB() - memoryBefore, 10 * 1024);

  // Four accounts with eight idle connections each: more than all ordinary
  // accounts together may hold.
  const std::size_t handled = Count(LogText(), "[SharedData::ComSubThread] Start to handle the pipe");
  std::vector<std::string> outputs;
  for (const char* uid : kBareUids) {
    outputs.push_back(root_ + "/idle_" + uid);
    const std::string command = shared_data_test::AsUser(uid) + kPython + kClient + " idle " + Pipe() + " 8 > " +
                                outputs.back() + " 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  EXPECT_TRUE(WaitForCount("[SharedData::ComSubThread] Start to handle the pipe",
                           handled + static_cast<std::size_t>(SharedData::kMaxOrdinaryThreads)));
  Expect(R"({"msgType": 6, "payload": {}})", kPong);
  for (const std::string& output : outputs) {
    // The client may write its line in pieces (unbuffered output): it is
    // read once it is whole.
    const auto whole = [&output] {
      const std::string text = ReadFile(output);
      return !text.empty() && text.back() == '\n';
    };
    for (int i = 0; i < 3000 && !whole(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(output), "closed 8\n") << output;
  }
  EXPECT_LE(Count(LogText(), "[SharedData::ComSubThread] Start to handle the pipe"),
            handled + 1 + static_cast<std::size_t>(SharedData::kMaxOrdinaryThreads));
}

// One local user cannot fill the disk through the daemon's log: a flood of
// the largest messages logs a short prefix of each, and a flood of
// connections beyond the account's share logs few of its refusals.
TEST_F(SharedDataDaemonTest, FloodsGrowTheLogOnlyABoundedAmount) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  const std::uintmax_t before = LogBytes();
  const auto started = std::chrono::steady_clock::now();
  const std::string sent = Client("flood " + Pipe() + " 10 " + std::to_string(SharedData::kMaxMessageSize), user.Name());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(sent.rfind("sent ", 0), 0u) << sent;
  EXPECT_GT(std::stoi(sent.substr(5)), 0);
  // A rate, not a volume: it holds however fast the build logs. (Twice the
  // account's share, for the daemon's own lines beside it.)
  const double allowed = 2.0 * (LogLimits::kCallerBurstBytes + LogLimits::kCallerBytesPerSecond * seconds);
  EXPECT_LT(static_cast<double>(LogBytes() - before), allowed) << seconds << " s";

  // The churn starts once the account holds its whole share: a connection
  // the daemon takes in is logged under the account, and a churn that came
  // first would spend the account's log share on those lines, leaving the
  // refusals out.
  const std::string idle = root_ + "/idle";
  // Made by the account, in a folder of its own.
  const std::string ready = root_ + "/ready/idle";
  fs::create_directories(root_ + "/ready");
  ASSERT_EQ(chown((root_ + "/ready").c_str(), std::stoi(kBareUids[1]), std::stoi(kBareUids[1])), 0);
  ASSERT_EQ(std::system((shared_data_test::AsUser(kBareUids[1]) + kPython + kClient + " idle " + Pipe() + " " +
                         std::to_string(SharedData::kMaxPerSender) + " " + ready + " > " + idle + " 2>&1 &")
                            .c_str()),
            0);
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready)) << ReadFile(idle);
  const std::string refused = "[SharedData::ComLoop] Refused a connection of the account [" + std::string(kBareUids[1]);
  const std::string churn = Client("churn " + Pipe() + " 3000", kBareUids[1]);
  EXPECT_TRUE(WaitFor(refused));
  EXPECT_EQ(churn, "made 3000\n");
  EXPECT_LT(Count(LogText(), refused), 100u);
}

// Text that is not JSON leaves nothing of itself on the daemon's standard
// output beyond the log lines that quote it (the console shows the same
// lines as the log file here).
TEST_F(SharedDataDaemonTest, StrayBytesOfAMessageNeverReachTheConsole) {
  const std::string marker = "qq@@not-json@@";
  Expect(marker, "[SharedData::ProcessMessage] Failed to parse this JSON: [" + marker + "]");
  const std::string log = LogText();
  EXPECT_EQ(Count(log, marker), 2u);  // its content line and its error line
  EXPECT_EQ(Count(ReadFile(root_ + "/stdout"), marker), Count(log, marker));
  EXPECT_EQ(Count(ReadFile(root_ + "/stdout"), "qq"), Count(log, "qq"));
}

TEST_F(SharedDataDaemonTest, TrayBlockIsReadableButNotWritableByOthers) {
  const std::string block = root_ + "/rt/VqLauncherSharedMemory";
  const std::string marker = "[SharedData::UpdateData] Updating with: ";
  const std::string log = LogText();
  const std::string line = log.substr(log.find(marker) + marker.size());
  // No HTTPS port; the default host name; the HTTP port of the port file.
  const std::string text = line.substr(0, line.find('\n'));
  std::string port = ReadFile(bin_ + "/server.port.http");
  port.pop_back();
  EXPECT_EQ(text.substr(text.find("||")), "||-1||launcher.quorvane.com||" + port) << text;
  const std::string reader = kPython + kClient + " read-block " + block;
  EXPECT_EQ(Output(reader), "size 512\ntext " + text + "\nends-with-zero True\nwritable yes\n");
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  EXPECT_EQ(Output(shared_data_test::AsUser(user.Name()) + reader),
            "size 512\ntext " + text + "\nends-with-zero True\nwritable no\n");
}

// The daemon's data folder on a small file system of its own (a tmpfs in a
// private mount namespace), full and then read-only: SetPath is answered
// "not stored", the save file keeps the folder it held, and the daemon keeps
// working in that folder (its table is never set to the new one: the
// console, which copies the log, shows no such change).
TEST(SharedDataDaemonSmallDisk, ASetPathItCannotStoreChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system in a mount namespace";
  shared_data_test::DaemonOnSmallDisk daemon(ORVALON_BINARY, "1m");
  ASSERT_TRUE(daemon.Started()) << daemon.Errors();
  const auto setPath = [&](const std::string& folder) {
    fs::create_directories(folder);
    return Client("ask " + daemon.Pipe() + " " +
                  Quote(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + folder + R"("}})"));
  };
  const std::string kept = daemon.Root() + "/kept";
  ASSERT_EQ(setPath(kept), "{\"rc\": 0}\n");
  const std::string saved = ReadFile(daemon.SaveFile());
  ASSERT_NE(saved.find(kept), std::string::npos);
  ASSERT_TRUE(daemon.WaitForConsole("[FileAndFoldersManager::Put] Setting [8] to [(0|" + kept + ")"));

  daemon.Fill();
  const std::string moved = daemon.Root() + "/moved";
  EXPECT_EQ(setPath(moved), "{\"rc\": 3}\n");
  EXPECT_EQ(ReadFile(daemon.SaveFile()), saved);
  ASSERT_TRUE(daemon.FreeAndMakeTheTableReadOnly());
  EXPECT_EQ(setPath(moved + "2"), "{\"rc\": 3}\n");
  EXPECT_EQ(ReadFile(daemon.SaveFile()), saved);
  EXPECT_TRUE(daemon.WaitForConsole("[FileAndFoldersManager::SetFolder] The folder [8] is left as it was", 2));
  EXPECT_EQ(daemon.Console().find("[FileAndFoldersManager::Put] Setting [8] to [(0|" + moved), std::string::npos);

  const int status = daemon.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.Errors();
}

}  // namespace
