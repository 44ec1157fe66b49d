// The daemon's shared state in this process: its global pipe with Python as
// the client (as root and as a test account), the URL store "data.shared"
// read back by Python, and the tray block read by a Python mmap reader.
#include "launcher/process/shared_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "launcher/core/core_test_support.h"
#include "launcher/core/file_and_folders_manager.h"
#include "launcher/process/shared_data_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/foundation/installer_version.h"
#include "launcher/process/update_program.h"
#include "launcher/process/user_extension.h"
#include "platform/free_port_test_support.h"
#include "platform/named_lock.h"
#include "platform/process.h"
#include "platform/process_test_support.h"
#include "platform/service_test_support.h"
#include "platform/session.h"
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

// Fixture for tests that run the daemon's shared state inside the test process while Python
// clients talk to it from outside. Results are mostly observed through the log: a test counts a
// line, sends a message and waits for one more of that line.
class SharedDataTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    core_testing::CoreTest::SetUp();
    // The test account reaches the runtime folder through the tree.
    fs::permissions(root_, fs::perms(0755));
    // The pipe, the tray block and the update marker are all looked for in this folder, so each
    // test works apart from a daemon installed on the machine.
    runtime_ = root_ + "/rt";
    fs::create_directories(runtime_);
    // Set by hand because the mode given by create_directories is cut down by the umask, and the
    // test account must be able to enter the folder.
    fs::permissions(runtime_, fs::perms(0755));
    // Set before Initialize and before any Start, so that what the daemon creates lands where
    // PipePath looks for it.
    setenv("ZYLLD_RUNTIME_DIR", runtime_.c_str(), 1);
    // The tests wait for debug lines in the log, so the level is written to the configuration
    // before Initialize.
    WriteFile(moduleDir_ + "/launcher.conf", "LOGLEVEL=internal\n");
    WriteFile(moduleDir_ + "/server.port.http", platform::testing::FreePortFileText());
    PointTo(base_);
    LauncherCore::ResetForTests();
    ASSERT_TRUE(LauncherCore::Initialize(FileAndFoldersManager::kContextService, "shared_test", "", ""));
    UserExtension::ClearTables();
    // The tables and the shared state are static and outlive a fixture object, so they are emptied
    // both here and in TearDown.
    SharedData::ResetForTests();
  }
  void TearDown() override {
    // Goes first, while the core, its log and the runtime folder's variable are still in place;
    // they are taken away further down.
    SharedData::ResetForTests();
    UserExtension::ClearTables();
    platform::SetSessionProvider(nullptr);
    LauncherCore::ResetForTests();
    unsetenv("ZYLLD_RUNTIME_DIR");
    core_testing::CoreTest::TearDown();
  }

  std::string LogText() const { return ReadFile(Logger::GetFilePath()); }
  std::string Tail() const {
    // Only the last 4000 bytes go into a failure message, which keeps it readable when the log is
    // long.
    const std::string text = LogText();
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }
  // Waits until the log holds `what` more than `before` times; the bound only
  // keeps a broken run from hanging the suite.
  bool WaitFor(const std::string& what, std::size_t before = 0) {
    // 3000 turns of 10 ms give at least 30 s. The comparison is strict: with `before` at 2, the
    // third occurrence ends the wait. The log is read anew on each turn because other threads are
    // still writing to it.
    for (int i = 0; i < 3000; ++i) {
      if (Count(LogText(), what) > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string PipePath() const { return runtime_ + "/" + SharedData::kPipeName; }
  // Sends one message and waits for the line it must give.
  void Expect(const std::string& message, const std::string& line, const std::string& user = "") {
    SCOPED_TRACE(message);
    // Counted before the message is sent. Several tests expect the same line more than once, and a
    // count taken afterwards could already include the new line, or an old line could pass for it.
    const std::size_t before = Count(LogText(), line);
    Client("send " + PipePath() + " " + Quote(message), user);
    EXPECT_TRUE(WaitFor(line, before)) << "missing: " << line << "\n" << Tail();
  }
  // Used after a refusal or a bad message as proof that the communication loop still takes clients
  // and handles what they send.
  void Ping(const std::string& user = "") { Expect(R"({"msgType": 6, "payload": {}})", "PONG!", user); }

  std::string runtime_;
};

// Sends one message after another through the same running loop, so each step also shows that the
// one before did not end it.
TEST_F(SharedDataTest, EachMessageTypeAndItsLines) {
  ASSERT_TRUE(SharedData::Start());
  EXPECT_TRUE(SharedData::IsStarted());
  Expect(R"({"payload": {}, "msgType": 6})", "[SharedData::ProcessMessage] PONG!");
  // A fractional type is cut to its whole part, 6.5 to 6, and a ping needs no payload.
  Expect(R"({"msgType": 6.5})", "[SharedData::ProcessMessage] PONG!");
  // The type must be a JSON number; a string holding a digit is reported as if the field were
  // absent.
  Expect(R"({"msgType": "6"})", "[SharedData::ProcessMessage] Mandatory field [msgType] not found !");
  Expect(R"({"msgType": 4})", "[SharedData::ProcessMessage] Unknown operation data: {\"msgType\": 4}");
  Expect(R"({"msgType": 3, "payload": {"path": "/x"}})", "[SharedData::SetPath] Missing field [targetItem] !");
  // A bind with a rosetteId but no helper process.
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "7"}, "uuid": "r1"}})",
         "[SharedData::BindSession] There is a Rosette ID but either the process's ID <0> or the pipename <> is "
         "missing.");
  // There is no session in this payload, which the log shows as N/A. The process id is logged as
  // received and as converted, which is checked below.
  Expect(R"({"msgType": 7, "payload": {"pid": "0"}})",
         "[SharedData::FinalizeUpdate] Invalid session JSON object: [N/A]");
  // Read once after the last Expect, so it holds the lines of every message sent above.
  const std::string log = LogText();
  EXPECT_NE(log.find("[SharedData::ComSubThread] ################### BEGIN MESSAGE ["), std::string::npos);
  // The logged content is the message as it was sent, with payload still ahead of msgType.
  EXPECT_NE(log.find("[SharedData::ProcessMessage] Content: {\"payload\": {}, \"msgType\": 6}"), std::string::npos);
  EXPECT_NE(log.find("[SharedData::FinalizeUpdate] Base pid [0] converted to [0]"), std::string::npos);
}

