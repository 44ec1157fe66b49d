/*
 * Exercises the gate from two sides: directly, through RunGated with hand-made rules and small
 * workers, and through the function table, the way a request reaches a handler. The calls through
 * the table carry empty params, so each worker answers a fixed code of its own, and the code shows
 * how far a call got: 100 and 104 come from the gate, codes such as 120, 150 or 230 from behind
 * it. The lock table is shared by the whole process, so the tests compare its dump after a call to
 * prove that no lock was left behind or taken away.
 */
#include "launcher/functions/function_gate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "launcher/functions/function_gate_test_support.h"
#include "launcher/functions/function_handlers.h"
#include "launcher/functions/function_table.h"
#include "launcher/functions/lock_table.h"
#include "platform/registry_test_support.h"

namespace {

using namespace FunctionalCore;

// Builds a request whose only varying part is the protocol version, the value that the gate's
// version check compares.
RosetteRequestInfo RequestAt(std::int32_t major, std::int32_t minor) {
  RosetteRequestInfo request("a2d0e4f6-1111-4222-8333-444455556666");
  request.protocolVersion = DaemonVersion(major, minor);
  request.valid = true;
  return request;
}

class FunctionGateTest : public ::testing::Test {
 protected:
  // The lock table outlives a single test, so it is emptied on both sides; a lock left by a failed
  // test would otherwise turn the next test's calls into 100.
  void SetUp() override { ClearLocksForTests(); }
  void TearDown() override { ClearLocksForTests(); }

  // No installed product: the launch workers answer 120.
  platform::testing::ScopedRegistryStore store_;

