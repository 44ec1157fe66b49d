/*
 * Carries HTTP requests and answers over one TCP socket. The base class does the framing of a body
 * (known length, chunked, or up to the end of the connection) on top of the reading methods that
 * QALHttpSock supplies from a receive buffer. The usual order is Connect or Adopt, ConnectHTTP
 * when a proxy tunnel is needed, Send, GetResponseHeader, then GetBody. The layers share
 * bodyReceived_, expectedLength_ and endOfBody_, which decide when a body is over; ReceiveHeader
 * restarts the count, so it has to run before the body is read. A second thread can end a blocked
 * call through Interrupt, which is why changes of the socket take a mutex.
 */
#include "Sysweld/KX0HTTP.m/qal_http_sock.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_tools.h"
#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/environment.h"
#include "platform/tcp_socket.h"

namespace {

// The deadline of one wait of `timeoutMs` (none for 0).
platform::TcpDeadline DeadlineOf(int timeoutMs) {
  // Negative timeouts also mean no deadline. A deadline kept in a variable is shared by the waits
  // that use it, as in Connect; one made for each call starts over, as in Send.
  if (timeoutMs <= 0) return std::nullopt;
  return platform::TcpDeadlineIn(std::chrono::milliseconds(timeoutMs));
}

// The address family asked for by "QALHttpProtocol" (23, the Windows number
// of AF_INET6, means AF_INET6), read once per process.
int ConfiguredFamily() {
  static const int family = [] {
    std::string value;
    if (!platform::GetEnvironmentVariable("QALHttpProtocol", value)) return AF_UNSPEC;
    // Text that is no number becomes 0 and, like any other number not listed here, ends at
    // AF_UNSPEC.
    const int number = std::atoi(value.c_str());
    if (number == 23 || number == AF_INET6) return AF_INET6;
    if (number == AF_INET) return AF_INET;
    return AF_UNSPEC;
  }();
  return family;
}

// This computer's name, when a host equal to it is to be resolved as
// "localhost" (unless "QALHttpDisableLocalhost" is set); read once.
const std::string& LocalComputerName() {
  // An empty name means that no host is replaced, which is also the outcome when the computer's
  // name cannot be found. Connect tests for it before comparing.
  static const std::string name = [] {
    std::string value;
    if (platform::GetEnvironmentVariable("QALHttpDisableLocalhost", value)) return std::string();
    std::string host;
    if (platform::TcpHostName(host)) return std::string();
    return host;
  }();
  return name;
}

// Uses malloc because hostName_ is released with std::free. `text` must not be null; the result is
// null when memory runs out.
char* CopyText(const char* text) {
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Where an answer header ends in `text` (after its blank line), searching
// from `from`; 0 when it has not ended yet.
std::size_t HeaderEnd(const char* text, std::size_t length, std::size_t from) {
  // Accepts a bare "\n\n" as well as "\n\r\n". For the 8 bytes "A: b\r\n\r\n" the line break at
  // index 5 is followed by CR and LF, so the answer is 8; with the last byte still missing it is
  // 0.
  for (std::size_t i = from; i < length; ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < length && text[i + 1] == '\n') return i + 2;
    if (i + 2 < length && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// A chunk-size line: hexadecimal digits (at most kQALHttpMaxChunkSize), an
// optional extension after ";" and CRLF. False for anything else.
bool ParseChunkSize(const char* line, std::size_t length, std::uint64_t& size) {
  // `length` includes the CRLF. "1a;x=1\r\n" gives 26: two digits are read and the ";" ends the
  // number.
  if (length < 3 || line[length - 2] != '\r' || line[length - 1] != '\n') return false;
  std::size_t i = 0;
  size = 0;
  for (; i < length - 2; ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    size = size * 16 + static_cast<std::uint64_t>(digit);
    // Tested after each digit, so a number is refused as soon as it passes the limit, without
    // reading the rest of its digits.
    if (size > kQALHttpMaxChunkSize) return false;
  }
  if (i == 0) return false;
  for (std::size_t j = i; j < length - 2; ++j) {
    if (line[j] == '\r' || line[j] == '\n') return false;
  }
  // The digits must be followed by the end of the line, ";" or blank space, so "5x" is refused and
  // not read as 5.
  return i == length - 2 || line[i] == ';' || line[i] == ' ' || line[i] == '\t';
}

}  // namespace

// Turns an errno into the Winsock number that the comparisons in Connect and ReceiveInto use.
// EAGAIN counts as a timeout; an errno not listed is moved up by 10000, so 22 becomes 10022.
int QALHttpWinsockError(int errnoValue) {
  switch (errnoValue) {
    case EINTR:
      return kQALWsaEINTR;
    case ECONNABORTED:
    case EPIPE:
      return kQALWsaECONNABORTED;
    case ECONNRESET:
      return kQALWsaECONNRESET;
    case EISCONN:
      return kQALWsaEISCONN;
    case ETIMEDOUT:
    case EAGAIN:
      return kQALWsaETIMEDOUT;
    case ECONNREFUSED:
      return kQALWsaECONNREFUSED;
    default:
      return 10000 + errnoValue;
  }
}

// The largest body KeepReading collects: 256 << 20 = 268435456 bytes, unless "QALHttpMaxBodySize"
// holds a whole decimal number above 0. "10M" and "0" leave the default in place. The value is
// settled at the first call, so later changes of the variable have no effect.
std::size_t QALHttpBodyCap() {
  static const std::size_t cap = [] {
    std::size_t value = std::size_t{256} << 20;
    std::string text;
    if (platform::GetEnvironmentVariable("QALHttpMaxBodySize", text)) {
      char* end = nullptr;
      const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
      if (!text.empty() && end != nullptr && *end == '\0' && number > 0) value = static_cast<std::size_t>(number);
    }
    return value;
  }();
  return cap;
}

// ---- QALBaseSock

QALBaseSock::QALBaseSock(std::uint32_t requestId) : requestId_(requestId) {
  QALHttpTools::GetArchTracer(&tracer_);
}

// hostName_ comes from CopyText's malloc, hence std::free and not delete.
QALBaseSock::~QALBaseSock() {
  std::free(hostName_);
  ZYLSysTrace::ReleaseTracer(&tracer_);
}

// Failing methods return this result as their own, so the code passed in should be the one their
// caller is to see.
ZYLSysResult QALBaseSock::Report(const char* label, const char* text, ZYLSysResult code) {
  return QALHttpTools::ReportError(requestId_, &tracer_, label, text, code, false);
}

// Null `bytes` traces the count alone. Up to 100 octets are listed in full; beyond that only the
// last 50 are, so 120 octets list indexes 70 to 119.
void QALBaseSock::TraceReceived(const char* bytes, std::size_t length) {
  if (tracer_ == nullptr) return;
  tracer_->Print("[%08u]\tQALBaseSock::Trace (RECEIVE : %zd octets)", requestId_, static_cast<std::ptrdiff_t>(length));
  if (bytes == nullptr) return;
  std::size_t from = 0;
  if (length >= 101) {
    tracer_->Print("[%08u]\tQALBaseSock::Trace ....", requestId_);
    from = length - 50;
  }
  for (std::size_t i = from; i < length; ++i) {
    // The cast to unsigned char keeps an octet such as 0x80 from being widened as a negative
    // number and printed as 0xFFFFFF80.
    tracer_->Print("[%08u]\tQALBaseSock::Trace [%zu] 0x%02X", requestId_, i, static_cast<unsigned char>(bytes[i]));
  }
}

// Changes the flags only; QALHttpSock's version also drops the socket and ends the body.
int QALBaseSock::CloseConnection() {
  flags_ = static_cast<std::uint16_t>((flags_ & ~kConnected) | kClosed);
  return 0;
}

void QALBaseSock::SetExpectedLength(std::int64_t length) { expectedLength_.store(length); }

void QALBaseSock::SetEndOfBody(int value) { endOfBody_.store(value); }

// Once the end is set it stays set until SetEndOfBody clears it. bodyReceived_ counts bytes taken
// from the network, not bytes handed out, so a complete body may still have bytes waiting; Receive
// therefore empties the buffer before it asks.
bool QALBaseSock::IsBodyComplete() {
  if (expectedLength_.load() == bodyReceived_) endOfBody_.store(1);
  return endOfBody_.load() != 0;
}

// On success the caller owns `text` and must free it. On every other outcome it is freed here and
// comes back null with length 0.
ZYLSysResult QALBaseSock::GetResponseHeader(char*& text, std::size_t& length) {
  text = nullptr;
  length = 0;
  const long result = ReceiveHeader(text, length);
  if (tracer_ != nullptr) {
    tracer_->Print("[%08u]\tQALBaseSock::GetResponseHeader (Header Size=<%zd> ret=<%d>)", requestId_,
                   static_cast<std::ptrdiff_t>(length), static_cast<int>(result));
  }
  // The count is cut to the largest positive 32-bit value, so that the conversion cannot turn
  // success into a negative number.
  if (result > 0) return static_cast<ZYLSysResult>(std::min<long>(result, 0x7FFFFFFF));
  ZYLSysResult answer = static_cast<ZYLSysResult>(result);
  // A connection that ended before the first byte may be tried again; one that ended inside the
  // header is an error.
  if (result == 0) answer = text == nullptr ? kQALHttpForceRetry : -12;
  if (text != nullptr) {
    // Only the masked copy of an unfinished header goes to the trace.
    const std::string masked = QALHttpMaskForTrace(std::string_view(text, length));
    TraceReceived(masked.data(), masked.size());
  }
  std::free(text);
  text = nullptr;
  length = 0;
  if (answer < 0) Report("QALBaseSock::GetResponseHeader", "ReceiveHeader", answer);
  return answer;
}

// Flag 1 selects chunked reading, otherwise a length above 0 reads that many bytes and 0 reads to
// the end. `body` needs room for length + 1 bytes, or for kQALHttpSockBufferSize + 1 malloc'ed
// bytes when length is 0, since KeepReading may move it.
ZYLSysResult QALBaseSock::GetBody(unsigned flags, std::size_t& length, char*& body) {
  if ((flags & 1) != 0) {
    if (AnalyseChunks(body, length, flags) != 0) return Report("QALBaseSock::GetBody", "AnalyseChunks", -12);
    return 0;
  }
  if (length != 0) {
    if (body == nullptr) return Report("QALBaseSock::GetBody", "*oBody", E_OUTOFMEMORY);
    std::memset(body, 0, length + 1);
    std::size_t got = 0;
    const long result = Receive(body, length, got);
    // Set before the error test, so the caller learns how much arrived either way. A connection
    // ending after 40 of 100 bytes returns 0 with length 40, so compare the length with what was
    // asked for.
    length = got;
    if (result < 0) {
      TraceReceived(body, got);
      return Report("QALBaseSock::GetBody", "Receive", -12);
    }
    return 0;
  }
  const long result = KeepReading(body, length);
  if (result != 0) {
    TraceReceived(body, length);
    return Report("QALBaseSock::GetBody", "KeepReading", -12);
  }
  return 0;
}

// Hands out at most `length` decoded bytes and remembers its place in chunkSize_ and
// chunkConsumed_. With "5\r\nhello\r\n0\r\n\r\n" and room for 3, the calls give "hel", then "lo",
// then length 0.
ZYLSysResult QALBaseSock::AnalyseChunks(char* body, std::size_t& length, unsigned flags) {
  if (body == nullptr) return Report("QALBaseSock::AnalyseChunks", "INVALID_ARGS", -1);
  const std::size_t wanted = length;
  std::size_t got = 0;
  // A failure traces the bytes this call received, then reports.
  const auto fail = [&](const char* text, ZYLSysResult code, const char* bytes, std::size_t count) {
    TraceReceived(bytes, count);
    return Report("QALBaseSock::AnalyseChunks", text, code);
  };
  for (;;) {
    // Equal counters mean that the previous chunk and its CRLF are used up (or nothing was read
    // yet), so a size line comes next.
    if (chunkConsumed_ == chunkSize_) {
      chunkSize_ = chunkConsumed_ = 0;
      if (IsBodyComplete()) {
        length = 0;
        return 0;
      }
      char line[1025];
      std::size_t lineLength = 0;
      const long read = ReceiveLine(line, 1024, lineLength);
      // The codes tell the causes apart: -4 for a connection that ended, -12 for a read error or a
      // line over 1024 bytes, -7 for a line that is no chunk size.
      if (read == 0) return fail("ReceiveLine for chunk", -4, line, lineLength);
      if (read < 0) return fail("ReceiveLine for chunk", -12, line, lineLength);
      std::uint64_t size = 0;
      if (!ParseChunkSize(line, lineLength, size)) return fail("ReceiveLine for chunk", -7, line, lineLength);
      chunkSize_ = size;
    }
    if (chunkSize_ != 0 && got < wanted) {
      // Bounded by the rest of the chunk as well as by the room left, so that the CRLF and the
      // next size line do not land in the body.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_ - chunkConsumed_, wanted - got));
      std::size_t taken = 0;
      const long read = Receive(body + got, piece, taken);
      chunkConsumed_ += taken;
      got += taken;
      // A chunk cut short by an error or by the connection's end.
      if (read <= 0 || taken < piece) return fail("Receive", -4, body, got);
    }
    if (chunkConsumed_ == chunkSize_) {
      // The CRLF is taken in the same call as the chunk's last byte, even when the caller's buffer
      // is full; otherwise the next call would read it as a size line.
      char crlf[2];
      std::size_t taken = 0;
      const long read = Receive(crlf, 2, taken);
      if (read <= 0 || taken != 2 || crlf[0] != '\r' || crlf[1] != '\n') return fail("CRLF", -4, body, got);
      // The last chunk ends the body once its CRLF is read (set before, the
      // read of that CRLF would find the body complete and take nothing).
      if (chunkSize_ == 0) SetEndOfBody(1);
    }
    // Flag 0x1000 returns after one pass, so at most one chunk's data, instead of filling the
    // buffer from several chunks.
    if (chunkSize_ == 0 || got >= wanted || (flags & 0x1000) != 0) {
      length = got;
      return 0;
    }
  }
}

// Reads to the end of the body, enlarging `body` as needed. `body` is a reference because realloc
// may move the block; the caller frees whatever it points to, after a failure too.
long QALBaseSock::KeepReading(char*& body, std::size_t& length) {
  length = 0;
  if (body == nullptr) return Report("QALBaseSock::KeepReading", "*oBuffer", E_OUTOFMEMORY);
  std::size_t capacity = kQALHttpSockBufferSize;
  std::memset(body, 0, capacity + 1);
  const std::size_t cap = QALHttpBodyCap();
  for (;;) {
    std::size_t got = 0;
    const long result = Receive(body + length, capacity - length, got);
    length += got;
    if (result < 0) return result;
    // Receive fills the room it is given unless the body or the connection ends, so a short read
    // means the end.
    if (length < capacity) return 0;
    if (capacity >= cap) {
      // The unread rest would otherwise be taken for the start of the next answer on this
      // connection.
      CloseConnection();
      return Report("QALBaseSock::KeepReading", "body too large", -4);
    }
    const std::size_t grown = std::min(capacity + kQALHttpSockBufferSize, std::max(cap, capacity));
    char* larger = static_cast<char*>(std::realloc(body, grown + 1));
    // A failed realloc leaves the old block valid, and `body` still points to it.
    if (larger == nullptr) return Report("QALBaseSock::KeepReading", "*oBuffer", E_OUTOFMEMORY);
    body = larger;
    // Clears the new part and the one byte beyond it, so the body stays closed by a NUL.
    std::memset(body + capacity, 0, grown + 1 - capacity);
    capacity = grown;
  }
}

// ---- QALHttpSock

QALHttpSock::QALHttpSock(std::uint32_t requestId) : QALBaseSock(requestId) { Init(); }

QALHttpSock::~QALHttpSock() { CloseConnection(); }

// Forgets the waiting bytes and the place within a chunk. The socket, the flags and the body
// counters stay as they are.
void QALHttpSock::Init() {
  std::memset(buffer_, 0, sizeof buffer_);
  start_ = 0;
  waiting_ = 0;
  headerFromNetwork_ = 0;
  chunkSize_ = chunkConsumed_ = 0;
}

// Drops the old socket, then tries each resolved address until one connects. Through a proxy,
// port_ is the proxy's port while hostName_ is still the host asked for. `host` must not be this
// object's own hostName_, which is freed before the copy is made.
ZYLSysResult QALHttpSock::Connect(const char* host, std::uint16_t port, const char* proxyHost, std::uint16_t proxyPort,
                                  unsigned /*flags*/) {
  Init();
  if (host == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_.Reset();
  }
  flags_ = kClosed;
  std::string name;
  std::uint16_t target = port;
  if (proxyHost != nullptr && *proxyHost != '\0') {
    name = proxyHost;
    target = proxyPort;
  } else {
    name = host;
    // Address lookup takes IPv6 literals without brackets: "[::1]" becomes "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const std::string& computer = LocalComputerName();
    if (!computer.empty() && strcasecmp(computer.c_str(), name.c_str()) == 0) name = "localhost";
  }
  std::vector<platform::TcpEndpoint> endpoints;
  const platform::Error lookup = platform::TcpResolve(name.c_str(), target, ConfiguredFamily(), false, endpoints);
  if (tracer_ != nullptr) {
    tracer_->Print("[%08u]\tQALHttpSock::Connect() getaddrinfo (%s:%d) => ret=%d", requestId_, name.c_str(), target,
                   lookup.errnoValue);
  }
  ZYLSysResult result = E_FAIL;
  if (lookup) {
    result = Report("QALHttpSock::Connect()", "getaddrinfo", kQALHttpCannotConnect);
  } else {
    // Made once for the whole loop, so the connect timeout covers all addresses and retries
    // together.
    const platform::TcpDeadline deadline = DeadlineOf(connectTimeoutMs_);
    for (const platform::TcpEndpoint& endpoint : endpoints) {
      for (int attempt = 0; attempt < 2 && result != 0; ++attempt) {
        platform::UniqueFd fd;
        // An address whose socket cannot be opened is skipped; the loop goes on with the next one.
        if (platform::TcpOpen(endpoint.family, fd)) break;
        platform::TcpSetNoDelay(fd.Get());
        const platform::Error error = platform::TcpConnect(fd.Get(), endpoint, deadline);
        const int wsa = error ? QALHttpWinsockError(error.errnoValue) : 0;
        if (!error || wsa == kQALWsaEISCONN) {
          {
            // The lock is held for the handover alone. Until then the new descriptor is local, and
            // Interrupt does not reach it.
            std::lock_guard<std::mutex> lock(socketMutex_);
            socket_ = std::move(fd);
          }
          port_ = target;
          result = 0;
          break;
        }
        // Only reports: `result` stays E_FAIL, so the caller sees that code for a failed connect
        // and the lookup's own code for a failed lookup.
        Report("QALHttpSock::Connect()", "connect", ZYLSysResultFromWin32(static_cast<std::uint32_t>(wsa)));
        // A second try at this address would find the shared deadline already spent.
        if (error.code == platform::kWaitTimeout) break;
        // A refused or interrupted connect is tried once more, on a new socket.
        if (wsa != kQALWsaEINTR && wsa != kQALWsaECONNREFUSED) break;
        if (attempt == 0 && tracer_ != nullptr) {
          tracer_->PrintWarning("[%08u]\tQALHttpSock::Connect() : RETRY CONNECTION ONLY ONCE", requestId_);
        }
      }
      if (result == 0) break;
    }
  }
  std::free(hostName_);
  hostName_ = CopyText(host);
  if (result == 0) {
    flags_ = kConnected;
  } else if (tracer_ != nullptr) {
    tracer_->ReportError(__FILE__, __LINE__, "[%08u]\tQALHttpSock::Connect() /socket/connect Error=<%d>", requestId_,
                         result);
  }
  return result;
}

// Asks the proxy for a tunnel over a connection that Connect has already made to it; the proxy
// arguments are only traced. Just a status from 200 to 299 counts as success.
ZYLSysResult QALHttpSock::ConnectHTTP(const char* host, std::uint16_t port, const char* proxyHost,
                                      std::uint16_t proxyPort) {
  constexpr const char* kLabel = "QALHttpSock::ConnectHTTP";
  if (tracer_ != nullptr) {
    tracer_->Print("[%08u]\tQALHttpSock::ConnectHTTP (Host:<%s>:<%d> from ProxyHost:<%s>:%d)", requestId_,
                   host != nullptr ? host : "", port, proxyHost != nullptr ? proxyHost : "", proxyPort);
  }
  // The host goes into the request line and a header line as it is.
  if (host == nullptr || *host == '\0' || std::strpbrk(host, "\r\n \t") != nullptr) {
    return Report(kLabel, "host", E_INVALIDARG);
  }
  std::string target = host;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 443 give
  // "[::1]:443".
  if (target.find(':') != std::string::npos && target.front() != '[') target = "[" + target + "]";
  const std::string request = "CONNECT " + target + ":" + std::to_string(port) +
                              " HTTP/1.0\r\nUser-Agent: HTTP-VQ-Proxy\r\nProxy-Connection: Keep-Alive\r\n"
                              "Content-Length: 0\r\nHost: " +
                              target + "\r\nPragma: no-cache\r\n\r\n";
  const long sent = Send(request.data(), request.size());
  if (sent < 0) return static_cast<ZYLSysResult>(sent);
  headerFromNetwork_ = 1;
  char* answer = nullptr;
  std::size_t length = 0;
  const long result = ReceiveHeader(answer, length);
  // Cleared before the result is looked at, so the failing returns leave it cleared too.
  headerFromNetwork_ = 0;
  int status = 0;
  // Fields with "*" are read but not counted, so 1 means that the status itself was found.
  if (answer != nullptr && std::sscanf(answer, "HTTP/%*d.%*d %3d", &status) != 1) status = 0;
  std::free(answer);
  if (result < 0) return Report(kLabel, "ReceiveHeader", static_cast<ZYLSysResult>(result));
  // A tunnel the proxy refused, or an answer that never came, is no tunnel.
  if (result == 0 || status < 200 || status > 299) return Report(kLabel, "proxy answer", E_FAIL);
  return 0;
}

// Takes over a socket that is already connected, without testing it. `host` must not be null, as
// it is copied.
void QALHttpSock::Adopt(platform::UniqueFd socket, const char* host, std::uint16_t port) {
  Init();
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_ = std::move(socket);
  }
  std::free(hostName_);
  hostName_ = CopyText(host);
  port_ = port;
  flags_ = kConnected;
}

// Returns once everything is sent, or with a negative Winsock number. The deadline starts anew for
// each piece, so the timeout limits a stall and not the whole transfer.
long QALHttpSock::Send(const char* buffer, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    const std::size_t piece = std::min<std::size_t>(length - sent, 64000);
    const long result = platform::TcpSendSome(socket_.Get(), buffer + sent, piece, DeadlineOf(sendTimeoutMs_));
    if (result < 0) {
      // errno is read first, because tracing may change it.
      const int wsa = QALHttpWinsockError(errno);
      if (tracer_ != nullptr) {
        tracer_->ReportError(__FILE__, __LINE__, "[%08u]\tQALHttpSock::send(buff=<%p>, len=<%zd>) : send error %d",
                             requestId_, static_cast<const void*>(buffer), static_cast<std::ptrdiff_t>(length), wsa);
      }
      return -wsa;
    }
    sent += static_cast<std::size_t>(result);
  }
  return static_cast<long>(sent);
}

// Answers 0 for a full buffer or a missing socket too, which callers take for the end of the
// connection; they call it only with nothing waiting. bodyReceived_ is left to them.
long QALHttpSock::ReceiveNetwork() {
  if (waiting_ >= kQALHttpSockBufferSize) return 0;
  if (!socket_.IsValid()) return 0;
  if (start_ != 0) {
    // The bytes still waiting (a piece of a line, as a rule) go to the front,
    // so that the read gets all the room.
    std::memmove(buffer_, buffer_ + start_, waiting_);
    start_ = 0;
  }
  const long result = ReceiveInto(buffer_ + waiting_, kQALHttpSockBufferSize - waiting_);
  if (result > 0) {
    waiting_ += static_cast<std::uint32_t>(result);
    // With a full buffer this NUL lies at index kQALHttpSockBufferSize, so buffer_ needs one byte
    // beyond that size.
    buffer_[waiting_] = '\0';
  }
  return result;
}

// Sets one deadline for the whole head. Without it each read would restart the timeout, and a head
// arriving in small pieces could take far longer.
void QALHttpSock::BeginAnswerHead() {
  readingHead_ = true;
  headDeadline_ = DeadlineOf(receiveTimeoutMs_);
}

// Has to follow the head, or the body's reads would run against the head's old deadline.
void QALHttpSock::EndAnswerHead() { readingHead_ = false; }

long QALHttpSock::ReceiveInto(char* into, std::size_t capacity) {
  const long result = platform::TcpReceiveSome(socket_.Get(), into, capacity, false,
                                               readingHead_ ? headDeadline_ : DeadlineOf(receiveTimeoutMs_));
  // Kept at once, since the calls below may change errno before it is used.
  const int savedErrno = errno;
  const std::int64_t expected = expectedLength_.load();
  // bodyReceived_ does not include this read yet, because callers add it afterwards;
  // IsBodyComplete notices an end reached by these bytes. -1 and -2 are not treated as lengths.
  if (expected != -2 && expected != -1 && bodyReceived_ >= expected) SetEndOfBody(1);
  if (result > 0) return result;
  if (result == 0) {
    CloseConnection();
    if (tracer_ != nullptr) tracer_->PrintWarning("[%08u]\tQALHttpSock::ReceiveNetwork() : socket closed", requestId_);
    SetEndOfBody(1);
    return 0;
  }
  const int wsa = QALHttpWinsockError(savedErrno);
  if (tracer_ != nullptr) {
    tracer_->ReportError(__FILE__, __LINE__, "[%08u]\tQALHttpSock::ReceiveNetwork() : recv error %d", requestId_, wsa);
  }
  // A broken connection is closed and reported as worth a retry. Other errors, a timeout among
  // them, leave it open.
  if (wsa == kQALWsaECONNABORTED || wsa == kQALWsaECONNRESET) {
    CloseConnection();
    SetEndOfBody(1);
    return kQALHttpForceRetryError;
  }
  return -wsa;
}

std::size_t QALHttpSock::ReceiveFromBuff(char* destination, std::size_t max) {
  // Taking from the front only moves the start: moving the rest down at each
  // take would cost the whole buffer per small piece (a chunk-size line).
  const std::size_t n = std::min<std::size_t>(waiting_, max);
  std::memcpy(destination, buffer_ + start_, n);
  waiting_ -= static_cast<std::uint32_t>(n);
  // The waiting bytes are those from start_ to start_ + waiting_. Taking 4 of 10 moves start_ from
  // 0 to 4 and leaves 6; taking the rest puts start_ back to 0.
  start_ = waiting_ == 0 ? 0 : start_ + static_cast<std::uint32_t>(n);
  buffer_[start_ + waiting_] = '\0';
  return n;
}

// Reads until `wanted` bytes are in, the body ends or an error comes. The return value is only the
// last step's result; `got` has the total: with 4 of 10 bytes waiting and the peer gone, got is 4
// and 0 is returned. Callers pass `wanted` above 0, as the first pass runs untested.
long QALHttpSock::Receive(char* buffer, std::size_t wanted, std::size_t& got) {
  got = 0;
  long result = 0;
  do {
    const std::size_t piece = std::min<std::size_t>(wanted - got, kQALHttpSockBufferSize);
    if (waiting_ > 0) {
      const std::size_t taken = ReceiveFromBuff(buffer + got, piece);
      result = static_cast<long>(taken);
      if (taken == 0) break;
      got += taken;
    } else {
      // Reading past a finished body on a connection kept open would wait for bytes that are not
      // coming.
      if (IsBodyComplete()) return 0;
      if (wanted - got >= kQALHttpDirectReceiveMin) {
        // A large piece is read straight into the caller's buffer: at most
        // what was asked for, so nothing beyond this body is ever taken.
        result = ReceiveInto(buffer + got, wanted - got);
        if (result <= 0) break;
        got += static_cast<std::size_t>(result);
      } else {
        result = ReceiveNetwork();
        if (result <= 0) break;
      }
      // Counted on arrival from the network only; bytes taken from the buffer were counted when
      // they came in.
      bodyReceived_ += result;
    }
  } while (got < wanted);
  return result;
}

// Makes at most one network read and gives what is there: asked for 100 with 30 waiting, it
// returns 30.
long QALHttpSock::ReceiveSome(char* buffer, std::size_t wanted, std::size_t& got) {
  got = 0;
  if (wanted == 0) return 0;
  if (waiting_ == 0) {
    if (IsBodyComplete()) return 0;
    if (wanted >= kQALHttpDirectReceiveMin) {
      const long result = ReceiveInto(buffer, wanted);
      if (result <= 0) return result;
      got = static_cast<std::size_t>(result);
      bodyReceived_ += result;
      return result;
    }
    const long result = ReceiveNetwork();
    if (result <= 0) return result;
    bodyReceived_ += result;
  }
  got = ReceiveFromBuff(buffer, std::min<std::size_t>(wanted, waiting_));
  return static_cast<long>(got);
}

// Returns the line's length with its "\n", 0 when the connection ends first, and -1 when the line
// does not fit.
long QALHttpSock::ReceiveLine(char* buffer, std::size_t capacity, std::size_t& got) {
  got = 0;
  while (got < capacity) {
    if (waiting_ > 0) {
      std::size_t take = waiting_;
      bool ended = false;
      if (const void* end = std::memchr(buffer_ + start_, '\n', waiting_)) {
        take = static_cast<std::size_t>(static_cast<const char*>(end) - (buffer_ + start_)) + 1;
        ended = true;
      }
      if (got + take > capacity) return -1;
      got += ReceiveFromBuff(buffer + got, take);
      // A line that fills the buffer exactly gets no NUL, so callers must go by `got`.
      if (got < capacity) buffer[got] = '\0';
      if (ended) return static_cast<long>(got);
    } else {
      const long result = ReceiveNetwork();
      if (result <= 0) return result;
    }
  }
  return -1;
}

// Collects the header in malloc memory. Success is a positive result, but `length` is the header's
// size, not the result. After an early end or most errors the partial text still goes to the
// caller, who frees it.
long QALHttpSock::ReceiveHeader(char*& text, std::size_t& length) {
  text = nullptr;
  length = 0;
  long last = -1;
  std::size_t size = 0;
  std::size_t end = 0;
  while (end == 0) {
    if (waiting_ == 0) {
      last = ReceiveNetwork();
      if (last <= 0) break;
    } else {
      last = waiting_;
    }
    if (size + waiting_ > kQALHttpMaxHeaderBytes + kQALHttpSockBufferSize) break;
    char* grown = static_cast<char*>(std::realloc(text, size + waiting_ + 1));
    if (grown == nullptr) {
      last = E_OUTOFMEMORY;
      break;
    }
    text = grown;
    // A blank line may be split between two pieces, "\n\r" and then "\n"; going back 3 bytes finds
    // it without searching the whole text again.
    const std::size_t from = size >= 3 ? size - 3 : 0;
    size += ReceiveFromBuff(text + size, waiting_);
    text[size] = '\0';
    end = HeaderEnd(text, size, from);
    if (end == 0 && size > kQALHttpMaxHeaderBytes) {
      last = -12;
      break;
    }
  }
  if (end != 0) {
    if (end > kQALHttpMaxHeaderBytes) {
      last = -12;
    } else {
      // What follows the blank line goes back into the buffer (it is all
      // that waited: the buffer was emptied into the text).
      std::memcpy(buffer_, text + end, size - end);
      start_ = 0;
      waiting_ = static_cast<std::uint32_t>(size - end);
      buffer_[waiting_] = '\0';
      text[end] = '\0';
      size = end;
    }
  }
  length = size;
  // Bytes behind the blank line already belong to the body: 250 bytes received with a 200-byte
  // header start the count at 50. Starting at 0, the expected length would not be reached.
  bodyReceived_ = waiting_;
  // An overlong header leaves nothing to the caller, and the connection is closed because its
  // place in the stream is lost.
  if (last == -12) {
    std::free(text);
    text = nullptr;
    length = 0;
    CloseConnection();
  }
  return last;
}

ZYLSysResult QALHttpSock::GetOptions(int option, void* value, std::uint32_t* size) {
  int answer;
  switch (option) {
    case kQALHttpSockReceiveTimeout:
    case kQALHttpSockConnectTimeout:
      answer = receiveTimeoutMs_;
      break;
    case kQALHttpSockSendTimeout:
      answer = sendTimeoutMs_;
      break;
    default:
      return E_INVALIDARG;
  }
  // A null `value` asks only for the size, but an unknown option has been refused before this.
  if (value == nullptr) {
    if (size != nullptr) *size = 4;
    return 0;
  }
  if (size != nullptr && *size < 4) return E_INVALIDARG;
  std::memcpy(value, &answer, 4);
  if (size != nullptr) *size = 4;
  return 0;
}

// Reads the first 4 bytes only. A new timeout counts from the next deadline made, and 0 or less
// means no limit; a head being read keeps the deadline it has.
ZYLSysResult QALHttpSock::SetOptions(int option, const void* value, std::uint32_t size) {
  if (value == nullptr || size < 4) return E_INVALIDARG;
  int number;
  std::memcpy(&number, value, 4);
  switch (option) {
    case kQALHttpSockReceiveTimeout:
      receiveTimeoutMs_ = number;
      return 0;
    case kQALHttpSockSendTimeout:
      sendTimeoutMs_ = number;
      return 0;
    case kQALHttpSockConnectTimeout:
      connectTimeoutMs_ = number;
      return 0;
    default:
      return E_INVALIDARG;
  }
}

// Tells whether the connection can carry another request. Bytes still waiting belong to an earlier
// answer and rule it out; a wait that ends with nothing readable is the good outcome.
bool QALHttpSock::IsIdle() {
  if (!socket_.IsValid() || waiting_ != 0) return false;
  // Readable now means bytes, or the peer's end, beyond the last answer.
  return static_cast<bool>(
      platform::TcpWaitReadable(socket_.Get(), platform::TcpDeadlineIn(std::chrono::milliseconds(0))));
}

// Shuts the socket down without closing it, so a thread blocked on it wakes while its descriptor
// stays valid. The lock keeps the descriptor from being closed meanwhile.
void QALHttpSock::Interrupt() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (socket_.Get() >= 0) platform::TcpShutdown(socket_.Get());
}

