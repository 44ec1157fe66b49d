/*
 * Feeds typed answers to the missing-volume prompt and checks its result, its printed text, the
 * volume record and the input left unread. `Ask` swaps the buffer of standard input for a string
 * stream and captures standard output around one call, then puts the input buffer back. The tests
 * share these process-wide streams, so the swap has to be undone before the next one starts.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "launcher/mediachecker/test_support.h"
#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "launcher/mediachecker/zyl_ins_media_checker_option_verifier.h"
#include "launcher/mediachecker/zyl_ins_msg.h"

using mediachecker_test::TempFolder;
using mediachecker_test::WriteFile;

namespace {

struct PromptResult {
  int result;
  std::string output;
  std::string restOfInput;
};

// Runs the prompt for volume 3 with `input` as standard input.
PromptResult Ask(ZYLInsMediaChecker& checker, const std::string& input) {
  std::istringstream in(input);
  // The string stream is local, so the saved buffer must go back before the function returns;
  // otherwise std::cin would keep a pointer to a destroyed buffer.
  std::streambuf* saved = std::cin.rdbuf(in.rdbuf());
  testing::internal::CaptureStdout();
  const int result = ZYLInsMediaCheckerOptionVerifier::AskForNewCDPath(checker, checker.GetCDInfo(3));
  PromptResult out{result, testing::internal::GetCapturedStdout(), ""};
  std::cin.rdbuf(saved);
  std::cin.clear();
  // std::cin took its characters from the buffer, not through `in`, so `in` is still in a good
  // state and continues right after the last line the prompt read: "1\nnext\n" leaves "next\n".
  std::getline(in, out.restOfInput, '\0');
  return out;
}

const char kQuestion[] =
    "CD3 was not found next to the CD1. Please specify it's custom path\n\n\n\n[1]Cancel\n[2]Custom Path\n\n";

}  // namespace

TEST(MissingVolumePromptTest, Answers) {
  TempFolder folder;
  WriteFile(folder.Path() + "/v3/0data/MediaContent.xml", "<Media cdid=\"3\"/>");
  struct Case {
    std::string input;
    int result;
    std::string outputAfterQuestion;
    std::string path;
    std::string rest;
  };
  // Leading digits are enough for an answer, so "2x" is taken as 2, and "3" comes back as typed.
  // With the folder "/none" the record keeps the typed path although no manifest was found there.
  const std::vector<Case> cases = {
      {"1\nnext\n", 1, "", "", "next\n"},
      {"3\n", 3, "", "", ""},
      {"2x\n" + folder.Path() + "/v3\n", 2, "Please specify the Path of CD3 folder :\n\n", folder.Path() + "/v3", ""},
      {"2\n" + folder.Path() + "/none\n", -1, "Please specify the Path of CD3 folder :\n\n", folder.Path() + "/none",
       ""},
      {"x\nnext\n", -1, "Error\nUnknown response value : [x] (valid value: 1,2)\n invalid stoi argument\n", "",
       "next\n"},
      // At the end of standard input the prompt cancels instead of asking
      // again forever.
      {"", 1, "", "", ""},
      {"2\n", 1, "Please specify the Path of CD3 folder :\n\n", "", ""},
  };
  for (const Case& c : cases) {
    ZYLInsMediaChecker checker;
    const PromptResult got = Ask(checker, c.input);
    EXPECT_EQ(got.result, c.result) << c.input;
    EXPECT_EQ(got.output, kQuestion + c.outputAfterQuestion) << c.input;
    EXPECT_EQ(checker.GetCDInfo(3).m_path, c.path) << c.input;
    EXPECT_EQ(checker.GetCDInfo(3).m_mediaContent != nullptr, c.result == 2) << c.input;
    EXPECT_EQ(got.restOfInput, c.rest) << c.input;
  }
}

TEST(MissingVolumePromptTest, WithoutUserInputItCancelsWithoutReading) {
  ZYLInsMediaChecker checker;
  checker.SetNoUserInput(true);
  const PromptResult got = Ask(checker, "2\n/x\n");
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.output, "CD3 was not found next to the CD1.\n\n\n\n");
  EXPECT_EQ(got.restOfInput, "2\n/x\n");
}

TEST(MissingVolumePromptTest, QuietStillWaitsForTheAnswer) {
  ZYLInsMediaChecker checker;
  // The setting belongs to no checker object, so it is switched back before the expectations to
  // keep it out of later tests.
  ZYLInsMsg::SetQuiet(true);
  const PromptResult got = Ask(checker, "1\n");
  ZYLInsMsg::SetQuiet(false);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.output, "");
  EXPECT_EQ(got.restOfInput, "");
}
