/*
 * Pins down the return values, where an execution error (2) outranks a finding (1), and the
 * console text of two runs that end while their arguments are read.
 */
#include <gtest/gtest.h>

#include "launcher/mediachecker/zyl_ins_media_checker.h"

TEST(MediaCheckerRunTest, ReturnValues) {
  ZYLInsMediaChecker check;
  check.AppendCheckError("finding");
  EXPECT_EQ(check.GetReturnVal(), 1);
  check.SetErrorMessage("error");
  EXPECT_EQ(check.GetReturnVal(), 2);
  ZYLInsMediaChecker generate;
  generate.SetGenerateMode(true);
  // Generate mode returns 0 before the findings are looked at.
  generate.AppendCheckError("ignored in generate mode");
  EXPECT_EQ(generate.GetReturnVal(), 0);
}

TEST(MediaCheckerRunTest, HelpEndsTheRunWithoutAReport) {
  ZYLInsMediaChecker checker;
  testing::internal::CaptureStdout();
  // The first entry is the program name's place. Execute gives false although the return value
  // stays 0, so false alone does not mean an error.
  EXPECT_FALSE(checker.Execute({"", "-h"}));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.rfind("Quorvane Media Checker\n", 0), 0u);
  EXPECT_EQ(output.find("Error"), std::string::npos);
  EXPECT_EQ(checker.GetReturnVal(), 0);
  EXPECT_EQ(checker.GetXMLPath(), "");
}

TEST(MediaCheckerRunTest, OptionErrorIsPrintedAndGivesTwo) {
  ZYLInsMediaChecker checker;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checker.Execute({"", "-nogui", "-xml"}));
  // The error comes before the status, because Finalize prints it before the final display.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n\nError\n-xml: missing value(s)\nMedia check completed.\n\n\n\nStatus: FAILED.\n\n\n\nA report file has "
            "been written to \n\n");
  EXPECT_EQ(checker.GetReturnVal(), 2);
}
