// Starts from a launch object: the checks of its six members with their
// failure records and log lines, and real starts (run as root here; the
// second account's starts are in tessmire_run_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backbone/backbone_test_support.h"
#include "launcher/core/core_test_support.h"
#include "launcher/core/launcher_core.h"
#include "launcher/core/logger.h"
#include "launcher/foundation/json_driver.h"
#include "launcher/process/executor.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// Checks launch objects through the real NewExecutionFromJson, so a case that passes the checks
// starts a real program. Launch parses the JSON text and returns the record. The tests compare
// that record with the log and with files the started programs leave under root_. The elevator
// command is state outside the fixture, so TearDown puts it back after every test.
class ExecutionTest : public backbone_test::FrameworkTest {
 protected:
  void TearDown() override {
    platform::SetElevatorCommand(std::nullopt);
    FrameworkTest::TearDown();
  }

  // A parse failure is recorded but does not stop the test: whatever root the driver then holds is
  // still launched.
  Process::ExecutionInfoPtr Launch(const std::string& text) {
    JSON::Driver driver;
    EXPECT_TRUE(driver.Parse(text)) << text;
    return Process::Executor::NewExecutionFromJson(driver.GetRoot());
  }
  std::string LogText() { return Log(); }
  // Gives the text as a quoted JSON string with its escapes, so paths and shell scripts can be
  // spliced into a launch object.
  static std::string Json(const std::string& text) { return JSON::MakeString(text, false)->ToString(); }
};

// Must match the constant of the same name in execution.cpp, which sits in an unnamed namespace
// and cannot be shared.
constexpr const char* kPrefix = "[Process::Executor::NewExecutionFromJson] ";

// A member of the wrong type counts as missing: "mode":"2" gives 157 just as no mode does. With
// all six present, a non-string item in cmd gives 158, but an env that is no object is checked
// later and overwrites it, so the case with both faults expects 157 and both log lines. An empty
// cmd passes these checks and fails in Run, whose exception becomes 158.
TEST_F(ExecutionTest, ADefectiveLaunchObjectGivesAFailureRecordAndItsLogLines) {
  const std::string marker = root_ + "/started";
  const std::string touch = "[\"/usr/bin/touch\"," + Json(marker) + "]";
  const struct {
    std::string launch;
    int aurc;
    // Written without kPrefix, which the loop puts in front.
    std::vector<std::string> lines;
  } cases[] = {
      {"{\"cmd\":" + touch + R"(,"wait":true,"secure_exec":false,"execFlags":0})",
       157,
       {"Invalid JSON object! Missing 'int' field [mode]", "Invalid JSON object! Missing 'object' field [env]",
        "Incomplete JSON object!"}},
      {"{\"cmd\":" + touch + R"(,"mode":"2","wait":"true","secure_exec":false,"execFlags":0,"env":{}})",
       157,
       {"Invalid JSON object! Missing 'int' field [mode]", "Invalid JSON object! Missing 'boolean' field [wait]"}},
      {R"({"cmd":"/usr/bin/touch x","mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})",
       157,
       {"Invalid JSON object! Expecting a JSON array into the field [cmd] instead of: \"/usr/bin/touch x\""}},
      {R"({"cmd":["/usr/bin/touch",5],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})",
       158,
       {"Invalid command line array at [1]! This item is not a JSON string."}},
      {R"({"cmd":["/usr/bin/touch",5],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":[]})",
       157,
       {"Invalid command line array at [1]! This item is not a JSON string.",
        "Invalid JSON object! Expecting a JSON object into the field [env] instead of: []"}},
      {R"({"cmd":[],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})",
       158,
       {"An error occurred while parsing JSON parameter: ([Process::Executor::Run] Empty command line!)"}},
  };
  for (const auto& c : cases) {
    const auto record = Launch(c.launch);
    EXPECT_EQ(record->GetAurc(), c.aurc) << c.launch;
    // A failure record is built on a null process, and its JSON still has both members, as the
    // string "0".
    EXPECT_EQ(record->ToJSON()->ToString(), R"({"pid": "0", "rc": "0"})");
    EXPECT_EQ(record->GetLabel(), "N/A");
    for (const auto& line : c.lines) EXPECT_TRUE(Logged(kPrefix + line)) << line << "\n" << LogText();
  }
  // The cases naming the marker both lack members, so the launch ends before Run.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ExecutionTest, AWaitedStartGivesItsExitCodeAndSeesItsEnvironment) {
  const std::string out = root_ + "/out";
  // Each item is one argument as it is, blanks and all; none is given to a
  // shell.
  const auto record = Launch("{\"cmd\":[\"/bin/sh\",\"-c\"," + Json("echo $V-$W-$X > '" + out + "'; exit 3") +
                             R"(],"mode":2,"wait":true,"secure_exec":false,"execFlags":7,)" +
                             R"("env":{"V":"x","W":5,"X":"z"}})");
  EXPECT_EQ(record->GetAurc(), 0);
  ASSERT_TRUE(record->IsFinished());
  EXPECT_EQ(record->GetRc(), 3u);
  EXPECT_GT(record->GetPid(), 0u);
  EXPECT_EQ(record->ToJSON()->ToString(), "{\"pid\": \"" + std::to_string(record->GetPid()) + "\", \"rc\": \"3\"}");
  // W is the number 5, so it is skipped with a warning while V and X are still passed: "$V-$W-$X"
  // becomes "x--z".
  EXPECT_EQ(core_testing::ReadFile(out), "x--z\n");
  EXPECT_TRUE(Logged(std::string(kPrefix) + "Invalid environment object at [1]! This item is not a JSON string."));

  // No shell: "$(id)" reaches the program as it is.
  const auto literal =
      Launch("{\"cmd\":[\"/usr/bin/touch\"," + Json(root_ + "/$(id)") +
             R"(],"mode":4,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})");
  EXPECT_EQ(literal->GetAurc(), 0);
  EXPECT_TRUE(fs::exists(root_ + "/$(id)"));
  // Without "wait" the record is not finished and has no "rc".
  const auto running = Launch(R"({"cmd":["/bin/sleep","0"],"mode":2,"wait":false,"secure_exec":false,"execFlags":0,"env":{}})");
  EXPECT_EQ(running->GetAurc(), 0);
  EXPECT_EQ(running->ToJSON()->ToString(), "{\"pid\": \"" + std::to_string(running->GetPid()) + "\"}");
  // A program that cannot be started is a record of the start's failure.
  const auto missing =
      Launch(R"({"cmd":["/nonexistent/program"],"mode":2,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})");
  EXPECT_EQ(missing->GetAurc(), Process::Executor::kLaunchFailed);
}

TEST_F(ExecutionTest, Mode3GoesThroughTheElevator) {
  const std::string argvFile = root_ + "/elevator";
  // The shell takes "elevator" as $0, so "$@" holds just the command handed to the elevator. The
  // script writes one argument per line and does not run the command.
  platform::SetElevatorCommand(
      std::vector<std::string>{"/bin/sh", "-c", "printf '%s\\n' \"$@\" > '" + argvFile + "'", "elevator"});
  const auto record =
      Launch(R"({"cmd":["/bin/echo","one","two"],"mode":3,"wait":true,"secure_exec":false,"execFlags":0,"env":{}})");
  EXPECT_EQ(record->GetAurc(), 0);
  EXPECT_EQ(core_testing::ReadFile(argvFile), "/bin/echo\none\ntwo\n");
}

}  // namespace
