// Memory for the values of one parsed document. The reader creates every
// value of a document here instead of one heap block per value, which is
// where most of its time went; the values are still ordinary shared values.
// Each value holds a reference to the arena, and the arena's memory goes back
// when the reader and the last of its values have let go of it, on whichever
// thread that happens.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace JSON {

class Arena {
 public:
  // A new arena, open for its creator; `firstChunk` sizes its first slice of
  // memory (later slices double, up to kLargestChunk).
  static Arena* Create(std::size_t firstChunk);

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Memory for one value, aligned to `alignment` (at most alignof(max_align_t));
  // the value holds a reference to the arena until it calls Release. Only the
  // creator allocates, and only until it calls Close.
  void* Allocate(std::size_t bytes, std::size_t alignment);
  // A value made here is gone; any thread.
  void Release() noexcept { Drop(1); }
  // The creator is done making values.
  void Close() noexcept;

  static constexpr std::size_t kLargestChunk = 64 * 1024;

 private:
  struct Chunk {
    Chunk* previous;
    std::size_t size;
  };
  // While the arena is open its count holds this many references in advance,
  // so that making a value costs no atomic operation; Close gives back those
  // that were not used.
  static constexpr std::size_t kAdvance = std::size_t{1} << 48;

  explicit Arena(std::size_t firstChunk) : nextChunk_(firstChunk) {}
  ~Arena();
  void AddChunk(std::size_t atLeast);
  void Drop(std::size_t count) noexcept;

  std::atomic<std::size_t> references_{kAdvance};
  std::size_t made_ = 0;  // values made so far; the creator's alone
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

  T* allocate(std::size_t count) { return static_cast<T*>(arena_->Allocate(count * sizeof(T), alignof(T))); }
  void deallocate(T*, std::size_t) noexcept { arena_->Release(); }

  Arena* GetArena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.GetArena();
  }

 private:
  Arena* arena_;
};

// Keeps an arena open for its lifetime and makes values in it.
class ArenaHold {
 public:
  explicit ArenaHold(std::size_t firstChunk) : arena_(Arena::Create(firstChunk)) {}
  ~ArenaHold() { arena_->Close(); }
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
