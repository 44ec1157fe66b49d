/*
 * Checks the identifiers' text against the version-4 pattern in both cases, then draws 100000 of
 * them on eight threads and looks for a repeat.
 */
#include "launcher/foundation/zyl_ins_uuid.h"

#include <regex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ZYLInsUuid, HasTheVersion4TextFormInEitherCase) {
  const std::regex lower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex upper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 1000; ++i) {
    const std::string l = ZYLInsUuid::Generate(false);
    const std::string u = ZYLInsUuid::Generate(true);
    ASSERT_EQ(36u, l.size());
    ASSERT_EQ(36u, u.size());
    ASSERT_TRUE(std::regex_match(l, lower)) << l;
    ASSERT_TRUE(std::regex_match(u, upper)) << u;
    // Index 14 follows eight digits, a hyphen, four digits and a hyphen: 8 + 1 + 4 + 1.
    ASSERT_EQ('4', l[14]);
  }
}

TEST(ZYLInsUuid, NoRepeatsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000 / kThreads;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector has its full size before a thread starts, and each thread fills only its
    // own element, so no lock is needed.
    threads.emplace_back([&drawn, t] {
      drawn[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(ZYLInsUuid::Generate(t % 2 == 0));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::unordered_set<std::string> all;
  for (const auto& list : drawn) {
    for (std::string id : list) {
      ASSERT_EQ(36u, id.size());
      ASSERT_EQ('4', id[14]);
      ASSERT_NE(std::string::npos, std::string("89abAB").find(id[19])) << id;
      // Even threads draw upper case and odd ones lower case; folding makes equal bits in
      // different case count as a repeat.
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ASSERT_TRUE(all.insert(id).second) << "repeated: " << id;
    }
  }
  EXPECT_EQ(100000u, all.size());
}

}  // namespace
