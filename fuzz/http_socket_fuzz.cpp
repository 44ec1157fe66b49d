// Arbitrary byte streams through the HTTP socket's readers: the answer header,
// then the body by length, by chunks or to the stream's end, with read sizes
// taken from the input. The stream reaches the socket through a socketpair,
// written by a second thread in pieces whose sizes the input also gives, so
// the readers meet arbitrary cuts. Checks what they promise: a header is
// NUL-terminated and at most 64 KiB, no read delivers more than it was asked
// or than the stream held, the piece-by-piece reads end, and nothing reads
// outside its buffers.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Sysweld/KX0HTTP.m/qal_http_sock.h"
#include "platform/tcp_socket.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > 200000) return 0;
  const unsigned mode = data[0] % 3;
  const std::size_t readSize = 1 + ((std::size_t{data[1]} << 8) | data[2]);
  const std::size_t pieceSize = 1 + data[3];
  const char* stream = reinterpret_cast<const char*>(data + 4);
  const std::size_t streamSize = size - 4;

  platform::UniqueFd reader;
  platform::UniqueFd writer;
  if (platform::TcpSocketPair(reader, writer)) return 0;
  std::thread feeder([&] {
    for (std::size_t sent = 0; sent < streamSize;) {
      const std::size_t piece = pieceSize < streamSize - sent ? pieceSize : streamSize - sent;
      const long n = platform::TcpSendSome(writer.Get(), stream + sent, piece, std::nullopt);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    platform::TcpShutdown(writer.Get());
  });

  {
    QALHttpSock sock(1);
    sock.Adopt(std::move(reader), "fuzz", 80);
    char* header = nullptr;
    std::size_t headerLength = 0;
    const ZYLSysResult result = sock.GetResponseHeader(header, headerLength);
    // A positive answer is a header's length, or the "send again" code when
    // the connection ended before a byte of it (no header then).
    if (result > 0 && result != kQALHttpForceRetry) {
      Require(header != nullptr && header[headerLength] == '\0');
      Require(headerLength <= kQALHttpMaxHeaderBytes && headerLength <= streamSize);
      std::free(header);
      std::size_t total = 0;
      if (mode == 0) {
        sock.SetExpectedLength(static_cast<std::int64_t>(readSize));
        std::size_t length = readSize;
        char* body = static_cast<char*>(std::malloc(readSize + 1));
        if (sock.GetBody(0, length, body) == 0) Require(length <= readSize);
        std::free(body);
      } else if (mode == 1) {
        char* body = static_cast<char*>(std::malloc(readSize + 1));
        for (;;) {
          std::size_t length = readSize;
          if (sock.GetBody(0x1001, length, body) != 0 || length == 0) break;
          Require(length <= readSize);
          total += length;
          Require(total <= streamSize);
        }
        std::free(body);
      } else {
        std::size_t length = 0;
        char* body = static_cast<char*>(std::malloc(kQALHttpSockBufferSize + 1));
        if (sock.GetBody(0, length, body) == 0) Require(length <= streamSize);
        std::free(body);
      }
    } else {
      Require(header == nullptr && headerLength == 0);
    }
  }
  feeder.join();
  return 0;
}
