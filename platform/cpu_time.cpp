/*
 * Reads the thread's CPU clock as microseconds: 2 s and 500000 ns give 2000500.
 */
#include "platform/cpu_time.h"

#include <time.h>

namespace platform {

bool ThreadCpuTime(std::int64_t& microseconds) {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return false;
  microseconds = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  return true;
}

}  // namespace platform
