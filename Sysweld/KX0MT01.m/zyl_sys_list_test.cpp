#include "Sysweld/KX0MT01.m/zyl_sys_list.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Items are texts copied in; every free is written down in order.
std::vector<std::string> freed;
void* CopyText(const void* item) { return strdup(static_cast<const char*>(item)); }
void FreeText(void* item) {
  freed.emplace_back(static_cast<const char*>(item));
  std::free(item);
}
int CompareText(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
// -1 for every pair of different items: each new item goes to the front.
int CompareStack(const void* a, const void* b) { return CompareText(a, b) == 0 ? 0 : -1; }

ZYLSysListCallbacks Callbacks(int (*compare)(const void*, const void*)) {
  ZYLSysListCallbacks callbacks;
  callbacks.copyItem = CopyText;
  callbacks.freeItem = FreeText;
  callbacks.compareItems = compare;
  return callbacks;
}

std::vector<std::string> Walk(ZYLSysList& list) {
  std::vector<std::string> items;
  for (void* at = list.First(); at != nullptr && items.size() < 20; at = list.Next()) {
    items.emplace_back(static_cast<const char*>(at));
  }
  return items;
}

}  // namespace

TEST(ZYLSysList, KindsOrderAndRejectAsTheirTableSays) {
  struct Case {
    int kind;
    bool duplicates;
    int (*compare)(const void*, const void*);
    std::vector<std::string> inserted;
    std::vector<bool> accepted;
    std::vector<std::string> order;  // First, then Next up to the last node
  } cases[] = {
      // Sorted kinds put a new item before the first node that compares below
      // it: with a byte-wise compare that is descending order.
      {1, false, CompareText, {"b", "d", "a", "c", "b"}, {true, true, true, true, false}, {"d", "c", "b", "a"}},
      {1, true, CompareText, {"b", "a", "b"}, {true, true, true}, {"b", "b", "a"}},
      // Stack-like: every different item becomes the head. The walk stops at
      // the first node, so only the head is seen as a duplicate.
      {3, false, CompareStack, {"x", "y", "z", "z", "y"}, {true, true, true, false, true}, {"y", "z", "y", "x"}},
      {3, true, CompareStack, {"x", "y", "x"}, {true, true, true}, {"x", "y", "x"}},
      // Appending kinds keep insertion order.
      {2, false, CompareText, {"b", "a", "b", "c"}, {true, true, false, true}, {"b", "a", "c"}},
      {2, true, CompareText, {"b", "a", "b"}, {true, true, true}, {"b", "a", "b"}},
      {4, false, CompareText, {"p", "q", "p"}, {true, true, false}, {"p", "q"}},
  };
  for (const auto& c : cases) {
    freed.clear();
    {
      ZYLSysList list(c.kind, c.duplicates, Callbacks(c.compare));
      for (std::size_t i = 0; i < c.inserted.size(); ++i) {
        std::string item = c.inserted[i];
        ZYLSysListNode* node = list.Insert(item.c_str());
        EXPECT_EQ(node != nullptr, c.accepted[i]) << "kind " << c.kind << " item " << i;
        if (node != nullptr) {
          EXPECT_STREQ(static_cast<const char*>(node->item), item.c_str());
        }
        item.assign(item.size(), '#');  // the list holds its own copy
      }
      EXPECT_EQ(list.GetCount(), static_cast<std::int64_t>(c.order.size())) << "kind " << c.kind;
      if (c.kind == 4) {
        // Circular: the walk comes back to the head.
        std::vector<std::string> walked = {static_cast<const char*>(list.First())};
        for (int i = 0; i < 2; ++i) walked.emplace_back(static_cast<const char*>(list.Next()));
        EXPECT_EQ(walked, (std::vector<std::string>{"p", "q", "p"}));
      } else {
        EXPECT_EQ(Walk(list), c.order) << "kind " << c.kind;
      }
    }
    // The destructor frees every item once, from the tail to the head.
    std::vector<std::string> reversed(c.order.rbegin(), c.order.rend());
    EXPECT_EQ(freed, reversed) << "kind " << c.kind;
  }
}

TEST(ZYLSysList, BackIsTheTailExceptForCircularKinds) {
  struct Case {
    int kind;
    const char* back;
    const char* nextAfterBack;  // null: the walk ends
  } cases[] = {{2, "c", nullptr}, {1, "a", nullptr}, {4, "a", "b"}, {5, "c", "b"}};
  for (const auto& c : cases) {
    ZYLSysList list(c.kind, false, Callbacks(CompareText));
    for (const char* item : {"a", "b", "c"}) list.Insert(item);
    auto* back = static_cast<const char*>(list.Back());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, c.back) << c.kind;
    auto* next = static_cast<const char*>(list.Next());
    if (c.nextAfterBack == nullptr) {
      EXPECT_EQ(next, nullptr) << c.kind;
    } else {
      ASSERT_NE(next, nullptr);
      EXPECT_STREQ(next, c.nextAfterBack) << c.kind;
    }
  }
  freed.clear();
}

TEST(ZYLSysList, EmptyListsAndNullItems) {
  ZYLSysList list(2, false);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Back(), nullptr);
  EXPECT_EQ(list.Next(), nullptr);
  EXPECT_EQ(list.Insert(nullptr), nullptr);
  int a = 1;
  EXPECT_NE(list.Append(&a), nullptr);  // no callbacks: the pointer itself
  EXPECT_EQ(list.Insert(&a), nullptr);  // same pointer: a duplicate
  EXPECT_EQ(list.First(), &a);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.First(), nullptr);
}

TEST(ZYLSysBeginsWith, ComparesOverTheGivenTextsLength) {
  struct Case {
    const char* record;
    const char* text;
    bool expected;
  } cases[] = {
      {"de_DE.UTF-8", "de_DE", true}, {"de_DE", "de_DE", true},   {"de", "de_DE", false},
      {"fr_FR", "de", false},         {"anything", "", true},     {"de_DE", nullptr, false},
      {nullptr, "de", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysBeginsWith(c.record, c.text), c.expected)
        << (c.record ? c.record : "(null)") << " / " << (c.text ? c.text : "(null)");
  }
}
