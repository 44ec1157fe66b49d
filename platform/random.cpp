/*
 * Reads random bytes from getrandom and can turn them into hexadecimal text.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

Error FillRandom(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // One call may deliver fewer bytes than asked for, so the next starts behind those already
    // stored.
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    done += static_cast<std::size_t>(got);
  }
  return Error{};
}

std::string RandomHex(std::size_t bytes) {
  std::string random(bytes, '\0');
  if (FillRandom(random.data(), random.size())) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes);
  for (const char c : random) {
    // A negative char would give a negative index; unsigned, 0xAF gives 10 and 15, hence "af".
    const auto byte = static_cast<unsigned char>(c);
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace platform
