/*
 * Turns messages into bytes for a socket and bytes from a socket into messages, and builds the
 * hub's short answers. Receive lets the framing reader find the header, parses it into a request
 * object, then either reads the body at once or attaches the reader so that the rest is pulled
 * later. The reader lives as long as the protocol object and carries leftover bytes from one
 * Receive to the next, so one protocol object serves one connection. Sending goes the other way:
 * Encode serializes the whole message into one heap block, which FreeBuffer releases.
 */
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_message_reader.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"

namespace {

constexpr char kProtocolName[] = "Borel SubHTTP Protocol";
constexpr std::size_t kDefaultBufferSize = 131072;
constexpr std::size_t kLongestDump = 4096;
constexpr char kBadRequestBody[] = "Bad request";

ZYLSysTracer* ProtocolTracer() { return QALSocketTracer(QALSocketChannel::kShProtocol); }

// The receive dump: the masked header (at most 4 KiB) as text, then as rows
// of 80 bytes in hexadecimal.
void DumpReceived(ZYLSysTracer* tracer, std::string_view header) {
  // Both the text line and the rows below are built from this masked copy, so masked values do not
  // reappear in hexadecimal. The size printed is that of the whole header, even when the text was
  // cut.
  const std::string shown = QALHttpMaskForTrace(header.substr(0, std::min(header.size(), kLongestDump)));
  tracer->Print("\tQALSysSHProtocol::Receive (Buffer=<%s> size=<%d>)", shown.c_str(), static_cast<int>(header.size()));
  // A text of 200 bytes gives two BufferHex rows and a BufferHexEnd row of 40; one of exactly 160
  // gives two BufferHex rows and no end row.
  for (std::size_t row = 0; row < shown.size(); row += 80) {
    const std::size_t count = std::min<std::size_t>(80, shown.size() - row);
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) {
      char digits[4];
      // Two digits, a space and the terminator fill the four chars. The cast keeps a byte above 7F
      // from being widened as a negative number and printed with more digits.
      std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(shown[row + i]));
      hex += digits;
    }
    if (count == 80) {
      tracer->Print("\tQALSysSHProtocol::Receive (BufferHex=<%s>)", hex.c_str());
    } else {
      tracer->Print("\tQALSysSHProtocol::Receive (BufferHexEnd=<%s>)", hex.c_str());
    }
  }
}

}  // namespace

// The address of the array is the identity, not its text: CheckMessage compares pointers, so an
// equal string stored elsewhere would not match.
const void* QALSysSHProtocolId() { return kProtocolName; }

std::size_t QALSysSHProtocolBufferSizeFrom(const char* text) {
  // atoi stops at the first character that is not a digit: "64k" gives 64, while "abc" gives 0 and
  // so the default.
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : kDefaultBufferSize;
}

std::size_t QALSysSHProtocolBufferSize() {
  static const std::size_t size = [] {
    std::string text;
    return QALSysSHProtocolBufferSizeFrom(QALGetEnvU("ZYLSysSHProtocolBuffSize", &text) ? text.c_str() : nullptr);
  }();
  return size;
}

// --- Protocol -------------------------------------------------------------------

QALSysSHProtocol::QALSysSHProtocol() : QALSysSHProtocol(QALSysSHProtocolBufferSize()) {}

QALSysSHProtocol::QALSysSHProtocol(std::size_t bufferSize) : bufferSize_(bufferSize) {}

QALSysSHProtocol::~QALSysSHProtocol() = default;

const void* QALSysSHProtocol::GetProtocolId() { return QALSysSHProtocolId(); }

// Returns 0 for a message of this protocol and 1 otherwise, null included; GetDestination relies
// on this before it casts.
int QALSysSHProtocol::CheckMessage(void* message, int) {
  if (message == nullptr) return 1;
  return static_cast<QALSysHTTPRequest*>(message)->GetProtocolId() == QALSysSHProtocolId() ? 0 : 1;
}

// Measures the message first, then serializes it into a block of that size. On success the block
// is the caller's until it goes back through FreeBuffer; on failure the buffer stays null and the
// length 0.
int QALSysSHProtocol::Encode(QALSockets*, void* message, unsigned& flags, const char*& buffer, std::size_t& length,
                             void*&) {
  buffer = nullptr;
  length = 0;
  auto* request = static_cast<QALSysHTTPRequest*>(message);
  std::size_t size = 0;
  if (request == nullptr || request->ComputeSize(&size) != kQALSysOk) return 1;
  // An empty message succeeds without a buffer: only the last-piece flag is set, so there is
  // nothing to send or to free.
  if (size == 0) {
    flags |= kQALProtoLastPiece;
    return 0;
  }
  // The extra byte holds a terminating zero that the reported length does not count.
  char* bytes = static_cast<char*>(std::malloc(size + 1));
  if (bytes == nullptr) return 1;
  if (request->Serialize(bytes, size, &size) != kQALSysOk) {
    std::free(bytes);
    return 1;
  }
  bytes[size] = '\0';
  buffer = bytes;
  length = size;
  flags |= kQALProtoBufferReady | kQALProtoLastPiece;
  return 0;
}

