/*
 * Checks that texts keep their content and place while blocks are added, and that successive
 * pieces lie side by side.
 */
#include "launcher/foundation/text_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TextBlocks, KeptTextsStayInPlaceAcrossBlocks) {
  TextBlocks store;
  std::vector<std::string> texts;
  std::vector<std::string_view> kept;
  // Enough short texts to fill several blocks, an empty one, and texts
  // larger than a block.
  for (int i = 0; i < 60000; ++i) texts.push_back("/folder" + std::to_string(i % 97) + "/file" + std::to_string(i));
  texts.push_back("");
  // Gets a block of exactly its size, so the short text after it already needs a new one.
  texts.push_back(std::string(3 << 20, 'L'));
  texts.push_back("after the large one");
  // One byte less than a block, but the short text before it took some room, so another block is
  // opened.
  texts.push_back(std::string((1 << 20) - 1, 'M'));
  for (const std::string& text : texts) kept.push_back(store.Keep(text));
  ASSERT_EQ(kept.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(kept[i], texts[i]) << i;
    // An empty text takes no room and may share its address with the next.
    if (i > 0 && !texts[i].empty() && !texts[i - 1].empty()) {
      EXPECT_NE(kept[i].data(), kept[i - 1].data());
    }
  }
}

TEST(TextBlocks, ReservedRoomIsWritable) {
  TextBlocks store;
  const TextBlocks::Place first = store.Reserve(3);
  std::copy_n("abc", 3, store.Data(first));
  const TextBlocks::Place second = store.Reserve(2);
  std::copy_n("de", 2, store.Data(second));
  EXPECT_EQ(std::string_view(store.Data(first), 5), "abcde");
  EXPECT_EQ(second.block, first.block);
  EXPECT_EQ(second.offset, first.offset + 3);
}

}  // namespace
