#include "platform/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace platform {

unsigned UsableProcessorCount() {
  // The set is sized for the machine's processors; a machine with more than
  // a fixed cpu_set_t holds needs a dynamic one.
  const unsigned configured = std::max(std::thread::hardware_concurrency(), 1u);
  struct FreeSet {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  for (std::size_t size = std::max<std::size_t>(configured, CPU_SETSIZE); size <= 1u << 20; size *= 2) {
    const std::unique_ptr<cpu_set_t, FreeSet> set(CPU_ALLOC(size));
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set.get());
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    if (errno != EINVAL) break;  // EINVAL: the set is smaller than the kernel's
  }
  return configured;
}

}  // namespace platform
