/*
 * Serves requests from the last block alone: Reserve opens a new one when the rest is too small,
 * and Keep copies a text into the room it gets.
 */
#include "launcher/foundation/text_blocks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::size_t kBlockSize = 1 << 20;

}  // namespace

TextBlocks::Place TextBlocks::Reserve(std::size_t size) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (size > kMax || m_blocks.size() >= kMax) throw std::length_error("A text is too large for its store");
  // The rest of the old block stays unused for good: with 10 bytes left, a request for 11 opens a
  // new block.
  if (m_blocks.empty() || m_lastSize - m_lastUsed < size) {
    // Not value-initialised: the pages of a block are only touched as they
    // are filled.
    m_lastSize = std::max(kBlockSize, size);
    m_blocks.push_back(std::unique_ptr<char[]>(new char[m_lastSize]));
    m_lastUsed = 0;
  }
  const Place place{static_cast<std::uint32_t>(m_blocks.size() - 1), static_cast<std::uint32_t>(m_lastUsed)};
  m_lastUsed += size;
  return place;
}

std::string_view TextBlocks::Keep(std::string_view text) {
  const Place place = Reserve(text.size());
  char* data = Data(place);
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  return std::string_view(data, text.size());
}
