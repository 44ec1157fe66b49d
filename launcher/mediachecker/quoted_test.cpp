/*
 * Checks the escaping of quoted and plain text and the test for printable names, with the awkward
 * bytes spelled out in the cases.
 */
#include "launcher/mediachecker/quoted.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaCheckerQuoted, ValuesReadOneWayOnly) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The value made of a, a backslash and a double quote gains two backslashes, so its own quote
  // cannot be taken for the closing one.
  const Case cases[] = {
      {"", "\"\""},
      {"/1/a b.txt", "\"/1/a b.txt\""},
      {"a\"b'c", "\"a\\\"b'c\""},
      {"a\\\"", "\"a\\\\\\\"\""},
      {"\x1b[2J", "\"\\x1B[2J\""},
      {"x\nStatus: PASSED.", "\"x\\x0AStatus: PASSED.\""},
      {"tab\there", "\"tab\\x09here\""},
      {"del\x7f", "\"del\\x7F\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                // UTF-8 stays
      {"bad\xff\xc3", "\"bad\\xFF\\xC3\""},              // stray bytes do not
      {"over\xc0\xaf", "\"over\\xC0\\xAF\""},            // an overlong "/"
      {"sur\xed\xa0\x80", "\"sur\\xED\\xA0\\x80\""},      // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.text), c.quoted) << c.text;
}

TEST(MediaCheckerQuoted, PrintableTextKeepsTheLayoutOnlyWhenAsked) {
  // Without quoting, the backslash and the double quote pass unchanged, while the line feed and
  // the tab are escaped.
  EXPECT_EQ(PrintableText("a\n\tb\x1b\\\""), "a\\x0A\\x09b\\x1B\\\"");
  EXPECT_EQ(PrintableText("a\n\tb\x1b", true), "a\n\tb\\x1B");
  EXPECT_EQ(PrintableText("\r", true), "\\x0D");
}

TEST(MediaCheckerQuoted, PrintableNames) {
  EXPECT_TRUE(IsPrintableName("a\"b'c \xc3\xa9.txt"));
  EXPECT_FALSE(IsPrintableName("a\x1b"));
  EXPECT_FALSE(IsPrintableName("a\x7f"));
  EXPECT_FALSE(IsPrintableName("a\t"));
  EXPECT_FALSE(IsPrintableName("\xff"));
  // Valid UTF-8 alone does not make a name printable: ESC is a well-formed one-byte sequence.
  EXPECT_TRUE(IsValidUtf8("a\x1b"));
}

}  // namespace
