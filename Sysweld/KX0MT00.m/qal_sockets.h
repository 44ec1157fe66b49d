// The framework's TCP layer: QALSocketConnector declares listening sockets
// and accepts connections; QALSockets is one connected socket that moves raw
// bytes, length-framed messages, or messages framed by a pluggable protocol
// object (QALSocketProtocol), which is how HTTP messages travel.
//
// Every operation answers an unsigned result code (kQALSockOk is success) and
// none throws. All operating-system calls go through platform/tcp_socket.h.
//
// Differences from the layer this one follows:
// - Listening sockets set SO_REUSEADDR, so a listener restarted on its port
//   binds at once instead of failing while old connections sit in TIME_WAIT.
// - An IPv6 listener is IPv6-only (IPv4 has its own socket), and when the
//   port asked for is 0 the second family's socket binds the port the first
//   one got, so both listeners serve one port.
// - A raw transfer may carry a per-socket time limit (SetTransferTimeout;
//   none by default): a send or receive that waits longer fails, and so does
//   a Connect that takes longer.
// - A receive ends on a closed peer (0 bytes) at once; only a failed call
//   interrupted by a signal is retried.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

class ZYLSysTracer;
class QALSockets;

// Result codes of the layer.
enum : unsigned {
  kQALSockOk = 0,
  kQALSockNoRecord = 0x1003,
  kQALSockDeclareBind = 0x2004,
  kQALSockDeclareLookup = 0x2005,
  kQALSockDeclareAddress = 0x2006,
  kQALSockAcceptNothing = 0x2007,
  kQALSockNotDeclared = 0x2008,
  kQALSockAcceptNoPlace = 0x2009,
  kQALSockNotConnected = 0x3001,
  kQALSockBadState = 0x3002,
  kQALSockLookup = 0x4002,
  kQALSockConnectRefused = 0x4003,
  kQALSockReceiveFailed = 0x4004,
  kQALSockSendFailed = 0x4005,
  kQALSockSendNoProgress = 0x4006,
  kQALSockReceiveNoBuffer = 0x4007,
  kQALSockAlreadyConnected = 0x4008,
  kQALSockTooLong = 0x4009,
  kQALSockNothingToClose = 0x400A,
  kQALSockTimedOut = 0x400B,
  kQALSockShort = 0x400D,
  kQALSockOtherProtocol = 0x4021,
  kQALSockNoProtocol = 0x4022,
  kQALSockEncoderFailed = 0x4023,
  kQALSockBadMessage = 0x4024,
};

// Listener states besides 0 (ready) and a failing step's result code.
enum : int {
  kQALListenerConstructed = 0x1001,
  kQALListenerDeclaring = 0x1002,
};

// Address family filters and Connect's families.
enum : int {
  kQALFamilyAny = 0,
  kQALFamilyIPv4 = 2,
  kQALFamilyIPv6 = 23,
};

// Roles of a socket.
enum : int {
  kQALRoleAccepted = 1,
  kQALRoleClient = 2,
};

// Flag bits exchanged with a protocol object.
enum : unsigned {
  kQALProtoLastPiece = 1,
  kQALProtoBufferReady = 2,
  kQALProtoCloseAfter = 4,
  kQALProtoConnectFirst = 8,
  kQALProtoSendFailed = 0x10000000,
  kQALProtoNextPieceFailed = 0x20000000,
};

// Protocol features asked with Supports.
enum : int {
  kQALProtoFeatureNotWaitable = 2,
  kQALProtoFeatureWaitsItself = 4,
};

// The framing a socket hands its messages to. Reference counted: a socket
// holds one reference while the protocol is attached.
class QALSocketProtocol {
 public:
  QALSocketProtocol() = default;
  QALSocketProtocol(const QALSocketProtocol&) = delete;
  QALSocketProtocol& operator=(const QALSocketProtocol&) = delete;

