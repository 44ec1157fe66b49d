#include "Sysweld/QALSysTS00.m/zyl_sys_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(ZYLSysSplitOptionString, QuotesBackslashesAndBlanksFollowTheSplitterRules) {
  struct Case {
    const char* text;
    Strings expected;
  } cases[] = {
      {"-f \"/tmp/My Folder/x.log\" -n", {"-f", "/tmp/My Folder/x.log", "-n"}},
      {"", {""}},
      {"a  \t b", {"a", "b"}},
      {"a b ", {"a", "b", ""}},
      {" a", {"", "a"}},
      // One backslash before a quote is dropped; three give one and the quote.
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      // Two backslashes before a quote give one, and the quote opens a part.
      {"a\\\\\"b c\"", {"a\\b c"}},
      // Backslashes not before a quote stay as they are.
      {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},
      // After a blank the next character is taken as it is: no escape.
      {"x \\\"y\"", {"x", "\\y"}},
      // The text after the closing quote joins the argument.
      {"\"a b\"c d", {"a bc", "d"}},
      {"\"a\" \"b\"", {"a", "b"}},
      // The quoted part runs to the last quote before a blank that follows a
      // later quote: inner quotes and blanks are kept.
      {"a \"b \"c\" d", {"a", "b \"c", "d"}},
      // A quote without a later quote is an ordinary character.
      {"a\"b c", {"a\"b", "c"}},
      {"-level 3 \"-file\"", {"-level", "3", "-file"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZYLSysSplitOptionText(c.text), c.expected) << c.text;

    char** vector = nullptr;
    int count = -1;
    ASSERT_EQ(ZYLSysSplitOptionString(c.text, &vector, &count), 0) << c.text;
    ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.text;
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(vector[k], c.expected[k]) << c.text << " #" << k;
    }
    ZYLSysFreeOptionArgs(&vector, count);
    EXPECT_EQ(vector, nullptr);
  }
}

TEST(ZYLSysSplitOptionString, NullArgumentsFail) {
  char** vector = nullptr;
  int count = 0;
  EXPECT_EQ(ZYLSysSplitOptionString(nullptr, &vector, &count), -1);
  EXPECT_EQ(ZYLSysSplitOptionString("a", nullptr, &count), -1);
  EXPECT_EQ(ZYLSysSplitOptionString("a", &vector, nullptr), -1);
  ZYLSysFreeOptionArgs(&vector, 0);
  ZYLSysFreeOptionArgs(nullptr, 0);
}