TEST_F(SharedDataTest, FolderRedefinitionReachesTheSaveFile) {
  ASSERT_TRUE(SharedData::Start());
  const std::string folder = root_ + "/userdata";
  fs::create_directories(folder);
  Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + folder + R"("}})",
         "[SharedData::SetPath] Trying to set the Folder [USER_DATA] to: \"" + folder + "\"");
  std::string path;
  // The awaited line says only that the daemon is trying, so the folder may change a little later.
  // The loop polls for up to about 30 s and leaves as soon as the new path is seen.
  for (int i = 0; i < 3000 && path != folder; ++i) {
    FileAndFoldersManager::GetFolder(FileAndFoldersManager::GetFolderIdFromName("USER_DATA"), path, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(path, folder);
  // grep -rl prints the names of files that contain the new path, so finding faf_manager.save in
  // its output shows that the change reached the disk as well as memory.
  EXPECT_NE(Output("grep -rl " + Quote(folder) + " " + MainData()).find("faf_manager.save"), std::string::npos);
  // Any other folder is refused, whoever asks.
  Expect(R"({"msgType": 3, "payload": {"targetItem": "MAIN_DATA", "path": "/tmp"}})",
         "[SharedData::SetPath] Refused: the folder [MAIN_DATA] is not the sender's own");
}

// SetPath is answered on its connection, so that a tray can tell its user
// what became of it; no other message is.
TEST_F(SharedDataTest, SetPathIsAnsweredDoneRefusedOrFailed) {
  ASSERT_TRUE(SharedData::Start());
  const std::string folder = root_ + "/answered";
  fs::create_directories(folder);
  platform::testing::ScopedTestUser user;
  struct Case {
    std::string message;
    std::string sender;
    std::string answer;
  };
  // This same message is used for root and for the test account, so the different answers come
  // from the sender and not from the folder.
  const std::string moveIt = R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + folder + R"("}})";
  // The codes seen here are 0 for done, 1 for refused and 2 for failed, the last from a message
  // that lacks targetItem. The ping expects the client's own words for a connection that closed
  // without a reply.
  std::vector<Case> cases = {
      {moveIt, "", R"({"rc": 0})"},
      {R"({"msgType": 3, "payload": {"targetItem": "MAIN_DATA", "path": "/tmp"}})", "", R"({"rc": 1})"},
      {R"({"msgType": 3, "payload": {"path": "/x"}})", "", R"({"rc": 2})"},
      {R"({"msgType": 6, "payload": {}})", "", "no answer"},
  };
  // An ordinary account's tray is told the daemon refused it.
  if (user.Available()) cases.push_back({moveIt, user.Name(), R"({"rc": 1})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " from " + (c.sender.empty() ? "root" : c.sender));
    // The client prints the answer followed by a line end, hence the added newline. Comparing the
    // whole output also catches a second answer or stray text.
    EXPECT_EQ(Client("ask " + PipePath() + " " + Quote(c.message), c.sender), c.answer + "\n");
  }
  // Still listening.
  Ping();
}

