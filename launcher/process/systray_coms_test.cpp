/*
 * Checks the tray messenger by binding a real window socket and comparing what arrives there with
 * what was posted. Some cases post through `local_` on route 3 and read back with a receiver in
 * the same process; the cases for routes 1 and 2 start a receiver under a temporary account and
 * read the file it writes. A receiver has to be bound before the first post that is expected to
 * succeed, and WM_CLOSE has to come last, because it ends the reading. Return values and log texts
 * are checked beside the messages.
 */
#include "launcher/process/systray_coms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "launcher/process/user_extension.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/user_test_support.h"
#include "platform/window_message.h"

namespace {

namespace fs = std::filesystem;

class SystrayComsTest : public process_test::HelperTest {
 protected:
  // Receives the tray's messages in this process, as root (route 3 posts
  // into this process's own runtime folder).
  std::unique_ptr<platform::WindowMessageReceiver> TrayReceiver() {
    platform::Error error;
    auto receiver =
        platform::WindowMessageReceiver::Listen(platform::WindowSocketPath(SystrayComs::kTrayWindowClass), error);
    // A failed bind is recorded here but still gives a null pointer, which is why the callers
    // assert on the receiver before they use it.
    EXPECT_TRUE(receiver) << error.code;
    return receiver;
  }

  // The messages received until WM_CLOSE, which the test posts last.
  static std::vector<std::uint32_t> MessagesUntilClose(platform::WindowMessageReceiver& receiver) {
    std::vector<std::uint32_t> messages;
    for (;;) {
      platform::WindowMessage message;
      // A true result means that nothing could be received. The messages so far are still
      // returned, so the caller's comparison also shows how far the sequence got.
      if (receiver.Receive(message, nullptr, 30000)) {
        ADD_FAILURE() << "no WM_CLOSE";
        return messages;
      }
      // Checked before the test for WM_CLOSE, so the closing message must carry zeros as well. A
      // case that posts other parameters has to call Receive itself.
      EXPECT_EQ(message.wParam, 0u);
      EXPECT_EQ(message.lParam, 0);
      if (message.message == WM_TRAY_CLOSE) return messages;
      messages.push_back(message.message);
    }
  }

