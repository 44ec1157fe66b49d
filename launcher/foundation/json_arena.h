// Memory for the values of one parsed document. The reader creates every
// value of a document here instead of one heap block per value, which is
// where most of its time went; the values are still ordinary shared values.
// Each value holds a reference to the arena, and the arena's memory goes back
// to the heap when the reader and the last of its values have let go of it,
// on whichever thread that happens.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace JSON {

class Arena {
 public:
  // A new arena, held once by the caller; `firstChunk` sizes its first slice
  // of memory (later slices double, up to kLargestChunk).
  static Arena* Create(std::size_t firstChunk);

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Memory for one value, aligned to `alignment` (at most alignof(max_align_t)).
  // Only the thread that created the arena allocates from it.
  void* Allocate(std::size_t bytes, std::size_t alignment);
  void Retain() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;

  static constexpr std::size_t kLargestChunk = 64 * 1024;

 private:
  struct Chunk {
    Chunk* previous;
    std::size_t size;
  };

  explicit Arena(std::size_t firstChunk) : nextChunk_(firstChunk) {}
  ~Arena();
  void AddChunk(std::size_t atLeast);

  std::atomic<std::size_t> references_{1};
  Chunk* chunks_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextChunk_;
};

// The allocator std::allocate_shared uses for a value made in an arena: each
// value made retains the arena, each value released releases it.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.GetArena()) {}

  T* allocate(std::size_t count) {
    void* memory = arena_->Allocate(count * sizeof(T), alignof(T));
    arena_->Retain();
    return static_cast<T*>(memory);
  }
  void deallocate(T*, std::size_t) noexcept { arena_->Release(); }

  Arena* GetArena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.GetArena();
  }

 private:
  Arena* arena_;
};

// Holds one reference to an arena for its lifetime.
class ArenaHold {
 public:
  explicit ArenaHold(std::size_t firstChunk) : arena_(Arena::Create(firstChunk)) {}
  ~ArenaHold() { arena_->Release(); }
  ArenaHold(const ArenaHold&) = delete;
  ArenaHold& operator=(const ArenaHold&) = delete;

  template <typename T, typename... Args>
  std::shared_ptr<T> Make(Args&&... args) {
    return std::allocate_shared<T>(ArenaAllocator<T>(arena_), std::forward<Args>(args)...);
  }

 private:
  Arena* arena_;
};

}  // namespace JSON