TEST(ZYLSysParseOptions, AcceptsOrNamesTheFailingArgument) {
  int fileCount = -1;
  char** fileValue = nullptr;
  int verboseCount = -1;
  int aCount = -1;
  int bCount = -1;
  ZYLSysLongOption longOptions[] = {
      {"file", ZYLSysLongOptionWithValues, &fileValue, &fileCount},
      {"verbose", ZYLSysLongOptionFlag, nullptr, &verboseCount},
      {"ignored", ZYLSysLongOptionFlag, nullptr, nullptr},
      {nullptr, 0, nullptr, nullptr},
  };
  ZYLSysShortOption shortOptions[] = {{'a', &aCount}, {'b', &bCount}, {0, nullptr}};

  struct Case {
    Strings arguments;
    int result;
    int failingIndex;
    int fileCount, firstFileValue, verboseCount, aCount, bCount;
  } cases[] = {
      {{"prog", "--file", "x", "y", "-ab", "--verbose"}, 0, 0, 3, 2, 1, 1, 1},
      {{"prog"}, 0, 0, 0, -1, 0, 0, 0},
      {{"prog", "--file", "-5"}, 0, 0, 2, 2, 0, 0, 0},  // a dash and a digit is a value
      {{"prog", "-", "-a"}, 0, 0, 0, -1, 0, 1, 0},
      {{"prog", "x"}, -1, 1, 0, -1, 0, 0, 0},                   // value without an option
      {{"prog", "--verbose", "x"}, -1, 2, 0, -1, 1, 0, 0},      // a flag takes no value
      {{"prog", "--nope"}, -1, 1, 0, -1, 0, 0, 0},              // unknown long option
      {{"prog", "--ignored"}, -1, 1, 0, -1, 0, 0, 0},           // entry without counter
      {{"prog", "--file", "--verbose"}, -1, 2, 1, -1, 0, 0, 0},  // option before any value
      {{"prog", "--verbose", "--verbose"}, -1, 2, 0, -1, 2, 0, 0},
      {{"prog", "-aba"}, -1, 1, 0, -1, 0, 2, 1},
      {{"prog", "-c"}, -1, 1, 0, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<char*> vector;
    Strings storage = c.arguments;
    for (std::string& argument : storage) vector.push_back(argument.data());
    int failingIndex = -1;
    const int result =
        ZYLSysParseOptions(static_cast<int>(vector.size()), vector.data(), longOptions, shortOptions, &failingIndex);
    const std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(failingIndex, c.failingIndex) << label;
    EXPECT_EQ(fileCount, c.fileCount) << label;
    EXPECT_EQ(fileValue, c.firstFileValue < 0 ? nullptr : &vector[c.firstFileValue]) << label;
    EXPECT_EQ(verboseCount, c.verboseCount) << label;
    EXPECT_EQ(aCount, c.aCount) << label;
    EXPECT_EQ(bCount, c.bCount) << label;
  }
}

void ExpectBlock(char** argv, int argc, const Strings& expected, const std::string& label) {
  ASSERT_NE(argv, nullptr) << label;
  ASSERT_EQ(argc, static_cast<int>(expected.size())) << label;
  const char* blockEnd = reinterpret_cast<const char*>(argv + argc + 1);
  for (int k = 0; k < argc; ++k) {
    EXPECT_EQ(argv[k], expected[k]) << label << " #" << k;
    // The texts live in the same block, after the pointers, in order.
    EXPECT_EQ(argv[k], blockEnd) << label << " #" << k;
    blockEnd += expected[k].size() + 1;
  }
  EXPECT_EQ(argv[argc], nullptr) << label;
}

TEST(ZYLSysGetCmdLineArgs, SplitsWithTheRuntimeRulesIntoOneBlock) {
  struct Case {
    const char* commandLine;
    Strings expected;
  } cases[] = {
      {"\"/opt/My Apps/Meridock\" -port 5000 \"a b\" c\\\"d", {"/opt/My Apps/Meridock", "-port", "5000", "a b", "c\"d"}},
      {"prog \"\" x", {"prog", "", "x"}},
      {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}},
      {"  prog  \xC3\xA9t\xC3\xA9  ", {"prog", "\xC3\xA9t\xC3\xA9"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    int argc = -1;
    char** argv = nullptr;
    ZYLSysGetCmdLineArgs(c.commandLine, &argc, &argv);
    ExpectBlock(argv, argc, c.expected, c.commandLine);
    ZYLSysFreeCmdLineArgs(argv);
  }
  // A UTF-16 command line gives UTF-8 texts.
  int argc = -1;
  char** argv = nullptr;
  ZYLSysGetCmdLineArgs(std::u16string_view(u"prog \"caf\u00e9 \U0001F600\""), &argc, &argv);
  ExpectBlock(argv, argc, {"prog", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, "utf-16");
  ZYLSysFreeCmdLineArgs(argv);
}

TEST(ZYLSysGetCmdLineArgs, ProcessArgumentsAreThoseTheProgramWasStartedWith) {
  const Strings started = ::testing::internal::GetArgvs();
  int argc = -1;
  char** argv = ZYLSysGetProcessCmdLineArgs(&argc);
  ExpectBlock(argv, argc, started, "process");
  ZYLSysFreeCmdLineArgs(argv);
  EXPECT_EQ(ZYLSysGetCmdLineStrings(), started);
}

}  // namespace
