// TCP sockets: the system's one TCP facility.
//
// Every descriptor is close-on-exec; sends never raise SIGPIPE
// (MSG_NOSIGNAL); waits use poll, never select (which breaks above
// descriptor 1024). Blocking calls take an optional deadline; without one
// they wait as long as the kernel does.
//
// TcpPeerOwner is the TCP counterpart of SO_PEERCRED: the account that owns
// the other end of a connection made on this machine, read from the kernel's
// socket table (NETLINK_SOCK_DIAG, what `ss -tne` prints).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace platform {

using TcpClock = std::chrono::steady_clock;
// A point in time at which a blocking call gives up; none waits without limit.
using TcpDeadline = std::optional<TcpClock::time_point>;

// A deadline `timeout` from now.
TcpDeadline TcpDeadlineIn(std::chrono::milliseconds timeout);

// The owner uid of the process holding the other end of the connected TCP
// socket `fd`, when that end is a socket on this machine (a loopback
// connection). kNotFound when the kernel knows no such socket (a remote
// peer, or one already gone), kAccessDenied for an end the kernel no longer
// ties to an account (a connection in TIME_WAIT or still half-open): callers
// that admit by account fail closed on any error.
Error TcpPeerOwner(int fd, std::uint32_t& uid);

// One address to bind or connect to.
struct TcpEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;  // AF_INET or AF_INET6
};

// getaddrinfo for stream sockets: `host` null with `passive` means every
// local interface, null without it the loopback address; `family` is
// AF_UNSPEC, AF_INET or AF_INET6. On failure the error's errnoValue holds the
// getaddrinfo code (text: TcpLookupErrorText).
Error TcpResolve(const char* host, std::uint16_t port, int family, bool passive, std::vector<TcpEndpoint>& out);
std::string TcpLookupErrorText(int code);
// The endpoint's address as text ("127.0.0.1", "::1"); empty when it has none.
std::string TcpAddressText(const TcpEndpoint& endpoint);

// A new, unconnected stream socket of the family (close-on-exec).
Error TcpOpen(int family, UniqueFd& out);

// A connected pair of local stream sockets (close-on-exec): tests and fuzz
// targets feed a reader of stream sockets through one end.
Error TcpSocketPair(UniqueFd& first, UniqueFd& second);

// Socket options.
Error TcpSetReuseAddress(int fd, bool on);
Error TcpSetBufferSizes(int fd, int bytes);  // SO_RCVBUF and SO_SNDBUF
Error TcpSetNoDelay(int fd);
// IPV6_V6ONLY, so that an IPv6 listener leaves IPv4 to its own socket.
Error TcpSetIpv6Only(int fd);

Error TcpBind(int fd, const TcpEndpoint& endpoint);
Error TcpListen(int fd, int backlog);
// The port the socket is bound to (after binding port 0: the one chosen).
Error TcpLocalPort(int fd, std::uint16_t& port);

// Waits until one of `fds` is readable (or closed): `ready` is its index.
// kWaitTimeout at the deadline.
Error TcpWaitReadable(const std::vector<int>& fds, const TcpDeadline& deadline, std::size_t& ready);
Error TcpWaitReadable(int fd, const TcpDeadline& deadline);

// Whether the other end of the connected socket has closed it or shut down
// its sending side (or the connection broke), without waiting and without
// reading: bytes it sent before stay queued.
bool TcpPeerHungUp(int fd);

// Accepts one pending connection (close-on-exec).
Error TcpAccept(int listenFd, UniqueFd& out);

// Connects the socket to `endpoint`, giving up at the deadline
// (kWaitTimeout); the socket stays blocking afterwards.
Error TcpConnect(int fd, const TcpEndpoint& endpoint, const TcpDeadline& deadline);

// Connects to `host`:`port` over every address the lookup gives, in order,
// the first that answers wins; the deadline covers the whole walk.
Error TcpConnectTo(const char* host, std::uint16_t port, int family, const TcpDeadline& deadline, UniqueFd& out);

// One send or receive call as the C library makes it (the count, or -1 with
// errno set), after waiting for the socket up to the deadline (-1 with errno
// ETIMEDOUT when it passes). Sends never raise SIGPIPE; `peek` leaves the
// bytes queued.
long TcpSendSome(int fd, const void* data, std::size_t size, const TcpDeadline& deadline);
long TcpReceiveSome(int fd, void* data, std::size_t size, bool peek, const TcpDeadline& deadline);

// Sends all of `size` bytes, or receives exactly `size` bytes; kBrokenPipe
// when the peer closed first, kWaitTimeout at the deadline.
Error TcpSendAll(int fd, const void* data, std::size_t size, const TcpDeadline& deadline);
Error TcpReceiveAll(int fd, void* data, std::size_t size, const TcpDeadline& deadline);

// Bytes that can be read without blocking (FIONREAD).
Error TcpBytesAvailable(int fd, int& count);

// Shuts both directions of the connection down (the descriptor stays open).
void TcpShutdown(int fd);

// This machine's host name.
Error TcpHostName(std::string& name);

}  // namespace platform
