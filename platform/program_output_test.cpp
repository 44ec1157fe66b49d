#include "platform/program_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct RunCase {
  std::vector<std::string> argv;
  std::size_t limit;
  std::chrono::milliseconds allowed;
  platform::ErrorCode error;
  std::string output;
  int exitCode;
};

// The output as written, the exit code or -1 for a signal, the environment
// given and nothing else, a bound on the output and on the time, and refusals
// before a start.
TEST(ProgramOutput, RunsAndReads) {
  const std::vector<std::string> environment = {"ONLY=this"};
  const RunCase cases[] = {
      {{"/bin/sh", "-c", "printf 'a\\nb'; echo err >&2; exit 3"}, 100, 60s, platform::kSuccess, "a\nb", 3},
      {{"/bin/sh", "-c", "echo \"$ONLY/$HOME/$LANG\""}, 100, 60s, platform::kSuccess, "this//\n", 0},
      {{"/bin/sh", "-c", "read line || exit 4"}, 100, 60s, platform::kSuccess, "", 4},
      {{"/bin/sh", "-c", "kill -9 $$"}, 100, 60s, platform::kSuccess, "", -1},
      {{"/bin/sh", "-c", "yes | head -c 5000; sleep 30"}, 4096, 60s, platform::kMoreData, "", -1},
      // A program that neither ends nor writes is killed at the deadline.
      {{"/bin/sh", "-c", "sleep 30"}, 100, 300ms, platform::kWaitTimeout, "", -1},
      {{"sh", "-c", "true"}, 100, 60s, platform::kInvalidParameter, "", -1},
      {{"/nonexistent/program"}, 100, 60s, platform::kFileNotFound, "", -1},
  };
  for (const RunCase& c : cases) {
    std::string output = "old";
    int exitCode = 7;
    const platform::Error error = platform::RunForOutput(c.argv, environment, c.limit,
                                                         std::chrono::steady_clock::now() + c.allowed, output, exitCode);
    EXPECT_EQ(error.code, c.error) << c.argv.back();
    if (!error) {
      EXPECT_EQ(output, c.output) << c.argv.back();
    }
    EXPECT_EQ(exitCode, c.exitCode) << c.argv.back();
  }
}

}  // namespace
