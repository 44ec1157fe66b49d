/*
 * Checks the conversion against one table of accepted and refused texts, including both sides of
 * the largest 32-bit int.
 */
#include "launcher/mediachecker/decimal_text.h"

#include <gtest/gtest.h>

TEST(DecimalTextTest, ReadsLikeTheStandardConversion) {
  struct Case {
    const char* text;
    bool ok;
    int value;
    const char* error;
  };
  const Case cases[] = {
      {"3", true, 3, ""},          {"3a", true, 3, ""},     {"  +7", true, 7, ""},
      {"-12", true, -12, ""},      {"007", true, 7, ""},    {"x", false, 0, "invalid stoi argument"},
      {"", false, 0, "invalid stoi argument"},              {"99999999999", false, 0, "stoi argument out of range"},
      {"2147483647", true, 2147483647, ""},                 {"2147483648", false, 0, "stoi argument out of range"},
  };
  for (const Case& c : cases) {
    int value = 0;
    std::string error;
    EXPECT_EQ(DecimalTextToInt(c.text, value, error), c.ok) << c.text;
    // On success only the value is compared, on failure only the error text; the 0 in the failing
    // rows is not looked at.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}
