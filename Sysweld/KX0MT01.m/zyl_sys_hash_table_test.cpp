/*
 * Checks the string table's hash values, its ownership of keys and values, replacement, and a
 * table with no buckets. The text callbacks duplicate each value and count each free in
 * freedValues, which shows when the table lets go of a copy. That counter is shared, so the tests
 * that read it reset it first and check the total after the table's scope has ended.
 */
#include "Sysweld/KX0MT01.m/zyl_sys_hash_table.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Text values: duplicated on insertion, compared byte by byte, counted when
// freed.
int freedValues = 0;
void* CopyText(const void* value) { return value ? strdup(static_cast<const char*>(value)) : nullptr; }
void FreeText(void* value) {
  ++freedValues;
  std::free(value);
}
// A null never counts as equal, not even to another null, so Insert would go on to replace the
// value.
int CompareText(const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return -1;
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

ZYLSysHashTableCallbacks TextCallbacks() {
  ZYLSysHashTableCallbacks callbacks;
  callbacks.copyValue = CopyText;
  callbacks.freeValue = FreeText;
  callbacks.compareValues = CompareText;
  return callbacks;
}

}  // namespace

// The expected values spell out the steps: "a" gives 5381 * 33 + 97 = 177670. The bytes c3 and a9
// count as 195 - 256 = -61 and 169 - 256 = -87.
TEST(ZYLSysHashTable, KeyHashIsDjb2OverSignedBytes) {
  struct Case {
    const char* key;
    std::uint32_t expected;
  } cases[] = {
      {"", 5381u},
      {"a", 5381u * 33 + 97},
      {"ab", (5381u * 33 + 97) * 33 + 98},
      {"\xff", 5381u * 33 - 1},          // a byte above 127 counts negative
      {"\xc3\xa9", (5381u * 33 - 61) * 33 - 87},
  };
  for (const auto& c : cases) EXPECT_EQ(ZYLSysHashTable::HashKey(c.key), c.expected) << c.key;
}

TEST(ZYLSysHashTable, LooksUpOwnedCopiesAndPrintsNothing) {
  freedValues = 0;
  {
    // One bucket: every key shares the chain.
    for (std::uint32_t buckets : {1u, 512u}) {
      // With one bucket each search must tell the keys apart by strcmp alone, including "PATH"
      // from "path" and "PATH2".
      ZYLSysHashTable table(buckets, -1, TextCallbacks());
      EXPECT_EQ(table.GetValue(), -1);
      std::vector<std::string> keys = {"PATH", "QALInstallPath", "ZYL_LANG", "path", "PATH2", ""};
      for (const auto& key : keys) {
        std::string value = "value of " + key;
        ASSERT_EQ(table.Insert(key.c_str(), value.c_str()), 0);
        value.assign(value.size(), '#');  // the table holds its own copy
      }
      // Capturing starts after the insertions, so the empty output asserted below covers look-ups
      // and Clear.
      testing::internal::CaptureStdout();
      for (const auto& key : keys) {
        auto* value = static_cast<const char*>(table.Lookup(key.c_str()));
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(std::string(value), "value of " + key);
        ZYLSysHashTable::Node* node = table.FindNode(key.c_str());
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->key, key.c_str());
      }
      EXPECT_EQ(table.Lookup("PAT"), nullptr);
      EXPECT_EQ(table.Lookup("PATH3"), nullptr);
      EXPECT_EQ(table.Lookup(nullptr), nullptr);
      table.Clear();
      EXPECT_EQ(table.Lookup("PATH"), nullptr);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << buckets;
    }
  }
  // Six values in each of two tables. Clear frees them all, and the destructor's own Clear finds
  // empty chains and adds nothing.
  EXPECT_EQ(freedValues, 12);
}

TEST(ZYLSysHashTable, NewValueForAPresentKeyReplacesTheOldUnlessEqual) {
  freedValues = 0;
  {
    ZYLSysHashTable table(7, -1, TextCallbacks());
    ASSERT_EQ(table.Insert("ZYLSysTrace", "on"), 0);
    ASSERT_EQ(table.Insert("ZYLSysTrace", "on"), 0);
    // The second "on" is a different copy only in principle: CompareText finds it equal, so
    // nothing is copied or freed.
    EXPECT_EQ(freedValues, 0);
    ASSERT_EQ(table.Insert("ZYLSysTrace", "off"), 0);
    EXPECT_EQ(freedValues, 1);
    EXPECT_STREQ(static_cast<const char*>(table.Lookup("ZYLSysTrace")), "off");
    // A null key is refused before the value is copied, so it does not add to the count below.
    EXPECT_EQ(table.Insert(nullptr, "x"), -1);
  }
  EXPECT_EQ(freedValues, 2) << "the destructor frees what is left";
}

// Zero buckets leave the array null, and each call must return before reducing a hash modulo zero.
TEST(ZYLSysHashTable, TableWithoutBucketsFindsNothing) {
  ZYLSysHashTable table(0, 0);
  EXPECT_EQ(table.Insert("a", "b"), -1);
  EXPECT_EQ(table.Lookup("a"), nullptr);
  EXPECT_EQ(table.FindNode("a"), nullptr);
  table.Clear();
}
