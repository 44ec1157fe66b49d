#include "launcher/foundation/json_arena.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace JSON {

struct Arena::Chunk {
  // While the chunk is the arena's current one its count holds this many
  // references in advance, so that making a value costs no atomic operation;
  // Retire gives back those that were not used.
  static constexpr std::size_t kAdvance = std::size_t{1} << 48;

  std::atomic<std::size_t> references{kAdvance};
  std::size_t size;
};

namespace {

constexpr std::size_t kSmallestChunk = 256;

std::atomic<std::size_t> heldBytes{0};

// Chunks of the largest size that were given back, kept for the next arena
// (up to kCachedChunks of them, 4 MiB) so that reading documents one after
// another reuses memory the process already has. Chunks now go back one by
// one among the frees of the values' own lists, and handing them all to
// malloc left its heap fragmented: the next document's chunks faulted in new
// pages and parsing took eight times as long.
constexpr std::size_t kCachedChunks = 64;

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
  static ChunkCache* cache = new ChunkCache();  // never destroyed: values may outlive static destruction
  return *cache;
}

}  // namespace

Arena::Arena(std::size_t firstChunk) : nextChunk_(std::clamp(firstChunk, kSmallestChunk, kLargestChunk)) {}

Arena::~Arena() { Retire(); }

std::size_t Arena::HeldBytes() { return heldBytes.load(); }

void Arena::Release(void* memory) noexcept { Drop(*(static_cast<Chunk**>(memory) - 1), 1); }

void Arena::Drop(Chunk* chunk, std::size_t count) noexcept {
  if (chunk->references.fetch_sub(count, std::memory_order_acq_rel) != count) {
    return;
  }
  const std::size_t size = chunk->size;
  heldBytes.fetch_sub(size);
  chunk->~Chunk();
  if (size != kLargestChunk || !Cache().Keep(chunk)) {
    ::operator delete(chunk);
  }
}

void Arena::Retire() noexcept {
  if (current_ != nullptr) {
    Drop(std::exchange(current_, nullptr), Chunk::kAdvance - made_);
  }
}

void Arena::AddChunk(std::size_t atLeast) {
  Retire();
  const std::size_t size = std::max(nextChunk_, sizeof(Chunk) + atLeast + sizeof(Chunk*) + alignof(std::max_align_t));
  void* memory = size == kLargestChunk ? Cache().Take() : nullptr;
  if (memory == nullptr) {
    memory = ::operator new(size);
  }
  current_ = new (memory) Chunk();
  current_->size = size;
  heldBytes.fetch_add(size);
  made_ = 0;
  next_ = reinterpret_cast<char*>(current_ + 1);
  end_ = static_cast<char*>(memory) + size;
  nextChunk_ = std::min(nextChunk_ * 2, kLargestChunk);
}

void* Arena::Allocate(std::size_t bytes, std::size_t alignment) {
  alignment = std::max(alignment, alignof(Chunk*));
  for (;;) {
    // Room for the chunk's address in front of the value.
    const auto address = reinterpret_cast<std::uintptr_t>(next_) + sizeof(Chunk*);
    const std::uintptr_t aligned = (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    if (next_ != nullptr && aligned + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
      *(reinterpret_cast<Chunk**>(aligned) - 1) = current_;
      next_ = reinterpret_cast<char*>(aligned + bytes);
      ++made_;
      return reinterpret_cast<void*>(aligned);
    }
    AddChunk(bytes);
  }
}

}  // namespace JSON
