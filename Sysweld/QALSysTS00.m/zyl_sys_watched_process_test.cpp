/*
 * Checks argument reading, message framing, the watched child, the worker and the call queue. Some
 * tests install the child side inside the test process with a counting exit callback and talk to
 * it over loopback, either through the client (Request) or as raw bytes (Exchange). Others start a
 * separate child program, directly or under a Python parent, and follow it through the text it
 * writes to a file. The fixture gives its tests a runtime folder of their own, so app cards never
 * mix with those of the real user. Most results come from other threads or processes, so they are
 * polled with Eventually instead of being read once.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "platform/user_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `done` every 20 ms until it holds or `limit` passes.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the clock, so it is evaluated at least once even with a limit
  // of zero.
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that does not exist yet reads as an empty string, which lets callers poll for output
// before the other process has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A runtime folder of the test's own.
class WatchedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/watched.XXXXXX";
    base_ = ::mkdtemp(pattern);
    ::setenv("ZYLLD_RUNTIME_DIR", (base_ + "/runtime").c_str(), 1);
    // Orphaned watched children become this process's, so their end can be
    // read.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    ::unsetenv("ZYLLD_RUNTIME_DIR");
    ::unsetenv("ZYLSysProcessPollParent");
    std::system(("rm -rf " + base_).c_str());
  }
  // Holds everything a test writes: the runtime folder with its cards, child output and scripts.
  // TearDown deletes the whole tree.
  std::string base_;
};

// One request over loopback, as raw bytes; the reply's bytes (as many as
// arrive within the time limit, up to `wanted`).
std::string Exchange(int port, const std::string& bytes, std::size_t wanted) {
  QALSockets socket;
  // Far longer than the 2 s the child allows a message, so the outcome is decided by the child and
  // not by this side's own limit.
  socket.SetTransferTimeout(10000);
  if (socket.Connect(static_cast<std::uint16_t>(port), "127.0.0.1") != kQALSockOk) return "<no connection>";
  if (socket.BasicSend(bytes.data(), bytes.size()) != kQALSockOk) return "<not sent>";
  std::string reply(wanted, '\0');
  std::size_t have = 0;
  while (have < wanted) {
    // The length goes in as the room left and is read back as the number of bytes that arrived, so
    // a reply split over several receives is put together in order.
    std::size_t length = wanted - have;
    if (socket.BasicReceive2(reply.data() + have, length, 0) == kQALSockReceiveFailed) break;
    have += length;
  }
  // Cuts off the unused NUL filling. Without it a short reply could not be told from one that
  // really ended in NUL bytes.
  reply.resize(have);
  return reply;
}

int Request(int port, int id, const char* text) {
  ZYLSysRpcClient* client = ZYLSysRpcClient::Create(port);
  ZYLSysRpcMessage request;
  request.id = id;
  request.SetText(text);
  ZYLSysRpcMessage reply;
  const int result = ZYLSysRpcClientRequest(client, request, &reply);
  ZYLSysRpcClient::Release(client);
  // -1000 marks a failed exchange. It must differ from -1, which is a proper reply meaning that
  // the child refused the request.
  return result == 0 ? reply.id : -1000;
}

// The rows show that names match in any letter case, a name without a value is ignored, and the
// first positive value wins: "0" then "7" gives 7, "5" then "7" gives 5, and "-3" then "8" gives
// 8. Text that is no number leaves the field at 0.
TEST(ZYLSysChildArgumentsTest, ArgumentRules) {
  struct Case {
    std::vector<const char*> argv;
    int pport, ppid, cport;
  } cases[] = {
      {{"child", "--PPORT", "5000", "--ppid", "1234"}, 5000, 1234, 0},
      {{"child", "--ppid", "1234", "--pport"}, 0, 1234, 0},
      {{"child", "--pport", "0", "--pport", "7"}, 7, 0, 0},
      {{"child", "--pport", "5", "--pport", "7"}, 5, 0, 0},
      {{"child", "--Cport", "99", "--PpId", "-3", "--ppid", "8"}, 0, 8, 99},
      {{"child", "--pport", "abc"}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The vector has no terminating null pointer, so the reader must stay within the count it is
    // given.
    const ZYLSysChildArguments read = ZYLSysReadChildArguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(read.parentPort, c.pport) << c.argv[1];
    EXPECT_EQ(read.parentPid, c.ppid) << c.argv[1];
    EXPECT_EQ(read.childPort, c.cport) << c.argv[1];
  }
}

TEST(ZYLSysRpcTest, TheExitRequestIsFifteenBytesAndASizeThatDisagreesFails) {
  ZYLSysRpcMessage exit;
  exit.id = 0;
  exit.SetText("{}");
  // The text takes 3 bytes with its NUL, so L is 3 + 8 = 11 (0x0B) and the frame 4 + 11 = 15
  // bytes. The explicit 15 is needed because a plain literal would end at its first NUL.
  EXPECT_EQ(ZYLSysRpcFrame(exit), std::string("\x0B\0\0\0\0\0\0\0\x03\0\0\0{}\0", 15));
  ZYLSysRpcMessage parsed;
  // The body claims 4 text bytes, but 11 - 8 leaves only 3.
  const std::string body("\0\0\0\0\x04\0\0\0{}\0", 11);
  EXPECT_FALSE(ZYLSysRpcParse(body.data(), body.size(), false, parsed));
  // Seven bytes cannot even hold the two leading integers, which take 8.
  EXPECT_FALSE(ZYLSysRpcParse(body.data(), 7, false, parsed));
  const std::string good("\xC8\0\0\0\x03\0\0\0ok\0", 11);
  ASSERT_TRUE(ZYLSysRpcParse(good.data(), good.size(), false, parsed));
  EXPECT_EQ(parsed.id, 200);
  EXPECT_EQ(parsed.text, "ok");
  ZYLSysRpcMessage huge;
  // The text alone fills the cap, so its NUL and the 12 bytes of integers push the message over
  // it.
  huge.text.assign(kZYLSysRpcMessageCap, 'x');
  EXPECT_TRUE(ZYLSysRpcFrame(huge).empty());
}

// --- The child side in this process ------------------------------------------

std::atomic<int> g_exitCalls{0};
// The counter is atomic because the callback runs while the test's thread is waiting elsewhere. It
// is shared by the whole program, so a test that checks it sets it to 0 first.
void CountExit(int, int, int) { ++g_exitCalls; }

TEST_F(WatchedProcessTest, WithoutAParentTheCardIsPublishedAndRequestsAreAnswered) {
  std::vector<const char*> argv = {"child"};
  ZYLSysProcess::Handle handle = nullptr;
  g_exitCalls = 0;
  // Without "--ppid" the child picks a port itself and publishes a card. The null main function
  // does not stop the installation from succeeding.
  ZYLSysProcess::InstallChild(&handle, 1, const_cast<char**>(argv.data()), 1, nullptr, nullptr, CountExit, nullptr);
  ASSERT_NE(handle, nullptr);
  const int port = ZYLSysChildListenPort(handle);
  ASSERT_GT(port, 0);
  const std::string folder = ZYLSysProcess::AppCardFolder();
  const std::string card = folder + "/appcard." + std::to_string(::getpid()) + "." + std::to_string(port);
  // lstat does not follow links, so a symbolic link in the card's place would fail the
  // regular-file check below.
  struct stat st {};
  ASSERT_EQ(::lstat(card.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_EQ(Request(port, 1, "{\"pid\": 12, \"port\": 5000}"), 200);
  EXPECT_EQ(Request(port, 2, "{\"pid\": 12}"), 200);
  EXPECT_EQ(Request(port, 7, "{}"), -1);
  // Id 0 counts as the exit request only with the exact text "{}". Any other text is refused and
  // must not run the callback, as the next check confirms.
  EXPECT_EQ(Request(port, 0, "{\"x\": 1}"), -1);
  EXPECT_EQ(g_exitCalls.load(), 0);
  ZYLSysProcess::UninstallChild(&handle);
  EXPECT_EQ(handle, nullptr);
  // Uninstalling is not an exit: taking the installation down leaves the callback alone.
  EXPECT_EQ(g_exitCalls.load(), 0);
}

TEST_F(WatchedProcessTest, TheExitRequestIsAnsweredThenTheCallbackRunsOnce) {
  std::vector<const char*> argv = {"child"};
  ZYLSysProcess::Handle handle = nullptr;
  g_exitCalls = 0;
  ZYLSysProcess::InstallChild(&handle, 1, const_cast<char**>(argv.data()), 1, nullptr, nullptr, CountExit, nullptr);
  ASSERT_NE(handle, nullptr);
  const int port = ZYLSysChildListenPort(handle);
  // Raw bytes are used here so that the whole reply frame can be compared; the child answers with
  // the same 15 bytes it was sent.
  const std::string reply = Exchange(port, std::string("\x0B\0\0\0\0\0\0\0\x03\0\0\0{}\0", 15), 15);
  EXPECT_EQ(reply, std::string("\x0B\0\0\0\0\0\0\0\x03\0\0\0{}\0", 15));
  // The callback follows the answer, so it may not have run yet when the reply arrives.
  EXPECT_TRUE(Eventually([] { return g_exitCalls.load() == 1; }));
  ZYLSysProcess::UninstallChild(&handle);
  EXPECT_EQ(g_exitCalls.load(), 1);
}

TEST_F(WatchedProcessTest, StaleCardsAreRemovedAndOthersLeftAlone) {
  const std::string folder = ZYLSysProcess::AppCardFolder();
  // No installation has run in this test, so the folder is made by hand; -p also creates the
  // runtime folder above it and accepts one that exists.
  ASSERT_EQ(std::system(("mkdir -p -m 0700 " + folder).c_str()), 0);
  // A process that has ended: a child of ours, reaped.
  const pid_t dead = ::fork();
  // _exit ends the forked copy without running the test program's exit handlers or flushing its
  // inherited buffers a second time.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Only this card meets every condition for removal. The others each miss one: a running process,
  // a link instead of a regular file, or a name with something after the port.
  const std::string stale = folder + "/appcard." + std::to_string(dead) + ".4000";
  const std::string live = folder + "/appcard." + std::to_string(::getpid()) + ".4001";
  const std::string target = base_ + "/target";
  const std::string linked = folder + "/appcard." + std::to_string(dead) + ".4002";
  const std::string odd = folder + "/appcard." + std::to_string(dead) + ".4003.x";
  for (const std::string& path : {stale, live, target, odd}) std::ofstream(path) << "";
  ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);

  ZYLSysProcess::CleanAppCards();
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
  EXPECT_EQ(::access(live.c_str(), F_OK), 0);
  struct stat st {};
  EXPECT_EQ(::lstat(linked.c_str(), &st), 0);  // a link is never this user's card
  // The link's target has to survive too, which shows that cleaning did not reach through the
  // link.
  EXPECT_EQ(::access(target.c_str(), F_OK), 0);
  EXPECT_EQ(::access(odd.c_str(), F_OK), 0);
  EXPECT_EQ(ZYLSysProcess::IsProcessGone(dead), -1);
  EXPECT_EQ(ZYLSysProcess::IsProcessGone(::getpid()), 0);
}

// --- Hostile peers -------------------------------------------------------------

TEST_F(WatchedProcessTest, HostileRequestsFailWithinTheirDeadlineAndTheChildServesOn) {
  std::vector<const char*> argv = {"child"};
  ZYLSysProcess::Handle handle = nullptr;
  ZYLSysProcess::InstallChild(&handle, 1, const_cast<char**>(argv.data()), 1, nullptr, nullptr, CountExit, nullptr);
  ASSERT_NE(handle, nullptr);
  const int port = ZYLSysChildListenPort(handle);
  // The third case announces 9 text bytes where 11 - 8 leaves 3. The last sends 15 bytes 400 ms
  // apart, about 6 s in all: each gap is well under 2 s, so it fails only if the limit covers the
  // whole message and not each single read.
  struct Case {
    const char* what;
    std::string bytes;
    int dripMs;
  } cases[] = {
      {"size 0xFFFFFFFF", std::string("\xFF\xFF\xFF\xFF", 4), 0},
      {"size below 8", std::string("\x04\0\0\0\0\0\0\0", 8), 0},
      {"size disagreeing with the text", std::string("\x0B\0\0\0\0\0\0\0\x09\0\0\0{}\0", 15), 0},
      {"silent peer", "", 0},
      {"drip", std::string("\x0B\0\0\0\0\0\0\0\x03\0\0\0{}\0", 15), 400},
  };
  for (const Case& c : cases) {
    QALSockets socket;
    ASSERT_EQ(socket.Connect(static_cast<std::uint16_t>(port), "127.0.0.1"), kQALSockOk) << c.what;
    const auto start = Clock::now();
    for (char byte : c.bytes) {
      // The child may already have closed the connection while bytes are still being sent, so a
      // failed send just ends the loop and is not an error here.
      if (socket.BasicSend(&byte, 1) != kQALSockOk) break;
      if (c.dripMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.dripMs));
    }
    // The child drops the connection without an answer, within its 2 s.
    char reply[16];
    // Longer than the 8 s bound checked below, so a receive that ended only by this side's own
    // time-out would fail the test.
    socket.SetTransferTimeout(10000);
    EXPECT_EQ(socket.BasicReceive(reply, 1, 0), kQALSockReceiveFailed) << c.what;
    EXPECT_LT(Clock::now() - start, 8s) << c.what;
  }
  // One normal request after all the bad ones proves that none of them blocked or ended the
  // child's server.
  EXPECT_EQ(Request(port, 1, "{}"), 200);
  ZYLSysProcess::UninstallChild(&handle);
}

// A server that answers one connection with `reply` after reading the
// request, then stays silent (or drips) until told to stop.
TEST(ZYLSysRpcTest, HostileRepliesFailWithinTheDeadline) {
  struct Case {
    const char* what;
    std::string reply;
    int dripMs;
  } cases[] = {
      {"size 0xFFFFFFFF", std::string("\xFF\xFF\xFF\xFF", 4), 0},
      {"size below 8", std::string("\x04\0\0\0\xC8\0\0\0", 8), 0},
      {"size disagreeing with the text", std::string("\x0B\0\0\0\xC8\0\0\0\x05\0\0\0{}\0", 15), 0},
      {"never answers", "", 0},
      {"drip", std::string("\x0B\0\0\0\xC8\0\0\0\x03\0\0\0{}\0", 15), 1000},
  };
  for (const Case& c : cases) {
    // Port 0 lets the system choose a free port; GetPort tells the client which one it became.
    QALSocketConnector connector(0, 10, kQALFamilyIPv4);
    ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
    std::atomic<bool> done{false};
    std::thread server([&] {
      std::unique_ptr<QALSockets> peer;
      if (connector.Accept(&peer) != kQALSockOk) return;
      // The bytes go out as soon as the connection is accepted, without reading the request. At
      // 1000 ms each, the dripped reply would take 15 s, far beyond the client's 2 s for a whole
      // message.
      for (char byte : c.reply) {
        if (done || peer->BasicSend(&byte, 1) != kQALSockOk) break;
        if (c.dripMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.dripMs));
      }
      // Keeps the connection open until the client has given up. Closing it here would end the
      // client's read early and leave its time limit untested.
      Eventually([&] { return done.load(); });
    });
    const auto start = Clock::now();
    EXPECT_EQ(Request(static_cast<int>(connector.GetPort()), 1, "{}"), -1000) << c.what;
    EXPECT_LT(Clock::now() - start, 6s) << c.what;
    // Must be set before the join, otherwise the server thread would go on waiting for up to 20 s.
    done = true;
    server.join();
  }
}

// --- A child program under a Python parent ----------------------------------

#ifdef WATCHED_CHILD_BINARY

struct ChildRun {
  // Python is a direct child of the test and the watched program is a grandchild, so the latter
  // can be waited for only after Python is gone and it has been handed over to this process.
  pid_t python = -1;
  pid_t child = -1;
  std::string output;
};

// Starts Python, which starts the watched child with `arguments` (where
// "PPID" stands for Python's pid) and then sleeps; the child's output goes to
// `output`, its pid to `output`.pid.
ChildRun StartUnderPython(const std::string& output, const std::string& arguments) {
  ChildRun run;
  run.output = output;
  // With -c, sys.argv[1] is the child program and its arguments start at index 2. The status file
  // is written only after the child has ended, and not at all when Python is killed first.
  const std::string script =
      "import os, subprocess, sys, time\n"
      "args = [a.replace('PPID', str(os.getpid())) for a in sys.argv[2:]]\n"
      "child = subprocess.Popen([sys.argv[1]] + args, stdout=open('" + output + "', 'w'))\n"
      "open('" + output + ".pid', 'w').write(str(child.pid))\n"
      "status = child.wait()\n"
      "open('" + output + ".status', 'w').write(str(status))\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, WATCHED_CHILD_BINARY};
  // Arguments are split at white space, so none of them can contain a space.
  std::istringstream words(arguments);
  for (std::string word; words >> word;) argv.push_back(word);
  run.python = ::fork();
  if (run.python == 0) {
    // execv wants writable pointers closed by a null one. They point into the strings of argv,
    // which must stay unchanged until the call.
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  // Waits for content and not just for the file, since Python creates it a moment before the pid
  // is written. If no pid ever comes, the child field becomes -1 and the callers' checks stop
  // there.
  Eventually([&] { return !ReadFile(output + ".pid").empty(); });
  const std::string pid = ReadFile(output + ".pid");
  run.child = pid.empty() ? -1 : std::atoi(pid.c_str());
  return run;
}

// Returns the exit code, -1 when a signal ended the process, or -2 when it was still running after
// 1000 rounds of 20 ms (20 s) and had to be killed.
int Reap(pid_t pid) {
  int status = -1;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

// The port the child reports once installed (0: none); -1 when it was not
// installed.
int InstalledPort(const std::string& output) {
  int port = -1;
  Eventually([&] {
    const std::string text = ReadFile(output);
    const std::size_t at = text.find("installed port=");
    // The line must be complete before it is parsed; otherwise a port such as 50123 could be read
    // as 50 while the child is still writing.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // 15 is the length of "installed port=". That text would also match inside "not installed
      // port=", hence the separate search.
      port = text.find("not installed") != std::string::npos ? -1 : std::atoi(text.c_str() + at + 15);
      return true;
    }
    return false;
  });
  return port;
}

TEST_F(WatchedProcessTest, TheParentsExitRequestEndsTheChildWithCodeZero) {
  const int port = ZYLSysProcess::GetFreePort();
  ASSERT_GT(port, 0);
  const std::string output = base_ + "/child.out";
  ChildRun run = StartUnderPython(output, "--pport " + std::to_string(port) + " --ppid PPID");
  ASSERT_GT(run.child, 0);
  ASSERT_EQ(InstalledPort(output), port) << ReadFile(output);
  const std::string exitRequest("\x0B\0\0\0\0\0\0\0\x03\0\0\0{}\0", 15);
  EXPECT_EQ(Exchange(port, exitRequest, 15), exitRequest);
  // Python exits only after it has written the status file, so reaping it first makes the next
  // read reliable.
  EXPECT_EQ(Reap(run.python), 0);
  EXPECT_EQ(ReadFile(output + ".status"), "0");
  EXPECT_NE(ReadFile(output).find("exit callback"), std::string::npos);
}

TEST_F(WatchedProcessTest, TheChildEndsWhenItsParentIsKilled) {
  struct Case {
    bool polling;
    std::chrono::milliseconds limit;
  } cases[] = {{false, 1000ms}, {true, 2000ms}};
  for (const Case& c : cases) {
    // Set before the fork, so that Python and through it the child inherit the variable.
    if (c.polling) ::setenv("ZYLSysProcessPollParent", "1", 1);
    const std::string output = base_ + (c.polling ? "/polled.out" : "/pidfd.out");
    ChildRun run = StartUnderPython(output, "--ppid PPID");
    ASSERT_GT(run.child, 0);
    // Given "--ppid" but no "--pport", the child listens on no port and only watches its parent.
    ASSERT_EQ(InstalledPort(output), 0) << ReadFile(output);
    // The parent is killed only once the child's main function has reported, so that the end of a
    // running program is tested and not an interrupted start.
    ASSERT_TRUE(Eventually([&] { return ReadFile(output).find("main") != std::string::npos; }));
    const auto killed = Clock::now();
    ::kill(run.python, SIGKILL);
    ::waitpid(run.python, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return ReadFile(output).find("exit callback") != std::string::npos; }));
    const auto took = Clock::now() - killed;
    // Orphaned, the child became ours: its exit code is readable.
    EXPECT_EQ(Reap(run.child), 0);
    // The limits hold on an idle machine; under a loaded sanitizer build
    // only the order of magnitude is checked.
    EXPECT_LT(took, c.limit * 5) << (c.polling ? "polling" : "pidfd");
    std::printf("parent killed -> exit callback (%s): %lld ms\n", c.polling ? "polling" : "pidfd",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ::unsetenv("ZYLSysProcessPollParent");
  }
}

TEST_F(WatchedProcessTest, ACardOfAChildThatDiedIsRemovedByTheNextInstall) {
  const std::string output = base_ + "/card.out";
  pid_t child = ::fork();
  if (child == 0) {
    // The child's standard output goes to this file, which is how InstalledPort learns the port it
    // chose.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::execl(WATCHED_CHILD_BINARY, WATCHED_CHILD_BINARY, nullptr);
    ::_exit(127);
  }
  const int port = InstalledPort(output);
  ASSERT_GT(port, 0) << ReadFile(output);
  const std::string card =
      ZYLSysProcess::AppCardFolder() + "/appcard." + std::to_string(child) + "." + std::to_string(port);
  struct stat st {};
  ASSERT_EQ(::stat(card.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Request(port, 1, "{\"pid\": 1, \"port\": 2}"), 200);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL leaves the child no chance to tidy up, so its card is still there although the process
  // has been reaped.
  EXPECT_EQ(::access(card.c_str(), F_OK), 0);

  std::vector<const char*> argv = {"next"};
  ZYLSysProcess::Handle handle = nullptr;
  // Nothing calls CleanAppCards here: the installation itself has to remove the dead child's card.
  ZYLSysProcess::InstallChild(&handle, 1, const_cast<char**>(argv.data()), 1, nullptr, nullptr, CountExit, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(::access(card.c_str(), F_OK), 0);
  ZYLSysProcess::UninstallChild(&handle);
}

TEST_F(WatchedProcessTest, AnotherAccountsConnectionIsRefusedAndTheChildRunsOn) {
  platform::testing::ScopedTestUser user;
  // Creating an account and switching to it both need root, so the test is skipped elsewhere.
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  std::vector<const char*> argv = {"child"};
  ZYLSysProcess::Handle handle = nullptr;
  g_exitCalls = 0;
  ZYLSysProcess::InstallChild(&handle, 1, const_cast<char**>(argv.data()), 1, nullptr, nullptr, CountExit, nullptr);
  ASSERT_NE(handle, nullptr);
  const int port = ZYLSysChildListenPort(handle);
  // Sends a valid exit request, so a child that accepted it would answer and run its callback. An
  // end of stream or a reset gives exit code 0, and an answer gives 1. A time-out is not caught,
  // so a child that merely keeps the connection open also ends Python with a failure.
  const std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
      "s.settimeout(10)\n"
      "try:\n"
      "    s.sendall(b'\\x0b\\0\\0\\0\\0\\0\\0\\0\\x03\\0\\0\\0{}\\0')\n"
      "    answer = s.recv(16)\n"
      "except (ConnectionResetError, BrokenPipeError):\n"
      "    answer = b''\n"
      "sys.exit(0 if answer == b'' else 1)\n";
  const std::string scriptFile = base_ + "/other.py";
  // mkdtemp makes the folder accessible to its owner only, so the modes set next are what lets the
  // other account reach and read the script.
  std::ofstream(scriptFile) << script;
  ::chmod(base_.c_str(), 0755);
  ::chmod(scriptFile.c_str(), 0644);
  // Clearing the supplementary groups keeps the new process from carrying along those of root.
  const std::string command = "setpriv --reuid=" + user.Name() + " --regid=" + user.Name() +
                              " --clear-groups /usr/bin/python3 " + scriptFile;
  EXPECT_EQ(std::system(command.c_str()), 0);  // closed without an answer
  EXPECT_EQ(g_exitCalls.load(), 0);
  EXPECT_EQ(Request(port, 1, "{}"), 200);
  ZYLSysProcess::UninstallChild(&handle);
}

#endif  // WATCHED_CHILD_BINARY

// --- Worker and call queue ----------------------------------------------------

TEST(ZYLSysCallQueueTest, PostedCallsRunInOrderOnTheQueuesThread) {
  ZYLSysCallQueue queue;
  ASSERT_EQ(queue.Start(-1), 0);
  // The list is filled on the queue's thread while the test polls its size, so both sides take the
  // mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<int> ids;
  } seen;
  // Below the queue's limit of 512 waiting calls, so no Post can be refused even if the dispatcher
  // has not run one yet.
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(queue.Post(
                  i,
                  [](int id, int flag, void* data) {
                    auto* s = static_cast<Seen*>(data);
                    std::lock_guard<std::mutex> lock(s->mutex);
                    // A flag other than 0 is stored as -1, which the order check at the end would
                    // then report.
                    s->ids.push_back(flag == 0 ? id : -1);
                  },
                  &seen),
              0);
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(seen.mutex);
    return seen.ids.size() == kCalls;
  }));
  // Ends the dispatcher before the list is read without the lock. It also matters for lifetime:
  // seen is declared after queue and is destroyed before it.
  queue.Stop();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen.ids[i], i);
  // A stopped queue has to refuse new calls instead of storing them where nothing would run them.
  EXPECT_EQ(queue.Post(1, [](int, int, void*) {}, nullptr), -1);
}

TEST(ZYLSysWorkerTest, StartWaitsUntilTheThreadRuns) {
  ZYLSysWorker worker;
  EXPECT_EQ(worker.Start(), -1);  // nothing prepared
  std::atomic<int> ran{0};
  worker.Prepare(
      [](void* data) -> int {
        ++*static_cast<std::atomic<int>*>(data);
        return 0;
      },
      &ran);
  ASSERT_EQ(worker.Start(), 0);
  // Start waits only until the thread runs, not until its handler has finished, so the counter is
  // dependable only after the join.
  worker.Join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
