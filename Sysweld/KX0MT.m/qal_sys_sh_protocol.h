// The SH protocol ("Borel SubHTTP Protocol"): the protocol object the hub's
// sockets carry. It reads one HTTP/1.x message at a time into a
// QALSysSHRequest and writes a message as one piece. QALSysSHRequest is the
// message class of received messages and sends a message over a socket;
// QALSysSHSendAnswer builds the hub's own answers and usually sends them.
//
// Where a message ends is decided by the connection's framing reader
// (qal_sys_sh_message_reader.h, on Boost.Beast's parser). Beyond the layout
// this protocol follows:
// - The header may arrive over several reads, up to the buffer size; a longer
//   header, a malformed message or an ambiguous framing fails the read, and on
//   an accepted connection is answered 400 (no keep-alive) before the
//   connection closes.
// - Bytes that follow a message in the same read start the next message.
// - A body of up to the buffer size is read whole; a longer one stays on the
//   connection and the message's Receive hands it out in pieces. A body cut
//   short by the peer fails the read, and the connection closes.
// - With "NO_FULL_READ_CONTENT_LENGTH" the body is what arrived with the
//   header, and the connection is not read any further (it closes after the
//   answer), so the unread rest is never taken for a request.
// - The receive dump masks secret header values and query fields and shows at
//   most 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"

class QALSysSHMessageReader;

// The receive-buffer size: "ZYLSysSHProtocolBuffSize" read once per process
// (atoi; unset, 0 or negative give 131072).
std::size_t QALSysSHProtocolBufferSize();
// The rule on one text (null: unset).
std::size_t QALSysSHProtocolBufferSizeFrom(const char* text);

class QALSysSHProtocol : public QALSocketProtocol {
 public:
  QALSysSHProtocol();
  // A protocol with its own buffer size (tests and tools).
  explicit QALSysSHProtocol(std::size_t bufferSize);

  const void* GetProtocolId() override;
  int CheckMessage(void* message, int kind) override;
  int Encode(QALSockets* socket, void* message, unsigned& flags, const char*& buffer, std::size_t& length,
             void*& context) override;
  int NextPiece(QALSockets* socket, void* message, unsigned& flags, const char*& buffer, std::size_t& length,
                void*& context, int pieceCount) override;
  int EndPieces(QALSockets* socket, void* message, unsigned& flags, const char*& buffer, std::size_t& length,
                void*& context, int pieceCount) override;
  void FreeBuffer(unsigned flags, const char* buffer, void* context, int pieceCount) override;
  int Receive(QALSockets* socket, void*& message, unsigned& flags, unsigned& result) override;
  int GetDestination(QALSockets* socket, void* message, unsigned& flags, char* host, std::uint16_t& port) override;
  int AfterConnect(QALSockets* socket, void* message, unsigned& flags) override;
  void OnClose(QALSockets* socket, int reason) override;
  int Supports(int feature) override;
  int Wait(int timeoutMs, int reserved, QALSockets* socket) override;
  int ExtOperation(void* object, int code, void* data) override;

  // True when the next message has already begun arriving: its bytes came
  // with an earlier one, so waiting on the socket would not see them.
  bool HasBufferedBytes() const;

  // With `defer`, Receive does not echo a TRACE itself: it hands out the
  // message (no method index), and EchoDeferredTrace sends the echo once the
  // server has checked the request's credentials.
  void DeferTraceEcho(bool defer);
  // Sends the echo of `message` when it is the TRACE Receive handed out last
  // (a failed send closes the socket); false for any other message.
  bool EchoDeferredTrace(QALSockets* socket, QALSysHTTPRequest* message);

 protected:
  ~QALSysSHProtocol() override;

 private:
  // The echo: a 200 head, the header as received and the body held.
  static unsigned SendTraceEcho(QALSockets& socket, QALSysHTTPRequest& message, const std::string& header);

  struct PendingTrace {
    const QALSysHTTPRequest* message = nullptr;  // compared only, never used
    std::string header;
  };

  std::size_t bufferSize_;
  bool deferTraceEcho_ = false;
  PendingTrace pendingTrace_;
  std::shared_ptr<QALSysSHMessageReader> reader_;  // this connection's framing state
};

class QALSysSHRequest : public QALSysHTTPRequest {
 public:
  QALSysSHRequest() = default;
  ~QALSysSHRequest() override = default;

  virtual int ShSetURI(const char* uri);
  // The target's path, without query.
  virtual int ShGetURI(char* buffer, std::size_t length, std::size_t* needed);
  virtual int ShReserved46();
  virtual int ShAddQueryParameter(const char* name, const char* value);
  virtual int ShGetQueryParameter(const char* name, char* buffer, std::size_t length, std::size_t* valueLength);
  virtual int ShReserved49();

  using QALSysHTTPRequest::Send;
  // Sends `message` as a request; with option 0x200 reads the answer into
  // *answer (the caller deletes it). A socket made here is never handed back:
  // it is closed and freed before the call returns.
  static int Send(QALSysHTTPRequest* message, int optionBits, QALSysHTTPRequest** answer, QALSockets** socket,
                  unsigned* error);
};

// Option bits of QALSysSHSendAnswer.
enum : int {
  kQALSysSHSendNow = 0x100,
  kQALSysSHWaitForAnswer = 0x200,
  kQALSysSHLengthOnly = 0x400,
  kQALSysSHNoKeepAlive = 0x1000,
};

// Ends a connection whose message could not be read: a refused message
// (malformed, ambiguous framing) on an accepted connection is answered 400
// without keep-alive first; then the socket closes.
void QALSysSHEndConnection(QALSockets& socket, bool refused);

// Builds an answer with status row `statusRow` and the body; with 0x100 sends
// it on *socket and deletes it, otherwise hands it out through *message.
int QALSysSHSendAnswer(int statusRow, const char* body, std::size_t bodyLength, QALSysHTTPRequest** message,
                       int optionBits, QALSockets** socket, unsigned* error);