// Encode has already delivered the whole message, so there is never a further piece; the flag only
// confirms the end.
int QALSysSHProtocol::NextPiece(QALSockets*, void*, unsigned& flags, const char*&, std::size_t&, void*&, int) {
  flags |= kQALProtoLastPiece;
  return 0;
}

int QALSysSHProtocol::EndPieces(QALSockets*, void*, unsigned& flags, const char*&, std::size_t&, void*&, int) {
  flags |= kQALProtoLastPiece;
  return 0;
}

// Must stay paired with the malloc in Encode.
void QALSysSHProtocol::FreeBuffer(unsigned, const char* buffer, void*, int) { std::free(const_cast<char*>(buffer)); }

int QALSysSHProtocol::Receive(QALSockets* socket, void*& message, unsigned& flags, unsigned& result) {
  ZYLSysTracer* tracer = ProtocolTracer();
  auto* received = static_cast<QALSysHTTPRequest*>(message);
  // Every failure after this point that goes through here deletes the message, even one the caller
  // passed in, and nulls the caller's pointer so that it is not used or deleted again.
  auto fail = [&](const char* why) {
    if (tracer != nullptr) {
      tracer->ReportError("QALSysSHProtocol", 0, "\tQALSysSHProtocol::Receive (SHP:rcv:ko) %s", why);
    }
    delete received;
    message = nullptr;
    flags |= kQALProtoCloseAfter;
    result = kQALSockReceiveFailed;
    return 1;
  };
  if (socket == nullptr) return fail("no socket");
  pendingTrace_ = {};  // an echo not asked for with the last message is dropped
  // Made at the first receive and then kept: it holds bytes already read for the next message, and
  // a stop set on it must outlast this call.
  if (!reader_) reader_ = QALSysSHMessageReader::Make(bufferSize_);
  const bool headAnswer = received != nullptr && (received->Flags() & kQALSysHttpBodySizeOnly);

  using Status = QALSysSHMessageReader::Status;
  auto refuse = [&](Status status) {
    // The connection is ended before fail builds its result. Only a refused message may earn an
    // answer; a peer that closed or fell silent just has its socket closed.
    QALSysSHEndConnection(*socket, status == Status::kRefused);
    return fail(reader_->RefusalReason().c_str());
  };

  const Status header = reader_->ReadHeader(*socket, headAnswer);
  if (header != Status::kOk) return refuse(header);
  if (received == nullptr) received = new QALSysSHRequest();
  if (tracer != nullptr && tracer->IsEnabled()) DumpReceived(tracer, reader_->Header());
  // The message keeps the header text itself; a TRACE request (echoed below)
  // keeps a copy.
  const std::string text = reader_->Header().compare(0, 6, "TRACE ") == 0 ? reader_->Header() : std::string();
  const int parsed = received->ParseReceivedHeader(reader_->TakeHeader(), reader_->Fields());
  int status = 0;
  received->GetStatus(&status);
  std::uint64_t announced = 0;
  received->GetBodyLength(&announced);
  if (status == 39 && tracer != nullptr) {
    tracer->Print("\tQALSysSHProtocol::Receive (WARNING : status 100 continue content-length=%d, ProtoErr=%x)",
                  static_cast<int>(announced), static_cast<unsigned>(parsed));
  }

  if (reader_->IsChunked()) {
    // No chunk is read here; the message pulls the body through the shared reader, which must
    // therefore be done with it before the next header can be read.
    received->AttachReader(reader_, true);
  } else if (!headAnswer) {
    const std::optional<std::uint64_t> length = reader_->ContentLength();
    // The variable is read at each receive that has a body to complete: with
    // no body announced, or one that came whole with the header (nothing
    // remaining), it changes nothing.
    const bool arrived = length && *length <= reader_->BufferedBytes();
    // With 5000 bytes announced, 1200 already buffered and the variable set, this is true and the
    // body ends up as those 1200 bytes.
    const bool partial = !arrived && (announced > 0 || !length || *length > 0) && QALGetEnvU("NO_FULL_READ_CONTENT_LENGTH");
    // A body that fits in the buffer is read whole; of a longer one (or one
    // that ends at close) only what came with the header, the rest streams.
    const bool whole = !partial && length && *length <= bufferSize_;
    if (whole && *length > 0) {
      // Read straight into the message's own body.
      const std::size_t size = static_cast<std::size_t>(*length);
      char* bytes = static_cast<char*>(std::malloc(size + 1));
      if (bytes == nullptr) return fail("no memory for the body");
      std::size_t got = 0;
      const Status read = reader_->ReadWholeBody(*socket, bytes, size, got);
      if (read != Status::kOk) {
        std::free(bytes);
        return refuse(read);
      }
      bytes[got] = '\0';
      // From here on the block belongs to the message; this function frees it only when the read
      // failed.
      received->SetBody(bytes, got, 0);
    }
    std::string body;
    std::string piece;
    while (!whole && !reader_->BodyDone() && body.size() < bufferSize_) {
      // The last argument forbids reading from the socket, so an empty piece means that the
      // buffered bytes are used up, not that the body has ended.
      const Status read = reader_->ReadBodyPiece(*socket, piece, true);
      if (read != Status::kOk) return refuse(read);
      if (piece.empty()) break;
      body += piece;
    }
    if (partial) {
      // The rest of this body is never read: the connection ends after the
      // answer.
      if (!reader_->BodyDone()) reader_->Stop();
    } else if (!reader_->BodyDone()) {
      received->AttachReader(reader_, false);  // the rest comes out in pieces
    }
    if (!body.empty()) {
      received->SetBody(body.data(), body.size(), 1);
      if (reader_->BodyDone() && !reader_->ContentLength()) {
        received->SetHeader(4, std::to_string(body.size()).c_str());  // an answer that ended at close
      } else if (partial && body.size() < announced) {
        // The length field is brought down to what is held, for example from 5000 to 1200, so that
        // it agrees with the body.
        received->SetHeader(4, std::to_string(body.size()).c_str());
      }
    } else if (partial) {
      received->SetHeader(4, "0");
    }
  }

  // TRACE: echo the request as received; no message is returned. A
  // connection that defers the echo gets the message (no method index) and
  // the echo once its server has checked the request's credentials.
  int method = 0;
  received->GetMethodIndex(&method);
  // The saved text is empty unless the request line began with TRACE. A chunked TRACE is not
  // echoed and goes to the caller like other messages.
  if (method == kQALSysMethNone && text.compare(0, 6, "TRACE ") == 0 && !received->IsChunked()) {
    if (deferTraceEcho_) {
      pendingTrace_ = {received, text};
    } else {
      // A successful echo returns 0 with a null message, so callers must not take success as proof
      // that there is a message to handle.
      const unsigned sent = SendTraceEcho(*socket, *received, text);
      delete received;
      message = nullptr;
      if (sent != kQALSockOk) flags |= kQALProtoCloseAfter;
      result = sent;
      return sent == kQALSockOk ? 0 : 1;
    }
  }

  message = received;
  result = kQALSockOk;
  if (tracer != nullptr) tracer->Print("\tQALSysSHProtocol::Receive (SHP:rcv:%s END)", "OK");
  return 0;
}

