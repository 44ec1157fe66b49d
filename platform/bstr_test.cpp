/*
 * Makes, measures and frees counted texts, with each count given apart from its literal so that
 * inner NULs and surrogate pairs are counted too.
 */
#include "platform/bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(BstrTest, CountedTextsKeepTheirLengthAndInnerNuls) {
  const struct {
    const char16_t* units;
    std::uint32_t count;
    std::u16string expected;
  } cases[] = {
      {u"abc", 3, u"abc"},
      {u"a\0b", 3, std::u16string(u"a\0b", 3)},
      {u"\U0001F600", 2, u"\U0001F600"},
      {u"", 0, u""},
      {nullptr, 2, std::u16string(2, u'\0')},
  };
  for (const auto& c : cases) {
    platform::BSTR text = platform::AllocBSTR(c.units, c.count);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(platform::BSTRLength(text), c.count);
    EXPECT_EQ(std::u16string(text, c.count), c.expected);
    EXPECT_EQ(text[c.count], u'\0');
    platform::FreeBSTR(text);
  }
  EXPECT_EQ(platform::BSTRLength(nullptr), 0u);
  platform::FreeBSTR(nullptr);
  // 2147483647 units take 4294967294 bytes; the length prefix and the NUL bring that to
  // 4294967300, more than 32 bits hold.
  EXPECT_EQ(platform::AllocBSTR(u"x", UINT32_MAX / 2), nullptr);
}

}  // namespace
