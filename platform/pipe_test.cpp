#include "platform/pipe.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

class PlatformPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qvpipe" + std::to_string(getpid()));
    setenv("ZYLLD_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZYLLD_RUNTIME_DIR");
    std::filesystem::remove_all(folder_);
  }

  std::shared_ptr<platform::PipeListener> Listen(const std::string& name, int backlog = 255) {
    platform::Error error;
    auto listener = platform::PipeListener::Listen(platform::PipePath(name), ownUserOnly_, error, backlog);
    EXPECT_FALSE(error) << error.code;
    return listener;
  }

  static platform::PipeConnection Accept(platform::PipeListener& listener) {
    platform::PipeConnection connection;
    std::uint32_t refused = 0;
    EXPECT_FALSE(listener.Accept(connection, nullptr, -1, refused));
    return connection;
  }

  std::filesystem::path folder_;
  platform::PipePeerPolicy ownUserOnly_{false, {static_cast<std::uint32_t>(geteuid())}};
};

TEST_F(PlatformPipe, WholeMessagesCrossInBothDirections) {
  auto listener = Listen("roundtrip");
  ASSERT_TRUE(listener);
  const std::string messages[] = {"", "x", std::string(1024 * 1024, '\0') + "end", "{\"op\":\"run\"}"};
  std::thread server([&] {
    platform::PipeConnection connection = Accept(*listener);
    EXPECT_EQ(connection.PeerUid(), geteuid());
    EXPECT_EQ(connection.PeerPid(), static_cast<std::uint32_t>(getpid()));
    for (std::size_t i = 0; i < std::size(messages); ++i) {
      std::string message = "unchanged";
      ASSERT_FALSE(connection.Read(message));
      ASSERT_FALSE(connection.Write("echo:" + message));
    }
    std::string after = "unchanged";
    EXPECT_EQ(connection.Read(after).code, platform::kBrokenPipe);  // the client hung up
    EXPECT_EQ(after, "unchanged");
  });
  platform::PipeConnection client;
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath("roundtrip"), client));
  EXPECT_EQ(client.PeerUid(), geteuid());
  for (const auto& message : messages) {
    ASSERT_FALSE(client.Write(message));
    std::string answer;
    ASSERT_FALSE(client.Read(answer));
    EXPECT_EQ(answer.size(), message.size() + 5);
    EXPECT_EQ(answer, "echo:" + message);
  }
  EXPECT_FALSE(client.Flush());
  client.Close();
  server.join();
}

TEST_F(PlatformPipe, MessagesAboveTheCapAreRefused) {
  auto listener = Listen("cap");
  platform::PipeConnection client;
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath("cap"), client));
  platform::PipeConnection server = Accept(*listener);
  EXPECT_EQ(client.Write(std::string(platform::kPipeMessageCap + 1, 'a')).code, platform::kInvalidParameter);
  // A peer that announces more than the cap is cut off.
  const int raw = dup(static_cast<int>(client.PrintableValue()));
  const unsigned char header[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  ASSERT_EQ(send(raw, header, sizeof header, 0), 4);
  close(raw);
  std::string message;
  EXPECT_EQ(server.Read(message).code, platform::kInvalidData);
  EXPECT_FALSE(server.IsOpen());
}

TEST_F(PlatformPipe, AbsentAndBusyServers) {
  platform::PipeConnection client;
  EXPECT_EQ(platform::ConnectPipe(platform::PipePath("nobody"), client).code, platform::kFileNotFound);
  // A socket file with no listener behind it, as a crashed server leaves it.
  {
    auto listener = Listen("gone");
  }
  EXPECT_EQ(platform::ConnectPipe(platform::PipePath("gone"), client).code, platform::kFileNotFound);
  // A queue of one, taken: the next client is told the pipe is busy.
  auto listener = Listen("busy", 0);
  platform::PipeConnection first;
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath("busy"), first));
  platform::Error error;
  platform::PipeConnection extra;
  for (int i = 0; i < 4 && !error; ++i) error = platform::ConnectPipe(platform::PipePath("busy"), extra);
  EXPECT_EQ(error.code, platform::kPipeBusy);
}

TEST_F(PlatformPipe, StopEventEndsAWaitingAccept) {
  auto listener = Listen("stop");
  platform::StopEvent stop;
  EXPECT_FALSE(stop.IsSignalled());
  auto waiting = std::async(std::launch::async, [&] {
    platform::PipeConnection connection;
    std::uint32_t refused = 0;
    return listener->Accept(connection, &stop, -1, refused).code;
  });
  stop.Signal();
  EXPECT_EQ(waiting.get(), platform::kOperationAborted);
  EXPECT_TRUE(stop.IsSignalled());  // it stays signalled
  platform::PipeConnection connection;
  std::uint32_t refused = 0;
  EXPECT_EQ(listener->Accept(connection, &stop, -1, refused).code, platform::kOperationAborted);
  EXPECT_EQ(listener->Accept(connection, nullptr, 10, refused).code, platform::kWaitTimeout);
}

TEST_F(PlatformPipe, ClientsOfOtherAccountsAreRefused) {
  platform::Error error;
  // A listener that admits one account only; the caller is not it.
  const platform::PipePeerPolicy someoneElse{false, {4000000u}};
  auto listener = platform::PipeListener::Listen(platform::PipePath("private"), someoneElse, error);
  ASSERT_FALSE(error);
  struct stat info {};
  ASSERT_EQ(stat(platform::PipePath("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  platform::PipeConnection client;
  if (geteuid() != 0) {
    EXPECT_EQ(platform::ConnectPipe(platform::PipePath("private"), client).code, platform::kAccessDenied);
    return;
  }
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath("private"), client));  // root passes the mode
  platform::PipeConnection connection;
  std::uint32_t refused = 0;
  EXPECT_EQ(listener->Accept(connection, nullptr, -1, refused).code, platform::kAccessDenied);
  EXPECT_EQ(refused, 0u);
  EXPECT_FALSE(connection.IsOpen());
  std::string answer;
  EXPECT_EQ(client.Read(answer).code, platform::kBrokenPipe);
  EXPECT_TRUE(someoneElse.Admits(4000000u));
  EXPECT_TRUE((platform::PipePeerPolicy{true, {}}).Admits(12345u));
}

TEST_F(PlatformPipe, OneProcessServesAName) {
  auto first = Listen("shared");
  auto second = Listen("shared");
  EXPECT_EQ(first, second);  // endpoints of one process share the listener
  // Another process holding the name's lock keeps us out.
  const std::string taken = platform::PipePath("taken");
  std::filesystem::create_directories(folder_);
  const int lockFd = open((taken + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
  platform::Error error;
  EXPECT_FALSE(platform::PipeListener::Listen(taken, ownUserOnly_, error));
  EXPECT_EQ(error.code, platform::kAlreadyExists);
  close(lockFd);
}

TEST(PlatformPipePaths, NamesStayInTheRuntimeFolder) {
  setenv("ZYLLD_RUNTIME_DIR", "/tmp/rt", 1);
  EXPECT_EQ(platform::PipePath("zyl_launcher_pipe"), "/tmp/rt/zyl_launcher_pipe");
  EXPECT_EQ(platform::PipePathOfUser("p", 1000), "/tmp/rt/p");
  unsetenv("ZYLLD_RUNTIME_DIR");
  EXPECT_EQ(platform::PipePathOfUser("p", 0), "/run/Quorvane/p");
  EXPECT_EQ(platform::PipePathOfUser("p", 1000), "/run/user/1000/Quorvane/p");
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_EQ(platform::PipePathOfUser(bad, 0), "") << bad;
  }
}

}  // namespace