// A folder the daemon could not keep in its folder table (there a folder
// stands where the file should be) is answered "not stored", not "failed",
// and the daemon keeps the folder it had.
TEST_F(SharedDataTest, SetPathThatCannotBeStoredChangesNothingAndSaysSo) {
  ASSERT_TRUE(SharedData::Start());
  std::string before;
  // The folder in use before the attempt; both checks at the end compare against it.
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_USER_DATA_PATH, before, false));
  const std::string folder = root_ + "/wanted";
  fs::create_directories(folder);
  // A directory under the file's own name makes the save fail even for root, whom permission bits
  // would not stop.
  fs::create_directories(MainData() + "/InternalData/faf_manager.save");
  // Code 3 is kept apart from 2: the request was well formed and allowed, but the new folder could
  // not be written down.
  EXPECT_EQ(Client("ask " + PipePath() + " " +
                   Quote(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + folder + R"("}})")),
            "{\"rc\": 3}\n");
  std::string after;
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_USER_DATA_PATH, after, false));
  EXPECT_EQ(after, before);
  // The media folder lies under the user data folder, so it is checked too: a half-done change
  // could move one and leave the other.
  ASSERT_TRUE(FileAndFoldersManager::GetFolder(FOLDER_MEDIA_DDL_PATH, after, false));
  EXPECT_EQ(after, before + "/Media");
}

// Feeds the pipe malformed JSON, wrong types, numbers out of range and wrong lengths. Each must
// give its log line, and the closing ping shows that the loop survived them.
TEST_F(SharedDataTest, HostileInputLeavesThePipeAnswering) {
  ASSERT_TRUE(SharedData::Start());
  // Each pair is a message and a part of the line it must cause. Numbers too large for their type
  // count as bad input and are not wrapped: the 30-digit msgType is reported as not found, the
  // 30-digit session_id as invalid, and the pid 99999999999999, beyond 32 bits, shows up as <0>.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "[SharedData::ProcessMessage] Failed to parse this JSON: [not json]"},
      {"[6]", "Mandatory field [msgType] not found !"},
      {R"({"msgType": 123456789012345678901234567890})", "Mandatory field [msgType] not found !"},
      {R"({"msgType": 1})", "[SharedData::BindSession] Invalid session JSON object: [N/A]"},
      {R"({"msgType": 1, "payload": []})", "[SharedData::BindSession] Invalid session JSON object: [N/A]"},
      {R"({"msgType": 2})", "[UserSession::FromJSON] Invalid UserSession Object: NULL JSON value!"},
      {R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "123456789012345678901234567890"}}})",
       "[UserSession::FromJSON] Invalid UserSession Object: invalid attribute [session_id]"},
      {R"({"msgType": 1, "payload": {"session": {"user_name": 5, "session_id": "x"}}})",
       "missing attribute [user_name]"},
      {R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "1"}, "uuid": "u", "pid": "99999999999999", "pipename": "p"}})",
       "There is a Rosette ID but either the process's ID <0>"},
      {R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "refItem": 7}})",
       "[SharedData::SetPath] Trying to set the Folder [USER_DATA] to: \"/\""},
      {R"({"msgType": 7, "payload": {"pid": 12, "session": 3}})", "Invalid session JSON object: [3]"},
      {std::string(1000, '['), "Failed to parse this JSON"},
  };
  for (const auto& [message, line] : cases) Expect(message, line);
  // The three length cases below end in the same log line, so the count is taken again before each
  // one; otherwise an earlier line would satisfy a later wait.
  std::size_t before = Count(LogText(), "Opening pipe failed !");
  Client("empty " + PipePath());
  EXPECT_TRUE(WaitFor("[SharedData::ComSubThread] Opening pipe failed !", before));
  before = Count(LogText(), "Opening pipe failed !");
  // 4000000000 fits an unsigned 32-bit number but is above 2147483647, the largest signed one, so
  // it would turn negative if the length were handled as signed.
  Client("length " + PipePath() + " 4000000000");
  EXPECT_TRUE(WaitFor("[SharedData::ComSubThread] Opening pipe failed !", before));
  // A message longer than the limit is refused by its length, unread.
  before = Count(LogText(), "Opening pipe failed !");
  Client("big " + PipePath() + " 100000");
  EXPECT_TRUE(WaitFor("[SharedData::ComSubThread] Opening pipe failed !", before));
  // Clients beyond the pipe's queue are turned away as busy (real clients
  // try again); the daemon goes on answering.
  EXPECT_EQ(Client("many " + PipePath() + " 200").rfind("refused ", 0), 0u);
  // Sent after the crowd of clients, it shows that the queue is being served again.
  Ping();
}

