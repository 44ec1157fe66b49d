/*
 * Tests the port choice, the one-time proxy set-up, the port finder, the timer and the credentials
 * file. What a process fixes once is tested in children: OncePerProcessCases has RunInChild
 * execute this program again with one disabled case selected, and the exit code brings the verdict
 * back. The credentials cases go through a fixture that points ZYLLD_RUNTIME_DIR at a fresh
 * folder, so one case does not see the files of another.
 */
#include "Sysweld/KX0HTTP.m/zyl_communication_hub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "platform/environment.h"
#include "platform/user_test_support.h"

namespace {

using namespace std::chrono_literals;

// A fixed answer lets the row for "1" expect exactly 4242 without opening a socket.
int FixedFreePort() { return 4242; }

// The rows stand on both sides of the limit: 1024 is off and 1025 is a port. 70000 does not fit a
// 16-bit port and must be off as well, like text that is no number.
TEST(ZYLCommunicationHubTest, PortFromTheVariable) {
  struct Case {
    const char* value;
    int port;
  } cases[] = {
      {nullptr, 0}, {"1", 4242}, {"1024", 0}, {"1025", 1025}, {"abc", 0}, {"-5", 0}, {"2000", 2000},
      {"70000", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZYLSysHubPortFromValue(c.value, FixedFreePort), c.port) << (c.value ? c.value : "unset");
  }
}

// The port and the environment are fixed once per process: each case runs
// in a fresh copy of this test program, with the variable given.
int RunInChild(const char* hubValue, const char* test) {
  // The child changes its own environment and then replaces itself, so neither the changes nor a
  // port already read here pass between the two.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child inherits this process's environment, so a null value has to remove the variable.
    // The proxy variables go too, or a value from the developer's shell would break the "<unset>"
    // checks.
    if (hubValue != nullptr) {
      ::setenv("ZYLCommunicationHub", hubValue, 1);
    } else {
      ::unsetenv("ZYLCommunicationHub");
    }
    ::unsetenv("http_proxy");
    ::unsetenv("QALHTTP_TYPE_PROXY");
    ::unsetenv("QALHttpProxy");
    ::unsetenv("QALHttpProxyPort");
    ::setenv("ZYL_HUB_TEST_IN_CHILD", "1", 1);
    // The cases carry the DISABLED_ prefix to stay out of a normal run, hence the extra flag. Exit
    // code 127 is reached only when the program cannot be executed, and it fails the caller's
    // comparison with 0.
    const std::string filter = std::string("--gtest_filter=ZYLCommunicationHubInProcess.") + test;
    ::execl("/proc/self/exe", "hub-test", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code; -1 keeps that from passing for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Set by RunInChild alone. It makes the in-process cases skip when someone enables disabled tests
// by hand, where an earlier test could already have fixed the port.
bool InChild() { return std::getenv("ZYL_HUB_TEST_IN_CHILD") != nullptr; }

// Tells an unset variable from one set to an empty text.
std::string Env(const char* name) {
  std::string value;
  return platform::GetEnvironmentVariable(name, value) ? value : "<unset>";
}

// Without a hub the set-up still answers 0, so 0 does not mean that a proxy was set.
TEST(ZYLCommunicationHubInProcess, DISABLED_Unset) {
  if (!InChild()) GTEST_SKIP();
  EXPECT_EQ(GetZYLCommunicationHubPort(), 0);
  EXPECT_FALSE(IsZYLCommunicationHubOn());
  EXPECT_EQ(SetZYLCommunicationHubEnv(""), 0);
  EXPECT_EQ(Env("QALHTTP_TYPE_PROXY"), "<unset>");
  EXPECT_EQ(Env("QALHttpProxyPort"), "<unset>");
}

// A second search could end at another port, while the first one may already have been passed on;
// the answer has to stay the same.
TEST(ZYLCommunicationHubInProcess, DISABLED_OnePicksAFreePortOnce) {
  if (!InChild()) GTEST_SKIP();
  const int port = GetZYLCommunicationHubPort();
  EXPECT_GT(port, 0);
  EXPECT_EQ(GetZYLCommunicationHubPort(), port);
  EXPECT_TRUE(IsZYLCommunicationHubOn());
}

TEST(ZYLCommunicationHubInProcess, DISABLED_Port2000) {
  if (!InChild()) GTEST_SKIP();
  EXPECT_EQ(GetZYLCommunicationHubPort(), 2000);
  EXPECT_EQ(SetZYLCommunicationHubEnv(""), 0);
  EXPECT_EQ(Env("QALHTTP_TYPE_PROXY"), "http=http://127.0.0.1:2000;https=http://127.0.0.1:2000");
  EXPECT_EQ(Env("DisableQalHttpClientFirstRequest"), "1");
  EXPECT_EQ(Env("QALHttpProxy"), "127.0.0.1");
  EXPECT_EQ(Env("QALHttpProxyPort"), "2000");
  EXPECT_EQ(Env("http_proxy"), "<unset>");
  // A second call changes nothing.
  EXPECT_EQ(SetZYLCommunicationHubEnv("3000"), 0);
  EXPECT_EQ(Env("QALHttpProxyPort"), "2000");
}

// The text given wins over the hub's own port 2000, and the first call decides: 4000 comes too
// late.
TEST(ZYLCommunicationHubInProcess, DISABLED_Port2000WithText3000) {
  if (!InChild()) GTEST_SKIP();
  EXPECT_EQ(SetZYLCommunicationHubEnv("3000"), 0);
  EXPECT_EQ(Env("QALHTTP_TYPE_PROXY"), "http=http://127.0.0.1:3000;https=http://127.0.0.1:3000");
  EXPECT_EQ(Env("QALHttpProxyPort"), "3000");
  EXPECT_EQ(Env("http_proxy"), "<unset>");
  EXPECT_EQ(SetZYLCommunicationHubEnv("4000"), 0);
  EXPECT_EQ(Env("QALHttpProxyPort"), "3000");
}

// The two cases for port 2000 need a child each, because both have to make the first set-up call
// of their process.
TEST(ZYLCommunicationHubTest, OncePerProcessCases) {
  if (InChild()) GTEST_SKIP();
  EXPECT_EQ(RunInChild(nullptr, "DISABLED_Unset"), 0);
  EXPECT_EQ(RunInChild("1", "DISABLED_OnePicksAFreePortOnce"), 0);
  EXPECT_EQ(RunInChild("2000", "DISABLED_Port2000"), 0);
  EXPECT_EQ(RunInChild("2000", "DISABLED_Port2000WithText3000"), 0);
}

TEST(ZYLCommunicationHubTest, FreePortFinderGivesABindablePortAndSkipsATakenOne) {
  int start = 0;
  const int port = ZYLSysFindFreeLocalPort(&start);
  ASSERT_GT(port, 0);
  // This object holds the port until the test ends, so the second search meets a port that is
  // really in use.
  QALSocketConnector taken(static_cast<std::uint16_t>(port), 10, kQALFamilyIPv4);
  ASSERT_EQ(taken.Declare("127.0.0.1"), kQALSockOk);
  // Searching upwards from just below the taken port passes over it.
  int below = port - 1;
  // With port 4000, `below` is 3999 and the first port tried is 4000 itself, which is taken; the
  // answer must lie above it.
  const int next = ZYLSysFindFreeLocalPort(&below);
  EXPECT_GT(next, port);
}

// sleep_for waits at least the time asked, so the lower bound is firm. The bounds also catch a
// wrong unit: 10 ms would read as 10 in milliseconds and as 10000000 in nanoseconds.
TEST(ZYLCommunicationHubTest, TimerMeasuresTenMilliseconds) {
  std::int64_t start = 0;
  ASSERT_EQ(ZYLSysPerfCounterStart(&start), 0);
  std::this_thread::sleep_for(10ms);
  std::int64_t elapsed = 0;
  ASSERT_EQ(ZYLSysPerfCounterElapsed(start, &elapsed), 0);
  EXPECT_GE(elapsed, 10000);
  EXPECT_LT(elapsed, 1000000);  // generous: a loaded machine may oversleep
}

// A runtime folder of its own for each credentials test.
class HubCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be an array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/hubcred.XXXXXX";
    base_ = ::mkdtemp(pattern);
    // The folder is not made here: the writer has to make it, and its mode is checked later.
    runtime_ = base_ + "/runtime";
    ::setenv("ZYLLD_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZYLLD_RUNTIME_DIR");
    std::system(("rm -rf " + base_).c_str());
  }
  // The old entry is removed first, because opening a link for writing would change its target.
  // The mode is set afterwards, since the umask limits the mode a new file gets.
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    ::unlink(path.c_str());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string base_;
  std::string runtime_;
};

TEST_F(HubCredentialsTest, WrittenPrivateAndReadBack) {
  std::string token;
  ASSERT_EQ(ZYLSysWriteHubCredentials(4100, token), 0);
  EXPECT_EQ(token.size(), 64u);
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(runtime_.c_str(), &folder), 0);
  ASSERT_EQ(::stat(ZYLSysHubCredentialsPath(4100).c_str(), &file), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the comparison is with
  // the whole mode.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  std::string read;
  ASSERT_EQ(GetZYLCommunicationHubCredentials(4100, read), 0);
  EXPECT_EQ(read, token);
  // A second write replaces the token.
  std::string second;
  ASSERT_EQ(ZYLSysWriteHubCredentials(4100, second), 0);
  EXPECT_NE(second, token);
  ASSERT_EQ(ZYLSysRemoveHubCredentials(4100), 0);
  EXPECT_NE(::access(ZYLSysHubCredentialsPath(4100).c_str(), F_OK), 0);
}

// Each refused row departs from `good` in one respect, and the last check shows that `good` itself
// passes, so a refusal comes from that one difference.
TEST_F(HubCredentialsTest, RefusedFiles) {
  std::string token;
  ASSERT_EQ(ZYLSysWriteHubCredentials(4101, token), 0);
  const std::string path = ZYLSysHubCredentialsPath(4101);
  const std::string good = "port=4101\npid=" + std::to_string(::getpid()) + "\ntoken=" + token + "\n";
  const std::string elsewhere = base_ + "/elsewhere";
  // The link's target would pass by itself, which leaves the link as the reason for the refusal.
  Write(elsewhere, good, 0600);

  // Linux gives no process id above 4194304, so 999999999 cannot be alive. The overlong row starts
  // with valid lines, so its size is what must refuse it.
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    bool link;
  } cases[] = {
      {"a link", "", 0600, true},
      {"mode 0644", good, 0644, false},
      {"mode 0640", good, 0640, false},
      {"another port", "port=4102\npid=" + std::to_string(::getpid()) + "\ntoken=" + token + "\n", 0600, false},
      {"a dead pid", "port=4101\npid=999999999\ntoken=" + token + "\n", 0600, false},
      {"a short token", "port=4101\npid=" + std::to_string(::getpid()) + "\ntoken=abc\n", 0600, false},
      {"too long", good + std::string(5000, '#'), 0600, false},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    if (c.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    } else {
      Write(path, c.content, c.mode);
    }
    // The preset text proves that a failed read empties the token.
    std::string read = "unchanged";
    EXPECT_EQ(ZYLSysReadHubCredentials(4101, read, 100), -1) << c.what;
    EXPECT_TRUE(read.empty()) << c.what;
  }
  Write(path, good, 0600);
  std::string read;
  EXPECT_EQ(ZYLSysReadHubCredentials(4101, read, 100), 0);
}

