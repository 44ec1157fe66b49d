/*
 * Runs the text helpers over tables of inputs and expected outputs, together with single checks
 * for overloads and joins. The tables concentrate on the edges: refused escapes, range limits,
 * empty input and greedy matching. Output variables are given a telling value before a call, so
 * that a test can tell a written result from an untouched one.
 */
#include "launcher/foundation/toolbox_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "launcher/install/cygnet_install.h"

namespace {

TEST(ToolBoxText, MaskTickets) {
  struct Case {
    std::string input;
    std::string masked;
  };
  // In "xTGT-TGT-1-cas" the first start takes the second into its run, so one "*" replaces both
  // and only the "x" remains.
  const Case cases[] = {
      {"TGT-1-abc-cas TGT-22-x-CAS", "* *"},
      {"ticket=tgt-9-zz-cas&x", "ticket=*&x"},
      {"TGT-1-abc-Cas", "TGT-1-abc-Cas"},  // the suffix is case-sensitive
      {"TGT--cas", "TGT--cas"},            // at least one character before -cas
      {"TGT-a-cas-b-cas!", "*!"},          // greedy to the last reachable -cas
      {"TGT-a-cas.TGT-b-CAS", "*.*"},
      {"xTGT-TGT-1-cas", "x*"},
      {"no ticket", "no ticket"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBox::MaskTickets(c.input), c.masked) << c.input;
  }
  // A long run of ticket characters is handled without recursion.
  const std::string huge = "TGT-" + std::string(2'000'000, 'a') + "-cas";
  EXPECT_EQ(ToolBox::MaskTickets(huge + " " + huge), "* *");
  // The only start is the last T with "GT-" behind it. Its run of 100,000 letters holds no "-cas",
  // so the text must come back unchanged.
  const std::string noEnd = std::string(200'000, 'T') + "GT-" + std::string(100'000, 'a');
  EXPECT_EQ(ToolBox::MaskTickets(noEnd), noEnd);
}

TEST(ToolBoxText, UrlDecode) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  // "100%25" shows that a decoded "%" is not decoded again, and "x%4" that a single digit counts
  // only at the very end, unlike in "a%4gb".
  const Case cases[] = {
      {"a%41b", "aAb"},  {"100%25", "100%"}, {"a+b", "a+b"},        {"x%4", std::string("x\x04")},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      // Malformed escapes and NUL bytes are refused: they stay as written.
      {"a%zzb", "a%zzb"}, {"a%4gb", "a%4gb"}, {"%00", "%00"},  {"end%", "end%"}, {"%%41", "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToolBox::UrlDecode(c.input), c.decoded) << c.input;
  }
  EXPECT_EQ(ToolBox::HexToChar("41"), 'A');
  EXPECT_EQ(ToolBox::HexToChar("zz"), 0);
  // 0x100 is 256, whose low 8 bits are 0.
  EXPECT_EQ(ToolBox::HexToChar("100"), 0);
}

TEST(ToolBoxText, StringToInt) {
  struct Case {
    std::string input;
    int base;
    bool ok;
    int value;
  };
  // The int limits are met from both sides: -2147483648 is accepted, 2147483648 is one too large,
  // and the twenty-digit number overflows long itself.
  const Case cases[] = {
      {"42", 10, true, 42},  {" 42", 10, true, 42},        {"42 ", 10, false, 0}, {"", 10, false, 0},
      {" ", 10, false, 0},   {"-", 10, false, 0},          {"2147483648", 10, false, 0},
      {"-2147483648", 10, true, -2147483648}, {"12ab", 10, false, 0}, {"ff", 16, true, 255},
      {"99999999999999999999", 10, false, 0},
  };
  for (const auto& c : cases) {
    // A refused text must leave this 7 in place; no row expects 7 as its parsed value.
    int value = 7;
    EXPECT_EQ(ToolBox::StringToInt(c.input, value, c.base), c.ok) << c.input;
    EXPECT_EQ(value, c.ok ? c.value : 7) << c.input;
  }
}

TEST(ToolBoxText, ReplaceSplitTrimLower) {
  EXPECT_EQ(ToolBox::Replace("aaa", "a", "b", true), "bbb");
  EXPECT_EQ(ToolBox::Replace("aaa", "a", "b", false), "baa");
  EXPECT_EQ(ToolBox::Replace("aaa", "a", "aa", true), "aaaaaa");
  EXPECT_EQ(ToolBox::Replace("abc", "", "x", true), "abc");
  EXPECT_EQ(ToolBox::Replace("abcb", "b", "", true), "ac");
  // The old item must be gone after the call, which shows that Split replaces the list instead of
  // adding to it.
  std::vector<std::string> items{"old"};
  ToolBox::Split("a,,b", ",", items);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "", "b"}));
  ToolBox::Split("abc", "", items);
  EXPECT_EQ(items, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(ToolBox::Trim(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(ToolBox::Trim(" \t "), "");
  // The two UTF-8 bytes of an accented capital lie outside A to Z and stay as they are.
  EXPECT_EQ(ToolBox::ToLower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(ToolBox::ToLowerW(u"AbC\u00C9"), u"abc\u00C9");
  bool isMd5 = false;
  EXPECT_TRUE(ToolBox::IsMd5Label("MD5", isMd5));
  EXPECT_TRUE(isMd5);
  // The flag is still true from the call before, so the next check proves that a mismatch writes
  // false.
  EXPECT_FALSE(ToolBox::IsMd5Label("md5 ", isMd5));
  EXPECT_FALSE(isMd5);
}

TEST(ToolBoxText, ToStringFamilyAndJoins) {
  EXPECT_EQ(ToolBox::ToString(false), "false");
  EXPECT_EQ(ToolBox::ToString(true), "true");
  EXPECT_EQ(ToolBox::ToString(std::string("s")), "s");
  EXPECT_EQ(ToolBox::ToString("lit"), "lit");
  // The casts choose the overload; a bare nullptr would be ambiguous among the pointer forms.
  EXPECT_EQ(ToolBox::ToString(static_cast<const char*>(nullptr)), "NULL");
  EXPECT_EQ(ToolBox::ToString(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(ToolBox::ToString(static_cast<char16_t*>(nullptr)), "NULL");
  EXPECT_EQ(ToolBox::ToString(std::u16string(u"\u00E9")), "\xC3\xA9");
  EXPECT_EQ(ToolBox::ToString(reinterpret_cast<const void*>(0xABCDEFull)), "0000000000ABCDEF");
  EXPECT_EQ(ToolBox::ToString(std::runtime_error("boom")), "boom");
  EXPECT_EQ(ToolBox::ToWString("\xC3\xA9"), u"\u00E9");
  EXPECT_EQ(ToolBox::JoinKeyValues({{"b", "2"}, {"a", "1"}}, "&"), "a=1&b=2");
  const std::vector<CygnetInstall> installs(2);
  EXPECT_EQ(ToolBox::JoinVector(installs, " | "), installs[0].ToString() + " | " + installs[1].ToString());
  EXPECT_EQ(ToolBox::JoinVector({}, ","), "");
  // A key without texts still appears, as "e=", and the empty first text of "j" leaves no comma.
  EXPECT_EQ(ToolBox::JoinMultiMap({{"k", {"x", "y"}}, {"e", {}}, {"j", {"", "z"}}}, "; "), "e=; j=z; k=x, y");
}

}  // namespace