// Goes through the messages by which an ordinary account could act for root or for the whole
// machine, and expects each to be refused in the log with nothing changed.
TEST_F(SharedDataTest, AnotherUserCannotSpeakForOthers) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  ASSERT_TRUE(SharedData::Start());
  const std::string& name = user.Name();
  // Shows first that this account can reach the pipe and be heard, so the refusals below come from
  // the checks on the sender and not from a failed connection.
  Ping(name);
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "0"}}})",
         "[SharedData::BindSession] Refused: the session session<0|root> is not the sender's own", name);
  Expect(R"({"msgType": 2, "payload": {"session": {"user_name": "root", "session_id": "0"}}})",
         "[SharedData::SessionClosing] Refused: the session session<0|root> is not the sender's own", name);
  // Its own name in a session of someone else's.
  const auto sessions = platform::CurrentSessionProvider()->Sessions();
  ASSERT_TRUE(sessions && !sessions->empty());
  // A real session id from the machine, sent with the account's own name: a correct name alone
  // must not be enough to bind.
  const std::string rootSession = std::to_string(sessions->front().id);
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": ")" + name + R"(", "session_id": ")" + rootSession +
             R"("}}})",
         "[SharedData::BindSession] Refused: the session session<" + rootSession + "|" + name + ">", name);
  // A folder of root's, and a folder of nobody's.
  const std::string rootFolder = root_ + "/rootdata";
  fs::create_directories(rootFolder);
  // Three folder requests follow with the same refusal line; the count is compared at the end of
  // the test.
  const std::size_t refusedBefore = Count(LogText(), "[SharedData::SetPath] Refused: the folder [USER_DATA]");
  Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + rootFolder + R"("}})",
         "[SharedData::SetPath] Refused: the folder [USER_DATA]", name);
  // Names the target by a reference folder and a relative path instead of a full path, so both
  // ways of giving a folder meet the check.
  Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "refItem": "MAIN_DATA", "relPath": "new"}})",
         "[SharedData::SetPath] Refused: the folder [USER_DATA]", name);
  // The refusal has to come before any folder is made, or a refused sender could still leave
  // directories in the daemon's data.
  EXPECT_FALSE(fs::exists(MainData() + "/new"));
  Expect(R"({"msgType": 7, "payload": {"pid": "1", "session": {"user_name": "root", "session_id": "0"}}})",
         "[SharedData::FinalizeUpdate] Refused: the self-update is not the sender's own", name);
  // Root may send this stop message, as StopAfterAStopMessageDoesNotHang shows; from another
  // account the loop must go on.
  Expect(R"({"msgType": 5})", "[SharedData::ProcessMessage] Refused: the stop of the pipe", name);
  std::string path;
  FileAndFoldersManager::GetFolder(FileAndFoldersManager::GetFolderIdFromName("USER_DATA"), path, false);
  EXPECT_NE(path, rootFolder);
  // Its own folder is refused too: the folder is the machine's, not the
  // user's.
  const std::string own = root_ + "/own";
  fs::create_directories(own);
  // Giving a folder away needs root, which is certain here because the test is skipped when no
  // account could be made.
  ASSERT_EQ(std::system(("chown " + name + " " + own).c_str()), 0);
  Expect(R"({"msgType": 3, "payload": {"targetItem": "USER_DATA", "path": ")" + own + R"("}})",
         "[SharedData::SetPath] Refused: the folder [USER_DATA]", name);
  // Exactly three more: root's folder, the relative path and the account's own folder. Each Expect
  // has waited for its line, so none is still on its way.
  EXPECT_EQ(Count(LogText(), "[SharedData::SetPath] Refused: the folder [USER_DATA]"), refusedBefore + 3);
  FileAndFoldersManager::GetFolder(FileAndFoldersManager::GetFolderIdFromName("USER_DATA"), path, false);
  EXPECT_NE(path, own);
  // Still listening.
  Ping(name);
}

