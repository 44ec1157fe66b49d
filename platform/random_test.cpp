/*
 * Checks the generator by success, length and difference between results, since the bytes
 * themselves cannot be predicted.
 */
#include "platform/random.h"

#include <array>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PlatformRandom, FillsBuffersOfAnySizeWithDistinctContent) {
  std::set<std::vector<unsigned char>> seen;
  // Once seeded, getrandom is not interrupted by signals for up to 256 bytes; the larger sizes may
  // need the loop in FillRandom.
  for (std::size_t size : {1u, 16u, 255u, 256u, 4096u, 70000u}) {
    std::vector<unsigned char> buffer(size, 0);
    ASSERT_FALSE(platform::FillRandom(buffer.data(), buffer.size()));
    // A single byte can well be zero, so size 1 is tested for success alone.
    if (size >= 16) {
      EXPECT_TRUE(seen.insert(buffer).second);
      // 16 zero bytes in a row from a working generator do not happen.
      EXPECT_NE(std::vector<unsigned char>(16, 0), std::vector<unsigned char>(buffer.begin(), buffer.begin() + 16));
    }
  }
}

TEST(PlatformRandom, EmptyRequestSucceeds) {
  EXPECT_FALSE(platform::FillRandom(nullptr, 0));
}

}  // namespace

TEST(PlatformRandom, HexTextHasTwoLowerCaseDigitsPerByteAndDiffers) {
  const std::string first = platform::RandomHex(16);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(platform::RandomHex(16), first);
  EXPECT_EQ(platform::RandomHex(0), "");
}
