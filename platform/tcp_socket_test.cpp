/*
 * Exercises the TCP calls against real loopback connections, with the kernel and the ss tool as
 * references. An Error converts to true on failure, so EXPECT_FALSE around a call means that it
 * succeeded. Most tests build a Listener on a port the kernel picks and pass it to Connected,
 * which returns both ends of one connection. They then close, fill or silence one end and watch
 * the other. Descriptors close by scope, so where a block ends is part of what several tests
 * check.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/user_test_support.h"
#include "platform/process_test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 at a port the system chose.
struct Listener {
  // Closing this descriptor on destruction frees the port; tests end a listener's scope to get
  // that effect.
  UniqueFd fd;
  // Stays 0 when the bind fails, since the constructor returns before asking for the port.
  std::uint16_t port = 0;

  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow. A
  // failed bind is kept in `bound` and not reported here, so a test can expect the failure; every
  // other failure is reported at once.
  explicit Listener(bool reuse = true, int backlog = 16, std::uint16_t wanted = 0) {
    std::vector<TcpEndpoint> endpoints;
    EXPECT_FALSE(TcpResolve("127.0.0.1", wanted, AF_INET, true, endpoints));
    EXPECT_FALSE(TcpOpen(AF_INET, fd));
    if (reuse) {
      EXPECT_FALSE(TcpSetReuseAddress(fd.Get(), true));
    }
    bound = TcpBind(fd.Get(), endpoints.at(0));
    if (bound) return;
    EXPECT_FALSE(TcpListen(fd.Get(), backlog));
    EXPECT_FALSE(TcpLocalPort(fd.Get(), port));
  }
  Error bound;
};

// The two ends of one connection; resetting either member closes that end while the other stays
// open.
struct Pair {
  UniqueFd client;
  UniqueFd server;
};

// One thread can connect first and accept afterwards, because the kernel completes the handshake
// into the listener's queue without waiting for an accept. The listener therefore needs a backlog
// with room for the connection.
Pair Connected(Listener& listener) {
  Pair pair;
  EXPECT_FALSE(TcpConnectTo("127.0.0.1", listener.port, AF_INET, TcpDeadlineIn(10s), pair.client));
  EXPECT_FALSE(TcpAccept(listener.fd.Get(), pair.server));
  return pair;
}

// The uid that `ss -tne` shows for the TCP socket whose local end is
// 127.0.0.1:`localPort` (ss leaves out "uid:" for root); -1 when not found.
long SsOwnerOfLocalPort(std::uint16_t localPort) {
  // With a single state selected, ss drops its state column and -H drops the header, so each line
  // starts with the two queue sizes and then the local address.
  std::istringstream lines(platform::testing::CommandOutput("ss -tneH state established"));
  std::string line;
  const std::string local = "127.0.0.1:" + std::to_string(localPort);
  const std::regex uidField(R"( uid:(\d+))");
  while (std::getline(lines, line)) {
    // Receive queue, send queue, local address, peer address, details.
    std::istringstream fields(line);
    std::string receiveQueue, sendQueue, address;
    fields >> receiveQueue >> sendQueue >> address;
    if (address != local) continue;
    std::smatch match;
    // A line ending in " uid:1000 ..." gives 1000; a matching line without the field gives 0,
    // which stands for root.
    return std::regex_search(line, match, uidField) ? std::stol(match[1]) : 0;
  }
  return -1;
}

// IPv4 only. The port arrives in network byte order and is converted, so that it compares with the
// decimal text ss prints.
std::uint16_t PeerPort(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  return ntohs(peer.sin_port);
}

// The starting value 12345 makes an output that was never written show up as a mismatch.
TEST(TcpPeerOwnerTest, OwnerOfAConnectionFromThisProcessIsWhatSsShows) {
  Listener listener;
  Pair pair = Connected(listener);
  std::uint32_t uid = 12345;
  ASSERT_FALSE(TcpPeerOwner(pair.server.Get(), uid));
  EXPECT_EQ(uid, ::geteuid());
  // The server's peer port is the client's local port, so the ss line found is that of the
  // client's socket, the end whose owner was asked for.
  EXPECT_EQ(static_cast<long>(uid), SsOwnerOfLocalPort(PeerPort(pair.server.Get())));
  // And from the client's side: the listener's connection is ours too.
  uid = 12345;
  ASSERT_FALSE(TcpPeerOwner(pair.client.Get(), uid));
  EXPECT_EQ(uid, ::geteuid());
}

TEST(TcpPeerOwnerTest, OwnerOfAConnectionFromAnotherAccountIsWhatSsShows) {
  testing::ScopedTestUser user;
  if (!user.Available()) GTEST_SKIP() << "needs root to make an account";
  Listener listener;
  // The other account connects and holds the connection until we close ours.
  const std::string command =
      "setpriv --reuid=" + user.Name() + " --regid=" + user.Name() + " --clear-groups /usr/bin/python3 -c \"" +
      "import socket; s = socket.create_connection(('127.0.0.1', " + std::to_string(listener.port) +
      ")); s.recv(1)\" &";
  // The trailing & lets the shell return at once, so 0 means only that the shell started the
  // command. Whether the account really connected is settled by the wait below.
  ASSERT_EQ(std::system(command.c_str()), 0);
  UniqueFd server;
  // The limit turns a client that never arrives into a failure after 30 seconds; going straight to
  // the accept could block forever.
  ASSERT_FALSE(TcpWaitReadable(listener.fd.Get(), TcpDeadlineIn(30s)));
  ASSERT_FALSE(TcpAccept(listener.fd.Get(), server));
  std::uint32_t uid = 0;
  ASSERT_FALSE(TcpPeerOwner(server.Get(), uid));
  const long shown = SsOwnerOfLocalPort(PeerPort(server.Get()));
  EXPECT_EQ(static_cast<long>(uid), shown);
  // The test itself runs as root here, so a nonzero uid shows that the answer is the peer's
  // account and not our own.
  EXPECT_NE(uid, 0u);
  EXPECT_EQ(platform::testing::CommandOutput("id -u " + user.Name()), std::to_string(uid) + "\n");
}

// Both calls must fail and leave the output as it was: uid is still 7 at the end.
TEST(TcpPeerOwnerTest, AnUnconnectedOrListeningSocketHasNoPeer) {
  Listener listener;
  std::uint32_t uid = 7;
  EXPECT_TRUE(TcpPeerOwner(listener.fd.Get(), uid));
  UniqueFd fresh;
  ASSERT_FALSE(TcpOpen(AF_INET, fresh));
  EXPECT_TRUE(TcpPeerOwner(fresh.Get(), uid));
  EXPECT_EQ(uid, 7u);
}

TEST(TcpSocketTest, ConnectsOverEveryAddressOfTheName) {
  Listener listener;
  UniqueFd client;
  // "localhost" may give ::1 first, where nothing listens: the walk goes on.
  ASSERT_FALSE(TcpConnectTo("localhost", listener.port, AF_UNSPEC, TcpDeadlineIn(10s), client));
  // The listener is IPv4 only, so a connection waiting here shows that the walk reached 127.0.0.1.
  UniqueFd server;
  ASSERT_FALSE(TcpAccept(listener.fd.Get(), server));
}

TEST(TcpSocketTest, ConnectToAPortNobodyListensOnFails) {
  std::uint16_t port;
  {
    // Borrows a port from the kernel and gives it back at the end of the block, which leaves a
    // number that nothing listens on.
    Listener gone;
    port = gone.port;
  }
  UniqueFd client;
  const Error error = TcpConnectTo("127.0.0.1", port, AF_INET, TcpDeadlineIn(10s), client);
  EXPECT_TRUE(error);
  EXPECT_EQ(error.errnoValue, ECONNREFUSED);
  EXPECT_FALSE(client.IsValid());
}

TEST(TcpSocketTest, ClosedPeerEndsAReceiveAtOnceAndASilentOneEndsAtItsDeadline) {
  Listener listener;
  Pair pair = Connected(listener);
  char byte;
  const auto start = TcpClock::now();
  EXPECT_EQ(TcpReceiveAll(pair.server.Get(), &byte, 1, TcpDeadlineIn(200ms)).code, kWaitTimeout);
  // The 10 ms below the 200 ms deadline leave room for timer rounding.
  EXPECT_GE(TcpClock::now() - start, 190ms);

  pair.client.Reset();
  // No deadline is passed: the close alone must end the receive. The plain receive reports end of
  // stream as 0, while the exact one below still lacks its byte and reports an error.
  EXPECT_EQ(TcpReceiveSome(pair.server.Get(), &byte, 1, false, {}), 0);
  EXPECT_EQ(TcpReceiveAll(pair.server.Get(), &byte, 1, {}).code, kBrokenPipe);
}

// A peer that sent bytes and waits has not hung up; one that closed, or
// only shut its sending side, has, with its bytes still there to read.
TEST(TcpSocketTest, APeerHangsUpByClosingOrShuttingItsSendingSide) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "close" : "shutdown");
    Listener listener;
    Pair pair = Connected(listener);
    EXPECT_FALSE(TcpPeerHungUp(pair.server.Get()));
    ASSERT_FALSE(TcpSendAll(pair.client.Get(), "ab", 2, TcpDeadlineIn(10s)));
    // Two unread bytes make the socket readable, which must not be mistaken for a hang-up.
    EXPECT_FALSE(TcpPeerHungUp(pair.server.Get()));
    if (closes) {
      pair.client.Reset();
    } else {
      // Calls the system directly because TcpShutdown ends both directions, and this case needs
      // just the sending side closed.
      ASSERT_EQ(::shutdown(pair.client.Get(), SHUT_WR), 0);
    }
    EXPECT_TRUE(TcpPeerHungUp(pair.server.Get()));
    char bytes[2];
    // Both bytes are still there, so the hang-up checks consumed nothing.
    EXPECT_FALSE(TcpReceiveAll(pair.server.Get(), bytes, 2, TcpDeadlineIn(10s)));
    EXPECT_EQ(std::string(bytes, 2), "ab");
  }
}

TEST(TcpSocketTest, SendingToAClosedPeerFailsWithoutSigpipe) {
  Listener listener;
  Pair pair = Connected(listener);
  // From here on a raised SIGPIPE would kill the test process, so reaching the final check is
  // itself part of the proof.
  pair.server.Reset();
  const std::string block(65536, 'x');
  Error error;
  // The first sends may still be taken; a reset follows.
  for (int i = 0; i < 100 && !error; ++i) {
    error = TcpSendAll(pair.client.Get(), block.data(), block.size(), TcpDeadlineIn(10s));
    if (!error) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(error.code, kBrokenPipe);
}

TEST(TcpSocketTest, ARestartedListenerBindsItsPortAtOnce) {
  std::uint16_t port;
  {
    Listener first;
    port = first.port;
    Pair pair = Connected(first);
    // The server closes first: its end of the connection stays in TIME_WAIT.
    pair.server.Reset();
    char byte;
    // Reading end of stream shows that the server's close has arrived before the client closes.
    // That order makes the server the side that enters TIME_WAIT, on the listener's port.
    EXPECT_EQ(TcpReceiveSome(pair.client.Get(), &byte, 1, false, TcpDeadlineIn(10s)), 0);
  }
  // The control case: if this bind succeeded, nothing would be holding the port and the restart
  // below would prove nothing.
  Listener withoutReuse(false, 16, port);
  EXPECT_EQ(withoutReuse.bound.errnoValue, EADDRINUSE);
  Listener restarted(true, 16, port);
  EXPECT_FALSE(restarted.bound);
  EXPECT_EQ(restarted.port, port);
}

TEST(TcpSocketTest, WaitsWorkAboveDescriptor1024) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // The duplicate is asked for at 2000 or above, so the limit must lie beyond that with some room.
  if (limit.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
  Listener listener;
  Pair pair = Connected(listener);
  // Gives the lowest free descriptor from 2000 up. It refers to the same socket as pair.server, so
  // bytes sent by the client can be read through it.
  UniqueFd high(::fcntl(pair.server.Get(), F_DUPFD_CLOEXEC, 2000));
  ASSERT_GE(high.Get(), 2000);
  EXPECT_EQ(TcpWaitReadable(high.Get(), TcpDeadlineIn(50ms)).code, kWaitTimeout);
  ASSERT_FALSE(TcpSendAll(pair.client.Get(), "abc", 3, {}));
  ASSERT_FALSE(TcpWaitReadable(high.Get(), TcpDeadlineIn(10s)));
  int available = 0;
  ASSERT_FALSE(TcpBytesAvailable(high.Get(), available));
  EXPECT_EQ(available, 3);
  char text[3];
  ASSERT_FALSE(TcpReceiveAll(high.Get(), text, 3, TcpDeadlineIn(10s)));
  EXPECT_EQ(std::string(text, 3), "abc");
}

TEST(TcpSocketTest, ConnectGivesUpAtItsDeadlineWhenTheListenerTakesNoMore) {
  // Even with a backlog of 0 the kernel may queue a connection, so the loop below connects until
  // one attempt stalls, 16 at most.
  Listener listener(true, 0);
  // Fill the listener's queue without accepting: further handshakes stall.
  std::vector<UniqueFd> queued;
  Error error;
  for (int i = 0; i < 16 && !error; ++i) {
    UniqueFd client;
    error = TcpConnectTo("127.0.0.1", listener.port, AF_INET, TcpDeadlineIn(300ms), client);
    queued.push_back(std::move(client));
  }
  EXPECT_EQ(error.code, kWaitTimeout);
}

TEST(TcpSocketTest, DescriptorsAreCloseOnExec) {
  Listener listener;
  Pair pair = Connected(listener);
  // Covers the three ways a descriptor is made here: opened, connected and accepted.
  for (const int fd : {listener.fd.Get(), pair.client.Get(), pair.server.Get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

}  // namespace
}  // namespace platform