// A daemon restarted while an update program holds the marker (the
// package's own scripts restart it) still knows that program from its record
// in the runtime folder: the program's child running the installed helper as
// the session's user ends the update, another process of that user cannot.
// The "installed helper" here is the Python interpreter the clients run on.
TEST_F(SharedDataTest, TheUpdateProgramsChildEndsTheUpdateAcrossARestart) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  ASSERT_TRUE(SharedData::Start());
  // The clients run on this interpreter, so they count as the installed helper. What remains to
  // tell the two senders apart is whose child they are.
  UserExtension::SetHelperProgramForTests("/usr/bin/python3");
  const std::string& name = user.Name();
  const std::string marker = runtime_ + "/Orvalon_UPDATE_MUTEX";
  // Empty files in this folder are the signals between the test and the script: the script creates
  // ready once it holds the lock, and the test creates go to let it send.
  const std::string steps = root_ + "/steps";
  fs::create_directories(steps);
  const std::string session = R"({"user_name": ")" + name + R"(", "session_id": "4242"})";
  // The update program: holds the marker, and on "go" runs a client as the
  // user that sends FinalizeUpdate with the program's own id.
  platform::testing::StartedProgram updater(
      {"/usr/bin/python3", "-c",
       "import fcntl, os, subprocess, sys, time\n"
       "marker, steps, user, client, pipe, session = sys.argv[1:7]\n"
       "f = open(marker, 'a')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
       "open(steps + '/ready', 'w').close()\n"
       "while not os.path.exists(steps + '/go'):\n    time.sleep(0.02)\n"
       "message = '{\"msgType\": 7, \"payload\": {\"pid\": \"%d\", \"session\": %s}}' % (os.getpid(), session)\n"
       "subprocess.run(['setpriv', '--reuid=' + user, '--regid=' + user, '--clear-groups', '/usr/bin/python3',"
       " client, 'send', pipe, message])\n"
       "time.sleep(120)\n",
       marker, steps, name, kClient, PipePath(), session},
      {}, root_ + "/updater.out", root_ + "/updater.out");
  // The wait also ends if the script exits early, so a failed start does not use up the whole
  // waiting time.
  ASSERT_TRUE(platform::testing::Eventually([&] { return fs::exists(steps + "/ready") || updater.Ended(); }))
      << ReadFile(root_ + "/updater.out");
  const std::string pid = std::to_string(updater.Pid());
  // Noting the program is what writes the record checked below; the restart that follows depends
  // on it.
  ASSERT_TRUE(UpdateProgram::Note(updater.Pid()));
  const std::string record = runtime_ + "/Orvalon_UPDATE_PROGRAM";
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link put there would show its own mode and
  // owner, not those of its target.
  ASSERT_EQ(::lstat(record.c_str(), &info), 0);
  // The mask 07777 takes in the set-id and sticky bits, so 0600 means that no other bit is set at
  // all.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // The restart: the daemon knows the update program from the record alone.
  UpdateProgram::ForgetInMemoryForTests();
  // The lock belongs to the script's process, so forgetting the program in this process leaves it
  // held.
  EXPECT_TRUE(platform::IsNamedObjectHeld("Orvalon_UPDATE_MUTEX"));
  // The in-memory knowledge was dropped just above, so this id can only have been read back from
  // the record.
  EXPECT_EQ(UpdateProgram::Running(), std::optional<std::uint32_t>(updater.Pid()));

  // Another process of the user: refused, the update program left running.
  const std::string message = R"({"msgType": 7, "payload": {"pid": ")" + pid + R"(", "session": )" + session + "}}";
  // Same account, same interpreter and same message as the accepted request later on; only this
  // sender is not a child of the update program.
  Expect(message, "[SharedData::FinalizeUpdate] Refused: the self-update is not the sender's own", name);
  EXPECT_FALSE(updater.Ended());
  EXPECT_TRUE(fs::exists(record));

  // The update program's child: taken; the program is given its 5 s to end
  // and then ended, its marker and record go.
  const std::size_t before = Count(LogText(), "[SharedData::FinalizeUpdate] Base pid [" + pid + "]");
  // The script looks for this file every 20 ms, then starts its client as the test account and
  // sends the message with its own process id.
  WriteFile(steps + "/go", "");
  EXPECT_TRUE(WaitFor("[SharedData::FinalizeUpdate] Base pid [" + pid + "] converted to [" + pid + "]", before))
      << Tail();
  // After its client has run, the script sleeps for 120 s, so it is still there for the daemon to
  // end.
  EXPECT_TRUE(platform::testing::Eventually([&] { return updater.Ended(); }));
  EXPECT_TRUE(platform::testing::Eventually([&] { return !fs::exists(marker); })) << Tail();
  // Checked without waiting: by the time the marker is gone, the record must be gone as well.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(UpdateProgram::Running());
  // Undone here by hand because the fixture's TearDown does not touch this setting, which is
  // static and would reach later tests.
  UserExtension::SetHelperProgramForTests("");
}

// Message threads are shared out by user: one account that opens connections and sends nothing may
// use up its own share, but not root's.
TEST_F(SharedDataTest, IdleConnectionsOfOneUserCannotHoldThePipe) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make a test account";
  ASSERT_TRUE(SharedData::Start());
  const std::string& name = user.Name();
  // popen returns at once and leaves the client running beside the test, so its connections stay
  // open during the ping and the stop.
  FILE* holder = popen((shared_data_test::AsUser(name) + kPython + kClient + " hold " + PipePath() + " 12")
                           .c_str(),
                       "w");
  ASSERT_NE(holder, nullptr);
  // The ping is sent only after the account has reached its limit; earlier it would prove nothing
  // about the limit.
  EXPECT_TRUE(WaitFor("]: its share of message threads is in use."));
  Ping();
  // The stop does not wait for the idle clients: their reads end at once.
  LauncherCore::RequestStop();
  EXPECT_TRUE(SharedData::Stop());
  // This line would mean that the stop gave up on threads still blocked in a read. Its absence
  // shows that the idle reads were ended.
  EXPECT_EQ(LogText().find("message threads still wait for their client's message."), std::string::npos);
  // pclose waits for the client to exit, so it comes after the stop, which ends the connections
  // the client holds.
  pclose(holder);
}

