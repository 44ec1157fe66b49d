/*
 * Runs one table of accepted and refused identifiers through IsValidRosetteUUID. Many refused rows
 * differ from a valid one in a single place, so that a failure points at one check.
 */
#include "backbone/utils.h"

#include <gtest/gtest.h>

namespace {

// The row with "11D3" passes the length and digit checks and fails only on the version digit. The
// row of four dashes has no digits and is refused before a group's first character is read.
TEST(IsValidRosetteUUID, Table) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},  // upper case
      {"3F2504E0-4f89-41D3-bA0C-0305e82C3301", true},  // mixed, variant b
      {"00000000-0000-4000-8000-000000000000", true},  // variant 8
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", false},  // version 1
      {"3F2504E0-4F89-51D3-9A0C-0305E82C3301", false},  // version 5
      {"3F2504E0-4F89-41D3-7A0C-0305E82C3301", false},  // variant 0
      {"3F2504E0-4F89-41D3-CA0C-0305E82C3301", false},  // variant c
      {"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}", false},  // braces
      {"3F2504E0-4F89-41D3-9A0C-0305E82C330", false},    // short last group
      {"3F2504E0-4F89-41D3-9A0C-0305E82C33011", false},  // long last group
      {"3F2504E04F89-41D3-9A0C-0305E82C3301", false},    // four groups
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301-", false},  // six groups
      {"3F2504E0-4F89-41D3-9A0C-0305E82C330G", false},   // not hexadecimal
      {"3F2504E0-4F89-41D3-9A0C-0305E82C33 1", false},
      {"3F2504E0 4F89 41D3 9A0C 0305E82C3301", false},
      {"", false},
      {"----", false},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed text names the row.
  for (const auto& c : cases) EXPECT_EQ(Utils::IsValidRosetteUUID(c.text), c.valid) << c.text;
}

}  // namespace
