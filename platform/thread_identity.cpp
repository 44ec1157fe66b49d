#include "platform/thread_identity.h"

#include <unistd.h>

namespace platform {

std::int64_t CurrentThreadId() {
  // gettid costs a system call; the id of a thread never changes.
  thread_local const std::int64_t id = static_cast<std::int64_t>(::gettid());
  return id;
}

}  // namespace platform