// A client may name any process id when it binds. If the bind fails, the daemon may end that
// process only if it is its own helper; here it is an unrelated sleep.
TEST_F(SharedDataTest, AFailedBindKillsOnlyOurHelper) {
  ASSERT_TRUE(SharedData::Start());
  platform::StartRequest request;
  request.argv = {"sleep", "60"};
  platform::StartedProcess sleeper;
  // A false value means success here, as with ReplaceFileAtomically and ReadLiveSharedBlock.
  ASSERT_FALSE(platform::StartProcess(request, sleeper));
  const std::string pid = std::to_string(sleeper.handle.Pid());
  // All fields are present and the pid is that of a live process, so the request gets past the
  // missing-field check and fails when the helper is contacted.
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "3"}, "uuid": "r", "pid": ")" +
             pid + R"(", "pipename": "helper_pipe"}})",
         "[SharedData::BindSession] Failed to start UserExtention for this session/rosetteID [session<3|root>/r] "
         "backed by this process [" + pid + "]");
  EXPECT_TRUE(WaitFor("] is not our helper of the session session<3|root>: left running."));
  // Checked after the "left running" line, when the daemon has already decided what to do with the
  // process.
  EXPECT_EQ(sleeper.handle.Status().state, platform::ProcessState::kRunning);
  // The sleep would otherwise outlive the test by up to a minute.
  sleeper.handle.Kill();
  // A pipe name that leaves the runtime folder is refused.
  Expect(R"({"msgType": 1, "payload": {"session": {"user_name": "root", "session_id": "3"}, "uuid": "r", "pid": "1", "pipename": "../x"}})",
         "[SharedData::BindSession] Refused: the pipe [../x]");
}

