#include "platform/program_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RunCase {
  std::vector<std::string> argv;
  std::size_t limit;
  platform::ErrorCode error;
  std::string output;
  int exitCode;
};

// The output as written, the exit code or -1 for a signal, the environment
// given and nothing else, a bound on the output, and refusals before a start.
TEST(ProgramOutput, RunsAndReads) {
  const std::vector<std::string> environment = {"ONLY=this"};
  const RunCase cases[] = {
      {{"/bin/sh", "-c", "printf 'a\\nb'; echo err >&2; exit 3"}, 100, platform::kSuccess, "a\nb", 3},
      {{"/bin/sh", "-c", "echo \"$ONLY/$HOME/$LANG\""}, 100, platform::kSuccess, "this//\n", 0},
      {{"/bin/sh", "-c", "read line || exit 4"}, 100, platform::kSuccess, "", 4},
      {{"/bin/sh", "-c", "kill -9 $$"}, 100, platform::kSuccess, "", -1},
      {{"/bin/sh", "-c", "yes | head -c 5000; sleep 30"}, 4096, platform::kMoreData, "", -1},
      {{"sh", "-c", "true"}, 100, platform::kInvalidParameter, "", -1},
      {{"/nonexistent/program"}, 100, platform::kFileNotFound, "", -1},
  };
  for (const RunCase& c : cases) {
    std::string output = "old";
    int exitCode = 7;
    const platform::Error error = platform::RunForOutput(c.argv, environment, c.limit, output, exitCode);
    EXPECT_EQ(error.code, c.error) << c.argv.back();
    if (!error) {
      EXPECT_EQ(output, c.output) << c.argv.back();
    }
    EXPECT_EQ(exitCode, c.exitCode) << c.argv.back();
  }
}

}  // namespace
