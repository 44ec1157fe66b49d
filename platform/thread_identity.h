// The identity of the calling thread, as log lines show it.
#pragma once

#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid), as ps and /proc show it.
std::int64_t CurrentThreadId();

}  // namespace platform
