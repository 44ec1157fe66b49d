#include "launcher/functions/self_update_command.h"

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace {

using namespace FunctionalCore;

// The update program receives each item whole, whatever blanks and quotes
// it holds, once the command line is split by the rules the start uses.
TEST(SelfUpdateCommand, EachItemSurvivesTheSplit) {
  const std::string session = R"({"user_name": "ann smith", "session_id": 4})";
  const std::vector<std::string> items{"/opt/my launcher/DataSafe/1/Tessmire", "/opt/l/DataSafe/2/p.deb",
                                       "/var/log/update logs/2026_12_13-200000+0000s.txt", "/opt/my launcher",
                                       session};
  const std::vector<std::string> arguments = BuildUpdateArguments(items[0], items[1], items[2], items[3], items[4]);
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(arguments[1], "update");
  EXPECT_EQ(arguments[2], items[1]);  // nothing to quote: unchanged
  EXPECT_EQ(platform::SplitCommandLine(JoinUpdateArguments(arguments)),
            (std::vector<std::string>{items[0], "update", items[1], items[2], items[3], session}));
}

}  // namespace
