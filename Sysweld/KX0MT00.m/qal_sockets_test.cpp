/*
 * Exercises connectors and sockets over real loopback TCP connections, checking the result code of
 * each step as well as the bytes that arrive. Most tests declare a listener on port 0, ask it for
 * the port the system chose, connect a client there and accept the other end, an order the
 * Loopback fixture packs into its constructor. Raw and framed transfers then run directly between
 * the two ends, while PieceProtocol stands in for a real message protocol and counts the calls the
 * socket makes to it. Timing tests use wide upper bounds, so a slow machine passes but a hang or
 * endless retry does not.
 */
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "platform/process_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A declared connector on 127.0.0.1 and one connection accepted from it.
struct Loopback {
  // Members are destroyed in reverse order, so both ends of the connection go before the
  // connector.
  QALSocketConnector connector{0, 10, kQALFamilyIPv4};
  QALSockets client;
  std::unique_ptr<QALSockets> server;

  // One thread is enough because the system completes the handshake through the listener's
  // backlog, letting Connect return before Accept runs. Declare has to come first, since the port
  // is unknown until the socket is bound. A constructor cannot use the ASSERT macros, so a failed
  // step is recorded and the next one still runs.
  Loopback() {
    EXPECT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
    EXPECT_EQ(client.Connect(static_cast<std::uint16_t>(connector.GetPort()), "127.0.0.1"), kQALSockOk);
    EXPECT_EQ(connector.Accept(&server), kQALSockOk);
  }
};

// Before Declare the record still holds the requested 0. Afterwards GetPort must give the bound
// port, which the other tests rely on to connect.
TEST(QALSocketConnectorTest, PortZeroReportsThePortTheSystemChose) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  EXPECT_EQ(connector.GetPort(), 0u);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  EXPECT_GT(connector.GetPort(), 0u);
  EXPECT_LT(connector.GetPort(), 0xFFFFu);
}

TEST(QALSocketConnectorTest, WithoutAListenerThePortIs0xFFFF) {
  struct Bare : QALSocketConnector {
    // Deriving gives access to the protected list; emptying it removes the record that the base
    // constructor made.
    Bare() : QALSocketConnector(0, 1, 0) { listeners_.clear(); }
  } bare;
  EXPECT_EQ(bare.GetPort(), 0xFFFFu);
  std::unique_ptr<QALSockets> out;
  EXPECT_EQ(bare.Accept(&out), kQALSockNoRecord);
  EXPECT_EQ(bare.Declare("127.0.0.1"), kQALSockNoRecord);
}

TEST(QALSocketConnectorTest, TheIPv4FilterListensOnEveryIPv4InterfaceOnly) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare(nullptr), kQALSockOk);
  const std::string port = std::to_string(connector.GetPort());
  const std::string listening = platform::testing::CommandOutput("ss -ltnH 'sport = :" + port + "'");
  EXPECT_NE(listening.find("0.0.0.0:" + port), std::string::npos) << listening;
  EXPECT_EQ(listening.find("[::]:" + port), std::string::npos) << listening;
}

TEST(QALSocketConnectorTest, AnyFamilyListensOnBothWithOnePort) {
  QALSocketConnector connector(0, 10, kQALFamilyAny);
  ASSERT_EQ(connector.Declare(nullptr), kQALSockOk);
  const std::uint16_t port = static_cast<std::uint16_t>(connector.GetPort());
  // Both passes use the one port number, so the second family's socket must have bound the port
  // the first one got, and Accept must find a client on either listener.
  for (const char* host : {"127.0.0.1", "::1"}) {
    QALSockets client;
    ASSERT_EQ(client.Connect(port, host), kQALSockOk) << host;
    std::unique_ptr<QALSockets> server;
    ASSERT_EQ(connector.Accept(&server), kQALSockOk) << host;
  }
}

