/*
 * Wraps system calls on TCP sockets: name lookup, opening, listening, connecting, moving bytes and
 * finding the account at the other end. Most waiting rests on poll with the time left until a
 * fixed deadline, so a chain of calls can share a single limit. The loops that move whole buffers
 * sit on single transfers that return a count or -1 with errno, which is then turned into an
 * Error. The peer's account comes from a question to the kernel over netlink. New descriptors go
 * into owning objects and are closed when another program is executed.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

Error ErrorOf(std::uint32_t code, int errnoValue) { return Error{code, errnoValue}; }

// Milliseconds left until the deadline for poll: -1 without one.
int MillisecondsLeft(const TcpDeadline& deadline) {
  if (!deadline) return -1;
  // Rounded up, so 0.4 ms left becomes 1 and poll does not spin on zeros before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - TcpClock::now()).count();
  // A deadline already past gives 0, a single look without waiting; the upper bound keeps the
  // value within poll's int.
  return static_cast<int>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

// Waits for `events` on one descriptor: 0, -1 with errno (ETIMEDOUT at the
// deadline).
int WaitFor(int fd, short events, const TcpDeadline& deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, MillisecondsLeft(deadline));
    // An error or hang-up on the descriptor counts as ready too; the caller's next call on it
    // brings out the cause.
    if (ready > 0) return 0;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

Error TransferError(int errnoValue) {
  switch (errnoValue) {
    case ETIMEDOUT:
      return ErrorOf(kWaitTimeout, errnoValue);
    case EPIPE:
    case ECONNRESET:
      return ErrorOf(kBrokenPipe, errnoValue);
    default:
      return Error{ErrorFromErrno(errnoValue), errnoValue};
  }
}

// The kernel's record of the socket that holds the other end of `fd`: the
// socket whose own address is our peer's and whose peer is us.
Error QueryPeerSocket(const sockaddr_storage& local, const sockaddr_storage& peer, inet_diag_msg& record) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (peer.ss_family == AF_INET) {
    const auto& own = reinterpret_cast<const sockaddr_in&>(local);
    const auto& other = reinterpret_cast<const sockaddr_in&>(peer);
    // Source and destination are seen from the other end. If we are port 8080 and the peer is
    // 50000, the request asks for source 50000 and destination 8080. Both stay in network byte
    // order, as the kernel expects.
    request.id.idiag_sport = other.sin_port;
    request.id.idiag_dport = own.sin_port;
    std::memcpy(request.id.idiag_src, &other.sin_addr, sizeof other.sin_addr);
    std::memcpy(request.id.idiag_dst, &own.sin_addr, sizeof own.sin_addr);
  } else {
    const auto& own = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& other = reinterpret_cast<const sockaddr_in6&>(peer);
    request.id.idiag_sport = other.sin6_port;
    request.id.idiag_dport = own.sin6_port;
    std::memcpy(request.id.idiag_src, &other.sin6_addr, sizeof other.sin6_addr);
    std::memcpy(request.id.idiag_dst, &own.sin6_addr, sizeof own.sin6_addr);
  }

  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.IsValid()) return LastErrno();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one exact socket, so the answer is one record or an error.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return LastErrno();
  }

  // The kernel answers at once; the deadline only guards against a reply
  // that never comes.
  alignas(nlmsghdr) char buffer[8192];
  const TcpDeadline deadline = TcpDeadlineIn(std::chrono::seconds(2));
  for (;;) {
    if (WaitFor(diag.Get(), POLLIN, deadline) != 0) return TransferError(errno);
    const long received = ::recv(diag.Get(), buffer, sizeof buffer, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    int left = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != 1) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return ErrorOf(kInvalidData, EBADMSG);
        // The kernel sends the errno negated: -2 becomes 2, ENOENT, which means it knows no such
        // socket, as when the peer is on another machine.
        const int code = -failure->error;
        if (code == ENOENT) return ErrorOf(kNotFound, ENOENT);
        return Error{ErrorFromErrno(code), code};
      }
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        std::memcpy(&record, NLMSG_DATA(header), sizeof record);
        return {};
      }
      if (header->nlmsg_type == NLMSG_DONE) return ErrorOf(kNotFound, ENOENT);
    }
  }
}

}  // namespace

TcpDeadline TcpDeadlineIn(std::chrono::milliseconds timeout) { return TcpClock::now() + timeout; }

// Finds the account that owns the socket at the other end of a connected `fd`. This works only for
// a peer the local kernel knows. `uid` is written only on success.
Error TcpPeerOwner(int fd, std::uint32_t& uid) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return LastErrno();
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return LastErrno();
  // Both addresses are read as the peer's family below, so a mix is refused along with other
  // families.
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || local.ss_family != peer.ss_family) {
    return ErrorOf(kNotSupported, EAFNOSUPPORT);
  }
  inet_diag_msg record{};
  if (Error error = QueryPeerSocket(local, peer, record)) return error;
  // A connection in TIME_WAIT or a half-open one is a kernel stub without an
  // owner: the kernel reports uid 0 for it, which must not pass for root.
  constexpr std::uint8_t kTimeWait = 6;
  constexpr std::uint8_t kNewSynReceived = 12;
  if (record.idiag_state == kTimeWait || record.idiag_state == kNewSynReceived) {
    return ErrorOf(kAccessDenied, ENOTCONN);
  }
  uid = record.idiag_uid;
  return {};
}

// Lists the stream addresses of `host` in the resolver's order. A null host means the wildcard
// address when `passive` is set and the loopback address otherwise.
Error TcpResolve(const char* host, std::uint16_t port, int family, bool passive, std::vector<TcpEndpoint>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host, service.c_str(), &hints, &results);
  // The second value is the resolver's own code, not an errno; TcpLookupErrorText turns it into
  // words.
  if (code != 0) return ErrorOf(code == EAI_SYSTEM ? ErrorFromErrno(errno) : kNotFound, code);
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    TcpEndpoint endpoint;
    std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
    endpoint.length = entry->ai_addrlen;
    endpoint.family = entry->ai_family;
    out.push_back(endpoint);
  }
  ::freeaddrinfo(results);
  if (out.empty()) return ErrorOf(kNotFound, EAI_NONAME);
  return {};
}

std::string TcpLookupErrorText(int code) { return ::gai_strerror(code); }

std::string TcpAddressText(const TcpEndpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (endpoint.family == AF_INET)
    address = &reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_addr;
  else if (endpoint.family == AF_INET6)
    address = &reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_addr;
  if (address == nullptr || ::inet_ntop(endpoint.family, address, text, sizeof text) == nullptr) return {};
  return text;
}

Error TcpOpen(int family, UniqueFd& out) {
  out.Reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  return out.IsValid() ? Error{} : LastErrno();
}

// The pair is of local sockets rather than TCP ones, so TcpPeerOwner and TcpLocalPort answer
// kNotSupported for either end.
Error TcpSocketPair(UniqueFd& first, UniqueFd& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return LastErrno();
  first.Reset(fds[0]);
  second.Reset(fds[1]);
  return {};
}

namespace {
Error SetOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? Error{} : LastErrno();
}
}  // namespace

Error TcpSetReuseAddress(int fd, bool on) { return SetOption(fd, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }

Error TcpSetBufferSizes(int fd, int bytes) {
  if (Error error = SetOption(fd, SOL_SOCKET, SO_RCVBUF, bytes)) return error;
  return SetOption(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

Error TcpSetNoDelay(int fd) { return SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

// Has to come before TcpBind. It leaves the same port free for a separate IPv4 socket.
Error TcpSetIpv6Only(int fd) { return SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); }

Error TcpBind(int fd, const TcpEndpoint& endpoint) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0 ? Error{}
                                                                                                 : LastErrno();
}

Error TcpListen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? Error{} : LastErrno(); }

Error TcpLocalPort(int fd, std::uint16_t& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return LastErrno();
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  } else {
    return ErrorOf(kNotSupported, EAFNOSUPPORT);
  }
  return {};
}

// Sets `ready` to an index into `fds`, not a descriptor. An empty list waits out the deadline, or
// without one does not return.
Error TcpWaitReadable(const std::vector<int>& fds, const TcpDeadline& deadline, std::size_t& ready) {
  std::vector<pollfd> entries;
  for (const int fd : fds) entries.push_back(pollfd{fd, POLLIN, 0});
  for (;;) {
    const int count = ::poll(entries.data(), entries.size(), MillisecondsLeft(deadline));
    if (count == 0) return ErrorOf(kWaitTimeout, ETIMEDOUT);
    if (count < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    // The last ready one wins, as the listeners' order asks.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // If entries 0 and 2 are both ready, `ready` ends as 2.
      if (entries[i].revents != 0) ready = i;
    }
    return {};
  }
}

Error TcpWaitReadable(int fd, const TcpDeadline& deadline) {
  return WaitFor(fd, POLLIN, deadline) == 0 ? Error{} : TransferError(errno);
}

// Looks without waiting. True also when the peer has closed just its sending side, and unread
// bytes may still be there to receive. A failed poll counts as not hung up.
bool TcpPeerHungUp(int fd) {
  pollfd entry{fd, POLLRDHUP, 0};
  int count;
  do {
    count = ::poll(&entry, 1, 0);
  } while (count < 0 && errno == EINTR);
  return count > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Error TcpAccept(int listenFd, UniqueFd& out) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      out.Reset(fd);
      return {};
    }
    if (errno != EINTR) return LastErrno();
  }
}

Error TcpConnect(int fd, const TcpEndpoint& endpoint, const TcpDeadline& deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode makes connect return at once, so that the wait can be limited by the
  // deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return LastErrno();
  Error result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    // An interrupted connect goes on in the background like one in progress, so both are waited
    // for instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
      result = LastErrno();
    } else if (WaitFor(fd, POLLOUT, deadline) != 0) {
      result = TransferError(errno);
    } else {
      // The socket turns writable on failure as well as on success; SO_ERROR tells which.
      int failure = 0;
      socklen_t length = sizeof failure;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        result = LastErrno();
      } else if (failure != 0) {
        result = Error{ErrorFromErrno(failure), failure};
      }
    }
  }
  // The caller's flags are put back whatever the connect gave, and a failure here does not hide an
  // earlier error.
  if (::fcntl(fd, F_SETFL, flags) != 0 && !result) result = LastErrno();
  return result;
}

// Tries the addresses in turn until one connects; `out` changes only then. When none does, the
// error of the last attempt is returned.
Error TcpConnectTo(const char* host, std::uint16_t port, int family, const TcpDeadline& deadline, UniqueFd& out) {
  std::vector<TcpEndpoint> endpoints;
  if (Error error = TcpResolve(host, port, family, false, endpoints)) return error;
  Error last;
  for (const TcpEndpoint& endpoint : endpoints) {
    UniqueFd fd;
    if ((last = TcpOpen(endpoint.family, fd))) continue;
    if ((last = TcpConnect(fd.Get(), endpoint, deadline))) {
      // The attempts share one deadline, so after a timeout no time is left for the next address.
      if (last.code == kWaitTimeout) return last;
      continue;
    }
    out = std::move(fd);
    return {};
  }
  return last;
}

long TcpSendSome(int fd, const void* data, std::size_t size, const TcpDeadline& deadline) {
  // With a deadline the call is tried at once and waits only when the
  // socket is not ready: most calls find it ready and cost one system call.
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // by default end the process.
    const long sent = ::send(fd, data, size, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (WaitFor(fd, POLLOUT, deadline) != 0) return -1;
  }
}

// Returns 0 when the peer has ended its stream and -1 with errno on failure. With `peek` the bytes
// stay queued for the next receive.
long TcpReceiveSome(int fd, void* data, std::size_t size, bool peek, const TcpDeadline& deadline) {
  for (;;) {
    const long received = ::recv(fd, data, size, (peek ? MSG_PEEK : 0) | (deadline ? MSG_DONTWAIT : 0));
    if (received >= 0) return received;
    if (errno == EINTR) continue;
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
    if (WaitFor(fd, POLLIN, deadline) != 0) return -1;
  }
}

Error TcpSendAll(int fd, const void* data, std::size_t size, const TcpDeadline& deadline) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const long sent = TcpSendSome(fd, bytes + done, size - done, deadline);
    if (sent < 0) return TransferError(errno);
    if (sent == 0) return ErrorOf(kBrokenPipe, EPIPE);
    // Of 10 bytes, a first send of 4 leaves 6 to go from offset 4.
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

Error TcpReceiveAll(int fd, void* data, std::size_t size, const TcpDeadline& deadline) {
  char* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const long received = TcpReceiveSome(fd, bytes + done, size - done, false, deadline);
    if (received < 0) return TransferError(errno);
    // The stream ended before `size` bytes came; bytes already received stay in `data`, but their
    // number is not reported.
    if (received == 0) return ErrorOf(kBrokenPipe, ECONNRESET);
    done += static_cast<std::size_t>(received);
  }
  return {};
}

// A count of 0 does not tell an idle connection from one the peer has closed.
Error TcpBytesAvailable(int fd, int& count) {
  count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? Error{} : LastErrno();
}

// Ends both directions but leaves the descriptor open for its owner to close; a thread blocked in
// a receive on it wakes up.
void TcpShutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

Error TcpHostName(std::string& name) {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return LastErrno();
  name = buffer;
  return {};
}

}  // namespace platform
