// The TCP connection of the socket driver: QALHttpSock connects (directly or
// to a proxy), sends request bytes and reads an HTTP/1.x answer through a
// 64 KiB receive buffer: the header block, then the body by length, by
// chunks or up to the end of the connection. QALBaseSock holds the reading
// logic that does not depend on the transport.
//
// Every wait on the network lasts at most the socket's time-outs (receive,
// send, connect; 0 means none). Error numbers of the operating system are
// given as the Winsock numbers the callers branch on (QALHttpWinsockError).
//
// Differences from the socket this one follows, all for safety:
// - An answer header is at most 64 KiB (-12 beyond); a body read to the
//   connection's end is at most QALHttpBodyCap() bytes (-4 beyond, and the
//   connection is closed).
// - Chunk-size lines are parsed strictly: hexadecimal digits, an optional
//   extension after ";", then CRLF; a size above 2^62 is refused (-7). A
//   chunk cut short by the connection's end answers -4 instead of delivering
//   the short piece as a success.
// - A refused or interrupted connect is retried once on a new socket.
// - A reset or broken connection is handled as an aborted one (0x80072F00,
//   so that the request is sent again).
// - Bytes already waiting when an answer header is read count as read (a
//   header that arrived whole with the previous answer is not an error).
//   The socket driver never sends a request on a connection with bytes
//   waiting (IsIdle), so such bytes are never a later request's answer.
// - ConnectHTTP refuses a host that would add lines to its request, writes an
//   IPv6 literal in brackets, and succeeds only on a 2xx answer of the proxy
//   (a refused tunnel, or a proxy that closes, is E_FAIL).
// - The bytes of a failed read are traced (QALBaseSock::TraceReceived) from
//   an answer header passed through the stack's masking first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

class ZYLSysTracer;

// Winsock error numbers the HTTP stack branches on.
enum : int {
  kQALWsaEINTR = 10004,
  kQALWsaECONNABORTED = 10053,
  kQALWsaECONNRESET = 10054,
  kQALWsaEISCONN = 10056,
  kQALWsaETIMEDOUT = 10060,
  kQALWsaECONNREFUSED = 10061,
};

// The receive buffer of a socket.
inline constexpr std::size_t kQALHttpSockBufferSize = 65536;
// A read of at least this many bytes that finds the buffer empty goes
// straight into the caller's buffer.
inline constexpr std::size_t kQALHttpDirectReceiveMin = 4096;
// The largest answer header accepted.
inline constexpr std::size_t kQALHttpMaxHeaderBytes = 65536;
// The largest chunk size accepted.
inline constexpr std::uint64_t kQALHttpMaxChunkSize = std::uint64_t{1} << 62;
// The code of a connection that ended before any answer header
// (ERROR_INTERNET_FORCE_RETRY as a positive number).
inline constexpr ZYLSysResult kQALHttpForceRetry = 0x2F00;
// The same as a failure: an aborted or reset connection.
inline constexpr ZYLSysResult kQALHttpForceRetryError = static_cast<ZYLSysResult>(0x80072F00u);
inline constexpr ZYLSysResult kQALHttpCannotConnect = static_cast<ZYLSysResult>(0x80072EE7u);

// The Winsock number of an errno value (10000 + errno when the stack does not
// branch on it; EPIPE is an aborted connection).
int QALHttpWinsockError(int errnoValue);

// The most bytes one body read whole into memory may hold: 256 MiB, or the
// value of the environment variable "QALHttpMaxBodySize" (bytes, read once
// per process; a value that is not a positive number keeps the default).
std::size_t QALHttpBodyCap();

// Socket option ids (the driver's option numbers).
enum : int {
  kQALHttpSockConnectTimeout = 2,
  kQALHttpSockSendTimeout = 5,
  kQALHttpSockReceiveTimeout = 6,
};

class QALBaseSock {
 public:
  enum : std::uint16_t { kConnected = 1, kClosed = 2 };

