#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

Error FillRandom(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    done += static_cast<std::size_t>(got);
  }
  return Error{};
}

}  // namespace platform
