// Memory for the values of one parsed document. The reader creates every
// value of a document here instead of one heap block per value, which is
// where most of its time went; the values are still ordinary shared values.
//
// Memory comes in chunks, and each chunk counts the values made in it: a
// chunk goes back as soon as its last value is released, on whichever thread
// that happens. So a small value kept after its document is gone keeps its
// own chunk (at most kLargestChunk bytes, or one large block of 2 MiB in a
// document whose values already took 1 MiB) alive, not the whole document.
// Each value carries the address of its chunk in the word before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace JSON {

class Arena {
 public:
  // `firstChunk` sizes the first slice of memory (later slices double, up to
  // kLargestChunk).
  explicit Arena(std::size_t firstChunk);
  // The creator is done making values; chunks still holding values stay.
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Memory for one value, aligned to `alignment` (at most
  // alignof(max_align_t)). Only the creator allocates. Inline: it is on the
  // path of every value of a document.
  void* Allocate(std::size_t bytes, std::size_t alignment) {
    if (alignment < alignof(Chunk*)) {
      alignment = alignof(Chunk*);
    }
    // Room for the chunk's address in front of the value.
    const auto address = reinterpret_cast<std::uintptr_t>(next_) + sizeof(Chunk*);
    const std::uintptr_t aligned = (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    if (next_ == nullptr || aligned + bytes > reinterpret_cast<std::uintptr_t>(end_)) {
      return AllocateInNewChunk(bytes, alignment);
    }
    *(reinterpret_cast<Chunk**>(aligned) - 1) = current_;
    next_ = reinterpret_cast<char*>(aligned + bytes);
    ++made_;
    return reinterpret_cast<void*>(aligned);
  }
  // The value at `memory` (from Allocate) is gone; any thread.
  static void Release(void* memory) noexcept {
    Chunk* chunk = *(static_cast<Chunk**>(memory) - 1);
    if (pending_.active && chunk == pending_.chunk) {
      ++pending_.count;
      return;
    }
    ReleaseOther(chunk);
  }

  // The bytes of all chunks that hold values now, in the whole process.
  static std::size_t HeldBytes();

  // The freed large blocks waiting for the next large document, in the whole
  // process: kept as they are, and lent back to the system.
  struct CachedBlocks {
    std::size_t kept;
    std::size_t lent;
  };
  static CachedBlocks CachedLargeBlocks();

  // While a batch lives on a thread, the releases of that thread are
  // counted per chunk and given back to the chunk in one step, when the
  // next release is of another chunk or the batch ends: releasing a whole
  // tree, whose neighbours mostly share a chunk, then costs one atomic
  // operation per run of neighbours instead of one per value.
  class ReleaseBatch {
   public:
    ReleaseBatch() noexcept;
    ~ReleaseBatch();
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;

   private:
    bool outer_;
  };

  static constexpr std::size_t kLargestChunk = 64 * 1024;

 private:
  struct Chunk;
  // The releases of this thread's batch not given back yet: `count` of the
  // chunk `chunk`. Constant-initialised, so reading it is one thread-local load.
  struct PendingReleases {
    bool active;
    Chunk* chunk;
    std::size_t count;
  };
  static inline thread_local PendingReleases pending_{};

  // Release of a value outside the chunk of the batch's pending releases.
  static void ReleaseOther(Chunk* chunk) noexcept;
  // Gives back `count` references of the chunk; the last one frees it.
  static void Drop(Chunk* chunk, std::size_t count) noexcept;
  void Retire() noexcept;
  void AddChunk(std::size_t atLeast);
  void* AllocateInNewChunk(std::size_t bytes, std::size_t alignment);

  Chunk* current_ = nullptr;
  std::size_t made_ = 0;  // values made in current_ so far
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextChunk_;
  std::size_t chunkBytes_ = 0;  // bytes of all chunks this arena took
};

// Memory for the lists and texts inside values (an Array's elements, an
// Object's member list, a Literal's text). While a Scope lives on a thread,
// that thread's blocks come from the Scope's arena, so a parsed document
// costs no heap block per list or text; otherwise they come from the heap.
// Every block says in the word before it where it came from, so it goes back
// right whichever thread releases it, and a list that grows after its
// document was parsed simply moves to the heap.
class ValueMemory {
 public:
  static void* Allocate(std::size_t bytes, std::size_t alignment) {
    return scopeArena_ != nullptr ? scopeArena_->Allocate(bytes, alignment) : AllocateOnHeap(bytes);
  }
  static void Release(void* memory) noexcept {
    if (memory == nullptr) {
      return;
    }
    if (*(static_cast<void**>(memory) - 1) == nullptr) {
      ReleaseOnHeap(memory);
    } else {
      Arena::Release(memory);
    }
  }

  class Scope {
   public:
    explicit Scope(Arena& arena) noexcept : previous_(scopeArena_) { scopeArena_ = &arena; }
    ~Scope() { scopeArena_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Arena* previous_;
  };

 private:
  static void* AllocateOnHeap(std::size_t bytes);
  static void ReleaseOnHeap(void* memory) noexcept;
  // The arena of the Scope living on this thread, if any. Defined here, with
  // a constant initialiser, so that reading it is one thread-local load.
  static inline thread_local Arena* scopeArena_ = nullptr;
};

// The allocator of the values' lists and texts: stateless, so every two of
// them are equal and lists move between values without copying.
template <typename T>
class ValueAllocator {
 public:
  using value_type = T;

  ValueAllocator() noexcept = default;
  template <typename U>
  ValueAllocator(const ValueAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(ValueMemory::Allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* memory, std::size_t) noexcept { ValueMemory::Release(memory); }

  template <typename U>
  bool operator==(const ValueAllocator<U>&) const noexcept {
    return true;
  }
};

// An arena for the lifetime of the hold, making values in it.
class ArenaHold {
 public:
  explicit ArenaHold(std::size_t firstChunk) : arena_(firstChunk) {}
  ArenaHold(const ArenaHold&) = delete;
  ArenaHold& operator=(const ArenaHold&) = delete;

  Arena& Get() { return arena_; }

  // A value made in the arena, its own lists and texts too. The allocator
  // holds no state, so it takes no room in the value's control block.
  template <typename T, typename... Args>
  std::shared_ptr<T> Make(Args&&... args) {
    const ValueMemory::Scope inArena(arena_);
    return std::allocate_shared<T>(ValueAllocator<T>(), std::forward<Args>(args)...);
  }

 private:
  Arena arena_;
};

}  // namespace JSON
