#include "launcher/foundation/json_arena.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/large_pages.h"

namespace JSON {

struct Arena::Chunk {
  // While the chunk is the arena's current one its count holds this many
  // references in advance, so that making a value costs no atomic operation;
  // Retire gives back those that were not used.
  static constexpr std::size_t kAdvance = std::size_t{1} << 48;

  std::atomic<std::size_t> references{kAdvance};
  std::size_t size;
  bool large = false;  // a block of platform::AllocateLargeBlock
};

namespace {

constexpr std::size_t kSmallestChunk = 256;

std::atomic<std::size_t> heldBytes{0};

// Chunks of the largest size whose last value is gone are kept here for the
// next arena (up to kPendingChunks of them, 4 MiB), and when that many have
// gathered they all go back to malloc at once. Handing chunks back one by one
// among the frees of the values' own lists left malloc's heap in pieces too
// small for the next document's chunks, which then faulted in fresh pages:
// parsing large documents one after another took eight times as long.
constexpr std::size_t kPendingChunks = 64;

class ChunkCache {
 public:
  // A kept chunk for the next arena, or null.
  void* Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ == 0 ? nullptr : chunks_[--count_];
  }
  void Keep(void* chunk) noexcept {
    std::array<void*, kPendingChunks> full;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      chunks_[count_++] = chunk;
      if (count_ < kPendingChunks) {
        return;
      }
      full = chunks_;
      count_ = 0;
    }
    for (void* each : full) {
      ::operator delete(each);
    }
  }

 private:
  std::mutex mutex_;
  std::array<void*, kPendingChunks> chunks_{};
  std::size_t count_ = 0;
};

ChunkCache& Cache() {
  static ChunkCache* cache = new ChunkCache();  // never destroyed: values may outlive static destruction
  return *cache;
}

// A large document's values fill tens of megabytes. Past kLargeAfter bytes of
// chunks, an arena takes its memory in large blocks, each one page fault where
// 64 KiB chunks cost one per 4 KiB page (fresh memory, as malloc gives the
// freed chunks of the last document back to the system): that was most of the
// time of reading large or deeply nested documents. Freed blocks wait for the
// next large document, up to kKeptLargeBlocks of them (68 MiB), as they are:
// the next document fills them without a page fault or the kernel zeroing
// them first. The last kHotLargeBlocks stay so; the others are lent back to
// the system (its memory again whenever it needs it) once no block has come
// back for kLendAfter. Lending at once cost a system call and a flush of the
// block's page mapping per block, an eighth of the time of reading 10 MiB
// documents one after another. The wait is checked whenever an arena starts
// or a block comes back, so a process that reads no more JSON would keep the
// waiting blocks out of the system's reach: at most kUnlentLargeBlocks
// (16 MiB) wait so, and blocks beyond them are lent at once.
constexpr std::size_t kLargeAfter = std::size_t{1} << 20;
constexpr std::size_t kHotLargeBlocks = 2;
constexpr std::size_t kUnlentLargeBlocks = 8;
constexpr std::size_t kKeptLargeBlocks = 34;
constexpr std::chrono::steady_clock::duration kLendAfter = std::chrono::seconds(1);

std::int64_t Ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class LargeBlockCache {
 public:
  void* Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hotCount_ > 0) {
        return hot_[--hotCount_];
      }
      if (lentCount_ > 0) {
        return lent_[--lentCount_];
      }
    }
    return platform::AllocateLargeBlock();
  }
  void Keep(void* block) noexcept {
    LendIdle();
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full = hotCount_ + lentCount_ >= kKeptLargeBlocks;
      if (!full && hotCount_ < kUnlentLargeBlocks) {
        hot_[hotCount_++] = block;
        lastKept_.store(Ticks(), std::memory_order_relaxed);
        waiting_.store(hotCount_ > kHotLargeBlocks, std::memory_order_relaxed);
        return;
      }
    }
    // A full cache frees the block at once, without lending it first.
    if (full) {
      platform::FreeLargeBlock(block);
    } else {
      Lend(block);
    }
  }
  // Lends the blocks beyond the hot ones once none has come back for
  // kLendAfter. Nearly free while none waits: one relaxed load.
  void LendIdle() noexcept {
    if (!waiting_.load(std::memory_order_relaxed) ||
        Ticks() - lastKept_.load(std::memory_order_relaxed) < kLendAfter.count()) {
      return;
    }
    std::array<void*, kUnlentLargeBlocks> idle;
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Ticks() - lastKept_.load(std::memory_order_relaxed) < kLendAfter.count()) {
        return;
      }
      while (hotCount_ > kHotLargeBlocks) {
        idle[count++] = hot_[--hotCount_];
      }
      waiting_.store(false, std::memory_order_relaxed);
    }
    // The system calls go outside the lock; the blocks count again after.
    for (std::size_t i = 0; i < count; ++i) {
      Lend(idle[i]);
    }
  }
  // Lends one block to the system and keeps it among the lent ones (freed
  // when the system refuses or the cache is full meanwhile).
  void Lend(void* block) noexcept {
    if (platform::LendLargeBlock(block)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hotCount_ + lentCount_ < kKeptLargeBlocks) {
        lent_[lentCount_++] = block;
        return;
      }
    }
    platform::FreeLargeBlock(block);
  }
  Arena::CachedBlocks Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {hotCount_, lentCount_};
  }

 private:
  std::mutex mutex_;
  std::array<void*, kUnlentLargeBlocks> hot_{};
  std::size_t hotCount_ = 0;
  std::array<void*, kKeptLargeBlocks> lent_{};
  std::size_t lentCount_ = 0;
  // Blocks beyond the hot ones wait unlent; since when (steady clock ticks).
  std::atomic<bool> waiting_{false};
  std::atomic<std::int64_t> lastKept_{0};
};