// Leaves the buffer alone: Receive still hands out the waiting bytes and then finds the body
// complete.
int QALHttpSock::CloseConnection() {
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_.Reset();
  }
  SetEndOfBody(1);
  flags_ = kClosed;
  return 0;
}

// Looks at the socket only, not at bytes already in buffer_. A timeout has its own code; a socket
// that is readable with 0 bytes available has been closed by the peer and fails.
ZYLSysResult QALHttpSock::Wait(int timeoutMs) {
  if (platform::Error error = platform::TcpWaitReadable(socket_.Get(), DeadlineOf(timeoutMs))) {
    return error.code == platform::kWaitTimeout ? static_cast<ZYLSysResult>(0x8007041Du)
                                                 : Report("QALHttpSock::Wait", "select 2", E_FAIL);
  }
  int available = 0;
  if (platform::TcpBytesAvailable(socket_.Get(), available) || available == 0) {
    return Report("QALHttpSock::Wait", "ioctl", E_FAIL);
  }
  return 0;
}

// Discards the waiting bytes through Init, so it belongs between two answers.
ZYLSysResult QALHttpSock::IsSocketAlive() {
  Init();
  if (!socket_.IsValid()) return Report("QALHttpSock::IsSocketAlive", "INVALID_ARGS", -1);
  // Nothing to read within 0 ms is taken as alive, since a closed peer would make the socket
  // readable.
  if (platform::TcpWaitReadable(socket_.Get(), platform::TcpDeadlineIn(std::chrono::milliseconds(0)))) return 0;
  char byte;
  if (platform::TcpReceiveSome(socket_.Get(), &byte, 1, true, platform::TcpDeadlineIn(std::chrono::milliseconds(0))) == 1) {
    return 0;
  }
  CloseConnection();
  return Report("QALHttpSock::IsSocketAlive", "ioctl|recv", E_FAIL);
}