int QALSysSHProtocol::GetDestination(QALSockets*, void* message, unsigned& flags, char* host, std::uint16_t& port) {
  if (CheckMessage(message, 0) != 0 || host == nullptr) return 1;
  // The host buffer must have room for 257 bytes, as its size is not passed in.
  if (static_cast<QALSysHTTPRequest*>(message)->GetHost(host, 257, &port) != kQALSysOk) return 1;
  flags |= kQALProtoConnectFirst;
  return 0;
}

int QALSysSHProtocol::AfterConnect(QALSockets*, void*, unsigned&) { return 0; }

void QALSysSHProtocol::OnClose(QALSockets*, int) {}

int QALSysSHProtocol::Supports(int) { return 1; }

int QALSysSHProtocol::Wait(int, int, QALSockets*) { return 3; }

int QALSysSHProtocol::ExtOperation(void*, int, void*) { return 3; }

bool QALSysSHProtocol::HasBufferedBytes() const { return reader_ && reader_->HasBufferedBytes(); }

void QALSysSHProtocol::DeferTraceEcho(bool defer) { deferTraceEcho_ = defer; }

bool QALSysSHProtocol::EchoDeferredTrace(QALSockets* socket, QALSysHTTPRequest* message) {
  // Matching is by address, so this must be called before the next Receive, which clears the
  // pending echo.
  if (socket == nullptr || message == nullptr || pendingTrace_.message != message) return false;
  const std::string text = std::move(pendingTrace_.header);
  // Cleared before sending, so a second call for the same message returns false and the echo goes
  // out at most once.
  pendingTrace_ = {};
  if (SendTraceEcho(*socket, *message, text) != kQALSockOk) socket->Close();
  return true;
}

