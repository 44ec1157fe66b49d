#include "platform/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void* AllocateLargeBlock() {
  // Twice the size, so that an aligned block lies inside; the rest goes back.
  const std::size_t span = 2 * kLargeBlock;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kLargeBlock - 1) & ~(std::uintptr_t{kLargeBlock} - 1);
  if (aligned > start) {
    munmap(mapped, aligned - start);
  }
  const std::uintptr_t tail = aligned + kLargeBlock;
  if (start + span > tail) {
    munmap(reinterpret_cast<void*>(tail), start + span - tail);
  }
  // Advice only: without large pages the block is ordinary memory.
  madvise(reinterpret_cast<void*>(aligned), kLargeBlock, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

bool LendLargeBlock(void* block) noexcept {
  return block != nullptr && madvise(block, kLargeBlock, MADV_FREE) == 0;
}

void FreeLargeBlock(void* block) noexcept {
  if (block != nullptr) {
    munmap(block, kLargeBlock);
  }
}

}  // namespace platform
