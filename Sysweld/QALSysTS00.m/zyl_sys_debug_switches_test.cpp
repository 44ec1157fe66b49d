#include "Sysweld/QALSysTS00.m/zyl_sys_debug_switches.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/environment.h"

// The switches are read once per process, so each case runs in a child
// process of its own that sets its environment first and answers through its
// exit code.
namespace {

void SetOnly(const std::vector<std::pair<std::string, std::string>>& variables) {
  for (const char* name : {"ZYLDebugBreakOff", "ZYLDebugBreakOn", "QMB_TVX_IN", "ReplayPurify"}) {
    platform::SetEnvironmentVariable(name, "");
  }
  for (const auto& [name, value] : variables) platform::SetEnvironmentVariable(name, value);
}

int HarnessPrint(const char*, ...) { return 7; }

}  // namespace

TEST(ZYLSysDebugSwitches, BreakKindsFollowThePresenceOfTheirVariables) {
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

TEST(ZYLSysDebugSwitches, HarnessModeIsThePresenceOfItsVariableReadOnce) {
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

TEST(ZYLSysDebugSwitches, HarnessPrintIsResolvedOnceFromTheRegisteredModules) {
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