LargeBlockCache& LargeBlocks() {
  static LargeBlockCache* cache = new LargeBlockCache();  // never destroyed, as Cache()
  return *cache;
}

}  // namespace

Arena::Arena(std::size_t firstChunk) : nextChunk_(std::clamp(firstChunk, kSmallestChunk, kLargestChunk)) {
  LargeBlocks().LendIdle();
}

Arena::~Arena() { Retire(); }

std::size_t Arena::HeldBytes() { return heldBytes.load(); }

Arena::CachedBlocks Arena::CachedLargeBlocks() { return LargeBlocks().Count(); }

void Arena::ReleaseOther(Chunk* chunk) noexcept {
  if (!pending_.active) {
    Drop(chunk, 1);
    return;
  }
  if (pending_.chunk != nullptr) {
    Drop(pending_.chunk, pending_.count);
  }
  pending_.chunk = chunk;
  pending_.count = 1;
}

Arena::ReleaseBatch::ReleaseBatch() noexcept : outer_(!pending_.active) { pending_.active = true; }

Arena::ReleaseBatch::~ReleaseBatch() {
  if (!outer_) {
    return;
  }
  // Reset first: a chunk that goes now releases nothing else, but keep the
  // state clean whatever Drop does.
  const PendingReleases last = std::exchange(pending_, PendingReleases{});
  if (last.chunk != nullptr) {
    Drop(last.chunk, last.count);
  }
}

void Arena::Drop(Chunk* chunk, std::size_t count) noexcept {
  if (chunk->references.fetch_sub(count, std::memory_order_acq_rel) != count) {
    return;
  }
  const std::size_t size = chunk->size;
  const bool large = chunk->large;
  heldBytes.fetch_sub(size);
  chunk->~Chunk();
  if (large) {
    LargeBlocks().Keep(chunk);
  } else if (size == kLargestChunk) {
    Cache().Keep(chunk);
  } else {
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
  std::size_t size = std::max(nextChunk_, sizeof(Chunk) + atLeast + sizeof(Chunk*) + alignof(std::max_align_t));
  void* memory = nullptr;
  bool large = false;
  if (chunkBytes_ >= kLargeAfter && size <= platform::kLargeBlock) {
    memory = LargeBlocks().Take();
    if (memory != nullptr) {
      size = platform::kLargeBlock;
      large = true;
    }
  }
  if (memory == nullptr && size == kLargestChunk) {
    memory = Cache().Take();
  }
  if (memory == nullptr) {
    memory = ::operator new(size);
  }
  current_ = new (memory) Chunk();
  current_->size = size;
  current_->large = large;
  chunkBytes_ += size;
  heldBytes.fetch_add(size);
  made_ = 0;
  next_ = reinterpret_cast<char*>(current_ + 1);
  end_ = static_cast<char*>(memory) + size;
  nextChunk_ = std::min(nextChunk_ * 2, kLargestChunk);
}

void* Arena::AllocateInNewChunk(std::size_t bytes, std::size_t alignment) {
  AddChunk(bytes);
  return Allocate(bytes, alignment);
}

namespace {

// A heap block keeps the alignment of operator new; the word just before the
// caller's part is null, where an arena block holds its chunk's address.
constexpr std::size_t kHeapHeader = alignof(std::max_align_t);

}  // namespace

void* ValueMemory::AllocateOnHeap(std::size_t bytes) {
  char* block = static_cast<char*>(::operator new(kHeapHeader + bytes));
  void* memory = block + kHeapHeader;
  *(static_cast<void**>(memory) - 1) = nullptr;
  return memory;
}

void ValueMemory::ReleaseOnHeap(void* memory) noexcept { ::operator delete(static_cast<char*>(memory) - kHeapHeader); }

}  // namespace JSON
