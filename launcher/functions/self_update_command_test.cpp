#include "launcher/functions/self_update_command.h"

#include <gtest/gtest.h>

namespace {

using namespace FunctionalCore;

// The update program receives each item as one argument, unchanged, whatever
// blanks and quotes it holds.
TEST(SelfUpdateCommand, EachItemIsOneArgumentAsItIs) {
  const std::string session = R"({"user_name": "ann smith", "session_id": 4})";
  const std::vector<std::string> items{"/opt/my launcher/DataSafe/1/Tessmire", "/opt/l/DataSafe/2/p.deb",
                                       "/var/log/update logs/2026_12_13-200000+0000s.txt", "/opt/my launcher",
                                       session};
  const std::vector<std::string> arguments = BuildUpdateArguments(items[0], items[1], items[2], items[3], items[4]);
  ASSERT_EQ(arguments.size(), 6u);
  EXPECT_EQ(arguments[1], "update");
  EXPECT_EQ(arguments, (std::vector<std::string>{items[0], "update", items[1], items[2], items[3], session}));
}

}  // namespace