  // Calls the named function the way the front end does.
  int Call(const std::string& functionName, const RosetteRequestInfo& request, std::string* comment = nullptr) {
    const FunctionEntry* entry = FindFunction(functionName);
    EXPECT_NE(entry, nullptr) << functionName;
    // EXPECT_NE does not stop the test, so this return keeps a missing name from being
    // dereferenced; -1 matches none of the expected codes.
    if (entry == nullptr) return -1;
    JSON::ValuePtr result;
    std::string text;
    // The params are an empty object, not null. For installMedia this means that no blocks are
    // found and the worker answers 150 instead of 92.
    const int code = entry->handler(request, JSON::MakeObject(), result, text);
    if (comment != nullptr) *comment = text;
    return code;
  }
};

TEST_F(FunctionGateTest, VersionBounds) {
  struct Case {
    DaemonVersion version;
    std::int32_t minMajor, maxMajor, minMinor, maxMinor;
    bool ok;
  };
  // The minor bound counts only when the major equals the bound's major: with minimum 3.1, version
  // 3.0 fails on its minor, while 4.0 passes although 0 is below 1. Bounds are inclusive, so
  // maximum 2.5 accepts 2.5 and refuses 2.6.
  const Case cases[] = {
      {{3, 0}, 3, -1, 1, -1, false}, {{3, 1}, 3, -1, 1, -1, true},  {{4, 0}, 3, -1, 1, -1, true},
      {{2, 1}, 2, -1, 2, -1, false}, {{2, 2}, 2, -1, 2, -1, true},  {{2, 0}, 2, -1, -1, -1, true},
      {{1, 9}, 2, -1, -1, -1, false}, {{0, 1}, 0, -1, 0, -1, true}, {{2, 9}, -1, 2, -1, -1, true},
      {{3, 0}, -1, 2, -1, -1, false}, {{2, 5}, -1, 2, -1, 5, true},  {{2, 6}, -1, 2, -1, 5, false},
      {{1, 0}, -1, -1, -1, -1, true},
  };
  for (const Case& c : cases) {
    RosetteRequestInfo request = RequestAt(c.version.major, c.version.minor);
    EXPECT_EQ(CheckVersion(request, c.minMajor, c.maxMajor, c.minMinor, c.maxMinor), c.ok)
        << c.version.ToString() << " min " << c.minMajor << "." << c.minMinor << " max " << c.maxMajor << "."
        << c.maxMinor;
  }
}

TEST_F(FunctionGateTest, EveryFunctionNameHasItsHandlerAndShortcutFlag) {
  struct Case {
    const char* name;
    Handler handler;
    bool sets;
    bool value;
  };
  const Case cases[] = {
      {"createShortcutFromCygnetInstall", &CreateShortcutCygnetInstall, true, true},
      {"createShortcut", &CreateShortcut, true, true},
      {"startCygnet", &StartCygnet, true, false},
      {"startCygnetinstall", &LaunchCygnetInstall, true, false},
      {"installMedia", &Install, false, false},
      {"installMultiMedia", &InstallMulti, false, false},
      {"reinstallMedia", &Reinstall, false, false},
      {"discoverAllInstall", &DiscoverAllInstalls, false, false},
      {"selfUpdate", &SelfUpdate, false, false},
      {"uninstall", &Uninstall, false, false},
      {"runScript", &RunScript, false, false},
  };
  for (const Case& c : cases) {
    const FunctionEntry* entry = FindFunction(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->handler, c.handler) << c.name;
    EXPECT_EQ(entry->setsCreateShortcut, c.sets) << c.name;
    EXPECT_EQ(entry->createShortcut, c.value) << c.name;
  }
  // Near misses of real names: wrong case, a trailing space and a plural. They must give null,
  // since the look-up compares names exactly.
  for (const char* unknown : {"", "startcygnet", "runScript ", "selfupdate", "discoverAllInstalls"}) {
    EXPECT_EQ(FindFunction(unknown), nullptr) << unknown;
  }
}

// Which function is refused (100) while which locks are held; functions that
// go through answer their worker's code (97 until their worker is part of
// the daemon), and their own locks are free again afterwards.
TEST_F(FunctionGateTest, BusyRulesOfTheFunctionTable) {
  struct Case {
    const char* name;
    std::vector<const char*> held;
    int code;
  };
  // The entry "12" tells the rules apart: it refuses selfUpdate, which gives way to any entry, but
  // lets installMedia and reinstallMedia pass. UNINSTALL_LOCK_ID likewise refuses a reinstall but
  // not an install.
  const Case cases[] = {
      {"createShortcut", {INSTALL_LOCK, INSTALL_THREAD_LOCK, UNINSTALL_LOCK_ID}, 120},
      {"createShortcut", {SELF_UPDATE_LOCK}, 100},
      {"createShortcutFromCygnetInstall", {SELF_UPDATE_LOCK}, 100},
      {"startCygnet", {SELF_UPDATE_LOCK}, 100},
      {"startCygnetinstall", {INSTALL_THREAD_LOCK}, 120},
      {"discoverAllInstall", {INSTALL_LOCK}, 0},
      {"discoverAllInstall", {SELF_UPDATE_LOCK}, 100},
      {"installMedia", {UNINSTALL_LOCK_ID, "12"}, 150},  // no blocks: nothing to install
      {"installMedia", {INSTALL_THREAD_LOCK}, 100},
      {"installMultiMedia", {INSTALL_LOCK}, 100},
      {"reinstallMedia", {UNINSTALL_LOCK_ID}, 100},
      {"reinstallMedia", {SELF_UPDATE_LOCK}, 100},
      {"reinstallMedia", {"12"}, 230},  // no installation named
      {"selfUpdate", {"12"}, 100},
      {"selfUpdate", {UNINSTALL_LOCK_ID}, 100},
      {"uninstall", {UNINSTALL_LOCK_ID}, 100},
      {"uninstall", {INSTALL_LOCK, SELF_UPDATE_LOCK}, 220},
      {"runScript", {SELF_UPDATE_LOCK, INSTALL_LOCK, UNINSTALL_LOCK_ID}, 240},
  };
  for (const Case& c : cases) {
    ClearLocksForTests();
    for (const char* id : c.held) ASSERT_TRUE(Lock(id, ""));
    const std::string before = DumpLocks();
    EXPECT_EQ(Call(c.name, RequestAt(3, 1)), c.code) << c.name << " with " << before;
    // The dump must be the same for both outcomes: a refused call may not free locks that belong
    // to somebody else, and a call that went through must free its own and leave the others in
    // place.
    EXPECT_EQ(DumpLocks(), before) << c.name;
  }
}

TEST_F(FunctionGateTest, MinimumVersionsAnswer104AndFreeTheLocks) {
  struct Case {
    const char* name;
    DaemonVersion version;
    int code;
  };
  // Most functions appear in pairs on either side of their minimum, such as reinstallMedia with
  // 2.5 giving 104 and 2.6 reaching the worker's 230. installMedia and startCygnet get through
  // even at 0.1.
  const Case cases[] = {
      {"installMultiMedia", {3, 0}, 104}, {"installMultiMedia", {3, 1}, 150}, {"reinstallMedia", {2, 5}, 104},
      {"reinstallMedia", {2, 6}, 230},     {"selfUpdate", {1, 9}, 104},       {"selfUpdate", {2, 0}, 203},
      {"uninstall", {2, 1}, 104},         {"uninstall", {2, 2}, 220},        {"runScript", {2, 8}, 104},
      {"runScript", {2, 9}, 240},         {"installMedia", {0, 1}, 150},     {"startCygnet", {0, 1}, 120},
  };
  for (const Case& c : cases) {
    std::string comment;
    EXPECT_EQ(Call(c.name, RequestAt(c.version.major, c.version.minor), &comment), c.code)
        << c.name << " at " << c.version.ToString();
    // The version check comes after the locks are taken, so a 104 has locks to give back.
    EXPECT_EQ(DumpLocks(), "") << c.name;
  }
}

TEST_F(FunctionGateTest, AWorkerThatThrowsAnswers13AndLeavesNoLock) {
  const GateRules rules{"INSTALL", BusyRule::kBlocking, {UNINSTALL_LOCK_ID, INSTALL_LOCK}, false, 0, 0};
  EXPECT_EQ(RunGated(rules, RequestAt(3, 1), []() -> int { throw std::runtime_error("disk gone"); }), 13);
  EXPECT_EQ(DumpLocks(), "");
  // An int is not a std::exception, so this passes only if the gate catches exceptions of every
  // type.
  EXPECT_EQ(RunGated(rules, RequestAt(3, 1), []() -> int { throw 5; }), 13);
  EXPECT_EQ(DumpLocks(), "");
  // The next call is not refused as busy.
  EXPECT_EQ(RunGated(rules, RequestAt(3, 1), [] { return 0; }), 0);
  EXPECT_FALSE(IsBlockingOperationsAreRunning());
}

TEST_F(FunctionGateTest, ProbeCodeEndsTheCallAndFreesTheLocks) {
  const GateRules rules{"SELF UPDATE", BusyRule::kAnyEntry, {SELF_UPDATE_LOCK}, false, 2, 0};
  bool ran = false;
  EXPECT_EQ(RunGated(
                rules, RequestAt(3, 1), [&] { ran = true; return 0; },
                [] {
                  // The probe runs with the gate's lock already held, so what it finds cannot be
                  // changed by a second call that the same lock would keep out.
                  EXPECT_TRUE(IsLocked(SELF_UPDATE_LOCK, ""));
                  return 210;
                }),
            210);
  EXPECT_FALSE(ran);
  EXPECT_EQ(DumpLocks(), "");
}

TEST_F(FunctionGateTest, SixteenConcurrentBlockingCallsRunOnce) {
  constexpr int kCalls = 16;
  const GateRules rules{"INSTALL", BusyRule::kBlocking, {INSTALL_LOCK}, false, 0, 0};
  std::atomic<int> running{0};
  std::atomic<int> refused{0};
  std::atomic<int> succeeded{0};
  // The one call that gets through holds its lock until every other call
  // has been answered, so none of them can slip in after it.
  auto worker = [&] {
    ++running;
    // The wait is bounded to 60000 steps of at least 1 ms. If the gate let two calls in, refused
    // could never reach 15, and the test would fail after about a minute instead of hanging.
    for (int i = 0; i < 60000 && refused.load() < kCalls - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  };
  {
    // The jthreads join when the vector is destroyed at the end of this block, so the counters are
    // final when they are checked below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&] {
        const int code = RunGated(rules, RequestAt(3, 1), worker);
        if (code == 100) ++refused;
        if (code == 0) ++succeeded;
      });
    }
  }
  EXPECT_EQ(running.load(), 1);
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(refused.load(), kCalls - 1);
  EXPECT_EQ(DumpLocks(), "");
}

