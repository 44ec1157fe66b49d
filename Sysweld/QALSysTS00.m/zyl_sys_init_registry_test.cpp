/*
 * Registers nine keys with a counting callback, then reads the key list back to check the answers,
 * the order and that no callback ran. The two repeated keys must answer -1 and add no second
 * entry.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_init_registry.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

namespace {

std::atomic<int> calls{0};
void Count(int) { ++calls; }

}  // namespace

// The registry lives for the process; this is its only test, and it looks at
// the keys it registers.
TEST(ZYLSysInitRegistry, RecordsEachKeyOnceInTwoOppositelyOrderedListsWithoutCallingAnything) {
  struct Case {
    std::uint16_t key;
    int expected;
  } cases[] = {
      {0xA00A, 0}, {0xA003, 0}, {0x0010, 0}, {0xFFFF, 0}, {0x9FFF, 0}, {0x0001, 0},
      {0xA00A, -1}, {0x0010, -1}, {0xA000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLSysRegisterInitCallback(c.key, Count, Count, Count), c.expected) << std::hex << c.key;
  }
  std::vector<std::uint16_t> keys = ZYLSysInitCallbackKeys();
  std::vector<std::uint16_t> ours;
  const std::vector<std::uint16_t> ourKeys = {0xFFFF, 0xA00A, 0xA003, 0xA000, 0x0001, 0x0010, 0x9FFF};
  // Other static initialisers may have entered keys too, so the list is filtered to ours, keeping
  // its order.
  for (std::uint16_t key : keys) {
    if (std::find(ourKeys.begin(), ourKeys.end(), key) != ourKeys.end()) ours.push_back(key);
  }
  EXPECT_EQ(ours, ourKeys);
  EXPECT_EQ(calls.load(), 0);
}
