// Memory in blocks of kLargeBlock bytes, aligned to their size and marked for
// the kernel's large pages where it offers them: a block then costs one page
// fault instead of one per 4 KiB page, which is most of the time of filling
// fresh memory with many small objects.
#pragma once

#include <cstddef>

namespace platform {

inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

// A block of kLargeBlock bytes, zero-filled, aligned to kLargeBlock; null when
// the system has no memory for it.
void* AllocateLargeBlock();
// Gives back a block of AllocateLargeBlock.
void FreeLargeBlock(void* block) noexcept;
// Keeps a block of AllocateLargeBlock for later use while letting the system
// take its memory back whenever it needs it: until then, writing to the block
// again costs no page fault and no zero-filling. Afterwards the block holds
// either its old bytes or zeros. False when the system cannot do this (the
// block is then unchanged and still in use).
bool LendLargeBlock(void* block) noexcept;

}  // namespace platform