// The length covers the echoed header plus the body held: a 120-byte header with a 30-byte body
// announces 150. Each send runs only if the one before succeeded, and the first error is returned.
unsigned QALSysSHProtocol::SendTraceEcho(QALSockets& socket, QALSysHTTPRequest& message, const std::string& header) {
  const void* body = nullptr;
  std::uint64_t bodyLength = 0;
  message.GetBody(&body, &bodyLength, nullptr, 1);
  const std::string head = "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length:" +
                           std::to_string(header.size() + bodyLength) + "\r\n\r\n";
  unsigned sent = socket.BasicSend(head.data(), head.size());
  if (sent == kQALSockOk) sent = socket.BasicSend(header.data(), header.size());
  if (sent == kQALSockOk && bodyLength > 0) sent = socket.BasicSend(body, static_cast<std::size_t>(bodyLength));
  return sent;
}

// --- SH request -----------------------------------------------------------------

int QALSysSHRequest::ShSetURI(const char* uri) { return SetURI(uri); }

int QALSysSHRequest::ShGetURI(char* buffer, std::size_t length, std::size_t* needed) {
  return GetURI(buffer, length, needed, 0);
}

int QALSysSHRequest::ShReserved46() { return kQALSysFail; }

int QALSysSHRequest::ShAddQueryParameter(const char* name, const char* value) { return AddQueryParameter(name, value); }

int QALSysSHRequest::ShGetQueryParameter(const char* name, char* buffer, std::size_t length, std::size_t* valueLength) {
  return GetQueryParameter(name, buffer, length, valueLength);
}

int QALSysSHRequest::ShReserved49() { return kQALSysFail; }

int QALSysSHRequest::Send(QALSysHTTPRequest* message, int optionBits, QALSysHTTPRequest** answer, QALSockets** socket,
                          unsigned* error) {
  if (message == nullptr) return kQALSysFail;
  return message->SendOver(optionBits, answer, socket, error, true);
}

void QALSysSHEndConnection(QALSockets& socket, bool refused) {
  // The role check keeps a client connection from sending an answer to its server. The outcome of
  // the send is ignored because the socket closes either way.
  if (refused && socket.Record() != nullptr && socket.Record()->role == kQALRoleAccepted) {
    QALSockets* answerSocket = &socket;
    QALSysSHSendAnswer(7, kBadRequestBody, sizeof kBadRequestBody - 1, nullptr, kQALSysSHSendNow | kQALSysSHNoKeepAlive,
                       &answerSocket, nullptr);
  }
  socket.Close();
}

int QALSysSHSendAnswer(int statusRow, const char* body, std::size_t bodyLength, QALSysHTTPRequest** message,
                       int optionBits, QALSockets** socket, unsigned* error) {
  if (message != nullptr) *message = nullptr;
  // Without the send bit the answer can only leave through the message pointer, so a null one
  // fails before anything is allocated.
  if (!(optionBits & kQALSysSHSendNow) && message == nullptr) return kQALSysFail;
  auto* answer = new QALSysSHRequest();
  answer->SetMethod(kQALSysMethAnswer, 0);
  answer->SetStatus(statusRow);
  int built = kQALSysOk;
  if ((optionBits & kQALSysSHLengthOnly) && bodyLength != 0) {
    answer->SetMethod(kQALSysMethAnswer, 0x400);
    // A null body with a length announces that length without supplying bytes. Outside this
    // branch, a null body is simply left out and the answer is still built.
    built = answer->SetBody(nullptr, bodyLength, 1);
  } else if (body != nullptr && bodyLength != 0) {
    built = answer->SetBody(body, bodyLength, 1);
  }
  if (built != kQALSysOk) {
    delete answer;
    return kQALSysFail;
  }
  if (!(optionBits & kQALSysSHSendNow)) {
    *message = answer;
    return kQALSysOk;
  }
  // Reached only when sending: an answer handed out above is not affected by the no-keep-alive
  // bit.
  if (optionBits & kQALSysSHNoKeepAlive) answer->ResetHeaderFlag(0);
  const int sent = QALSysSHRequest::Send(answer, optionBits, nullptr, socket, error);
  delete answer;
  return sent;
}
