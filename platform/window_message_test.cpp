/*
 * Posts and receives window messages over real sockets. The fixture gives each test a socket path
 * in a temporary folder; a test listens there, posts through the library or through a Python child
 * process, and checks what Receive hands back. The Python route bypasses PostWindowMessage, so it
 * can send datagrams of the wrong size or run under another account. Receivers are locals of the
 * test bodies, so each one is gone before TearDown removes the folder.
 */
#include "platform/window_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

namespace {

namespace fs = std::filesystem;

class WindowMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("qvwnd" + std::to_string(getpid()));
    fs::create_directories(folder_);
    // Other accounts must be able to enter the folder, so that a refusal in AnotherUserCannotPost
    // comes from the socket's own mode and not from the folder's.
    fs::permissions(folder_, fs::perms(0755));
    path_ = (folder_ / "VqLauncherTray.window").string();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Runs Python as `account` (or as ourselves) sending `records` as raw
  // datagrams to the socket; gives Python's exit code.
  std::uint32_t PythonSends(const std::optional<platform::UserAccount>& account, const std::string& payloads) {
    platform::StartRequest request;
    // The payloads are pasted in as Python source, so they must be bytes expressions separated by
    // commas. The path travels as an argument and needs no quoting. Exit code 13 sets a refused
    // permission apart from other Python failures.
    request.argv = {"python3", "-c",
                    "import socket, struct, sys\n"
                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                    "try:\n"
                    "    for p in [" + payloads + "]:\n"
                    "        s.sendto(p, sys.argv[1])\n"
                    "except PermissionError:\n"
                    "    sys.exit(13)\n",
                    path_};
    request.user = account;
    platform::StartedProcess started;
    EXPECT_FALSE(platform::StartProcess(request, started));
    std::optional<std::uint32_t> code;
    EXPECT_FALSE(started.handle.Wait(code));
    // 255 stands for a missing exit code and matches neither 0 nor 13, the codes the tests expect.
    return code.value_or(255);
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(WindowMessages, RecordsArriveInOrderWithTheirValues) {
  platform::Error error;
  auto receiver = platform::WindowMessageReceiver::Listen(path_, error);
  ASSERT_TRUE(receiver) << error.code;
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0600));
  // The extreme values show a lost high half or a lost sign. The message numbers all lie below
  // 2000, which is how the read loop tells them from the numbered series.
  const std::vector<platform::WindowMessage> sent = {
      {1038, 0, 0}, {1035, 0xFFFFFFFFFFFFFFFFull, -1}, {16, 7, INT64_MIN}, {0x419, 1, INT64_MAX}};
  // Posts from two threads while the receiver reads: every record arrives,
  // each thread's in the order it posted them.
  constexpr std::uint32_t kEach = 300;
  {
    // A jthread joins when destroyed, so even an ASSERT that leaves early waits for the posters
    // before the locals they capture go away.
    std::vector<std::jthread> posters;
    posters.emplace_back([&] {
      for (const auto& message : sent) EXPECT_FALSE(platform::PostWindowMessage(path_, message));
      for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_FALSE(platform::PostWindowMessage(path_, {2000u + i, 0, 0}));
    });
    posters.emplace_back([&] {
      for (std::uint32_t i = 0; i < kEach; ++i) EXPECT_FALSE(platform::PostWindowMessage(path_, {5000u + i, 0, 0}));
    });
    std::vector<platform::WindowMessage> first;
    std::uint32_t nextA = 2000, nextB = 5000;
    for (std::uint32_t i = 0; i < sent.size() + 2 * kEach; ++i) {
      platform::WindowMessage got;
      ASSERT_FALSE(receiver->Receive(got, nullptr, 30000));
      // The ranges 2000 to 2299 and 5000 to 5299 name the posting thread. Order is checked within
      // each thread, not between them.
      if (got.message >= 5000) {
        EXPECT_EQ(got.message, nextB++);
      } else if (got.message >= 2000) {
        EXPECT_EQ(got.message, nextA++);
      } else {
        first.push_back(got);
      }
    }
    ASSERT_EQ(first.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(first[i].message, sent[i].message);
      EXPECT_EQ(first[i].wParam, sent[i].wParam);
      EXPECT_EQ(first[i].lParam, sent[i].lParam);
    }
    EXPECT_EQ(nextA, 2000 + kEach);
    EXPECT_EQ(nextB, 5000 + kEach);
  }
  EXPECT_EQ(receiver->Dropped(), 0u);
}

