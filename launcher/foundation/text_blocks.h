// Texts kept side by side in blocks of 1 MiB that are never moved or grown:
// a million short texts cost their bytes, not a text object each, and the
// store is never held twice while it grows (as one growing buffer would be
// when it is copied into a larger one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class TextBlocks {
 public:
  // Where a piece starts: its block and its offset in the block.
  struct Place {
    std::uint32_t block;
    std::uint32_t offset;
  };

  // Room for `size` bytes side by side, valid and in place as long as the
  // store lives; a piece larger than a block has a block of its own. Throws
  // std::length_error for a piece of 4 GiB or more.
  Place Reserve(std::size_t size);
  char* Data(Place place) { return m_blocks[place.block].get() + place.offset; }
  const char* Data(Place place) const { return m_blocks[place.block].get() + place.offset; }
  // A copy of the text kept in the store.
  std::string_view Keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> m_blocks;
  std::size_t m_lastSize = 0;
  std::size_t m_lastUsed = 0;
};
