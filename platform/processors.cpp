#include "platform/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {

unsigned UsableProcessorCount() {
  // The set is sized for the machine's processors; a machine with more than
  // a fixed cpu_set_t holds needs a dynamic one.
  const unsigned configured = std::max(std::thread::hardware_concurrency(), 1u);
  for (std::size_t size = std::max<std::size_t>(configured, CPU_SETSIZE); size <= 1u << 20; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (errno != EINVAL) break;
  }
  return configured;
}

}  // namespace platform
