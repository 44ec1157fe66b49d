// Memory for the values of one parsed document. The reader creates every
// value of a document here instead of one heap block per value, which is
// where most of its time went; the values are still ordinary shared values.
//
// Memory comes in chunks, and each chunk counts the values made in it: a
// chunk goes back as soon as its last value is released, on whichever thread
// that happens. So a small value kept after its document is gone keeps its
// own chunk (at most kLargestChunk bytes) alive, not the whole document.
// Each value carries the address of its chunk in the word before it.
#pragma once

#include <atomic>
#include <cstddef>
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
  // alignof(max_align_t)). Only the creator allocates.
  void* Allocate(std::size_t bytes, std::size_t alignment);
  // The value at `memory` (from Allocate) is gone; any thread.
  static void Release(void* memory) noexcept;

  // The bytes of all chunks that hold values now, in the whole process.
  static std::size_t HeldBytes();

  static constexpr std::size_t kLargestChunk = 64 * 1024;

 private:
  struct Chunk;
  // Gives back `count` references of the chunk; the last one frees it.
  static void Drop(Chunk* chunk, std::size_t count) noexcept;
  void Retire() noexcept;
  void AddChunk(std::size_t atLeast);

  Chunk* current_ = nullptr;
  std::size_t made_ = 0;  // values made in current_ so far
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextChunk_;
};

// The allocator std::allocate_shared uses for a value made in an arena.
template <typename T>
class ArenaAllocator {
 public:
  using value_type = T;

  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.GetArena()) {}

  T* allocate(std::size_t count) { return static_cast<T*>(arena_->Allocate(count * sizeof(T), alignof(T))); }
  // Needs nothing of the arena, which may be gone by then.
  void deallocate(T* memory, std::size_t) noexcept { Arena::Release(memory); }

  Arena* GetArena() const noexcept { return arena_; }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.GetArena();
  }

 private:
  Arena* arena_;
};

// An arena for the lifetime of the hold, making values in it.
class ArenaHold {
 public:
  explicit ArenaHold(std::size_t firstChunk) : arena_(firstChunk) {}
  ArenaHold(const ArenaHold&) = delete;
  ArenaHold& operator=(const ArenaHold&) = delete;

  template <typename T, typename... Args>
  std::shared_ptr<T> Make(Args&&... args) {
    return std::allocate_shared<T>(ArenaAllocator<T>(&arena_), std::forward<Args>(args)...);
  }

 private:
  Arena arena_;
};

}  // namespace JSON
