#include "launcher/process/named_pipe.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/core/launcher_core.h"
#include "launcher/process/user_extension_test_support.h"
#include "platform/process_test_support.h"
#include "platform/user_test_support.h"

namespace {

// The output and exit status of a shell command.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A client in Python that speaks the pipes' framing: a 4-byte little-endian
// length, then the bytes. It sends argv[2] and prints the answer.
const char* const kPythonClient = R"(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("refused:" + type(e).__name__)
    sys.exit(3)
data = sys.argv[2].encode()
s.sendall(struct.pack("<I", len(data)) + data)
def exactly(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            print("closed")
            sys.exit(4)
        b += c
    return b
(n,) = struct.unpack("<I", exactly(4))
print(exactly(n).decode(), end="")
)";

class NamedPipe : public ::testing::Test {
 protected:
  std::string PythonClient(const std::string& path, const std::string& message, const std::string& asUser = "") {
    const std::string script = (runtime_.Path() / "client.py").string();
    FILE* file = fopen(script.c_str(), "w");
    fputs(kPythonClient, file);
    fclose(file);
    const std::string prefix = asUser.empty() ? "" : "runuser -u " + asUser + " -- ";
    return RunCommand(prefix + "python3 " + script + " '" + path + "' '" + message + "' 2>&1").first;
  }