  // An identity that tells protocols apart.
  virtual const void* GetProtocolId() = 0;
  // 0 when this protocol handles `message`.
  virtual int CheckMessage(void* message, int kind) = 0;
  // The first piece of an outgoing message: flags, buffer and length, and a
  // context handed back to the later calls.
  virtual int Encode(QALSockets* socket, void* message, unsigned& flags, const char*& buffer, std::size_t& length,
                     void*& context) = 0;
  virtual int NextPiece(QALSockets* socket, void* message, unsigned& flags, const char*& buffer,
                        std::size_t& length, void*& context, int pieceCount) = 0;
  virtual int EndPieces(QALSockets* socket, void* message, unsigned& flags, const char*& buffer,
                        std::size_t& length, void*& context, int pieceCount) = 0;
  virtual void FreeBuffer(unsigned flags, const char* buffer, void* context, int pieceCount) = 0;
  // Reads one message from the socket; `result` is the layer's code.
  virtual int Receive(QALSockets* socket, void*& message, unsigned& flags, unsigned& result) = 0;
  // Where a message goes: host (a 257-byte buffer, zeroed by the caller) and
  // port.
  virtual int GetDestination(QALSockets* socket, void* message, unsigned& flags, char* host,
                             std::uint16_t& port) = 0;
  virtual int AfterConnect(QALSockets* socket, void* message, unsigned& flags) = 0;
  virtual void OnClose(QALSockets* socket, int reason) = 0;
  // 0 when the protocol supports the feature.
  virtual int Supports(int feature) = 0;
  // 0 ready, 1 closed, 4 timed out.
  virtual int Wait(int timeoutMs, int reserved, QALSockets* socket) = 0;
  virtual int ExtOperation(void* object, int code, void* data) = 0;

  int AddRef();
  int Release();

 protected:
  virtual ~QALSocketProtocol() = default;

 private:
  std::atomic<int> references_{1};
};

// One listening socket of a connector.
struct QALSocketListener {
  int state = kQALListenerConstructed;
  platform::UniqueFd socket;
  std::uint16_t port = 0;  // host order
  int backlog = 0;
  std::string hostName;
  int ownerThreadId = 0;
  int familyFilter = kQALFamilyAny;
  int readySocket = -1;  // the ready socket after Select, -1 for none
};

// The state of one connected socket; a wrapping socket can take it over.
struct QALSocketRecord {
  // Guards `socket` against Shutdown from another thread while the owner
  // closes it (the owner's own reads of the descriptor need no lock).
  std::mutex closeMutex;
  platform::UniqueFd socket;
  std::uint16_t port = 0;  // host order
  int role = kQALRoleClient;
  int family = kQALFamilyAny;
  int state = kQALSockNotConnected;
  class QALSocketConnector* connector = nullptr;
  std::string peerHostName;
  QALSocketProtocol* protocol = nullptr;  // one reference held
  int transferTimeoutMs = -1;             // -1: no limit
  platform::TcpDeadline transferDeadline;  // none: no limit
};

// The deadline of one transfer call of a socket with this record: its
// per-call time limit or its deadline, whichever ends first.
platform::TcpDeadline QALTransferDeadline(const QALSocketRecord& record);

class QALSocketConnector {
 public:
  // Makes the first listener record (no socket yet).
  QALSocketConnector(std::uint16_t port, int queuedClients, int family);
  // Shuts down and closes every listening socket.
  virtual ~QALSocketConnector();
  QALSocketConnector(const QALSocketConnector&) = delete;
  QALSocketConnector& operator=(const QALSocketConnector&) = delete;

  // Binds and listens on `address` (null: every local interface).
  unsigned Declare(const char* address);
  // Waits up to `*timeoutMs` (null: without limit) for a connection on any
  // listener: the number of ready listeners (0 on time-out, negative on
  // error), or a code.
  unsigned Select(const int* timeoutMs);
  // Accepts one connection, waiting for it when Select marked none.
  unsigned Accept(std::unique_ptr<QALSockets>* out);
  // The first listener's port, 0xFFFF without a listener.
  unsigned GetPort() const;

  // Makes the socket object of an accepted connection.
  virtual std::unique_ptr<QALSockets> CreateSocket(platform::UniqueFd handle);

 protected:
  std::vector<std::unique_ptr<QALSocketListener>> listeners_;
};

