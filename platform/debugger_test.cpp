/*
 * Checks the status-text parser on fixed strings and the live query on the test process itself.
 */
#include "platform/debugger.h"

#include <gtest/gtest.h>

namespace platform {

TEST(Debugger, TracerPidIsReadFromTheStatusText) {
  struct Case {
    const char* status;
    long expected;
  } cases[] = {
      {"Name:\tx\nState:\tR (running)\nTracerPid:\t0\nUid:\t0\n", 0},
      {"Name:\tgdb-target\nTracerPid:\t4711\nUid:\t1000\n", 4711},
      {"TracerPid:  12", 12},
      {"Name:\tx\nUid:\t0\n", 0},
      {"", 0},
      {"XTracerPid:\t9\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TracerPidFromStatus(c.status), c.expected) << c.status;
}

// Fails when the tests themselves run under a debugger or strace.
TEST(Debugger, NoDebuggerIsAttachedToTheTests) { EXPECT_FALSE(DebuggerAttached()); }

}  // namespace platform
