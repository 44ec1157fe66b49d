/*
 * Holds the report's form from both sides: the exact text Message writes, and what Parse and PidOf
 * accept or turn down.
 */
#include "launcher/process/process_end_report.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessEndReport, OnlyTheAgreedFormOfTheRightProcessIsRead) {
  EXPECT_EQ(ProcessEndReport::Message(42, 7), "{\"pid\": \"42\", \"rc\": \"7\"}");
  struct Case {
    std::string text;
    std::optional<std::uint32_t> code;
  };
  // The cases sit at the edges: 4294967295 is the greatest code that fits 32 bits and 4294967296
  // the first that does not. The order of the members is free, while a JSON number in place of a
  // String is refused.
  const Case cases[] = {
      {ProcessEndReport::Message(42, 7), 7},
      {ProcessEndReport::Message(42, 4294967295u), 4294967295u},
      {"{\"rc\": \"0\", \"pid\": \"42\"}", 0},
      {ProcessEndReport::Message(43, 0), std::nullopt},  // another process
      {"{\"pid\": 42, \"rc\": \"0\"}", std::nullopt},     // not Strings
      {"{\"pid\": \"42\", \"rc\": \"-1\"}", std::nullopt},
      {"{\"pid\": \"42\", \"rc\": \"4294967296\"}", std::nullopt},
      {"{\"pid\": \"42\", \"rc\": \"1x\"}", std::nullopt},
      {"{\"pid\": \"42\"}", std::nullopt},
      {"[\"42\", \"0\"]", std::nullopt},
      {"", std::nullopt},
      {"{\"pid\": \"42\", \"rc\": \"0\", \"pad\": \"" + std::string(300, 'x') + "\"}", std::nullopt},  // too long
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessEndReport::Parse(c.text, 42), c.code) << c.text;

  // The pid of a start's answer, also of a program that has ended already.
  auto answer = JSON::MakeObject();
  // An object without the member gives no pid, just as a pid of "0" does below.
  EXPECT_EQ(ProcessEndReport::PidOf(answer), std::nullopt);
  answer->Set("pid", JSON::MakeString("25539", false));
  EXPECT_EQ(ProcessEndReport::PidOf(answer), 25539u);
  answer->Set("pid", JSON::MakeString("0", false));
  EXPECT_EQ(ProcessEndReport::PidOf(answer), std::nullopt);
}

}  // namespace