TEST_F(HubCredentialsTest, WaitsForAHubJustStarted) {
  std::thread hub([] {
    std::this_thread::sleep_for(300ms);
    std::string token;
    ZYLSysWriteHubCredentials(4103, token);
  });
  std::string read;
  const auto start = std::chrono::steady_clock::now();
  // The file appears after about 300 ms. Returning well before the 10 s limit shows that the
  // reader notices it instead of sitting out the wait.
  EXPECT_EQ(ZYLSysReadHubCredentials(4103, read, 10000), 0);
  EXPECT_EQ(read.size(), 64u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  // Destroying a thread that was not joined ends the program, so the checks above are EXPECTs,
  // which do not leave the function early.
  hub.join();
}

TEST_F(HubCredentialsTest, AnotherAccountCannotReadTheFile) {
  platform::testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  std::string token;
  ASSERT_EQ(ZYLSysWriteHubCredentials(4104, token), 0);
  // Open the way to the file for the other account; the file itself keeps
  // it out.
  ::chmod(base_.c_str(), 0755);
  ::chmod(runtime_.c_str(), 0755);
  // The groups are cleared as well, or the command would keep those of root and might read the
  // file through them.
  const std::string command = "setpriv --reuid=" + user.Name() + " --regid=" + user.Name() +
                              " --clear-groups cat " + ZYLSysHubCredentialsPath(4104) + " >/dev/null 2>&1";
  EXPECT_NE(std::system(command.c_str()), 0);
  // Listing the folder must work for the same account. Otherwise a closed path or a missing
  // setpriv could explain why the cat failed.
  const std::string control = "setpriv --reuid=" + user.Name() + " --regid=" + user.Name() +
                              " --clear-groups ls " + runtime_ + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(control.c_str()), 0);
}

TEST_F(HubCredentialsTest, RemoverLeavesAnotherHubsFile) {
  const std::string path = ZYLSysHubCredentialsPath(4105);
  std::string token;
  ASSERT_EQ(ZYLSysWriteHubCredentials(4105, token), 0);
  // Port and token are right and only the process differs, so the remover has to go by the pid in
  // the file.
  Write(path, "port=4105\npid=1\ntoken=" + token + "\n", 0600);
  EXPECT_EQ(ZYLSysRemoveHubCredentials(4105), -1);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

}  // namespace