TEST_F(SharedDataTest, ShutdownWakesTheListeningLoop) {
  ASSERT_TRUE(SharedData::Start());
  // Makes sure the loop has served a client, so that the stop meets one at work and not one still
  // starting.
  Ping();
  LauncherCore::RequestStop();
  EXPECT_TRUE(SharedData::Stop());
  EXPECT_FALSE(SharedData::IsStarted());
  const std::string log = LogText();
  // The order matters: the loop must be woken before it can close, and Stop may report its threads
  // gone only after that.
  const char* order[] = {
      "[SharedData::StopCom] Trying to stop the communication loop by posting stop message through the main pipe...",
      "[SharedData::StopCom] Woke the communication loop up; it should stop soon...",
      "[SharedData::ComLoop] Com loop is closing...",
      "[SharedData::StopCom] The communication loop is stopped.",
      "[SharedData::Stop] All threads stopped!",
  };
  std::size_t at = 0;
  for (const char* line : order) {
    // Each search starts where the last line was found, so a line that appears only earlier in the
    // log does not count. The lines all differ, so the search cannot find the same one twice.
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
}

// A stop message and Stop both end the loop; using one after the other must neither block nor
// fail.
TEST_F(SharedDataTest, StopAfterAStopMessageDoesNotHang) {
  ASSERT_TRUE(SharedData::Start());
  Expect(R"({"msgType": 5})", "[SharedData::ProcessMessage] Stopping SharedData thread...");
  // The loop still waits for its next client; the stop wakes it.
  EXPECT_TRUE(SharedData::Stop());
  EXPECT_NE(LogText().find("[SharedData::StopCom] The communication loop already exited"), std::string::npos);
  EXPECT_NE(LogText().find("[SharedData::ComLoop] Com loop is closing..."), std::string::npos);
}

// --- The URL store ---------------------------------------------------------

class UrlStoreTest : public SharedDataTest {
 protected:
  void SetUp() override {
    SharedDataTest::SetUp();
    // The store writes its file but does not create the folder for it.
    fs::create_directories(MainData());
    file_ = MainData() + "/data.shared";
    // Also empties the static table and clears the loaded flag, so addresses saved by an earlier
    // test do not appear in this one.
    SharedData::SetDataFilePath(file_);
    // SaveRosetteUrl finds the user through the session bound to the id and gives up without one,
    // so both users are bound before any save.
    BindUser("r-alice", 1, "alice");
    BindUser("r-bob", 2, "bob");
  }
  static void BindUser(const std::string& rosetteId, std::uint32_t id, const std::string& user) {
    UserExtension::Bind(rosetteId, std::make_shared<UserExtension>(UserSession(id, user)));
  }
  // The file as Python's json module reads its first line, members in order.
  std::string PythonView() {
    // Only the first line is read, as in LoadData, and Python keeps the members in file order, so
    // the printed list shows the order too.
    return Output(kPython + "-c " +
               Quote("import json,sys; line=open(sys.argv[1]).readline(); "
                     "print(list(json.loads(line).items()))") +
               " " + file_);
  }
  std::string file_;
};

// Bob is saved first but comes second in the file, because the table is a std::map and is written
// in key order.
TEST_F(UrlStoreTest, SavesForTwoUsersInNameOrder) {
  SharedData::SaveRosetteUrl("r-bob", "https://b.example.com/p?x=1");
  SharedData::SaveRosetteUrl("r-alice", "https://a.example.com/");
  EXPECT_EQ(ReadFile(file_), "{\"alice\": \"https://a.example.com/\", \"bob\": \"https://b.example.com/p?x=1\"}\r\n");
  EXPECT_EQ(PythonView(), "[('alice', 'https://a.example.com/'), ('bob', 'https://b.example.com/p?x=1')]\n");
  struct stat info {};
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  // The trays of other users read this file, so it must be readable by them and writable by its
  // owner only.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // The same URL again writes nothing.
  const auto inode = info.st_ino;
  SharedData::SaveRosetteUrl("r-alice", "https://a.example.com/");
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  // A save replaces the file by a new one, which would have another inode. The same inode shows
  // that the unchanged URL returned before the write.
  EXPECT_EQ(info.st_ino, inode);
}

TEST_F(UrlStoreTest, RefusedUrlsAndUnknownRosetteIds) {
  // One address for each reason to refuse: a script, plain HTTP, a space in the host and a local
  // file.
  for (const char* url : {"javascript:alert(1)", "http://a.example.com/", "https://a b/", "file:///etc/passwd"}) {
    SharedData::SaveRosetteUrl("r-alice", url);
  }
  // The URL is checked before the store is loaded or written, so a refused one does not even
  // create the file.
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_NE(LogText().find("[SharedData::SaveRosetteUrl] Refused to store the URL \"javascript:alert(1)\""),
            std::string::npos);
  // The address is a good one, so only the unknown id can stop this save.
  SharedData::SaveRosetteUrl("r-nobody", "https://a.example.com/");
  EXPECT_NE(LogText().find("[SharedData::SaveRosetteUrl] No active session found!"), std::string::npos);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(UrlStoreTest, LoadsMergesAndHealsADamagedFile) {
  WriteFile(file_, "{\"carol\": \"https://c.example.com/\", \"dave\": 5, \"erin\": \"https://e.example.com/\"}\r\n"
                   "second line\r\n");
  // Loading stops at dave, whose value is a number. Carol is already in the table by then, erin is
  // not reached, and the loaded flag stays false.
  EXPECT_FALSE(SharedData::LoadData());
  EXPECT_NE(LogText().find("Expecting a JSON String as value for field: dave"), std::string::npos);
  // The flag is still false, so the save loads again, fails again, deletes the file and writes the
  // table it has: carol from the partial load plus bob. Erin is lost, as the next line expects.
  SharedData::SaveRosetteUrl("r-bob", "https://b.example.com/");
  EXPECT_EQ(PythonView(), "[('bob', 'https://b.example.com/'), ('carol', 'https://c.example.com/')]\n");
  EXPECT_NE(LogText().find("This file may have an invalid content. Deleting it..."), std::string::npos);
}

TEST_F(UrlStoreTest, ConcurrentSavesLeaveAWholeFile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // All ids are bound before the first thread starts, so the threads do nothing but save.
    BindUser("r-" + std::to_string(i), 10 + i, "user" + std::to_string(i));
  }
  for (int i = 0; i < 8; ++i) {
    // Eight threads make 20 saves each, 160 in all. Each uses its own user and a new address every
    // time, so none of them is skipped as unchanged.
    threads.emplace_back([i] {
      for (int n = 0; n < 20; ++n) {
        SharedData::SaveRosetteUrl("r-" + std::to_string(i), "https://h.example.com/" + std::to_string(n));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // One member for each user: no thread's save may drop what another has stored, and the line must
  // still parse.
  EXPECT_EQ(Output(kPython + "-c " + Quote("import json,sys; print(len(json.loads(open(sys.argv[1]).readline())))") +
                " " + file_),
            "8\n");
}

TEST_F(UrlStoreTest, AKillDuringABurstOfSavesLeavesAFileThatParses) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The child reports on `ready` once both users are saved, so the kill
    // always lands in the burst that follows, however slow the machine is.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The store runs in a process of its own, so it can be killed without ending the test.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      for (int n = 0;; ++n) {
        // Even turns save bob and odd ones alice, so after turn 1 both are in the file. The
        // changing number makes the address differ from turn to turn, which keeps the writes
        // coming.
        SharedData::SaveRosetteUrl(n % 2 ? "r-alice" : "r-bob", "https://h.example.com/" + std::to_string(n));
        if (n == 1) {
          const char one = 1;
          // _exit leaves without running the exit handlers and buffers copied from the test
          // process.
          if (write(ready[1], &one, 1) != 1) _exit(1);
          close(ready[1]);
        }
      }
    }
    // With its own copy of the write end closed, the parent's read returns 0 if the child dies
    // early, instead of waiting for ever.
    close(ready[1]);
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    // Killed somewhere in the middle of the saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    kill(child, SIGKILL);
    // Collects the child and makes sure it is gone before its file is read.
    waitpid(child, nullptr, 0);
    // Only the names are compared, since the addresses depend on when the kill came. Both names
    // must be there, because each replacement writes the whole table.
    EXPECT_EQ(Output(kPython + "-c " +
                     Quote("import json,sys; print(sorted(json.loads(open(sys.argv[1]).readline())))") + " " + file_),
              "['alice', 'bob']\n");
  }
}

// --- The tray block -----------------------------------------------------------

TEST_F(SharedDataTest, TrayTextAndItsBounds) {
  // With HTTPS off the given 8443 is left out and -1 stands in its place.
  EXPECT_EQ(SharedData::BuildTrayText("1.2.3", false, 8443, "h", 8080), "1.2.3||-1||h||8080");
  // An empty host keeps its place between two separators, which gives four bars in a row, so a
  // reader that splits on the bars still finds the HTTP port last.
  EXPECT_EQ(SharedData::BuildTrayText("1.2.3", true, 8443, "", 8080), "1.2.3||8443||||8080");
  SharedData::LocalSharedMemory block(u"VqLauncherSharedMemory", 512);
  ASSERT_TRUE(block.IsOpened());
  EXPECT_EQ(block.GetPath(), runtime_ + "/VqLauncherSharedMemory");
  // The lengths sit around the limit: 511 just fits, 512 loses one byte and 700 loses 189.
  for (std::size_t length : {511u, 512u, 700u}) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(block.Write(std::string(length, 'v')));
    const std::string content = ReadFile(block.GetPath());
    ASSERT_EQ(content.size(), 512u);
    // At most 511 bytes of text, then always a zero byte.
    EXPECT_EQ(content.substr(0, 511), std::string(511, 'v'));
    EXPECT_EQ(content[511], '\0');
  }
  // After the long texts, a short one must clear what is left of them: 5 bytes of text and 507
  // zeros make up the 512.
  ASSERT_TRUE(block.Write("short"));
  EXPECT_EQ(ReadFile(block.GetPath()), "short" + std::string(507, '\0'));
}

