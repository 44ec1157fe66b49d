#include "launcher/foundation/json_arena.h"

#include <algorithm>
#include <cstdint>

namespace JSON {

namespace {

constexpr std::size_t kSmallestChunk = 256;

}  // namespace

Arena* Arena::Create(std::size_t firstChunk) {
  return new Arena(std::clamp(firstChunk, kSmallestChunk, kLargestChunk));
}

Arena::~Arena() {
  while (chunks_ != nullptr) {
    Chunk* previous = chunks_->previous;
    ::operator delete(chunks_);
    chunks_ = previous;
  }
}

void Arena::Release() noexcept {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void Arena::AddChunk(std::size_t atLeast) {
  const std::size_t size = std::max(nextChunk_, atLeast + sizeof(Chunk) + alignof(std::max_align_t));
  auto* chunk = static_cast<Chunk*>(::operator new(size));
  chunk->previous = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  next_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + size;
  nextChunk_ = std::min(nextChunk_ * 2, kLargestChunk);
}

void* Arena::Allocate(std::size_t bytes, std::size_t alignment) {
  for (;;) {
    const auto address = reinterpret_cast<std::uintptr_t>(next_);
    const std::uintptr_t aligned = (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    if (next_ != nullptr && aligned + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
      next_ = reinterpret_cast<char*>(aligned + bytes);
      return reinterpret_cast<void*>(aligned);
    }
    AddChunk(bytes);
  }
}

}  // namespace JSON
