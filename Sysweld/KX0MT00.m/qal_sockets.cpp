/*
 * Provides listening and connected TCP sockets on top of the platform's Tcp calls. A connector
 * binds up to two listeners in Declare, notes a ready one in Select and turns its next client into
 * a QALSockets in Accept. Transfers go through RawRecv and RawSend, which apply the time limits;
 * the Basic calls loop over them, Send and Receive add a length prefix, and the WithProtocol calls
 * let an attached QALSocketProtocol shape the data. All state sits in the socket's record, where
 * state 0 means that transfers are allowed and a missing record makes calls return an error.
 */
#include "Sysweld/KX0MT00.m/qal_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "platform/thread_identity.h"

namespace {

// The most bytes handed to one raw call; longer transfers are split.
constexpr std::size_t kPieceSize = 0xFFFF;
constexpr int kBufferSize = 65535;

// An unknown filter value gives AF_UNSPEC just as kQALFamilyAny does, which leaves a lookup
// unrestricted.
int FamilyOf(int filter) {
  switch (filter) {
    case kQALFamilyIPv4:
      return AF_INET;
    case kQALFamilyIPv6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

// An unknown filter value lets no address through here: it maps to AF_UNSPEC, which differs from
// AF_INET and AF_INET6.
bool PassesFilter(int filter, int family) { return filter == kQALFamilyAny || FamilyOf(filter) == family; }

// This machine's host name, read once per process; empty when it cannot be
// read.
const std::string* LocalHostName() {
  // The static initializer runs once, even with several threads calling. A failure is remembered
  // as well: the result then stays null for the life of the process, and Connect fails with
  // kQALSockLookup.
  static const std::string* name = [] {
    static std::string value;
    return platform::TcpHostName(value) ? nullptr : &value;
  }();
  return name;
}

}  // namespace

// --- Trace channels ------------------------------------------------------------

const char* QALSocketTracerName(QALSocketChannel channel) {
  // Indexed by the channel's value without a range check, so the order has to follow
  // QALSocketChannel, and a new channel also needs a larger slot array in QALSocketTracer.
  static constexpr const char* kNames[] = {"QALSocketConnectorTrace", "QALSocketTrace",
                                           "QALSysHTTPRequestTrace",  "QALSysSHProtocolTrace",
                                           "QALSysSHRequestTrace",    "QALSysSHServerTrace"};
  return kNames[static_cast<int>(channel)];
}

// The first call creates the tracers for all channels together; they are released when the
// process's static objects are destroyed. A slot left null makes the trace macros do nothing.
ZYLSysTracer* QALSocketTracer(QALSocketChannel channel) {
  struct Channels {
    std::array<ZYLSysTracer*, 6> slots{};
    Channels() {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        ZYLSysTrace::CreateTracer(&slots[i], QALSocketTracerName(static_cast<QALSocketChannel>(i)));
      }
    }
    ~Channels() {
      for (ZYLSysTracer*& slot : slots) ZYLSysTrace::ReleaseTracer(&slot);
    }
  };
  static Channels channels;
  return channels.slots[static_cast<std::size_t>(channel)];
}

// The arguments are evaluated only when the channel has a tracer, so they must not carry side
// effects the program needs. The do/while form lets the macro stand as one statement in an
// unbraced if.
#define QAL_TRACE(channel, ...)                                                         \
  do {                                                                                  \
    if (ZYLSysTracer* tracer_ = QALSocketTracer(QALSocketChannel::channel)) tracer_->Print(__VA_ARGS__); \
  } while (0)
// __FILE__ and __LINE__ expand where the macro is used, so the report names the failing place.
#define QAL_TRACE_ERROR(channel, ...)                                                   \
  do {                                                                                  \
    if (ZYLSysTracer* tracer_ = QALSocketTracer(QALSocketChannel::channel))             \
      tracer_->ReportError(__FILE__, __LINE__, __VA_ARGS__);                            \
  } while (0)

// --- Protocol reference count ----------------------------------------------------

int QALSocketProtocol::AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The acquire-release order makes the other holders' writes visible to the thread that deletes.
// The object must come from new, and a caller that gets 0 back must not touch it again.
int QALSocketProtocol::Release() {
  const int left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// --- Connector -------------------------------------------------------------------

QALSocketConnector::QALSocketConnector(std::uint16_t port, int queuedClients, int family) {
  // The first listener exists from here on, without a socket, so GetPort can give the requested
  // port before Declare has run.
  auto first = std::make_unique<QALSocketListener>();
  first->port = port;
  first->backlog = queuedClients;
  first->familyFilter = family;
  listeners_.push_back(std::move(first));
}

// Shuts the listening sockets down explicitly, before the listeners are destroyed with the
// connector.
QALSocketConnector::~QALSocketConnector() {
  for (auto& listener : listeners_) {
    if (listener->socket.IsValid()) platform::TcpShutdown(listener->socket.Get());
  }
}

// Works in two rounds: it first binds up to two of the resolved addresses, then listens on what
// was bound. An address that cannot be bound is skipped, so one usable address is enough for that
// round. The result follows the first listener alone; a second one that fails is dropped without
// failing the call.
unsigned QALSocketConnector::Declare(const char* address) {
  if (listeners_.empty()) return kQALSockNoRecord;
  QALSocketListener& first = *listeners_.front();
  // Select and Accept demand state 0, so they refuse the connector until Declare has succeeded.
  first.state = kQALListenerDeclaring;
  QAL_TRACE(kConnector, "QALSocketConnector::Declare (IF=<%s>, Port=<%u>)", address ? address : "NULL",
            first.port);

  std::vector<platform::TcpEndpoint> endpoints;
  // Both families are looked up; the filter is applied to the results in the loop below.
  if (platform::Error error = platform::TcpResolve(address, first.port, AF_UNSPEC, true, endpoints)) {
    QAL_TRACE_ERROR(kConnector, "QALSocketConnector::Declare lookup failed (%s)",
                    platform::TcpLookupErrorText(error.errnoValue).c_str());
    first.state = kQALSockDeclareLookup;
    return kQALSockDeclareLookup;
  }

  // Sockets are collected here first, so an earlier listening socket is replaced only when at
  // least one new one is bound.
  std::vector<platform::UniqueFd> bound;
  std::uint16_t firstPort = 0;
  platform::Error lastError;
  for (platform::TcpEndpoint& endpoint : endpoints) {
    if (!PassesFilter(first.familyFilter, endpoint.family)) continue;
    platform::UniqueFd fd;
    if ((lastError = platform::TcpOpen(endpoint.family, fd))) {
      QAL_TRACE(kConnector, "QALSocketConnector::Declare socket failed (%s)", platform::ErrorText(lastError).c_str());
      continue;
    }
    if ((lastError = platform::TcpSetReuseAddress(fd.Get(), true))) {
      QAL_TRACE(kConnector, "QALSocketConnector::Declare SO_REUSEADDR failed (%s)", platform::ErrorText(lastError).c_str());
      continue;
    }
    // Buffer sizes are a matter of speed: a failure is traced and the socket is used all the same.
    if (platform::Error error = platform::TcpSetBufferSizes(fd.Get(), kBufferSize)) {
      QAL_TRACE(kConnector, "QALSocketConnector::Declare buffer sizes failed (%s)", platform::ErrorText(error).c_str());
    }
    // Without this an IPv6 wildcard socket could also take the port for IPv4, and the separate
    // IPv4 bind to the same port would fail.
    if (endpoint.family == AF_INET6) {
      platform::TcpSetIpv6Only(fd.Get());
    }
    // The second family's socket serves the port the first one got.
    if (firstPort != 0) {
      // If port 0 was asked for and the first bind was given 40001, for example, this address is
      // bound to 40001 too, so that clients find one port whichever address they use.
      if (endpoint.family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(endpoint.address).sin_port = htons(firstPort);
      } else {
        reinterpret_cast<sockaddr_in6&>(endpoint.address).sin6_port = htons(firstPort);
      }
    }
    if ((lastError = platform::TcpBind(fd.Get(), endpoint))) {
      QAL_TRACE(kConnector, "QALSocketConnector::Declare bind failed (%s)", platform::ErrorText(lastError).c_str());
      continue;
    }
    // Must come before the push, while `bound` is still empty: the port is read from the first
    // socket alone.
    if (bound.empty()) platform::TcpLocalPort(fd.Get(), firstPort);
    bound.push_back(std::move(fd));
    // The limit counts sockets, not families: two IPv4 addresses of one name can fill both places.
    if (bound.size() == 2) break;
  }
  if (bound.empty()) {
    QAL_TRACE_ERROR(kConnector, "QALSocketConnector::Declare no socket bound (%s)", platform::ErrorText(lastError).c_str());
    first.state = kQALSockDeclareBind;
    return kQALSockDeclareBind;
  }

  // Drops a second listener left by an earlier Declare. The reference `first` stays valid here and
  // through the push_back below, because the vector holds pointers and the listener itself does
  // not move.
  listeners_.resize(1);
  first.socket = std::move(bound[0]);
  if (bound.size() == 2) {
    auto second = std::make_unique<QALSocketListener>();
    second->port = first.port;
    second->backlog = first.backlog;
    second->familyFilter = first.familyFilter;
    second->state = first.state;
    second->socket = std::move(bound[1]);
    listeners_.push_back(std::move(second));
  }

  for (auto& listener : listeners_) {
    unsigned failure = kQALSockOk;
    std::uint16_t port = 0;
    if (platform::Error error = platform::TcpListen(listener->socket.Get(), listener->backlog)) {
      QAL_TRACE_ERROR(kConnector, "QALSocketConnector::Declare listen failed (%s)", platform::ErrorText(error).c_str());
      failure = kQALSockDeclareLookup;
    } else if (platform::Error error = platform::TcpLocalPort(listener->socket.Get(), port)) {
      QAL_TRACE_ERROR(kConnector, "QALSocketConnector::Declare getsockname failed (%s)", platform::ErrorText(error).c_str());
      failure = kQALSockDeclareAddress;
    }
    if (failure != kQALSockOk) {
      // Only the failing listener loses its socket; its state keeps the reason and the loop goes
      // on with the other.
      listener->socket.Reset();
      listener->state = static_cast<int>(failure);
      continue;
    }
    // The port read back from the system replaces the requested one, which is how GetPort gives
    // the real number after port 0 was asked for.
    listener->port = port;
    platform::TcpHostName(listener->hostName);
    listener->ownerThreadId = static_cast<int>(platform::CurrentThreadId());
    listener->state = 0;
  }
  // A failed second listener is removed, but a failed first one stays, since its state supplies
  // the result below.
  if (listeners_.size() == 2 && !listeners_[1]->socket.IsValid()) listeners_.resize(1);
  const unsigned result = first.socket.IsValid() ? kQALSockOk : static_cast<unsigned>(first.state);
  QAL_TRACE(kConnector, "QALSocketConnector::Declare END (Port=<%u>, result=0x%X)", first.port, result);
  return result;
}

// Returns 1 when a client is waiting, 0 when the time is up and all bits set when the wait fails;
// the error codes for a missing or undeclared listener come through the same value. A null or
// negative timeout waits without limit, and 0 gives a deadline that is due at once.
unsigned QALSocketConnector::Select(const int* timeoutMs) {
  if (listeners_.empty()) return kQALSockNoRecord;
  QALSocketListener& first = *listeners_.front();
  if (!first.socket.IsValid() || first.state != 0) return kQALSockNotDeclared;
  std::vector<int> fds;
  for (auto& listener : listeners_) {
    if (listener->socket.IsValid() && std::find(fds.begin(), fds.end(), listener->socket.Get()) == fds.end()) {
      fds.push_back(listener->socket.Get());
    }
  }
  platform::TcpDeadline deadline;
  if (timeoutMs != nullptr && *timeoutMs >= 0) deadline = platform::TcpDeadlineIn(std::chrono::milliseconds(*timeoutMs));
  std::size_t ready = 0;
  if (platform::Error error = platform::TcpWaitReadable(fds, deadline, ready)) {
    if (error.code == platform::kWaitTimeout) return 0;
    return static_cast<unsigned>(-1);
  }
  // Kept in the first listener even when the second one's socket is ready, because Accept looks
  // only there.
  first.readySocket = fds[ready];
  return 1;
}

// Empties `out` before anything else, so a caller never mistakes an older socket for a new client.
// It uses the socket noted by an earlier Select; without one it waits itself, with no time limit.
unsigned QALSocketConnector::Accept(std::unique_ptr<QALSockets>* out) {
  if (out != nullptr) out->reset();
  if (listeners_.empty()) return kQALSockNoRecord;
  if (out == nullptr) return kQALSockAcceptNoPlace;
  QALSocketListener& first = *listeners_.front();
  if (!first.socket.IsValid() || first.state != 0) return kQALSockNotDeclared;
  if (first.readySocket < 0) {
    const unsigned selected = Select(nullptr);
    if (selected != 1) {
      // Clears errno so that the caller does not read a leftover value as the reason.
      errno = 0;
      return kQALSockAcceptNothing;
    }
  }
  // The noted socket is used up before accepting, so after a failure the next Accept waits again
  // instead of trying the same one.
  const int ready = std::exchange(first.readySocket, -1);
  platform::UniqueFd handle;
  if (platform::Error error = platform::TcpAccept(ready, handle)) {
    QAL_TRACE(kConnector, "QALSocketConnector::Accept failed (%s)", platform::ErrorText(error).c_str());
    errno = 0;
    return kQALSockAcceptNothing;
  }
  if (platform::Error error = platform::TcpSetBufferSizes(handle.Get(), kBufferSize)) {
    QAL_TRACE(kConnector, "QALSocketConnector::Accept buffer sizes failed (%s)", platform::ErrorText(error).c_str());
  }
  *out = CreateSocket(std::move(handle));
  return *out ? kQALSockOk : kQALSockAcceptNothing;
}

unsigned QALSocketConnector::GetPort() const { return listeners_.empty() ? 0xFFFF : listeners_.front()->port; }

std::unique_ptr<QALSockets> QALSocketConnector::CreateSocket(platform::UniqueFd handle) {
  return std::make_unique<QALSockets>(std::move(handle), this);
}

// --- Socket ------------------------------------------------------------------------

QALSockets::QALSockets() : record_(std::make_unique<QALSocketRecord>()) {}

// With an invalid handle or no connector the record keeps its defaults and the socket is not
// marked as accepted. The recorded port is the connector's listening port, not the peer's.
QALSockets::QALSockets(platform::UniqueFd handle, QALSocketConnector* connector)
    : record_(std::make_unique<QALSocketRecord>()) {
  if (handle.IsValid() && connector != nullptr) {
    record_->socket = std::move(handle);
    record_->role = kQALRoleAccepted;
    record_->state = 0;
    record_->connector = connector;
    record_->port = static_cast<std::uint16_t>(connector->GetPort());
  }
}

QALSockets::QALSockets(std::unique_ptr<QALSocketRecord> record) : record_(std::move(record)) {}

// Close still calls the protocol's OnClose, so the reference is given back only afterwards. After
// TakeRecord there is nothing to do here: the protocol reference went along with the record.
QALSockets::~QALSockets() {
  Close();
  if (record_ && record_->protocol != nullptr) record_->protocol->Release();
}

// Leaves this object without a record. The public calls check for that, so it can still be
// destroyed or called, but it transfers nothing more.
std::unique_ptr<QALSocketRecord> QALSockets::TakeRecord() { return std::move(record_); }

// Gives the earlier of two limits: the fixed deadline and the timeout counted from now. With a
// deadline 500 ms away and a timeout of 2000 ms the result is 500 ms from now; with the deadline 5
// s away it is 2 s. A negative timeout adds no limit, and with no deadline either the result is
// empty.
platform::TcpDeadline QALTransferDeadline(const QALSocketRecord& record) {
  platform::TcpDeadline deadline = record.transferDeadline;
  if (record.transferTimeoutMs >= 0) {
    const auto perCall = platform::TcpClock::now() + std::chrono::milliseconds(record.transferTimeoutMs);
    if (!deadline || perCall < *deadline) deadline = perCall;
  }
  return deadline;
}

platform::TcpDeadline QALSockets::TransferDeadline() const {
  if (!record_) return {};
  return QALTransferDeadline(*record_);
}

// A fixed point in time shared by all later transfers, unlike the timeout, which starts anew with
// each raw call. An empty deadline removes it.
void QALSockets::SetTransferDeadline(platform::TcpDeadline deadline) {
  if (record_) record_->transferDeadline = deadline;
}

void QALSockets::SetTransferTimeout(int timeoutMs) {
  if (record_) record_->transferTimeoutMs = timeoutMs < 0 ? -1 : timeoutMs;
}

// The platform call yields an error, so its negation means success; `uid` counts only when this
// returns true.
bool QALSockets::GetPeerOwner(std::uint32_t& uid) const {
  if (!record_ || !record_->socket.IsValid()) return false;
  return !platform::TcpPeerOwner(record_->socket.Get(), uid);
}

// Turns the platform's error into -1 and errno, the convention the callers of these raw calls rely
// on.
int QALSockets::BytesAvailable(int handle, int& count) {
  if (platform::Error error = platform::TcpBytesAvailable(handle, count)) {
    errno = error.errnoValue;
    return -1;
  }
  return 0;
}

// errno has to be set here because Connect reads it for its trace line.
int QALSockets::RawConnect(int handle, const platform::TcpEndpoint& address) {
  if (platform::Error error = platform::TcpConnect(handle, address, TransferDeadline())) {
    errno = error.errnoValue;
    return -1;
  }
  return 0;
}

// The deadline is worked out anew for each call, so a long transfer made of several pieces may
// take longer in total than the timeout, though not longer than the fixed deadline.
long QALSockets::RawRecv(int handle, void* buffer, std::size_t size, int flags) {
  return platform::TcpReceiveSome(handle, buffer, size, flags == kPeek, TransferDeadline());
}

long QALSockets::RawSend(int handle, const void* buffer, std::size_t size, int) {
  return platform::TcpSendSome(handle, buffer, size, TransferDeadline());
}

// The protocol is told first, while the descriptor is still open and before the mutex is taken, so
// its OnClose may still use the socket. OnClose runs on each call, even when the descriptor is
// already gone, as happens when the destructor follows an explicit Close; a protocol has to accept
// the repetition.
unsigned QALSockets::Close() {
  if (!record_) return kQALSockNothingToClose;
  if (record_->protocol != nullptr) record_->protocol->OnClose(this, 0);
  {
    // Shares the mutex with Shutdown, so that another thread cannot shut down a descriptor number
    // that was just closed and given to something else.
    std::lock_guard lock(record_->closeMutex);
    if (!record_->socket.IsValid()) return kQALSockNothingToClose;
    record_->socket.Reset();
  }
  // Together these let Connect be used again, also on a socket that was once accepted.
  record_->state = kQALSockNotConnected;
  record_->role = kQALRoleClient;
  return kQALSockOk;
}

// Ends the traffic but keeps the descriptor and the state, so the socket still has to be closed.
// The mutex makes it usable while another thread may be closing.
unsigned QALSockets::Shutdown() {
  if (!record_) return kQALSockNothingToClose;
  std::lock_guard lock(record_->closeMutex);
  if (!record_->socket.IsValid()) return kQALSockNothingToClose;
  platform::TcpShutdown(record_->socket.Get());
  return kQALSockOk;
}

// Tries the resolved addresses in order and keeps the first that connects. The record is changed
// only on success, so after a failure the call can be repeated.
unsigned QALSockets::Connect(std::uint16_t port, const char* host) {
  if (!record_) return kQALSockNoRecord;
  // State 0 is checked besides the descriptor because a protocol can run a connection without one,
  // as ConnectWithProtocol allows.
  if (record_->socket.IsValid() || record_->role == kQALRoleAccepted || record_->state == 0) {
    return kQALSockAlreadyConnected;
  }
  const std::string* localName = LocalHostName();
  if (localName == nullptr) return kQALSockLookup;
  // This machine's own name is looked up as if no host had been given; the recorded peer name is
  // then still the local host name.
  if (host != nullptr && *localName == host) host = nullptr;

  std::vector<platform::TcpEndpoint> endpoints;
  if (platform::Error error = platform::TcpResolve(host, port, FamilyOf(record_->family), false, endpoints)) {
    QAL_TRACE_ERROR(kSocket, "QALSockets::Connect lookup of <%s> failed (%s)", host ? host : "NULL",
                    platform::TcpLookupErrorText(error.errnoValue).c_str());
    return kQALSockLookup;
  }
  for (const platform::TcpEndpoint& endpoint : endpoints) {
    platform::UniqueFd fd;
    if (platform::Error error = platform::TcpOpen(endpoint.family, fd)) {
      QAL_TRACE(kSocket, "QALSockets::Connect socket failed (%s)", platform::ErrorText(error).c_str());
      continue;
    }
    // The transfer limits apply to each attempt: the timeout starts again for each address, while
    // a fixed deadline is shared by them all. On failure `fd` closes with this round of the loop.
    if (RawConnect(fd.Get(), endpoint) != 0) {
      QAL_TRACE(kSocket, "QALSockets::Connect to port %u failed (%s)", port, std::strerror(errno));
      continue;
    }
    record_->socket = std::move(fd);
    record_->port = port;
    record_->peerHostName = host != nullptr ? host : *localName;
    record_->state = 0;
    return kQALSockOk;
  }
  QAL_TRACE_ERROR(kSocket, "QALSockets::Connect no address of <%s> accepted port %u", host ? host : "NULL", port);
  return kQALSockConnectRefused;
}

// Sends in pieces of at most 65535 bytes: 100000 bytes are offered as 65535 and 34465, and a
// partly taken piece continues where it stopped. After a failure the peer may already have the
// first part, and the caller is not told how much. The record must exist; BasicSend checks that.
unsigned QALSockets::SendPieces(const char* buffer, std::size_t length) {
  std::size_t done = 0;
  bool failed = false;
  while (done < length) {
    const long sent = RawSend(record_->socket.Get(), buffer + done, std::min(kPieceSize, length - done), 0);
    if (sent < 0) {
      failed = true;
      break;
    }
    if (sent == 0) break;
    done += static_cast<std::size_t>(sent);
  }
  if (done == length) return kQALSockOk;
  return failed ? kQALSockSendFailed : kQALSockSendNoProgress;
}

unsigned QALSockets::BasicSend(const void* buffer, std::size_t length) {
  if (!record_) return kQALSockNoRecord;
  if (record_->state != 0) return kQALSockBadState;
  // Tested before the buffer, so sending nothing succeeds even with a null pointer.
  if (length == 0) return kQALSockOk;
  if (buffer == nullptr) return kQALSockSendNoProgress;
  return SendPieces(static_cast<const char*>(buffer), length);
}

// Fills the whole buffer or fails; bytes read before a failure are consumed and not counted for
// the caller. A peek is a single read that leaves the data queued, and when it finds fewer bytes
// than asked it returns kQALSockReceiveNoBuffer.
unsigned QALSockets::BasicReceive(void* buffer, std::size_t length, int flag) {
  if (!record_) return kQALSockNoRecord;
  if (record_->state != 0) return kQALSockBadState;
  if (buffer == nullptr) return kQALSockReceiveNoBuffer;
  char* bytes = static_cast<char*>(buffer);
  if (flag == kPeek) {
    const long received = RawRecv(record_->socket.Get(), bytes, length, kPeek);
    if (received <= 0 && length > 0) return kQALSockReceiveFailed;
    return static_cast<std::size_t>(received) == length ? kQALSockOk : kQALSockReceiveNoBuffer;
  }
  std::size_t done = 0;
  while (done < length) {
    const long received = RawRecv(record_->socket.Get(), bytes + done, std::min(kPieceSize, length - done), 0);
    // RawRecv retries interrupted calls itself: 0 is a closed peer, -1 a
    // failure; either ends the transfer.
    if (received <= 0) return kQALSockReceiveFailed;
    done += static_cast<std::size_t>(received);
  }
  return kQALSockOk;
}

// Makes one read and takes what is there. `length` goes in as the room and comes out as the count:
// with room for 1000 and 300 bytes waiting it returns kQALSockShort and 300, which is data and not
// a failure. A failed read sets it to 0.
unsigned QALSockets::BasicReceive2(void* buffer, std::size_t& length, int flag) {
  if (!record_) return kQALSockNoRecord;
  if (record_->state != 0) return kQALSockBadState;
  // A protocol that waits itself (a secure channel) is given the wait, which
  // ends with the socket's time limit when it has one. A plain socket waits in
  // the receive, with the same limit, only when no byte is there yet.
  QALSocketProtocol* protocol = record_->protocol;
  // Supports answers 0 for a feature the protocol has, here and in Wait.
  if (protocol != nullptr && protocol->Supports(kQALProtoFeatureWaitsItself) == 0) {
    const platform::TcpDeadline deadline = TransferDeadline();
    // A deadline already past is raised to 0, since a negative number would mean waiting without
    // limit. The result of the wait is not used; the read below reports what happened.
    Wait(deadline ? static_cast<int>(std::max<long long>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - platform::TcpClock::now())
                               .count()))
                  : -1);
  }
  if (buffer == nullptr) return kQALSockReceiveNoBuffer;
  const std::size_t wanted = length;
  const long received = RawRecv(record_->socket.Get(), buffer, wanted, flag == kPeek ? kPeek : 0);
  if (received <= 0) {
    length = 0;
    return kQALSockReceiveFailed;
  }
  length = static_cast<std::size_t>(received);
  return length == wanted ? kQALSockOk : kQALSockShort;
}

