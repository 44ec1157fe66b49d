// Random bytes from the kernel's generator (getrandom). Used where values must
// not be guessable or repeat between threads: identifiers, temporary names.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace platform {

// Fills `size` bytes at `buffer` with random bytes. Blocks only until the
// kernel's generator is seeded at boot. Interrupted and partial reads are
// continued; an error leaves the buffer's content undefined.
Error FillRandom(void* buffer, std::size_t size);

// `bytes` random bytes as lower-case hexadecimal digits (two per byte);
// empty when the kernel gave none.
std::string RandomHex(std::size_t bytes);

}  // namespace platform