// The update marker held by another process: an update program runs, so a
// second self-update is refused with 210, and SELF_UPDATE_LOCK is free again.
TEST_F(FunctionGateTest, SelfUpdateWhileTheMarkerIsHeldAnswers210) {
  // The marker's holder is a Python process; without the interpreter nothing could hold the
  // marker, and the 210 could not be provoked.
  if (std::system("python3 -c 'import fcntl' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  // The process id in the name keeps test programs that run at the same time out of each other's
  // marker folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("gate_rt_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  setenv("ZYLLD_RUNTIME_DIR", folder.c_str(), 1);

  std::string comment;
  // No marker: on to the worker, which finds no package URL.
  EXPECT_EQ(Call("selfUpdate", RequestAt(3, 1), &comment), 203);

  // The holder is a process of its own because POSIX record locks do not conflict within one
  // process. It prints its pid only after it has the lock, so Held() being true means that the
  // marker is taken before the next call starts.
  gate_test::UpdateMarkerHolder holder((folder / "Orvalon_UPDATE_MUTEX").string());
  ASSERT_TRUE(holder.Held());
  EXPECT_EQ(Call("selfUpdate", RequestAt(3, 1)), 210);
  EXPECT_EQ(DumpLocks(), "");
  holder.Release();

  EXPECT_EQ(Call("selfUpdate", RequestAt(3, 1)), 203);  // the holder is gone
  // The environment belongs to the whole process, so the variable must not reach later tests,
  // whose folder would be gone.
  unsetenv("ZYLLD_RUNTIME_DIR");
  std::filesystem::remove_all(folder);
}

}  // namespace
