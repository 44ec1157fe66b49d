/*
 * Works on real blocks from the system: their alignment, their zeroed start and end, and their use
 * after being lent. Each test frees the blocks it allocates, and lending leaves a block owned by
 * the caller.
 */
#include "platform/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(LargePages, BlocksAreAlignedZeroedAndWritable) {
  void* first = platform::AllocateLargeBlock();
  void* second = platform::AllocateLargeBlock();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (void* block : {first, second}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % platform::kLargeBlock, 0u);
    auto* bytes = static_cast<unsigned char*>(block);
    EXPECT_EQ(bytes[0], 0);
    // The last byte lies inside the mapping only if trimming kept the full block.
    EXPECT_EQ(bytes[platform::kLargeBlock - 1], 0);
    std::memset(bytes, 0xAB, platform::kLargeBlock);
  }
  EXPECT_EQ(static_cast<unsigned char*>(first)[platform::kLargeBlock / 2], 0xAB);
  platform::FreeLargeBlock(first);
  platform::FreeLargeBlock(second);
  platform::FreeLargeBlock(nullptr);
}

TEST(LargePages, ALentBlockStaysUsable) {
  void* block = platform::AllocateLargeBlock();
  ASSERT_NE(block, nullptr);
  auto* bytes = static_cast<unsigned char*>(block);
  std::memset(bytes, 0xCD, platform::kLargeBlock);
  // From here the contents are uncertain until the next write, so the read below accepts two
  // values.
  ASSERT_TRUE(platform::LendLargeBlock(block));
  // The system may have taken the pages back (zeros) or not (old bytes).
  EXPECT_TRUE(bytes[100] == 0 || bytes[100] == 0xCD);
  std::memset(bytes, 0x5A, platform::kLargeBlock);
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_EQ(bytes[platform::kLargeBlock - 1], 0x5A);
  // Null is refused before any system call.
  EXPECT_FALSE(platform::LendLargeBlock(nullptr));
  platform::FreeLargeBlock(block);
}

}  // namespace