  // Starts the fake receiver of the tray's window class as `account`; it
  // writes what it receives to the returned file and ends after WM_CLOSE.
  platform::ProcessHandle StartReceiverAs(const platform::UserAccount& account, std::string& file) {
    file = (runtime_.Path() / "received.txt").string();
    platform::StartRequest request;
    request.argv = {helper_, "window", SystrayComs::kTrayWindowClass, file};
    request.user = account;
    platform::StartedProcess started;
    EXPECT_FALSE(platform::StartProcess(request, started));
    const std::string socket = platform::WindowSocketPath(SystrayComs::kTrayWindowClass);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The child binds its socket some time after StartProcess has returned, and a post before that
    // would find no window. If the deadline passes, the wait just ends and the caller's
    // expectations have to notice it.
    while (!fs::exists(fs::symlink_status(socket)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::move(started.handle);
  }

  // Polls, because another process writes the file. After 30 seconds it returns whatever is there,
  // so a missing line shows up in the caller's comparison instead of hanging the test.
  static std::vector<std::string> WaitForLines(const std::string& file, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto lines = core_testing::ReadLines(file);
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The folder need not exist: a post by route 3 runs no program from the repository.
  const SystrayComs local_{std::string("/nonexistent")};
};

TEST_F(SystrayComsTest, NamedPostsCarryTheirNumbers) {
  auto receiver = TrayReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(local_.LaunchingApplication());
  EXPECT_TRUE(local_.Unzipping());
  EXPECT_TRUE(local_.RunScript(false));
  EXPECT_TRUE(local_.RunScript(true));
  EXPECT_TRUE(local_.ShutdownSystray());
  // The order 1041, 1042 shows that `false` posts the start of a script and `true` its end. The
  // close is not in the list, since MessagesUntilClose returns before storing it.
  EXPECT_EQ(MessagesUntilClose(*receiver), (std::vector<std::uint32_t>{1035, 1036, 1041, 1042}));
  const std::string log = LogText();
  EXPECT_NE(log.find("[SystrayComs::RunScript] Posting Runscript <start> message"), std::string::npos);
  EXPECT_NE(log.find("[SystrayComs::RunScript] Posting Runscript <end> message"), std::string::npos);
  EXPECT_NE(log.find("[SystrayComs::Dispatch] Dispatch in the current session."), std::string::npos);
}

TEST_F(SystrayComsTest, SpinnerPostsItsStartAndStopOnce) {
  auto receiver = TrayReceiver();
  ASSERT_TRUE(receiver);
  {
    auto spinner = local_.Processing(true);
    EXPECT_TRUE(spinner->IsRunning());
    // Start tells whether the spinner runs now, so a repeated call gives true although it posts
    // nothing.
    EXPECT_TRUE(spinner->Start());
    auto second = spinner;  // the last reference stops it
    spinner.reset();
  }
  { auto idle = local_.Processing(false); }
  {
    auto stopped = local_.Processing(true);
    // False is the success here, since Stop tells whether the spinner still runs. The second call
    // and the destructor both find it stopped, so this block adds just one 1038 and one 1040.
    EXPECT_FALSE(stopped->Stop());
    EXPECT_FALSE(stopped->Stop());
  }
  local_.ShutdownSystray();
  // Three spinners give two pairs: the idle one was never started and has no stop to post.
  EXPECT_EQ(MessagesUntilClose(*receiver), (std::vector<std::uint32_t>{1038, 1040, 1038, 1040}));
  const std::string log = LogText();
  EXPECT_NE(log.find("[SystrayOperation::Start] This operation [SPINNER] is already running."), std::string::npos);
  EXPECT_NE(log.find("[SystrayOperation::Stop] This operation [SPINNER] is not running."), std::string::npos);
  EXPECT_NE(log.find("[Spinner::~Spinner] It's time to say goodbye."), std::string::npos);
}

TEST_F(SystrayComsTest, SpinnerWhoseStartFailedNeverPostsItsStop) {
  auto spinner = local_.Processing(true);  // no tray window yet
  EXPECT_FALSE(spinner->IsRunning());
  auto receiver = TrayReceiver();
  ASSERT_TRUE(receiver);
  // The window exists by now, so a stop posted here or by the destructor would be delivered and
  // would spoil the empty list below.
  EXPECT_FALSE(spinner->Stop());
  spinner.reset();
  local_.ShutdownSystray();
  EXPECT_TRUE(MessagesUntilClose(*receiver).empty());
  EXPECT_NE(LogText().find("[Operations::Local::PostMessageToWindow] Failed to find a window with this name: "
                           "[VqLauncherTray]"),
            std::string::npos);
}

TEST_F(SystrayComsTest, DispatchLogsSignedAndUnsignedParameters) {
  auto receiver = TrayReceiver();
  ASSERT_TRUE(receiver);
  // Both parameters have all 64 bits set, so only their types tell them apart: the unsigned one
  // must be logged as 18446744073709551615 and the signed one as -1. Cutting either to 32 bits on
  // the way would fail the checks below.
  EXPECT_TRUE(local_.Dispatch(1035, SystrayComs::kTrayWindowClass, 18446744073709551615ull, -1));
  platform::WindowMessage message;
  ASSERT_FALSE(receiver->Receive(message, nullptr, 30000));
  EXPECT_EQ(message.wParam, 18446744073709551615ull);
  EXPECT_EQ(message.lParam, -1);
  EXPECT_NE(LogText().find("[SystrayComs::Dispatch] windowsName:VqLauncherTray/label:1035/wdata:18446744073709551615/"
                           "ldata:-1"),
            std::string::npos);
  // Another window class is another socket.
  EXPECT_FALSE(local_.Dispatch(1035, "Orvalon Backbone", 0, 0));
}

// Route 1: the request's user extension (the fake helper, run as the
// session's user) posts to a receiver of that user.
TEST_F(SystrayComsTest, IndirectMessagesReachTheUsersTrayThroughItsHelper) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  UseSessions({{7, *account}});
  ASSERT_TRUE(UserExtension::Initialize());
  const auto extension = UserExtension::InitializeExtension(UserSession(7, user.Name()));
  ASSERT_TRUE(extension);
  // The messenger is given only the request, so this binding is what leads from "rid-tray" to the
  // extension of session 7. It has to be in place before the first post.
  UserExtension::Bind("rid-tray", extension);
  std::string file;
  auto receiver = StartReceiverAs(*account, file);

  const SystrayComs comms(process_test::ValidRequest("rid-tray"));
  EXPECT_TRUE(comms.IsIndirect());
  {
    auto spinner = comms.Processing(true);
    // Processing(true) has already started the spinner, so this adds no second 1038 to the file.
    spinner->Start();
    EXPECT_TRUE(comms.RunScript(false));
    EXPECT_TRUE(comms.RunScript(true));
  }
  EXPECT_TRUE(comms.LaunchingApplication());
  EXPECT_TRUE(comms.ShutdownSystray());
  std::optional<std::uint32_t> code;
  // The receiver ends after WM_CLOSE, so waiting for its exit makes sure that the file is complete
  // before it is read.
  ASSERT_FALSE(receiver.Wait(code));
  EXPECT_EQ(code, 0u);
  // 1040 follows both script messages because the spinner lives until the end of the block above.
  EXPECT_EQ(core_testing::ReadLines(file),
            (std::vector<std::string>{"1038 0 0", "1041 0 0", "1042 0 0", "1040 0 0", "1035 0 0", "16 0 0"}));
  // With the tray gone, the helper answers "no window" and the post fails.
  EXPECT_FALSE(comms.Unzipping());
  EXPECT_NE(LogText().find("[SystrayComs::Dispatch] Dispatch through UserExtention behind the rosetteID [rid-tray]."),
            std::string::npos);
  EXPECT_TRUE(UserExtension::CloseAll());
}

// Route 2: the helper program runs as the session's user with "postStatus"
// and the message's JSON object on its command line.
TEST_F(SystrayComsTest, InSessionMessagesRunTheHelperAsTheUser) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  UseSessions({{7, *account}});
  std::string file;
  auto receiver = StartReceiverAs(*account, file);
  const SystrayComs comms(helperDir_, UserSession(7, user.Name()));
  EXPECT_TRUE(comms.IsInSession());
  EXPECT_TRUE(comms.LaunchingApplication());
  // The receiver is still running here and writes in its own time, so the line is waited for.
  EXPECT_EQ(WaitForLines(file, 1), (std::vector<std::string>{"1035 0 0"}));
  EXPECT_TRUE(local_.ShutdownSystray());  // root may post to the user's tray
  std::optional<std::uint32_t> code;
  ASSERT_FALSE(receiver.Wait(code));
  EXPECT_EQ(code, 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("[SystrayComs::Dispatch] Dispatch inside this Session [session<7|" + user.Name() + ">]."),
            std::string::npos);
  // The object's JSON text is one argument as it is.
  EXPECT_NE(log.find("postStatus, {\"wnd\": \"VqLauncherTray\", \"label\": \"1035\", \"lparam\": \"0\", "
                     "\"wparam\": \"0\"}]"),
            std::string::npos)
      << log;
}

TEST_F(SystrayComsTest, StartSystrayNeedsTheTrayProgram) {
  // The web request's messenger looks for the program in the daemon's folder.
  const SystrayComs indirect(process_test::ValidRequest("rid-none"));
  EXPECT_EQ(indirect.GetSystrayExePath(), indirect.GetRepository() + "/Lumivane");

  // A repository without the tray program runs nothing.
  const std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  const SystrayComs missing(empty);
  EXPECT_FALSE(missing.StartSystray());
  EXPECT_NE(LogText().find("[SystrayComs::StartSystray] The Systray executable does not exist here: \"" +
                           missing.GetSystrayExePath() + "\""),
            std::string::npos);

  // A stand-in tray program in a repository of the current session runs.
  const std::string repository = root_ + "/repository";
  fs::create_directories(repository);
  const std::string marker = root_ + "/tray-started";
  // `$#` is the number of arguments, so reading "0" back from the marker proves both that the
  // program ran and that it was launched without arguments.
  core_testing::WriteFile(repository + "/Lumivane", "#!/bin/sh\necho \"$#\" > " + marker + "\n");
  fs::permissions(repository + "/Lumivane", fs::perms(0755));
  const SystrayComs local(repository);
  EXPECT_TRUE(local.StartSystray());
  // The script is a process of its own and may write the marker only after StartSystray has
  // returned.
  EXPECT_EQ(WaitForLines(marker, 1), (std::vector<std::string>{"0"}));
}

}  // namespace