// Puts the length in front as four bytes, highest first: 300 goes out as 0, 0, 1, 44. Receive on
// the other side reads the same form. An empty message is the prefix alone.
unsigned QALSockets::Send(const void* buffer, std::size_t length) {
  if (!record_) return kQALSockNoRecord;
  if (record_->state != 0) return kQALSockBadState;
  // A longer message would not fit the four-byte prefix.
  if (length > 0xFFFFFFFFu) return kQALSockSendNoProgress;
  const std::uint32_t size = static_cast<std::uint32_t>(length);
  const unsigned char prefix[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  if (unsigned result = BasicSend(prefix, sizeof prefix)) return result;
  const unsigned result = BasicSend(buffer, length);
  // A wait of zero length notices a connection that broke meanwhile. Its other results, such as no
  // data waiting, do not spoil the send.
  if (result == kQALSockOk && Wait(0) == kQALSockBadState) return kQALSockBadState;
  return result;
}

// Peeks at the prefix so that a message too long for the buffer can be refused before any of it is
// consumed: with a capacity of 100 and a message of 300 it returns kQALSockTooLong, sets `length`
// to 300 and leaves the message queued.
unsigned QALSockets::Receive(void* buffer, std::size_t capacity, std::size_t& length) {
  if (!record_) return kQALSockNoRecord;
  unsigned char prefix[4];
  if (BasicReceive(prefix, sizeof prefix, kPeek) == kQALSockOk) {
    length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
             prefix[3];
    if (length > capacity) return kQALSockTooLong;
  }
  // Also reached when the peek did not find all four bytes; this read waits for the rest, and the
  // length is then checked here for the first time.
  if (unsigned result = BasicReceive(prefix, sizeof prefix, 0)) return result;
  length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
           prefix[3];
  if (length > capacity) return kQALSockTooLong;
  if (buffer == nullptr) return kQALSockReceiveNoBuffer;
  return BasicReceive(buffer, length, 0);
}

// Waits until there is something to read. A protocol that waits itself decides alone; otherwise
// bytes held by the transport count first, then the descriptor. A negative timeout has no limit
// and 0 just looks.
unsigned QALSockets::Wait(int timeoutMs) {
  if (!record_) return kQALSockNoRecord;
  QALSocketProtocol* protocol = record_->protocol;
  if (protocol != nullptr && protocol->Supports(kQALProtoFeatureWaitsItself) == 0) {
    switch (protocol->Wait(timeoutMs, 0, this)) {
      case 0:
        return kQALSockOk;
      case 1:
        return kQALSockBadState;
      case 4:
        return kQALSockTimedOut;
      default:
        return kQALSockNoRecord;
    }
  }
  // A protocol that declares its socket not waitable is turned away before the descriptor is
  // touched.
  if (protocol != nullptr && protocol->Supports(kQALProtoFeatureNotWaitable) == 0) return kQALSockNoRecord;
  // Bytes the transport already holds (decrypted bytes of a secure socket)
  // make the socket readable although its descriptor may have none.
  int held = 0;
  if (HoldsBytesOfItsOwn() && record_->socket.IsValid() && BytesAvailable(record_->socket.Get(), held) == 0 &&
      held > 0) {
    return kQALSockOk;
  }
  platform::TcpDeadline deadline;
  if (timeoutMs >= 0) deadline = platform::TcpDeadlineIn(std::chrono::milliseconds(timeoutMs));
  const platform::Error error = platform::TcpWaitReadable(record_->socket.Get(), deadline);
  if (!error) return kQALSockOk;
  // Running out of time is told apart from a failed wait, because the connection can still be used
  // after the former.
  return error.code == platform::kWaitTimeout ? kQALSockTimedOut : kQALSockBadState;
}

// Option 0 acts on the open socket at once. Options 1 to 3 only record the address family, which
// takes effect in the lookup of a later Connect.
unsigned QALSockets::SetOptions(int option) {
  if (!record_) return kQALSockNoRecord;
  switch (option) {
    case 0:
      return platform::TcpSetNoDelay(record_->socket.Get()) ? kQALSockNoRecord : kQALSockOk;
    case 1:
      record_->family = kQALFamilyIPv4;
      break;
    case 2:
      record_->family = kQALFamilyIPv6;
      break;
    case 3:
      record_->family = kQALFamilyAny;
      break;
    default:
      break;
  }
  return kQALSockReceiveNoBuffer;
}

// The descriptor stays owned by the record, so the caller must not close it.
int QALSockets::GetHandler() const {
  if (!record_ || record_->state != 0) return -1;
  return record_->socket.Get();
}

// Takes one reference, which the destructor gives back. Setting the same protocol again adds none,
// and a different one is refused, so a socket keeps its first protocol.
unsigned QALSockets::SetExternalProtocol(QALSocketProtocol* protocol) {
  if (!record_) return kQALSockNoRecord;
  if (protocol == nullptr) return kQALSockNoProtocol;
  if (record_->protocol == protocol) return kQALSockOk;
  if (record_->protocol != nullptr) return kQALSockOtherProtocol;
  protocol->AddRef();
  record_->protocol = protocol;
  return kQALSockOk;
}

const void* QALSockets::GetExternalProtocolId() {
  if (!record_ || record_->protocol == nullptr) return nullptr;
  return record_->protocol->GetProtocolId();
}

// The 3 stands for having no protocol to ask; otherwise the protocol's own result is passed on.
int QALSockets::ExtOperation(void* object, int code, void* data) {
  if (!record_ || record_->protocol == nullptr) return 3;
  return record_->protocol->ExtOperation(object, code, data);
}

namespace {

// Whether a socket's protocol may take `message` (a message still to be
// received is not checked): kQALSockOk, or the result the transfer returns.
unsigned CheckWithProtocol(QALSocketProtocol* protocol, void* message, int& protocolError) {
  // Comes before the look at the message, so callers that get kQALSockOk may use the protocol
  // without a further null check.
  if (protocol == nullptr) return kQALSockNoProtocol;
  if (message == nullptr) return kQALSockOk;
  if (const int refused = protocol->CheckMessage(message, 2)) {
    protocolError = refused;
    return kQALSockBadMessage;
  }
  return kQALSockOk;
}

}  // namespace

// Lets the protocol turn a message into pieces: Encode makes the first, each is sent with
// BasicSend, and NextPiece makes the following ones until the last-piece flag is set or something
// fails. EndPieces and FreeBuffer then run on success and failure alike, so the protocol can
// release what Encode set up.
unsigned QALSockets::SendWithProtocol(void* message, int& protocolError) {
  protocolError = 0;
  if (!record_) return kQALSockNoRecord;
  if (message == nullptr) return kQALSockBadMessage;
  QALSocketProtocol* protocol = record_->protocol;
  if (const unsigned refused = CheckWithProtocol(protocol, message, protocolError)) return refused;
  unsigned flags = 0;
  const char* buffer = nullptr;
  std::size_t length = 0;
  void* context = nullptr;
  int pieces = 0;
  unsigned sendResult = kQALSockOk;
  // Kept apart from stepResult, which NextPiece overwrites. If Encode fails the loop is skipped,
  // and the two closing calls see a piece count of 0.
  const int encoded = protocol->Encode(this, message, flags, buffer, length, context);
  int stepResult = encoded;
  while (stepResult == 0) {
    // A step may leave this flag unset when it has nothing to send; it still counts as a piece.
    if (flags & kQALProtoBufferReady) {
      if (length > 0) sendResult = BasicSend(buffer, length);
      if (sendResult != kQALSockOk) flags |= kQALProtoSendFailed;
    }
    ++pieces;
    if ((flags & kQALProtoLastPiece) || sendResult != kQALSockOk) break;
    // `pieces` is the number of steps already done, so the first call gets 1.
    stepResult = protocol->NextPiece(this, message, flags, buffer, length, context, pieces);
    if (stepResult != 0) flags |= kQALProtoNextPieceFailed;
  }
  const int ended = protocol->EndPieces(this, message, flags, buffer, length, context, pieces);
  // The close comes after EndPieces, which may still need the connection. The protocol stays valid
  // for FreeBuffer, since Close does not give up the socket's reference.
  if (flags & kQALProtoCloseAfter) Close();
  protocol->FreeBuffer(flags, buffer, context, pieces);
  // A failure in the protocol outranks a failed send: sendResult is returned only when Encode, the
  // last NextPiece and EndPieces all gave 0.
  if (encoded == 0 && stepResult == 0 && ended == 0) return sendResult;
  protocolError = 1;
  return kQALSockEncoderFailed;
}

// `message` is passed by reference, and a null one is allowed, so the protocol can supply it. The
// transfer result and the protocol's own error come back separately: a nonzero protocolError does
// not change the return value, so the caller has to check both.
unsigned QALSockets::ReceiveWithProtocol(void*& message, int& protocolError) {
  protocolError = 0;
  if (!record_) return kQALSockNoRecord;
  QALSocketProtocol* protocol = record_->protocol;
  if (const unsigned refused = CheckWithProtocol(protocol, message, protocolError)) return refused;
  unsigned flags = 0;
  unsigned result = kQALSockOk;
  const int received = protocol->Receive(this, message, flags, result);
  if (flags & kQALProtoCloseAfter) Close();
  if (received != 0) protocolError = received;
  return result;
}

// Asks the protocol where to connect, opens the connection if the protocol wants one, and then
// lets it finish in AfterConnect.
unsigned QALSockets::ConnectWithProtocol(void* message, int& protocolError) {
  protocolError = 0;
  if (!record_) return kQALSockNoRecord;
  if (record_->socket.IsValid() || record_->role == kQALRoleAccepted) return kQALSockAlreadyConnected;
  if (message == nullptr) return kQALSockBadMessage;
  QALSocketProtocol* protocol = record_->protocol;
  if (const unsigned refused = CheckWithProtocol(protocol, message, protocolError)) return refused;
  unsigned flags = 0;
  // Room for 256 characters and the terminator, zeroed so that a protocol that names no host
  // leaves an empty string; that is passed to Connect as null.
  char host[257] = {};
  std::uint16_t port = 0;
  if (const int failed = protocol->GetDestination(this, message, flags, host, port)) {
    protocolError = failed;
    return kQALSockBadMessage;
  }
  if (flags & kQALProtoConnectFirst) {
    if (unsigned result = Connect(port, host[0] != '\0' ? host : nullptr)) return result;
  } else {
    // Without a connection of its own the socket is still marked usable, because the transfer
    // calls refuse any state but 0.
    record_->state = 0;
  }
  // A refusal here does not close the socket: a connection made above stays open until Close or
  // the destructor.
  if (const int failed = protocol->AfterConnect(this, message, flags)) {
    protocolError = failed;
    return kQALSockBadMessage;
  }
  if (flags & kQALProtoCloseAfter) Close();
  // If the close just above released a descriptor, the state is no longer 0 and the caller is told
  // that there is no connection.
  return record_->state == 0 ? kQALSockOk : kQALSockConnectRefused;
}
