// CPU time used by the calling thread.
#pragma once

#include <cstdint>

namespace platform {

// The calling thread's CPU time (user and system) in microseconds; false when
// the clock cannot be read.
bool ThreadCpuTime(std::int64_t& microseconds);

}  // namespace platform