TEST_F(WindowMessages, NoReceiverIsNoWindow) {
  EXPECT_EQ(platform::PostWindowMessage(path_, {1038, 0, 0}).code, platform::kInvalidWindowHandle);
  {
    platform::Error error;
    auto receiver = platform::WindowMessageReceiver::Listen(path_, error);
    ASSERT_TRUE(receiver);
    // The first receiver is still alive here and holds the path.
    platform::Error second;
    EXPECT_FALSE(platform::WindowMessageReceiver::Listen(path_, second));
    EXPECT_EQ(second.code, platform::kAlreadyExists);
  }
  // The receiver took its socket with it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_EQ(platform::PostWindowMessage(path_, {1038, 0, 0}).code, platform::kInvalidWindowHandle);
  EXPECT_EQ(platform::PostWindowMessage("", {1038, 0, 0}).code, platform::kInvalidWindowHandle);
  EXPECT_TRUE(platform::WindowSocketPath("../x").empty());
  EXPECT_TRUE(platform::WindowSocketPath("").empty());
}

TEST_F(WindowMessages, WaitsEndByStopOrTime) {
  platform::Error error;
  auto receiver = platform::WindowMessageReceiver::Listen(path_, error);
  ASSERT_TRUE(receiver);
  platform::WindowMessage got;
  EXPECT_EQ(receiver->Receive(got, nullptr, 0).code, platform::kWaitTimeout);
  platform::StopEvent stop;
  // The signal may come before or during the wait; Receive has to end either way.
  std::thread stopper([&] { stop.Signal(); });
  EXPECT_EQ(receiver->Receive(got, &stop, -1).code, platform::kOperationAborted);
  stopper.join();
}

// Python, as an independent writer of the record, posts one record and two
// datagrams of the wrong size; only the record is read.
TEST_F(WindowMessages, PythonRecordIsReadAndMalformedDatagramsAreDropped) {
  platform::Error error;
  auto receiver = platform::WindowMessageReceiver::Listen(path_, error);
  ASSERT_TRUE(receiver);
  // '<IQq' packs 4 + 8 + 8 = 20 bytes without padding, so the bad datagrams hold 5 and 21 bytes.
  // The good record goes last, which makes one Receive call step over both.
  ASSERT_EQ(PythonSends(std::nullopt, "b'short', struct.pack('<IQq', 1, 2, 3) + b'x', struct.pack('<IQq', 1041, 5, -9)"),
            0u);
  platform::WindowMessage got;
  ASSERT_FALSE(receiver->Receive(got, nullptr, 10000));
  EXPECT_EQ(got.message, 1041u);
  EXPECT_EQ(got.wParam, 5u);
  EXPECT_EQ(got.lParam, -9);
  EXPECT_EQ(receiver->Dropped(), 2u);
}

// Another account can neither reach the socket nor, when the socket is
// opened to it, have its records read.
TEST_F(WindowMessages, AnotherUserCannotPost) {
  platform::testing::ScopedTestUser other;
  if (!other.Available()) GTEST_SKIP() << "needs root to make a test account";
  const auto account = platform::FindUserByName(other.Name());
  ASSERT_TRUE(account);
  platform::Error error;
  auto receiver = platform::WindowMessageReceiver::Listen(path_, error);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(PythonSends(account, "struct.pack('<IQq', 16, 0, 0)"), 13u);
  fs::permissions(path_, fs::perms(0666));
  EXPECT_EQ(PythonSends(account, "struct.pack('<IQq', 16, 0, 0)"), 0u);
  // Datagrams keep their order, so this post serves as a marker: once it is read, the other
  // account's record has already been judged and counted.
  ASSERT_FALSE(platform::PostWindowMessage(path_, {1040, 0, 0}));
  platform::WindowMessage got;
  ASSERT_FALSE(receiver->Receive(got, nullptr, 10000));
  EXPECT_EQ(got.message, 1040u);
  EXPECT_EQ(receiver->Dropped(), 1u);
}

}  // namespace
