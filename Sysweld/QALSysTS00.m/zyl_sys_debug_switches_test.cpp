#include "Sysweld/QALSysTS00.m/zyl_sys_debug_switches.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/environment.h"
#include "platform/module.h"

// The switches are read once per process, so each case runs in a child
// process of its own that sets its environment first and answers through its
// exit code. The child is a fresh run of the test program ("threadsafe"), not
// a fork: a forked child would inherit what an earlier test of this process
// already read.
namespace {

class ZYLSysDebugSwitches : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void SetOnly(const std::vector<std::pair<std::string, std::string>>& variables) {
  for (const char* name : {"ZYLDebugBreakOff", "ZYLDebugBreakOn", "QMB_TVX_IN", "ReplayPurify"}) {
    platform::SetEnvironmentVariable(name, "");
  }
  for (const auto& [name, value] : variables) platform::SetEnvironmentVariable(name, value);
}

int HarnessPrint(const char*, ...) { return 7; }

}  // namespace

TEST_F(ZYLSysDebugSwitches, BreakKindsFollowThePresenceOfTheirVariables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    bool errorBreak;
    bool optionalBreak;
  } cases[] = {
      {{}, true, false},
      {{{"ZYLDebugBreakOff", "0"}}, false, false},
      {{{"ZYLDebugBreakOff", "yes"}}, false, false},
      {{{"ZYLDebugBreakOn", "0"}}, true, true},
      {{{"ZYLDebugBreakOff", "1"}, {"ZYLDebugBreakOn", "1"}}, false, true},
  };
  for (const auto& c : cases) {
    const int expected = (c.errorBreak ? 1 : 0) + (c.optionalBreak ? 2 : 0);
    EXPECT_EXIT(
        {
          SetOnly(c.variables);
          const int code = (ZYLSysDebugBreakAllowed(1) ? 1 : 0) + (ZYLSysDebugBreakAllowed(0) ? 2 : 0);
          // Read once: a later change is not seen.
          platform::SetEnvironmentVariable("ZYLDebugBreakOff", c.errorBreak ? "1" : "");
          platform::SetEnvironmentVariable("ZYLDebugBreakOn", c.optionalBreak ? "" : "1");
          const int again = (ZYLSysDebugBreakAllowed(1) ? 1 : 0) + (ZYLSysDebugBreakAllowed(0) ? 2 : 0);
          // No debugger is attached: no break happens, whatever is allowed.
          ZYLSysDebugBreak(1);
          ZYLSysDebugBreak(0);
          std::_Exit(code == again ? code : 10);
        },
        testing::ExitedWithCode(expected), "")
        << expected;
  }
}

TEST_F(ZYLSysDebugSwitches, HarnessModeIsThePresenceOfItsVariableReadOnce) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    int expected;
  } cases[] = {{{}, 0}, {{{"QMB_TVX_IN", "0"}}, 1}, {{{"QMB_TVX_IN", "anything"}}, 1}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetOnly(c.variables);
          const int first = ZYLIsInTVX();
          platform::SetEnvironmentVariable("QMB_TVX_IN", first ? "" : "1");
          std::_Exit(ZYLIsInTVX() == first ? first : 10);
        },
        testing::ExitedWithCode(c.expected), "");
  }
}

TEST_F(ZYLSysDebugSwitches, HarnessPrintIsResolvedOnceFromTheRegisteredModules) {
  enum Registration { kNone, kBefore, kAfter };
  struct Case {
    bool replay;
    Registration registration;
    int expected;  // 1: the harness's function, 0: none
  } cases[] = {
      {false, kNone, 0}, {false, kBefore, 0}, {true, kNone, 0}, {true, kBefore, 1}, {true, kAfter, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetOnly(c.replay ? std::vector<std::pair<std::string, std::string>>{{"ReplayPurify", "1"}}
                           : std::vector<std::pair<std::string, std::string>>{});
          auto registerHarness = [] {
            ZYLSysRegisterLoadableFunction("Tessbatch.exe", "TessPrintf", reinterpret_cast<void*>(&HarnessPrint));
          };
          if (c.registration == kBefore) registerHarness();
          ZYLSysPrintfFunction first = ZYLSysPrintf();
          if (c.registration == kAfter) registerHarness();
          ZYLSysPrintfFunction second = ZYLSysPrintf();
          if (first != second) std::_Exit(10);
          if (first == nullptr) std::_Exit(0);
          std::_Exit(first("%s", "x") == 7 ? 1 : 11);
        },
        testing::ExitedWithCode(c.expected), "")
        << c.replay << "/" << c.registration;
  }
}

// Run only under a debugger by the test below: a break of the kind the
// environment names.
TEST_F(ZYLSysDebugSwitches, DISABLED_BreakOfTheNamedKind) {
  std::string kind;
  if (!platform::GetEnvironmentVariable("ZYL_TEST_BREAK_KIND", kind)) return;
  ZYLSysDebugBreak(std::atoi(kind.c_str()));
  std::printf("after the break\n");
}

// gdb runs this test program on the case above: an allowed break stops in
// the debugger with SIGTRAP, a switched-off one runs on.
TEST_F(ZYLSysDebugSwitches, AnAllowedBreakStopsInAnAttachedDebugger) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  std::string self;
  ASSERT_FALSE(platform::ExecutablePath(self)) << "own path";
  struct Case {
    const char* environment;
    bool stops;
  } cases[] = {
      {"ZYL_TEST_BREAK_KIND=1", true},
      {"ZYL_TEST_BREAK_KIND=1 ZYLDebugBreakOff=1", false},
      {"ZYL_TEST_BREAK_KIND=0 ZYLDebugBreakOn=1", true},
  };
  for (const auto& c : cases) {
    const std::string command = std::string("env -u ZYLDebugBreakOff -u ZYLDebugBreakOn ") + c.environment +
                                " gdb -nx -batch -ex run -ex 'info program' --args '" + self +
                                "' --gtest_also_run_disabled_tests"
                                " --gtest_filter=ZYLSysDebugSwitches.DISABLED_BreakOfTheNamedKind 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    pclose(pipe);
    // Where tracing is not permitted the program neither stops nor runs on.
    if (output.find("SIGTRAP") == std::string::npos && output.find("after the break") == std::string::npos) {
      GTEST_SKIP() << "gdb could not run the program here:\n" << output;
    }
    EXPECT_EQ(output.find("SIGTRAP") != std::string::npos, c.stops) << c.environment << "\n" << output;
    EXPECT_EQ(output.find("after the break") != std::string::npos, !c.stops) << c.environment << "\n" << output;
  }
}