  explicit QALBaseSock(std::uint32_t requestId);
  virtual ~QALBaseSock();
  QALBaseSock(const QALBaseSock&) = delete;
  QALBaseSock& operator=(const QALBaseSock&) = delete;

  // Bytes sent, or minus the Winsock error.
  virtual long Send(const char* buffer, std::size_t length) = 0;
  // Reads until `got` reaches `wanted`: the last read's result (> 0 when got
  // reached wanted; 0 at the end of the body or connection; negative on error).
  virtual long Receive(char* buffer, std::size_t wanted, std::size_t& got) = 0;
  // One line, its end kept: the line length, 0 or negative from the network,
  // -1 when it does not fit `capacity`. NUL-terminated when there is room.
  virtual long ReceiveLine(char* buffer, std::size_t capacity, std::size_t& got) = 0;
  // The answer header (std::malloc'ed, NUL-terminated; the caller frees it).
  virtual long ReceiveHeader(char*& text, std::size_t& length) = 0;
  virtual std::size_t ReceiveFromBuff(char* destination, std::size_t max) = 0;
  virtual long ReceiveNetwork() = 0;
  virtual ZYLSysResult GetOptions(int option, void* value, std::uint32_t* size) = 0;
  virtual ZYLSysResult SetOptions(int option, const void* value, std::uint32_t size) = 0;
  virtual int CloseConnection();
  virtual ZYLSysResult Wait(int timeoutMs) = 0;
  virtual ZYLSysResult IsSocketAlive() = 0;
  // Reads to the connection's end into `body` (std::malloc'ed, at least
  // kQALHttpSockBufferSize + 1 bytes; replaced by a larger one as needed).
  virtual long KeepReading(char*& body, std::size_t& length);
  // Decodes chunks into `body` (at most `length` bytes; `length` := bytes
  // delivered, 0 at the end of the body). Flag 0x1000: answer after one piece.
  virtual ZYLSysResult AnalyseChunks(char* body, std::size_t& length, unsigned flags);
  virtual ZYLSysResult GetResponseHeader(char*& text, std::size_t& length);
  // Flags bit 0: chunked. `length` != 0: read that many bytes into `body`
  // (which holds length + 1); 0: read to the connection's end.
  virtual ZYLSysResult GetBody(unsigned flags, std::size_t& length, char*& body);
  virtual void SetExpectedLength(std::int64_t length);
  virtual bool IsBodyComplete();
  virtual void SetEndOfBody(int value);
  virtual bool Reserved() { return false; }
  // Between these two, every read waits only until one deadline: the
  // receive time-out counted from BeginAnswerHead, so an answer's head (its
  // interim answers included) cannot be dripped out for longer than the
  // time-out, however steadily its bytes come. Outside them each read waits
  // the whole time-out, so only an answer that stops making progress ends.
  virtual void BeginAnswerHead() {}
  virtual void EndAnswerHead() {}

  void SetRequestId(std::uint32_t requestId) { requestId_ = requestId; }
  std::uint32_t RequestId() const { return requestId_; }
  const char* HostName() const { return hostName_; }
  std::uint16_t Port() const { return port_; }
  std::uint16_t Flags() const { return flags_; }
  void SetFlags(std::uint16_t flags) { flags_ = flags; }
  std::int64_t BodyReceived() const { return bodyReceived_; }
  void SetBodyReceived(std::int64_t value) { bodyReceived_ = value; }
  std::size_t Waiting() const { return waiting_; }

 protected:
  ZYLSysResult Report(const char* label, const char* text, ZYLSysResult code);
  // The trace of a failed read: "(RECEIVE : n octets)", then one line per
  // byte received ("[index] 0xHH"), only the last 50 (after "....") when
  // 101 or more were received.
  void TraceReceived(const char* bytes, std::size_t length);