class QALSockets {
 public:
  // A client socket, not connected.
  QALSockets();
  // A socket for an accepted handle of `connector`.
  QALSockets(platform::UniqueFd handle, QALSocketConnector* connector);
  // A socket that takes over another socket's record (or none).
  explicit QALSockets(std::unique_ptr<QALSocketRecord> record);
  virtual ~QALSockets();
  QALSockets(const QALSockets&) = delete;
  QALSockets& operator=(const QALSockets&) = delete;

  // The five transport operations: every byte moves through them. They
  // answer as the C library does (-1 with errno on failure).
  virtual int BytesAvailable(int handle, int& count);
  virtual int RawConnect(int handle, const platform::TcpEndpoint& address);
  virtual long RawRecv(int handle, void* buffer, std::size_t size, int flags);
  virtual long RawSend(int handle, const void* buffer, std::size_t size, int flags);
  // Whether the transport keeps received bytes of its own that its
  // descriptor no longer shows (a secure socket's decrypted ones): Wait asks
  // BytesAvailable only then, a plain socket's bytes being the descriptor's.
  virtual bool HoldsBytesOfItsOwn() const { return false; }

  unsigned Close();
  // Ends both directions of the connection and leaves the descriptor to the
  // socket's owner: a thread of the owner waiting on it wakes at once (closing
  // a descriptor another thread waits on would wake nobody, and could hand
  // its number to a new file under that thread).
  unsigned Shutdown();
  unsigned Connect(std::uint16_t port, const char* host);
  unsigned BasicSend(const void* buffer, std::size_t length);
  unsigned BasicReceive(void* buffer, std::size_t length, int flag);
  unsigned BasicReceive2(void* buffer, std::size_t& length, int flag);
  unsigned Send(const void* buffer, std::size_t length);
  unsigned Receive(void* buffer, std::size_t capacity, std::size_t& length);
  unsigned Wait(int timeoutMs);
  unsigned SetOptions(int option);
  int GetHandler() const;
  unsigned SetExternalProtocol(QALSocketProtocol* protocol);
  const void* GetExternalProtocolId();
  int ExtOperation(void* object, int code, void* data);
  unsigned ConnectWithProtocol(void* message, int& protocolError);
  unsigned SendWithProtocol(void* message, int& protocolError);
  unsigned ReceiveWithProtocol(void*& message, int& protocolError);

  // Limits every later connect, send and receive call to `timeoutMs`
  // (-1: no limit).
  void SetTransferTimeout(int timeoutMs);
  // Ends every later connect, send and receive call at `deadline` (none: no
  // limit), for a whole exchange that must end in time however the peer
  // drips its bytes.
  void SetTransferDeadline(platform::TcpDeadline deadline);
  // The owner uid of the peer (a connection on this machine); false when it
  // cannot be known.
  bool GetPeerOwner(std::uint32_t& uid) const;

  // Hands the record to a wrapping socket; this one has none afterwards.
  std::unique_ptr<QALSocketRecord> TakeRecord();
  QALSocketRecord* Record() { return record_.get(); }

  // The flag for a peeking receive.
  static constexpr int kPeek = -1;

 protected:
  // The deadline of one transfer call, from the socket's time limit.
  platform::TcpDeadline TransferDeadline() const;

 private:
  unsigned SendPieces(const char* buffer, std::size_t length);

  std::unique_ptr<QALSocketRecord> record_;
};

// The six trace channels of the hub's networking code. Each is created on
// first use (once, thread-safe) and released at exit; null when tracing does
// not list its name.
enum class QALSocketChannel {
  kConnector,    // "QALSocketConnectorTrace"
  kSocket,       // "QALSocketTrace"
  kHttpRequest,  // "QALSysHTTPRequestTrace"
  kShProtocol,   // "QALSysSHProtocolTrace"
  kShRequest,    // "QALSysSHRequestTrace"
  kShServer,     // "QALSysSHServerTrace"
};
ZYLSysTracer* QALSocketTracer(QALSocketChannel channel);
const char* QALSocketTracerName(QALSocketChannel channel);
