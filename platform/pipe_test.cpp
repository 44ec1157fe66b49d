#include "platform/pipe.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "platform/user.h"
#include "platform/user_test_support.h"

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

// A client that sees the pipe's path may connect at once: the path appears
// only when the socket behind it already listens.
TEST_F(PlatformPipe, APipeIsListeningFromTheMomentItsPathAppears) {
  const std::string path = platform::PipePath("appears");
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> stop{false};
    std::promise<int> seen;
    std::thread client([&] {
      // Knocks as fast as it can: "no such file" until the path appears,
      // then whatever the first connection attempt that finds it gets.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int result = ENOENT;
      while (!stop.load() && result == ENOENT) {
        result = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
      }
      seen.set_value(result == ENOENT ? 0 : result);
    });
    auto listener = Listen("appears");
    auto result = seen.get_future();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) stop = true;
    client.join();
    ASSERT_EQ(result.get(), 0) << "round " << round;
    listener.reset();
  }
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

// The pipe of another account, as root connects to it: the path, the socket
// and the server must all be that account's, and nothing reaches a socket
// that a link or a foreign server puts in its place.
class PipeOfUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!user_.Available()) GTEST_SKIP() << "needs root and useradd";
    account_ = platform::FindUserByName(user_.Name());
    ASSERT_TRUE(account_);
    base_ = std::filesystem::temp_directory_path() / ("qvpou" + std::to_string(getpid()));
    std::filesystem::create_directories(base_ / "user");
    std::filesystem::permissions(base_, std::filesystem::perms(0755));
    ASSERT_EQ(chown((base_ / "user").c_str(), account_->uid, account_->gid), 0);
    std::filesystem::permissions(base_ / "user", std::filesystem::perms(0700));
  }
  void TearDown() override {
    if (listenerPid_ > 0) {
      kill(listenerPid_, SIGKILL);
      waitpid(listenerPid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  // A listening socket of root at `path`.
  static platform::UniqueFd ListenAsRoot(const std::filesystem::path& path) {
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd.Get(), 8), 0);
    return fd;
  }

  // A listener run by the test account at `path`, in a process of its own.
  void ListenAsUser(const std::filesystem::path& path) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    listenerPid_ = fork();
    if (listenerPid_ == 0) {
      if (setgid(account_->gid) != 0 || setuid(account_->uid) != 0) _exit(1);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) _exit(2);
      if (write(ready[1], "r", 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
  }

  // What a root listener got: a connection (and then how many bytes) or
  // none within the time.
  static std::string WhatReached(int listener) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 200) != 1) return "nothing";
    platform::UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[64];
    const ssize_t got = recv(connection.Get(), buffer, sizeof buffer, 0);
    return "a connection and " + std::to_string(got < 0 ? 0 : got) + " bytes";
  }

  platform::testing::ScopedTestUser user_;
  std::optional<platform::UserAccount> account_;
  std::filesystem::path base_;
  pid_t listenerPid_ = -1;
};

TEST_F(PipeOfUser, OnlyTheAccountsOwnSocketAndServerAreReached) {
  const std::filesystem::path user = base_ / "user";
  const auto rootSocket = ListenAsRoot(base_ / "root.sock");
  // A socket of root in the account's own folder, and one handed to the
  // account but still served by root.
  const auto rootInside = ListenAsRoot(user / "root-inside");
  const auto rootServed = ListenAsRoot(user / "root-served");
  ASSERT_EQ(chown((user / "root-served").c_str(), account_->uid, account_->gid), 0);
  std::filesystem::create_symlink(base_ / "root.sock", user / "link");
  std::filesystem::create_symlink(base_, user / "up");
  ASSERT_EQ(chown((base_ / "root.sock").c_str(), account_->uid, account_->gid), 0);
  // A folder others may write, holding the account's served socket.
  std::filesystem::create_directories(base_ / "open");
  std::filesystem::permissions(base_ / "open", std::filesystem::perms(0777));
  ListenAsUser(user / "own");
  std::filesystem::create_hard_link(user / "own", base_ / "open" / "own");

  struct Case {
    std::filesystem::path path;
    std::uint32_t code;
    const char* reason;  // a piece of the refusal's reason
    int listener;        // the root socket that must stay untouched, or -1
  } cases[] = {
      {user / "link", platform::kAccessDenied, "is a link", rootSocket.Get()},
      {user / "up" / "root.sock", platform::kAccessDenied, "is a link", rootSocket.Get()},
      {user / "root-inside", platform::kAccessDenied, "belongs to the account 0", rootInside.Get()},
      {user / "root-served", platform::kAccessDenied, "served by the account 0", -1},
      {base_ / "open" / "own", platform::kAccessDenied, "writable by group or others", -1},
      {user / "missing", platform::kFileNotFound, "", -1},
      {user / "own", 0, "", -1},
  };
  for (const auto& c : cases) {
    platform::PipeConnection connection;
    std::string reason;
    const platform::Error error = platform::ConnectPipeOfUser(c.path.string(), account_->uid, connection, reason);
    EXPECT_EQ(error.code, c.code) << c.path << ": " << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
    EXPECT_EQ(connection.IsOpen(), c.code == 0) << c.path;
    if (c.code == 0) {
      EXPECT_EQ(connection.PeerUid(), account_->uid);
    }
    if (c.listener >= 0) {
      EXPECT_EQ(WhatReached(c.listener), "nothing") << c.path;
    }
  }
  // The socket root served under the account's name was connected to, for
  // its credentials, and given no byte.
  EXPECT_EQ(WhatReached(rootServed.Get()), "a connection and 0 bytes");
}

}  // namespace