  process_test::ScopedRuntimeFolder runtime_;
};

TEST_F(NamedPipe, WholeMessagesBothWays) {
  const std::string messages[] = {"", "x", std::string(1024 * 1024, 'm'), "{\"op\": \"run\"}"};
  auto server = PipeServer::Create(u"qvnamed", Pipe::kDuplex);
  std::thread serving([&] {
    ASSERT_TRUE(server->Open(0xFFFFFFFFu));
    for (std::size_t i = 0; i < std::size(messages); ++i) {
      std::string message = "unchanged";
      ASSERT_TRUE(server->Read(message));
      ASSERT_TRUE(server->Write(message + "!"));
    }
    std::string last = "unchanged";
    EXPECT_FALSE(server->Read(last));  // the client hung up
    EXPECT_EQ(last, "unchanged");
    server->Close();
  });
  auto client = PipeClient::Create("qvnamed", Pipe::kDuplex);
  ASSERT_TRUE(client->Open(5000));
  EXPECT_FALSE(client->Open(5000));  // already open
  for (const auto& message : messages) {
    ASSERT_TRUE(client->Write(message));
    std::string answer;
    ASSERT_TRUE(client->Read(answer));
    EXPECT_EQ(answer, message + "!");
  }
  client->Flush();
  client->Close();
  client->Close();  // a second close only logs
  serving.join();
  EXPECT_EQ(client->ToString(), "PipeClient<" + platform::PipePath("qvnamed") + ">[0]");
}

TEST_F(NamedPipe, DroppingAnEndpointWaitsUntilThePeerHasRead) {
  auto server = PipeServer::Create(u"qvflush", Pipe::kDuplex);
  std::atomic<bool> dropped{false};
  std::thread serving([&] {
    ASSERT_TRUE(server->Open(0xFFFFFFFFu));
    ASSERT_TRUE(server->Write(std::string(64 * 1024, 'f')));
    server.reset();  // flushes first
    dropped = true;
  });
  auto client = PipeClient::Create("qvflush", Pipe::kDuplex);
  ASSERT_TRUE(client->Open(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(dropped);  // the message is still unread
  std::string message;
  ASSERT_TRUE(client->Read(message));
  EXPECT_EQ(message.size(), 64u * 1024u);
  serving.join();
  EXPECT_TRUE(dropped);
}

TEST_F(NamedPipe, EndpointsThatAreNotOpen) {
  auto client = PipeClient::Create(u"qvclosed", Pipe::kDuplex);
  std::string text = "unchanged";
  EXPECT_FALSE(client->Read(text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(client->Write("x"));
  client->Flush();
  client->Close();
  EXPECT_EQ(client->GetPath(), platform::PipePath("qvclosed"));
  // A name that would leave the runtime folder names no pipe at all.
  auto escaping = PipeClient::Create("../outside", Pipe::kDuplex);
  EXPECT_EQ(escaping->GetPath(), "");
  EXPECT_FALSE(escaping->Open(10));
}

TEST_F(NamedPipe, ClientGivesUpOnAnAbsentServer) {
  auto client = PipeClient::Create("qvabsent", Pipe::kDuplex);
  EXPECT_FALSE(client->Open(20));  // 30 tries, 2 ms apart
  EXPECT_EQ(platform::GetLastError().code, platform::kFileNotFound);
  EXPECT_EQ(client->ToString(), "PipeClient<" + platform::PipePath("qvabsent") + ">[0]");
}

TEST_F(NamedPipe, ClientRetriesWhileTheServerIsBusy) {
  // A listener whose queue holds one connection, taken by a first client.
  platform::Error error;
  const platform::PipePeerPolicy policy{false, {0, platform::CurrentUserId()}};
  auto listener = platform::PipeListener::Listen(platform::PipePath("qvbusy"), policy, error, 0);
  ASSERT_TRUE(listener);
  platform::PipeConnection first;
  ASSERT_FALSE(platform::ConnectPipe(platform::PipePath("qvbusy"), first));
  // Busy throughout: the client gives up, and says why.
  auto client = PipeClient::Create("qvbusy", Pipe::kDuplex);
  EXPECT_FALSE(client->Open(20));
  EXPECT_EQ(platform::GetLastError().code, platform::kPipeBusy);
  // Busy at first: a later try gets through once the server takes the first
  // client.
  auto opened = std::async(std::launch::async, [&] { return client->Open(200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  platform::PipeConnection accepted;
  std::uint32_t refused = 0;
  ASSERT_FALSE(listener->Accept(accepted, nullptr, -1, refused));
  EXPECT_TRUE(opened.get());
}

TEST_F(NamedPipe, CloseEndsAWaitingServer) {
  auto server = PipeServer::Create(u"qvwait", Pipe::kDuplex);
  auto waiting = std::async(std::launch::async, [&] { return server->Open(0xFFFFFFFFu); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(LauncherCore::IsStopRequested());  // only the overlapped mode asks the daemon to stop
}

TEST_F(NamedPipe, OverlappedServerStopsTheDaemonOnItsStopEventAndTimesOut) {
  auto timed = PipeServer::Create(u"qvtimed", Pipe::kDuplexOverlapped);
  EXPECT_FALSE(timed->Open(10));
  EXPECT_FALSE(timed->Open(10));  // the failed instance stays until Close
  timed->Close();

  auto server = PipeServer::Create(u"qvoverlapped", Pipe::kDuplexOverlapped);
  server->Close();  // the stop event stays set
  EXPECT_FALSE(server->Open(0xFFFFFFFFu));
  EXPECT_TRUE(LauncherCore::IsStopRequested());
  LauncherCore::ResetForTests();
}

TEST_F(NamedPipe, PythonClientWithTheSameFraming) {
  auto server = PipeServer::Create(u"qvpython", Pipe::kDuplex);
  std::thread serving([&] {
    ASSERT_TRUE(server->Open(0xFFFFFFFFu));
    std::string message;
    ASSERT_TRUE(server->Read(message));
    EXPECT_EQ(message, "{\"op\": \"ping\"}");
    ASSERT_TRUE(server->Write("pong: " + message));
  });
  EXPECT_EQ(PythonClient(platform::PipePath("qvpython"), "{\"op\": \"ping\"}"), "pong: {\"op\": \"ping\"}");
  serving.join();
}

TEST_F(NamedPipe, ClientsOfOtherAccountsAreRefusedUnlessAllAreAdmitted) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  // A server admits root and its own account: a helper's pipe is its user's.
  auto server = PipeServer::Create(u"qvprivate", Pipe::kDuplex);
  auto waiting = std::async(std::launch::async, [&] { return server->Open(0xFFFFFFFFu); });
  EXPECT_EQ(PythonClient(platform::PipePath("qvprivate"), "hello", user.Name()), "refused:PermissionError\n");
  server->Close();
  EXPECT_FALSE(waiting.get());

  // The daemon's global pipe admits every local account.
  auto global = PipeServer::Create(u"qvglobal", Pipe::kDuplex);
  global->AdmitAllLocalUsers();
  std::thread serving([&] {
    ASSERT_TRUE(global->Open(0xFFFFFFFFu));
    std::string message;
    ASSERT_TRUE(global->Read(message));
    ASSERT_TRUE(global->Write("seen " + message));
  });
  EXPECT_EQ(PythonClient(platform::PipePath("qvglobal"), "hello", user.Name()), "seen hello");
  serving.join();
}

// A server in Python, run as another account: it answers the first message
// it gets with "served" and ends (or gives up after 20 s without one).
const char* const kPythonServer = R"(
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.bind(sys.argv[1] + ".tmp")
os.chmod(sys.argv[1] + ".tmp", 0o666)
s.listen(8)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    c, _ = s.accept()
    head = c.recv(4)
    if len(head) == 4:
        (n,) = struct.unpack("<I", head)
        while n > 0:
            n -= len(c.recv(n))
        c.sendall(struct.pack("<I", 6) + b"served")
        c.close()
        break
    c.close()
)";

TEST_F(NamedPipe, ClientOfAUsersPipeAcceptsOnlyThatUsersServer) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root and useradd";
  const auto account = platform::FindUserByName(user.Name());
  ASSERT_TRUE(account);
  std::filesystem::permissions(runtime_.Path(), std::filesystem::perms(01777));
  const std::string script = (runtime_.Path() / "server.py").string();
  FILE* file = fopen(script.c_str(), "w");
  fputs(kPythonServer, file);
  fclose(file);
  const std::string path = platform::PipePathOfUser("qvusers", account->uid);
  auto server = std::async(std::launch::async, [&] {
    return RunCommand("runuser -u " + user.Name() + " -- python3 " + script + " " + path + " 2>&1");
  });
  ASSERT_TRUE(platform::testing::Eventually([&] { return std::filesystem::exists(path); }));
  // A client that expects another account's server refuses this one.
  auto wrong = PipeClient::CreateOfUser("qvusers", account->uid + 4000000u, Pipe::kDuplex);
  EXPECT_FALSE(wrong->Open(20));
  EXPECT_EQ(platform::GetLastError().code, platform::kAccessDenied);
  // The user's own server is accepted.
  auto right = PipeClient::CreateOfUser("qvusers", account->uid, Pipe::kDuplex);
  ASSERT_TRUE(right->Open(100));
  ASSERT_TRUE(right->Write("op"));
  std::string answer;
  EXPECT_TRUE(right->Read(answer));
  EXPECT_EQ(answer, "served");
  right->Close();
  wrong.reset();
  EXPECT_EQ(server.get().second, 0);
}

}  // namespace