  char* hostName_ = nullptr;
  std::uint16_t port_ = 0;
  std::uint16_t flags_ = kClosed;
  // The bytes waiting are buffer_[start_, start_ + waiting_), NUL after them.
  char buffer_[kQALHttpSockBufferSize + 1] = {};
  std::uint32_t start_ = 0;
  std::uint32_t waiting_ = 0;
  std::uint64_t chunkSize_ = 0;
  std::uint64_t chunkConsumed_ = 0;
  std::int64_t bodyReceived_ = 0;
  std::atomic<std::int64_t> expectedLength_{-2};
  std::atomic<int> endOfBody_{0};
  ZYLSysTracer* tracer_ = nullptr;
  std::uint32_t requestId_ = 0;
};

class QALHttpSock : public QALBaseSock {
 public:
  explicit QALHttpSock(std::uint32_t requestId);
  ~QALHttpSock() override;

  void Init();
  // 0, E_FAIL (no address answered), 0x80072EE7 (lookup failed) or -1 (no host).
  ZYLSysResult Connect(const char* host, std::uint16_t port, const char* proxyHost, std::uint16_t proxyPort,
                       unsigned flags);
  // Asks the proxy this socket is connected to for a tunnel to host:port
  // (CONNECT, HTTP/1.0): 0 when the proxy answered 2xx; E_INVALIDARG for a
  // host with blanks or line ends; E_FAIL for another answer or none; a
  // negative send or read error. Nothing in this system calls it: the socket
  // driver speaks to a proxy with absolute targets.
  ZYLSysResult ConnectHTTP(const char* host, std::uint16_t port, const char* proxyHost, std::uint16_t proxyPort);

  long Send(const char* buffer, std::size_t length) override;
  long Receive(char* buffer, std::size_t wanted, std::size_t& got) override;
  // At most `wanted` bytes from one network read (or from what waits in the
  // buffer): > 0 with `got` bytes, 0 at the end of the body or connection,
  // negative on error. A body that comes slowly is handed on as it comes.
  long ReceiveSome(char* buffer, std::size_t wanted, std::size_t& got);
  long ReceiveLine(char* buffer, std::size_t capacity, std::size_t& got) override;
  long ReceiveHeader(char*& text, std::size_t& length) override;
  std::size_t ReceiveFromBuff(char* destination, std::size_t max) override;
  long ReceiveNetwork() override;
  ZYLSysResult GetOptions(int option, void* value, std::uint32_t* size) override;
  ZYLSysResult SetOptions(int option, const void* value, std::uint32_t size) override;
  int CloseConnection() override;
  ZYLSysResult Wait(int timeoutMs) override;
  ZYLSysResult IsSocketAlive() override;
  void BeginAnswerHead() override;
  void EndAnswerHead() override;

  // Whether the connection may carry another request: it is open, and no
  // byte waits beyond what was read, neither in the buffer nor on the
  // connection (nor has the peer ended it). A byte there is no answer to
  // anything asked yet: taken as the next request's answer, it would give
  // that request another one's bytes.
  bool IsIdle();

  int Descriptor() const { return socket_.Get(); }
  // Shuts the connection down so that a read blocked on it in another thread
  // ends at once (the descriptor stays open until CloseConnection: it cannot
  // be reused under that thread).
  void Interrupt();
  // Takes over a stream connected elsewhere (a socketpair's end in tests) as
  // if Connect had made it to `host`:`port`.
  void Adopt(platform::UniqueFd socket, const char* host, std::uint16_t port);

 private:
  // One read from the network into `into`: bytes read; 0 when the peer
  // closed (the connection is closed, the body ended); negative on error.
  long ReceiveInto(char* into, std::size_t capacity);

  int receiveTimeoutMs_ = 0;
  int sendTimeoutMs_ = 0;
  int connectTimeoutMs_ = 0;
  // The head's one deadline while readingHead_ (BeginAnswerHead).
  bool readingHead_ = false;
  platform::TcpDeadline headDeadline_;
  platform::UniqueFd socket_;
  // Held while socket_ changes, and by Interrupt.
  std::mutex socketMutex_;
  int headerFromNetwork_ = 0;
};
