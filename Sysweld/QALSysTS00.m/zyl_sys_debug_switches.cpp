#include "Sysweld/QALSysTS00.m/zyl_sys_debug_switches.h"

#include <atomic>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_load_function.h"
#include "platform/debugger.h"
#include "platform/environment.h"

namespace {

bool IsSet(const char* name) {
  std::string value;
  return platform::GetEnvironmentVariable(name, value);
}

struct BreakSwitches {
  bool errorBreaks;
  bool optionalBreaks;
};

const BreakSwitches& Switches() {
  static const BreakSwitches switches{!IsSet("ZYLDebugBreakOff"), IsSet("ZYLDebugBreakOn")};
  return switches;
}

ZYLSysPrintfFunction FindHarnessPrint() {
  if (!IsSet("ReplayPurify")) return nullptr;
  for (const char* module : {"Qorvruntime64.dll", "TessRuntime.dll", "Tessbatch2.exe", "Tessbatch.exe"}) {
    if (void* found = ZYLSysFindRegisteredFunction(module, "TessPrintf")) {
      return reinterpret_cast<ZYLSysPrintfFunction>(found);
    }
  }
  return nullptr;
}

// Marks the print function as not resolved yet (the place of the run time's
// printf in the original scheme); never called.
int NotYetResolved(const char*, ...) { return 0; }

// NotYetResolved until the first call resolves it; then the harness's
// function or null for good.
std::atomic<ZYLSysPrintfFunction> printFunction{&NotYetResolved};

}  // namespace

bool ZYLSysDebugBreakAllowed(int kind) {
  return kind == 1 ? Switches().errorBreaks : Switches().optionalBreaks;
}

void ZYLSysDebugBreak(int kind) {
  if (ZYLSysDebugBreakAllowed(kind) && platform::DebuggerAttached()) platform::DebugTrap();
}

int ZYLIsInTVX() {
  static const int inHarness = IsSet("QMB_TVX_IN") ? 1 : 0;
  return inHarness;
}

ZYLSysPrintfFunction ZYLSysPrintf() {
  ZYLSysPrintfFunction current = printFunction.load();
  if (current != &NotYetResolved) return current;
  ZYLSysPrintfFunction found = FindHarnessPrint();
  ZYLSysPrintfFunction expected = &NotYetResolved;
  // The first thread to resolve wins; a later one returns its value.
  if (!printFunction.compare_exchange_strong(expected, found)) return expected;
  return found;
}