TEST_F(SharedDataTest, TheTrayReadsVersionPortsAndHostButCannotWrite) {
  // Run does not return until the launcher is stopped, so it gets a thread of its own while the
  // test looks at the block.
  auto run = std::async(std::launch::async, [] { return LauncherCore::Run(); });
  // The block has its text only after this update, so reading sooner could find it empty or
  // absent.
  ASSERT_TRUE(WaitFor("[SharedData::UpdateData] Updating with: "));
  auto server = LauncherCore::GetServer();
  ASSERT_TRUE(server);
  // Built from the running server's own values, since the HTTP port is picked anew for each test.
  const std::string expected =
      SharedData::BuildTrayText(ToolBox::GetLauncherInstallerVersion().version, server->httpsActive,
                                server->httpsPort, server->httpsDomain, server->httpPort);
  const std::string block = runtime_ + "/VqLauncherSharedMemory";
  std::string reader = kPython + kClient + " read-block " + block;
  // Runs as the test's own account, which owns the block and may write to it; the same command is
  // run below as an ordinary user.
  const std::string view = Output(reader);
  EXPECT_EQ(view, "size 512\ntext " + expected + "\nends-with-zero True\nwritable yes\n");
  // Live while the daemon runs, zeroed and gone once it stops.
  std::string content;
  EXPECT_FALSE(platform::ReadLiveSharedBlock(block, 512, geteuid(), content));
  // Only the start is compared, because the content may go on with the zero bytes that fill the
  // block.
  EXPECT_EQ(content.substr(0, expected.size()), expected);
  platform::testing::ScopedTestUser user;
  if (user.Available()) {
    const std::string asUser =
        Output(shared_data_test::AsUser(user.Name()) + reader);
    // Same size and text as above, but opening the block for writing must fail for an account that
    // does not own it.
    EXPECT_EQ(asUser, "size 512\ntext " + expected + "\nends-with-zero True\nwritable no\n");
  }
  EXPECT_TRUE(LauncherCore::ForcefullStop());
  // Waits for Run to return before the block is checked, so that the clearing is finished.
  EXPECT_TRUE(run.get());
  EXPECT_NE(LogText().find("[SharedData::StopSystrayCom] SharedMemory cleared"), std::string::npos);
  EXPECT_EQ(platform::ReadLiveSharedBlock(block, 512, geteuid(), content).code, platform::kNoData);
  // The file can still be read at its path, but its 512 bytes are zero, so a late reader finds no
  // old ports or host.
  EXPECT_EQ(ReadFile(block), std::string(512, '\0'));
}

}  // namespace
