// Bytes of a KORD answer through the receive stream, in reads whose sizes
// the input chooses: the first byte picks the byte order, then each read is
// a one-byte length (0 means 4096) followed by that many bytes. Checks what
// the stream promises: it never holds more than a refused or complete packet
// needs, a decoded payload never exceeds the limit, and a failure stops the
// stream as the communication client does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Sysweld/KX0HTTP.m/zyl_sys_kord_packet.h"

namespace {

// Small enough that the fuzzer reaches the limits.
constexpr std::uint32_t kLimit = 1 << 16;

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  zyl_kord::Stream stream(kLimit, (data[0] & 1) != 0);
  std::size_t at = 1;
  for (;;) {
    bool complete = false;
    if (stream.IsPacketInBuffer(&complete) != 0) return 0;
    if (!complete) {
      if (at >= size) return 0;
      std::size_t take = data[at++];
      if (take == 0) take = 4096;
      take = std::min(take, size - at);
      if (stream.Append(data + at, take) != 0) return 0;
      at += take;
      // A buffer never grows past twice what an accepted packet can need.
      Require(stream.Capacity() <= std::max<std::size_t>(256000, 2 * (8 + 2 * std::size_t{kLimit} + 4096)));
      continue;
    }
    zyl_kord::Packet packet;
    const std::size_t before = stream.Buffered();
    if (stream.StoreNextPacketFromBuffer(&packet) != 0) {
      Require(stream.Buffered() == before);
      if (packet.errorDecoded) Require(packet.isError);
      return 0;
    }
    Require(packet.payload.size() <= kLimit);
    Require(stream.Buffered() < before);
  }
}
