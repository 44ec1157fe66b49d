// Feeds arbitrary bytes to the hub's HTTP reading: the SH protocol reads
// messages from a socket whose reads deliver the input in pieces the input
// itself chooses, then every getter of each message runs and its body is read
// out piece by piece. Nothing may crash, no piece may exceed the buffer, and
// a serialised message must be as long as its computed size.
//
// Input: one byte choosing the buffer size, then records of one length byte
// and that many bytes; each record is one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_test_support.h"

namespace {

void ReadEveryField(QALSysHTTPRequest& message, QALSockets& socket, std::size_t bufferSize) {
  int value = 0;
  message.GetMethod();
  message.GetMethodIndex(&value);
  message.GetStatus(&value);
  char text[4096];
  std::size_t needed = 0;
  message.GetReason(text, sizeof text, &needed);
  for (int choice : {0, 8, 0x10, 0x18}) message.GetURI(text, sizeof text, &needed, choice);
  message.GetURI(nullptr, 0, &needed, 0x18);
  std::uint16_t port = 0;
  message.GetHost(text, sizeof text, &port);
  for (const char* name : {"a", "Url", "x"}) message.GetQueryParameter(name, text, sizeof text, &needed);
  for (int kind = 0; kind < 8; ++kind) {
    std::size_t length = 0;
    message.GetHeaderLength(kind, &length);
    message.GetHeader(kind, text, sizeof text);
  }
  std::uint64_t length = 0;
  message.GetBodyLength(&length);
  int mode = 0;
  message.GetTransferMode(&mode, nullptr);
  message.GetChunkSize(&length);
  message.GetChunkLineLength();
  for (const QALSysHTTPCookie& cookie : message.Cookies()) (void)cookie;
  std::size_t size = 0;
  if (message.ComputeSize(&size) == 0 && size < (std::size_t{1} << 24)) {
    std::string bytes(size, '\0');
    std::size_t written = 0;
    if (message.Serialize(bytes.data(), bytes.size(), &written) != 0 || written != size) std::abort();
  }
  for (int i = 0; i < 1000; ++i) {
    void* piece = nullptr;
    std::size_t pieceLength = 0;
    if (message.Receive(&socket, &piece, 0, &pieceLength) != 0 || piece == nullptr) break;
    std::free(piece);
    if (pieceLength > bufferSize) std::abort();
    if (pieceLength == 0) break;
  }
  const void* body = nullptr;
  int state = 0;
  if (message.GetBody(&body, &length, &state, 0) == 0 && state == -1) std::free(const_cast<void*>(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kBufferSizes[] = {64, 256, 1024, 131072};
  const std::size_t bufferSize = kBufferSizes[data[0] % 4];
  std::vector<std::string> reads;
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    reads.emplace_back(reinterpret_cast<const char*>(data) + at + 1, length);
    at += 1 + length;
  }
  QALSysSHScriptedSocket socket(std::move(reads));
  auto* protocol = new QALSysSHProtocol(bufferSize);
  socket.SetExternalProtocol(protocol);
  protocol->Release();
  for (int i = 0; i < 8 && socket.GetHandler() != -1; ++i) {
    void* received = nullptr;
    int protocolError = 0;
    socket.ReceiveWithProtocol(received, protocolError);
    std::unique_ptr<QALSysHTTPRequest> message(static_cast<QALSysHTTPRequest*>(received));
    if (!message) continue;
    ReadEveryField(*message, socket, bufferSize);
  }
  return 0;
}
