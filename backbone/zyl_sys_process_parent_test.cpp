// The parent side of the watched-process protocol against a Python stand-in
// of a watched child (backbone/hub_standin.py), which records its command
// line, its environment and the bytes of every request it receives.
#include "backbone/zyl_sys_process_parent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backbone/hub_standin_test_support.h"
#include "platform/service_test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using hub_standin_test::ArgvOf;
using hub_standin_test::Gone;
using hub_standin_test::kExitRequestHex;
using hub_standin_test::NumberOf;

// Linux lists each thread of a process as one entry of its task folder.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The state letter of /proc/<pid>/stat ('Z' for an unreaped ended child).
char ProcessStateOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last ')' is the one to go by. In "123 (sh) Z 1" it is at index 7 and the state at index 9. For
  // a process that is gone the file cannot be read, and the result is '?'.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Collects the events of a start. Record may run on another thread than the test, hence the mutex
// and the copy that Seen returns. The record keeps a pointer to this object, so a test must tear
// its slot down before the object goes out of scope.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<int, int>> seen;  // (step, exit code)
  static void Record(int step, int exitCode, void* data) {
    auto* events = static_cast<Events*>(data);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->seen.emplace_back(step, exitCode);
  }
  std::vector<std::pair<int, int>> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class ZYLSysProcessParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zylparentXXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/rt");
    fs::permissions(root_ + "/rt", fs::perms(0700));
    ::setenv("ZYLLD_RUNTIME_DIR", (root_ + "/rt").c_str(), 1);
    ::setenv("HUB_STANDIN_RECORD", Record().c_str(), 1);
    ::unsetenv("HUB_STANDIN_MODE");
  }
  void TearDown() override {
    // Runs first, while the folder and the variables still exist. A test that has already torn its
    // slot down leaves null here, which Teardown ignores.
    ZYLSysProcess::Teardown(std::move(slot_));
    ::unsetenv("HUB_STANDIN_RECORD");
    ::unsetenv("HUB_STANDIN_MODE");
    ::unsetenv("ZYLLD_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string Record() const { return root_ + "/record.txt"; }
  std::string Command() const {
    // Both paths are quoted so that a space in them does not split them into two arguments.
    return "\"/usr/bin/python3\" \"" + hub_standin_test::StandInPath() + "\" -Port=7 -LoginWithUI";
  }
  std::vector<std::string> Starts() const { return hub_standin_test::Starts(Record()); }
  std::vector<std::string> Received() const { return hub_standin_test::Received(Record()); }
  bool StartsReach(std::size_t count) const { return hub_standin_test::StartsReach(Record(), count); }

  std::string root_;
  // Empty at the start of each test, as gtest makes a new fixture object per test; Start does
  // nothing on a filled slot.
  std::unique_ptr<ZYLSysProcessRecord> slot_;
};

// Only its being non-null counts: that makes Start look at --attach and start the messages thread,
// which does not call it.
int AnyHandler(int, const char*, void*) { return 0; }

TEST_F(ZYLSysProcessParentTest, FailedStartsLeaveTheSlotEmptyAndNoThreadBehind) {
  const std::string missing = "\"" + root_ + "/no such program\" -Port=7";
  // A process that runs but has no app card.
  platform::testing::StartedProgram sleeper({"sleep", "30"}, {}, "/dev/null", "/dev/null");
  // The process is alive, so the attach can fail only for want of a card.
  const std::string attach = Command() + " --attach " + std::to_string(sleeper.Pid());
  const struct Case {
    const char* what;
    std::string command;
    ZYLSysProcess::MessageHandler handler;
  } cases[] = {
      {"a program that does not exist", missing, nullptr},
      {"a program that does not exist, watched, with a handler", missing, &AnyHandler},
      {"attach to a process without an app card", attach, &AnyHandler},
      {"attach to no process", Command() + " --attach 0", &AnyHandler},
  };
  // Counted once the sleeper runs, so that whatever it needs is part of the baseline.
  const std::size_t threads = ThreadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZYLSysProcess::Start(&slot_, c.command.c_str(), true, c.handler, nullptr, nullptr, nullptr);
    EXPECT_EQ(slot_, nullptr);
    // Polled, because a thread may still be on its way out when Start returns.
    EXPECT_TRUE(hub_standin_test::Within30s([&] { return ThreadCount() <= threads; })) << ThreadCount();
  }
  EXPECT_TRUE(Starts().empty());
  // Nothing is started without a slot or a command.
  ZYLSysProcess::Start(nullptr, Command().c_str(), false, nullptr, nullptr, nullptr, nullptr);
  ZYLSysProcess::Start(&slot_, nullptr, false, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(slot_, nullptr);
  EXPECT_TRUE(Starts().empty());
}

TEST_F(ZYLSysProcessParentTest, TheChildGetsItsPortsAndTheTeardownAsksItToEnd) {
  ZYLSysProcess::Start(&slot_, Command().c_str(), false, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(slot_, nullptr);
  ASSERT_TRUE(StartsReach(1));
  const std::string start = Starts()[0];
  const int port = slot_->parentPort;
  EXPECT_GT(port, 0);
  EXPECT_EQ(slot_->parentPid, static_cast<int>(::getpid()));
  // The added options come after the caller's own. No --cport appears, since no handler was given.
  EXPECT_EQ(ArgvOf(start), "[\"-Port=7\", \"-LoginWithUI\", \"--pport\", \"" + std::to_string(port) +
                               "\", \"--ppid\", \"" + std::to_string(::getpid()) + "\"]");
  const int child = NumberOf(start, "start");
  EXPECT_EQ(slot_->childPid.load(), child);

  // A second start on a filled slot does nothing.
  ZYLSysProcessRecord* const first = slot_.get();
  ZYLSysProcess::Start(&slot_, Command().c_str(), false, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(slot_.get(), first);

  // The record is passed by value, so it is destroyed by the time the call returns and the checks
  // below need no slot.
  ZYLSysProcess::Teardown(std::move(slot_));
  // Exactly the 15 bytes of the exit request, and the child ended by it.
  EXPECT_EQ(Received(), std::vector<std::string>{kExitRequestHex});
  EXPECT_TRUE(Gone(child));
  EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(ZYLSysProcessParentTest, AWatchedChildKilledFromOutsideIsStartedAgainWithTheSameArguments) {
  Events events;
  ZYLSysProcess::Start(&slot_, Command().c_str(), true, nullptr, nullptr, &Events::Record, &events);
  ASSERT_NE(slot_, nullptr);
  ASSERT_TRUE(StartsReach(1));
  const int first = NumberOf(Starts()[0], "start");
  ASSERT_TRUE(hub_standin_test::Kill(first));
  ASSERT_TRUE(StartsReach(2));
  const std::vector<std::string> starts = Starts();
  EXPECT_EQ(ArgvOf(starts[1]), ArgvOf(starts[0]));
  const int second = NumberOf(starts[1], "start");
  EXPECT_NE(second, first);
  // The new child writes its start record on its own, possibly before the parent has reported the
  // restart, so the events are waited for separately.
  ASSERT_TRUE(hub_standin_test::Within30s([&] { return events.Seen().size() >= 2; }));
  // The end with SIGKILL's code (128 + 9), then the restart.
  EXPECT_EQ(events.Seen()[0], std::make_pair(3, 137));
  EXPECT_EQ(events.Seen()[1], std::make_pair(2, -1));
  EXPECT_TRUE(hub_standin_test::Within30s([&] { return slot_->childPid.load() == second; }));

  // The teardown reaches the new child through the client made for it, and
  // its end starts nothing.
  ZYLSysProcess::Teardown(std::move(slot_));
  EXPECT_EQ(Received(), std::vector<std::string>{kExitRequestHex});
  EXPECT_TRUE(Gone(second));
  EXPECT_EQ(Starts().size(), 2u);
  // An end brought about by the teardown is not reported to the callback.
  EXPECT_EQ(events.Seen().size(), 2u);
}

TEST_F(ZYLSysProcessParentTest, AnUnwatchedChildThatEndsKeepsItsIdUntilTheTeardown) {
  ::setenv("HUB_STANDIN_MODE", "exit", 1);
  Events events;
  ZYLSysProcess::Start(&slot_, Command().c_str(), false, nullptr, nullptr, &Events::Record, &events);
  ASSERT_NE(slot_, nullptr);
  ASSERT_TRUE(StartsReach(1));
  const int child = NumberOf(Starts()[0], "start");
  // Ended, but held unreaped: no other process can be given its id, so the
  // stop of the teardown cannot reach another process.
  ASSERT_TRUE(hub_standin_test::Within30s([&] { return ProcessStateOf(child) == 'Z'; })) << ProcessStateOf(child);
  // The state does not follow the process here: nobody watches this child, so its end goes
  // unnoticed and it still counts as running.
  EXPECT_EQ(slot_->child->State(), ZYLSysChildProcess::kStateRunning);
  ZYLSysProcess::Teardown(std::move(slot_));
  // The child ended before the teardown, so there was nobody left to receive an exit request.
  EXPECT_TRUE(Received().empty());
  // Once the child is reaped its stat file is gone and the state reads '?', which ends the wait.
  EXPECT_TRUE(hub_standin_test::Within30s([&] { return ProcessStateOf(child) != 'Z'; }));
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_TRUE(events.Seen().empty());
}

TEST_F(ZYLSysProcessParentTest, AChildThatEndsAtOnceIsRestartedFiveTimesAtOnceThenAfterAPause) {
  ::setenv("HUB_STANDIN_MODE", "exit", 1);
  ZYLSysProcess::Start(&slot_, Command().c_str(), true, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(slot_, nullptr);
  // The start and five restarts; the next one waits a second.
  ASSERT_TRUE(StartsReach(6));
  const Clock::time_point sixth = Clock::now();
  ASSERT_TRUE(StartsReach(7));
  // A little under the full second, because the sixth start is noticed by polling and part of the
  // pause may already have passed.
  EXPECT_GE(Clock::now() - sixth, std::chrono::milliseconds(900));
  ZYLSysProcess::Teardown(std::move(slot_));
  const std::size_t count = Starts().size();
  // Seven starts are known, and the next delay is two seconds, so at most one more can slip in
  // before the teardown.
  EXPECT_LE(count, 8u);
  EXPECT_EQ(Starts().size(), count);
}

TEST(ZYLSysRestartPace, FiveRestartsAMinuteAtOnceThenDoublingDelaysUpToAMinute) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ZYLSysRestartPace pace;
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  std::vector<long long> delays;
  for (int i = 0; i < 13; ++i) {
    const milliseconds delay = pace.Next(now);
    delays.push_back(delay.count());
    // Moves the clock by just the delay, as if each child ended the moment it was started. The
    // delays therefore keep doubling, and 32000 is followed by 60000, the upper limit, instead of
    // 64000.
    now += delay;
  }
  EXPECT_EQ(delays, (std::vector<long long>{0, 0, 0, 0, 0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  // A child that stayed up for a minute is restarted at once again.
  ZYLSysRestartPace calm;
  for (int i = 0; i < 5; ++i) calm.Next(start);
  EXPECT_EQ(calm.Next(start + seconds(10)).count(), 1000);
  // The restart asked for at 10 s took place at 11 s after its delay of 1000 ms. At 75 s that
  // child had been up for 64 s, more than a minute, so the delay is back to 0.
  EXPECT_EQ(calm.Next(start + seconds(75)).count(), 0);
}

TEST(ZYLSysProcessFormatAlloc, FormatsIntoANewText) {
  const auto text = ZYLSysProcess::FormatAlloc("%s --pport %d --ppid %d", "\"/opt/x/Meridock\" -Port=5000", 4242, 17);
  ASSERT_TRUE(text);
  // The quotes around the program pass through unchanged; splitting the command line later depends
  // on them when the path has spaces.
  EXPECT_STREQ(text.get(), "\"/opt/x/Meridock\" -Port=5000 --pport 4242 --ppid 17");
}

}  // namespace
