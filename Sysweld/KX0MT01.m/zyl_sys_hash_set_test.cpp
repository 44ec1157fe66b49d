#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/KX0MT01.m/zyl_sys_hash_set_test_support.h"

namespace {

using Item = zyl_sys_test::HashItem;
constexpr auto ItemHash = zyl_sys_test::HashItemHash;
constexpr auto ItemEqual = zyl_sys_test::HashItemEqual;

// Items whose hash is their key, kept at stable addresses.
std::deque<Item> MakeItems(std::uint32_t count) {
  std::deque<Item> items;
  for (std::uint32_t i = 0; i < count; ++i) items.push_back({i * 7 + 1, i * 7 + 1});
  return items;
}

}  // namespace

TEST(ZYLSysHashSet, BucketCountIsTheFirstValueFreeOfSmallPrimeFactors) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t expected;
  } cases[] = {
      {0, 11},    {2, 11},    {10, 11},   {11, 11},   {12, 13},   {16, 17},  {23, 23},
      {46, 47},   {121, 127},  // 121 = 11 x 11 is skipped
      {361, 367},              // 19 x 19
      {529, 529},              // 23 x 23 has no factor up to 19, so it counts
      {4294967291u, 4294967291u},
      {4294967295u, 0},  // nothing above it fits in 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysHashSet::BucketCount(c.requested), c.expected) << c.requested;
  }
}

TEST(ZYLSysHashSet, GrowsOnlyWhenFullAndKeepsIndexes) {
  auto items = MakeItems(24);
  ZYLSysHashSet set(23, ItemHash, ItemEqual);
  ASSERT_EQ(set.GetSize(), 23u);
  for (std::uint32_t i = 0; i < 23; ++i) ASSERT_EQ(set.Insert(&items[i]), 1);
  EXPECT_EQ(set.GetSize(), 23u);
  EXPECT_EQ(set.Insert(&items[23]), 1);
  EXPECT_EQ(set.GetSize(), 47u);
  ASSERT_EQ(set.GetCount(), 24u);
  for (std::uint32_t i = 0; i < 24; ++i) {
    EXPECT_EQ(set.GetAt(i), &items[i]) << i;
    EXPECT_EQ(set.Find(&items[i]), &items[i]) << i;
  }
  EXPECT_EQ(set.GetAt(24), nullptr);
}

TEST(ZYLSysHashSet, EqualItemIsNotStoredAndThePresentOneStays) {
  Item first{5, 5}, twin{5, 5}, other{6, 5};
  ZYLSysHashSet set(10, ItemHash, ItemEqual);
  EXPECT_EQ(set.Insert(&first), 1);
  EXPECT_EQ(set.Insert(&twin), 0);
  EXPECT_EQ(set.Add(&twin), &first);
  EXPECT_EQ(set.Insert(&other), 1);  // same hash, not equal
  EXPECT_EQ(set.GetCount(), 2u);
  EXPECT_EQ(set.Find(&twin), &first);
  EXPECT_EQ(set.Insert(nullptr), -1);
}

TEST(ZYLSysHashSet, ShrinksWhenLessThanAThirdFullAndAboveElevenItems) {
  struct Case {
    std::uint32_t requested;  // buckets: BucketCount of this
    std::uint32_t inserted;
    std::uint32_t removed;
    std::uint32_t expectedSize;
  } cases[] = {
      {23, 24, 8, 47},   // 16 left: 48 is not below 47
      {23, 24, 9, 17},   // 15 left: 45 < 47, request 16 gives 17
      {23, 24, 13, 17},  // 11 left: 33 is not below 17
      {100, 13, 1, 13},  // 12 left: 36 < 101, request 13
      {100, 12, 1, 101}, // 11 left: never below 12 items
      {11, 1, 1, 11},    // the only item: the set is empty
  };
  for (const auto& c : cases) {
    auto items = MakeItems(c.inserted);
    ZYLSysHashSet set(c.requested, ItemHash, ItemEqual);
    for (auto& item : items) ASSERT_EQ(set.Insert(&item), 1);
    for (std::uint32_t i = 0; i < c.removed; ++i) ASSERT_EQ(set.Remove(&items[i]), &items[i]);
    EXPECT_EQ(set.GetSize(), c.expectedSize) << c.requested << "/" << c.inserted << "/" << c.removed;
    ASSERT_EQ(set.GetCount(), c.inserted - c.removed);
    for (std::uint32_t i = c.removed; i < c.inserted; ++i) EXPECT_EQ(set.Find(&items[i]), &items[i]);
    for (std::uint32_t i = 0; i < c.removed; ++i) EXPECT_EQ(set.Find(&items[i]), nullptr);
  }
}