TEST(QALSocketConnectorTest, AcceptAfterSelectDoesNotWaitAgainAndAcceptAloneWaits) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  const std::uint16_t port = static_cast<std::uint16_t>(connector.GetPort());
  const int shortWait = 50;
  // With no client yet, the 50 ms run out and the answer is 0 ready listeners, which here is a
  // count and not the success code.
  EXPECT_EQ(connector.Select(&shortWait), 0u);

  QALSockets first;
  ASSERT_EQ(first.Connect(port, nullptr), kQALSockOk);
  const int longWait = 10000;
  // The 10 seconds are only a ceiling, as Select returns once the client is pending. The answer 1
  // counts the single IPv4 listener.
  ASSERT_EQ(connector.Select(&longWait), 1u);
  std::unique_ptr<QALSockets> accepted;
  ASSERT_EQ(connector.Accept(&accepted), kQALSockOk);
  EXPECT_NE(accepted->GetHandler(), -1);

  // Nothing pending: Accept blocks until a client comes.
  std::thread late([port] {
    // Gives the main thread time to enter Accept before the client exists, so the call really has
    // to wait.
    std::this_thread::sleep_for(100ms);
    QALSockets second;
    EXPECT_EQ(second.Connect(port, "127.0.0.1"), kQALSockOk);
    // Keeps the second client in scope a little longer, so it is not torn down the moment it has
    // connected.
    std::this_thread::sleep_for(100ms);
  });
  std::unique_ptr<QALSockets> waited;
  EXPECT_EQ(connector.Accept(&waited), kQALSockOk);
  EXPECT_TRUE(waited);
  // The thread must be joined before its object is destroyed, or the program would terminate.
  late.join();
  // No client is pending at this point, so the null check has to come before any waiting;
  // otherwise the test would hang here.
  EXPECT_EQ(connector.Accept(nullptr), kQALSockAcceptNoPlace);
}

TEST(QALSocketConnectorTest, AConnectorRestartedOnItsPortBindsAtOnce) {
  std::uint16_t port;
  {
    // The inner scope ends both the connection and the old listener before the port is bound
    // again.
    Loopback first;
    port = static_cast<std::uint16_t>(first.connector.GetPort());
    // The server side closes first, so its end waits in TIME_WAIT.
    first.server.reset();
    char byte;
    // The failed read shows that the server's close has reached the client while the client is
    // still open, which makes the server side the one that closed first.
    EXPECT_EQ(first.client.BasicReceive(&byte, 1, 0), kQALSockReceiveFailed);
  }
  QALSocketConnector restarted(port, 10, kQALFamilyIPv4);
  EXPECT_EQ(restarted.Declare("127.0.0.1"), kQALSockOk);
  EXPECT_EQ(restarted.GetPort(), port);
}

TEST(QALSocketsTest, ConnectToTheOwnHostNameReachesLoopback) {
  std::string name;
  ASSERT_FALSE(platform::TcpHostName(name));
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  QALSockets client;
  client.SetOptions(1);
  ASSERT_EQ(client.Connect(static_cast<std::uint16_t>(connector.GetPort()), name.c_str()), kQALSockOk);
  // The record keeps the name the caller passed, not the address it was turned into.
  EXPECT_EQ(client.Record()->peerHostName, name);
}

TEST(QALSocketsTest, ConnectOnAConnectedSocketKeepsTheConnection) {
  Loopback link;
  EXPECT_EQ(link.client.Connect(static_cast<std::uint16_t>(link.connector.GetPort()), nullptr),
            kQALSockAlreadyConnected);
  // The accepted end refuses as well. Port 1 is never tried, because the connected state is
  // checked first.
  EXPECT_EQ(link.server->Connect(1, nullptr), kQALSockAlreadyConnected);
  // A transfer after both refusals proves that the old descriptors are still in place and usable.
  ASSERT_EQ(link.client.BasicSend("ping", 4), kQALSockOk);
  char text[4];
  ASSERT_EQ(link.server->BasicReceive(text, 4, 0), kQALSockOk);
  EXPECT_EQ(std::string(text, 4), "ping");
}

TEST(QALSocketsTest, ConnectToAPortNobodyListensOn) {
  std::uint16_t port;
  {
    // Obtains a port from the system and gives it back at the end of the scope, leaving no
    // listener of this test on it.
    QALSocketConnector gone(0, 10, kQALFamilyIPv4);
    ASSERT_EQ(gone.Declare("127.0.0.1"), kQALSockOk);
    port = static_cast<std::uint16_t>(gone.GetPort());
  }
  QALSockets client;
  EXPECT_EQ(client.Connect(port, "127.0.0.1"), kQALSockConnectRefused);
  // A refused connect must leave no descriptor behind in the socket.
  EXPECT_EQ(client.GetHandler(), -1);
}

TEST(QALSocketsTest, FramedReceiveTooLongThenWhole) {
  Loopback link;
  const std::string message(300, 'm');
  ASSERT_EQ(link.client.Send(message.data(), message.size()), kQALSockOk);
  char small[100];
  std::size_t length = 0;
  // 300 bytes do not fit into 100, so the call refuses and reports the needed size in length. The
  // message has to stay unread, because the next Receive must still get it whole.
  EXPECT_EQ(link.server->Receive(small, sizeof small, length), kQALSockTooLong);
  EXPECT_EQ(length, 300u);
  std::string large(1000, '\0');
  ASSERT_EQ(link.server->Receive(large.data(), large.size(), length), kQALSockOk);
  EXPECT_EQ(large.substr(0, length), message);
}

