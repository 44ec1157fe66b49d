#include "launcher/foundation/json_arena.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace JSON {

namespace {

constexpr std::size_t kSmallestChunk = 256;

// Chunks of the largest size that released arenas leave behind, kept for the
// next arena (up to kCachedChunks of them) so that reading documents one
// after another reuses memory the process already has.
constexpr std::size_t kCachedChunks = 16;

class ChunkCache {
 public:
  void* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunks_.empty()) {
      return nullptr;
    }
    void* chunk = chunks_.back();
    chunks_.pop_back();
    return chunk;
  }
  bool Keep(void* chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunks_.size() >= kCachedChunks) {
      return false;
    }
    chunks_.push_back(chunk);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<void*> chunks_;
};

ChunkCache& Cache() {
  static ChunkCache* cache = new ChunkCache();  // never destroyed: arenas may outlive static destruction
  return *cache;
}

}  // namespace

Arena* Arena::Create(std::size_t firstChunk) {
  return new Arena(std::clamp(firstChunk, kSmallestChunk, kLargestChunk));
}

Arena::~Arena() {
  while (chunks_ != nullptr) {
    Chunk* previous = chunks_->previous;
    if (chunks_->size != kLargestChunk || !Cache().Keep(chunks_)) {
      ::operator delete(chunks_);
    }
    chunks_ = previous;
  }
}

void Arena::Drop(std::size_t count) noexcept {
  if (references_.fetch_sub(count, std::memory_order_acq_rel) == count) {
    delete this;
  }
}

void Arena::Close() noexcept { Drop(kAdvance - made_); }

void Arena::AddChunk(std::size_t atLeast) {
  const std::size_t size = std::max(nextChunk_, atLeast + sizeof(Chunk) + alignof(std::max_align_t));
  void* memory = size == kLargestChunk ? Cache().Take() : nullptr;
  auto* chunk = static_cast<Chunk*>(memory != nullptr ? memory : ::operator new(size));
  chunk->previous = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  next_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + size;
  nextChunk_ = std::min(nextChunk_ * 2, kLargestChunk);
}

void* Arena::Allocate(std::size_t bytes, std::size_t alignment) {
  ++made_;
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