TEST(ZYLSysHashSet, RemovalMovesTheLastItemIntoTheFreedIndex) {
  auto items = MakeItems(5);
  ZYLSysHashSet set(11, ItemHash, ItemEqual);
  for (auto& item : items) set.Insert(&item);
  EXPECT_EQ(set.Remove(&items[2]), &items[2]);
  EXPECT_EQ(set.GetAt(2), &items[4]);
  EXPECT_EQ(set.GetAt(4), nullptr);
  EXPECT_EQ(set.Remove(&items[2]), nullptr);
  EXPECT_EQ(set.Find(&items[4]), &items[4]);
  set.RemoveAll();
  EXPECT_EQ(set.GetCount(), 0u);
  EXPECT_EQ(set.Find(&items[0]), nullptr);
  EXPECT_EQ(set.Insert(&items[0]), 1);
}

TEST(ZYLSysHashSet, FindByHashAndFindNextWalkOneHashAcrossItsChain) {
  // Keys 0..29 in three groups of ten that share a hash (0, 47 and 2); the
  // set grows to 47 buckets, so the groups of hash 0 and 47 share a chain.
  std::deque<Item> items;
  for (std::uint32_t key = 0; key < 30; ++key) items.push_back({key, key / 10 == 1 ? 47u : key / 10});
  ZYLSysHashSet set(23, ItemHash, ItemEqual);
  for (auto& item : items) ASSERT_EQ(set.Insert(&item), 1);
  ASSERT_EQ(set.GetSize(), 47u);
  for (std::uint32_t hash : {0u, 47u, 2u}) {
    std::vector<std::uint32_t> keys;
    for (void* at = set.FindByHash(hash); at != nullptr; at = set.FindNext(at)) {
      keys.push_back(static_cast<Item*>(at)->key);
      ASSERT_LE(keys.size(), 10u);
    }
    std::vector<std::uint32_t> expected;
    for (const auto& item : items) {
      if (item.hash == hash) expected.push_back(item.key);
    }
    EXPECT_EQ(keys, expected) << hash;
  }
  EXPECT_EQ(set.FindByHash(5), nullptr);
}

// Random inserts and removals against a model that keeps the same dense
// index order (removal moves the last item into the hole).
TEST(ZYLSysHashSet, MatchesADenseIndexModelUnderRandomUse) {
  std::mt19937 random(2026);
  std::deque<Item> pool;
  for (std::uint32_t key = 0; key < 600; ++key) pool.push_back({key, key % 97});  // many collisions
  ZYLSysHashSet set(4, ItemHash, ItemEqual);
  std::vector<Item*> model;
  std::unordered_map<std::uint32_t, std::size_t> where;
  std::uint32_t largestSize = 0;
  for (int step = 0; step < 20000; ++step) {
    Item* item = &pool[random() % pool.size()];
    const bool present = where.count(item->key) != 0;
    // Mostly inserts first (the set grows), then mostly removals (it shrinks).
    const bool insert = step < 10000 ? random() % 3 != 0 : random() % 4 == 0;
    if (insert) {
      ASSERT_EQ(set.Insert(item), present ? 0 : 1);
      if (!present) {
        where[item->key] = model.size();
        model.push_back(item);
      }
    } else {
      ASSERT_EQ(set.Remove(item), present ? item : nullptr);
      if (present) {
        const std::size_t hole = where[item->key];
        where.erase(item->key);
        if (hole != model.size() - 1) {
          model[hole] = model.back();
          where[model[hole]->key] = hole;
        }
        model.pop_back();
      }
    }
    ASSERT_EQ(set.GetCount(), model.size());
    ASSERT_GE(set.GetSize(), set.GetCount());
    largestSize = std::max(largestSize, set.GetSize());
  }
  EXPECT_GE(largestSize, 400u);
  EXPECT_LT(set.GetSize(), largestSize / 2) << "the set shrank again";
  for (std::size_t i = 0; i < model.size(); ++i) {
    EXPECT_EQ(set.GetAt(static_cast<std::uint32_t>(i)), model[i]) << i;
    EXPECT_EQ(set.Find(model[i]), model[i]);
  }
}