TEST(QALSocketsTest, ReceiveOfFewerBytesThanAskedAndOfAClosedPeer) {
  Loopback link;
  ASSERT_EQ(link.client.BasicSend(std::string(40, 'x').data(), 40), kQALSockOk);
  char buffer[100];
  std::size_t length = 100;
  // The length goes in as the 100 bytes wanted and comes out as the 40 received. Fewer bytes than
  // asked is a code of its own, not a failure to receive.
  EXPECT_EQ(link.server->BasicReceive2(buffer, length, 0), kQALSockShort);
  EXPECT_EQ(length, 40u);

  link.client.Close();
  // The previous call left 40 here, so the wanted size is set again.
  length = 100;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.server->BasicReceive2(buffer, length, 0), kQALSockReceiveFailed);
  EXPECT_EQ(link.server->BasicReceive(buffer, 10, 0), kQALSockReceiveFailed);
  // Bounds both reads together, which catches a receive that keeps retrying on a closed peer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(QALSocketsTest, WaitZeroOnASilentSocketTimesOutAtOnce) {
  Loopback link;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.server->Wait(0), kQALSockTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  link.client.BasicSend("x", 1);
  EXPECT_EQ(link.server->Wait(10000), kQALSockOk);
}

TEST(QALSocketsTest, TransferTimeoutEndsASilentReceiveAndNoneWaitsForData) {
  Loopback link;
  link.server->SetTransferTimeout(200);
  char buffer[10];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.server->BasicReceive(buffer, 10, 0), kQALSockReceiveFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  // Slightly below the 200 ms limit, to tolerate timer rounding.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
  std::size_t length = sizeof buffer;
  const auto again = std::chrono::steady_clock::now();
  // When the limit passes with no byte at all the answer is a failed receive; the short code is
  // for a partial one.
  EXPECT_EQ(link.server->BasicReceive2(buffer, length, 0), kQALSockReceiveFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  // A drip of one byte at a time still completes within the time limit of
  // each call.
  std::thread drip([&] {
    for (char c : std::string("abc")) {
      std::this_thread::sleep_for(50ms);
      link.client.BasicSend(&c, 1);
    }
  });
  // Three bytes at 50 ms apart take about 150 ms, inside the 200 ms limit, so one call must gather
  // them across several arrivals.
  EXPECT_EQ(link.server->BasicReceive(buffer, 3, 0), kQALSockOk);
  drip.join();
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(QALSocketsTest, SendToAClosedPeerFailsWithoutSigpipe) {
  Loopback link;
  link.server.reset();
  const std::string block(200000, 'b');
  unsigned result = kQALSockOk;
  // The first sends can succeed, since the system buffers data before it learns that the peer is
  // gone. The pause lets the peer's reset arrive, and the 100 rounds bound the loop. A SIGPIPE
  // would end the whole test program before the check below.
  for (int i = 0; i < 100 && result == kQALSockOk; ++i) {
    result = link.client.BasicSend(block.data(), block.size());
    if (result == kQALSockOk) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, kQALSockSendFailed);
}

TEST(QALSocketsTest, CodesOfAClosedOrRecordlessSocket) {
  QALSockets socket;
  char byte;
  std::size_t length = 1;
  EXPECT_EQ(socket.Close(), kQALSockNothingToClose);
  EXPECT_EQ(socket.BasicSend("x", 1), kQALSockBadState);
  EXPECT_EQ(socket.BasicReceive(&byte, 1, 0), kQALSockBadState);
  EXPECT_EQ(socket.SetOptions(7), kQALSockReceiveNoBuffer);
  // A null record is what a socket is left with after TakeRecord. Its calls answer with the
  // no-record code, unlike the socket above, which has a record but no connection.
  QALSockets bare(std::unique_ptr<QALSocketRecord>{});
  EXPECT_EQ(bare.Close(), kQALSockNothingToClose);
  EXPECT_EQ(bare.BasicReceive2(&byte, length, 0), kQALSockNoRecord);
  EXPECT_EQ(bare.Wait(0), kQALSockNoRecord);
  EXPECT_EQ(bare.GetHandler(), -1);

  Loopback link;
  EXPECT_EQ(link.client.BasicSend(nullptr, 3), kQALSockSendNoProgress);
  // A null buffer is accepted when the length is 0; with length 3 it is refused.
  EXPECT_EQ(link.client.BasicSend(nullptr, 0), kQALSockOk);
  EXPECT_EQ(link.client.BasicReceive(nullptr, 3, 0), kQALSockReceiveNoBuffer);
  EXPECT_EQ(link.client.SetOptions(0), kQALSockOk);
  EXPECT_EQ(link.client.Close(), kQALSockOk);
  EXPECT_EQ(link.client.Close(), kQALSockNothingToClose);
}

TEST(QALSocketsTest, ThePeerOwnerOfALoopbackConnectionIsThisUser) {
  Loopback link;
  // Starts from a value that is not expected as this user's id, so an output left unwritten would
  // show.
  std::uint32_t uid = 0xFFFFFFFF;
  ASSERT_TRUE(link.server->GetPeerOwner(uid));
  EXPECT_EQ(uid, ::geteuid());
}

// A protocol that sends its message's text in pieces of 3 bytes and reads
// one line back; its steps can be made to fail.
class PieceProtocol : public QALSocketProtocol {
 public:
  bool failEncode = false;
  int endPiecesCalls = 0;
  int freeBufferCalls = 0;
  unsigned lastFreeFlags = 0;
  bool closed = false;

  const void* GetProtocolId() override { return this; }
  // Any non-zero answer refuses the message; the socket reports that as kQALSockBadMessage.
  int CheckMessage(void* message, int) override { return message != nullptr ? 0 : 9; }
  int Encode(QALSockets*, void* message, unsigned& flags, const char*& buffer, std::size_t& length,
             void*& context) override {
    // Fails before the buffer and flags are set, so the socket has no piece it could send.
    if (failEncode) return 5;
    // Works on its own copy, because the buffers handed out by Piece point into text_ and must
    // stay valid between calls.
    text_ = *static_cast<std::string*>(message);
    offset_ = 0;
    context = this;
    return Piece(flags, buffer, length);
  }
  int NextPiece(QALSockets*, void*, unsigned& flags, const char*& buffer, std::size_t& length, void*&,
                int) override {
    return Piece(flags, buffer, length);
  }
  int EndPieces(QALSockets*, void*, unsigned&, const char*&, std::size_t&, void*&, int) override {
    ++endPiecesCalls;
    return 0;
  }
  void FreeBuffer(unsigned flags, const char*, void*, int) override {
    ++freeBufferCalls;
    lastFreeFlags = flags;
  }
  int Receive(QALSockets* socket, void*& message, unsigned&, unsigned& result) override {
    char buffer[64];
    std::size_t length = sizeof buffer;
    result = socket->BasicReceive2(buffer, length, 0);
    // A text shorter than the 64-byte buffer arrives with the short code: "back" gives 4 bytes.
    // That counts as a complete message here, so the result is set to success below.
    if (result != kQALSockOk && result != kQALSockShort) return 1;
    // Ownership passes to whoever receives the message, which must delete it as a std::string.
    message = new std::string(buffer, length);
    result = kQALSockOk;
    return 0;
  }
  int GetDestination(QALSockets*, void*, unsigned& flags, char* host, std::uint16_t& port) override {
    std::snprintf(host, 257, "127.0.0.1");
    port = destination;
    // Added with OR so that flags already set by the socket survive.
    flags |= kQALProtoConnectFirst;
    return 0;
  }
  int AfterConnect(QALSockets*, void*, unsigned&) override { return 0; }
  void OnClose(QALSockets*, int) override { closed = true; }
  int Supports(int) override { return 1; }
  int Wait(int, int, QALSockets*) override { return 4; }
  int ExtOperation(void*, int code, void*) override { return code * 2; }

  std::uint16_t destination = 0;

 private:
  // Hands out the next 3 bytes at most and advances the offset. "hello, world" has 12 characters,
  // so the offset runs 3, 6, 9, 12 and the fourth piece carries the last-piece flag. An empty text
  // yields one piece of length 0 that is already the last.
  int Piece(unsigned& flags, const char*& buffer, std::size_t& length) {
    buffer = text_.data() + offset_;
    length = std::min<std::size_t>(3, text_.size() - offset_);
    offset_ += length;
    flags |= kQALProtoBufferReady;
    if (offset_ == text_.size()) flags |= kQALProtoLastPiece;
    return 0;
  }
  std::string text_;
  std::size_t offset_ = 0;
};

TEST(QALSocketsTest, ProtocolMessagesTravelInPiecesAndAFailedEncoderSendsNothing) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  auto* protocol = new PieceProtocol;
  protocol->destination = static_cast<std::uint16_t>(connector.GetPort());
  QALSockets client;
  ASSERT_EQ(client.SetExternalProtocol(protocol), kQALSockOk);
  // A new protocol starts with one reference, the creator's, and attaching adds the socket's. The
  // raw pointer used below stays valid only as long as the client holds its reference.
  protocol->Release();  // the socket holds the only reference now
  EXPECT_EQ(client.GetExternalProtocolId(), protocol);
  EXPECT_EQ(client.ExtOperation(nullptr, 21, nullptr), 42);

  std::string message = "hello, world";
  int protocolError = -1;
  // The address comes from the protocol's GetDestination. Connecting sends none of the message, as
  // the silent server further down confirms.
  ASSERT_EQ(client.ConnectWithProtocol(&message, protocolError), kQALSockOk);
  EXPECT_EQ(protocolError, 0);
  std::unique_ptr<QALSockets> server;
  ASSERT_EQ(connector.Accept(&server), kQALSockOk);

  protocol->failEncode = true;
  EXPECT_EQ(client.SendWithProtocol(&message, protocolError), kQALSockEncoderFailed);
  // The caller sees 1, not the 5 that Encode returned. The closing calls still happen once each,
  // so a protocol can clean up after its own failure.
  EXPECT_EQ(protocolError, 1);
  EXPECT_EQ(protocol->endPiecesCalls, 1);
  EXPECT_EQ(protocol->freeBufferCalls, 1);
  EXPECT_EQ(server->Wait(100), kQALSockTimedOut);  // nothing was sent

  protocol->failEncode = false;
  ASSERT_EQ(client.SendWithProtocol(&message, protocolError), kQALSockOk);
  EXPECT_EQ(protocolError, 0);
  std::string received(message.size(), '\0');
  // Exactly the 12 characters arrive in a raw receive, so the socket adds no length or separator
  // between pieces.
  ASSERT_EQ(server->BasicReceive(received.data(), received.size(), 0), kQALSockOk);
  EXPECT_EQ(received, message);

  // Receiving through the protocol.
  auto* reader = new PieceProtocol;
  ASSERT_EQ(server->SetExternalProtocol(reader), kQALSockOk);
  reader->Release();
  client.BasicSend("back", 4);
  void* got = nullptr;
  ASSERT_EQ(server->ReceiveWithProtocol(got, protocolError), kQALSockOk);
  std::unique_ptr<std::string> text(static_cast<std::string*>(got));
  EXPECT_EQ(*text, "back");
  EXPECT_EQ(client.SendWithProtocol(nullptr, protocolError), kQALSockBadMessage);
  client.Close();
  // Close must notify the protocol, and the client's reference has to outlast Close for this read
  // to be valid.
  EXPECT_TRUE(protocol->closed);
}

TEST(QALSocketsTest, ASecondDifferentProtocolIsRefusedAndTheFirstStays) {
  QALSockets socket;
  auto* first = new PieceProtocol;
  auto* second = new PieceProtocol;
  EXPECT_EQ(socket.SetExternalProtocol(nullptr), kQALSockNoProtocol);
  EXPECT_EQ(socket.SetExternalProtocol(first), kQALSockOk);
  // Attaching the same protocol again succeeds; identity is decided by GetProtocolId, which here
  // is the object's address.
  EXPECT_EQ(socket.SetExternalProtocol(first), kQALSockOk);
  EXPECT_EQ(socket.SetExternalProtocol(second), kQALSockOtherProtocol);
  EXPECT_EQ(socket.GetExternalProtocolId(), first);
  first->Release();
  // The refused protocol must not have gained a reference, so this drops its last one, while the
  // first lives on until the socket goes.
  second->Release();
  int error = 0;
  // The message pointer is a mere placeholder: without a protocol the call returns before anything
  // looks at it.
  EXPECT_EQ(QALSockets().SendWithProtocol(&error, error), kQALSockNoProtocol);
}

TEST(QALSocketsTest, TheSixTracerNames) {
  // Listed in the order of the QALSocketChannel enumerators, because the loop turns the index into
  // a channel by a cast. Reordering or inserting a channel means changing this table too.
  const char* expected[] = {"QALSocketConnectorTrace", "QALSocketTrace",       "QALSysHTTPRequestTrace",
                            "QALSysSHProtocolTrace",   "QALSysSHRequestTrace", "QALSysSHServerTrace"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(QALSocketTracerName(static_cast<QALSocketChannel>(i)), expected[i]);
  }
}

}  // namespace
