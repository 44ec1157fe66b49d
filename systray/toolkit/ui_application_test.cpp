/*
 * Checks which text counts as the console switch and, through real output, what that switch does
 * to the standard streams. The stream test starts this same executable again for each case,
 * filtered to the child test, and judges buffering by the order in which the two streams' text
 * arrives. An environment variable tells the child it was started that way.
 */
#include "systray/toolkit/ui_application.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "systray/toolkit/gui_test_support.h"

namespace {

TEST(UiApplication, ConsoleSwitchIsTheExactTextConsole) {
  EXPECT_TRUE(toolkit::IsConsoleSwitch("console"));
  for (const char* value : {"", "Console", "CONSOLE", "console ", " console", "consol", "1"}) {
    EXPECT_FALSE(toolkit::IsConsoleSwitch(value)) << value;
  }
}

// Run by the test below in a process of its own: one line to each stream,
// standard output first. Unbuffered, they reach the shared file in that order;
// buffered, standard output's line comes when the test framework flushes.
TEST(UiApplicationChild, WritesToBothStreams) {
  std::string child;
  if (!platform::GetEnvironmentVariable("TOOLKIT_STREAMS_CHILD", child)) {
    GTEST_SKIP() << "run by UiApplication.OnlyConsoleMakesTheStreamsUnbuffered";
  }
  const auto application = toolkit::UiApplication::Make();
  std::printf("<out>");
  std::fprintf(stderr, "<err>");
  std::fprintf(stderr, application->ConsoleOn() ? "<on>" : "<off>");
}

TEST(UiApplication, OnlyConsoleMakesTheStreamsUnbuffered) {
  struct Case {
    const char* value;  // none: unset
    bool unbuffered;
  };
  const Case cases[] = {{nullptr, false}, {"console", true}, {"Console", false}, {"CONSOLE", false}, {"console ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::vector<std::string> environment;
    for (const std::string& entry : platform::CurrentEnvironment()) {
      // The inherited switch is dropped so that the unset case is really unset; rfind with
      // position 0 matches only at the start of an entry.
      if (entry.rfind("brvexoutput=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    environment.push_back("TOOLKIT_STREAMS_CHILD=1");
    if (c.value) {
      environment.push_back(std::string("brvexoutput=") + c.value);
    }
    const toolkit_test::ToolResult run = toolkit_test::RunTool(
        {"/proc/self/exe", "--gtest_filter=UiApplicationChild.WritesToBothStreams"}, environment);
    // A child that skipped also exits with 0, so only the output checks below prove that it wrote.
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    if (c.unbuffered) {
      EXPECT_NE(run.output.find("<out><err><on>"), std::string::npos) << run.output;
    } else {
      // Output such as "<err><off><out>" passes all three checks: nothing is lost, but <out> comes
      // late.
      EXPECT_NE(run.output.find("<err><off>"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("<out><err>"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("<out>"), std::string::npos) << run.output;
    }
  }
}

}  // namespace
