#include "Sysweld/QALSysTS00.m/zyl_sys_args_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every token of `text` with the same separators, until none is found.
std::vector<std::string> AllTokens(const char* text, const char* separators, bool keepEmpty) {
  ZYLSysTokenizer tokenizer(QALUnicodeString(text), keepEmpty);
  std::vector<std::string> tokens;
  for (int guard = 0; guard < 100; ++guard) {
    bool found = false;
    const QALUnicodeString token = tokenizer.NextToken(separators, &found);
    if (!found) {
      EXPECT_TRUE(token.IsEmpty());
      return tokens;
    }
    tokens.push_back(token.ToStdString());
  }
  ADD_FAILURE() << "no end of tokens";
  return tokens;
}

TEST(ZYLSysTokenizer, TokensWithAndWithoutEmptyOnes) {
  using Tokens = std::vector<std::string>;
  const struct {
    const char* text;
    const char* separators;
    bool keepEmpty;
    Tokens tokens;
  } cases[] = {
      {"a,,b", ",", false, {"a", "b"}},
      {"a,,b", ",", true, {"a", "", "b"}},
      {"a,", ",", true, {"a", ""}},
      {"a,", ",", false, {"a"}},
      {",,a", ",", false, {"a"}},
      {",a", ",", true, {"", "a"}},
      {"", ",", true, {""}},
      {"", ",", false, {}},
      {"a b;c", " ;", false, {"a", "b", "c"}},
      {"abc", "", false, {"abc"}},
      {"/opt/a;/opt/b", ";", false, {"/opt/a", "/opt/b"}},
      // Separators beyond ASCII, inside and beyond the basic plane.
      {"a\xE2\x86\x92\xC3\xA9\xE2\x86\x92", "\xE2\x86\x92", true, {"a", "\xC3\xA9", ""}},
      {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "b\xF0\x9F\x98\x81", "\xF0\x9F\x98\x80", false, {"a", "b\xF0\x9F\x98\x81"}},
      {"x\xF0\x9F\x98\x80y", "\xE2\x86\x92,", false, {"x\xF0\x9F\x98\x80y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllTokens(c.text, c.separators, c.keepEmpty), c.tokens) << c.text << " [" << c.separators << "]";
  }
}

TEST(ZYLSysTokenizer, SeparatorOfAnEarlierCallStartsTheNextTokenUnderOtherSeparators) {
  ZYLSysTokenizer tokenizer(QALUnicodeString("a;b,c\xF0\x9F\x98\x80" "d"), false);
  bool found = false;
  EXPECT_EQ(tokenizer.NextToken(";", &found).ToStdString(), "a");
  EXPECT_TRUE(found);
  // ';' ended "a" but is not a separator now: it starts the next token.
  EXPECT_EQ(tokenizer.NextToken(",", &found).ToStdString(), ";b");
  // ',' is a separator of this call too: "c" starts after it.
  EXPECT_EQ(tokenizer.NextTokenW(QALUnicodeString::FromUTF16(u",\U0001F600"), &found).ToStdString(), "c");
  // The pair ended "c"; under ',' it belongs to the last token.
  EXPECT_EQ(tokenizer.NextToken(",", &found).ToStdString(), "\xF0\x9F\x98\x80" "d");
  EXPECT_TRUE(found);
  tokenizer.NextToken(",", &found);
  EXPECT_FALSE(found);
}

}  // namespace
