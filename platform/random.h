// Random bytes from the kernel's generator (getrandom). Used where values must
// not be guessable or repeat between threads: identifiers, temporary names.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace platform {

// Fills `size` bytes at `buffer` with random bytes. Blocks only until the
// kernel's generator is seeded at boot. Interrupted and partial reads are
// continued; an error leaves the buffer's content undefined.
Error FillRandom(void* buffer, std::size_t size);

}  // namespace platform
