/*
 * Drives the protocol through real loopback connections: raw bytes go in at one end, and the other
 * end must yield the expected message, refuse with a 400 and close, or echo. Link sets up such a
 * pair, and Pieces and Describe boil a received message down to one string that a table or literal
 * can be compared with. A second thread does the writing or serving where both ends must act at
 * once, and it is joined before the results it fills in are read. Later tests put Python's HTTP
 * client, its HTTP server and a bare socket at the far end and compare whole transcripts, so
 * header order and spacing count. The closing pair checks memory use in a child process.
 */
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0MT.m/qal_sys_sh_open_sockets.h"
#include "platform/process_test_support.h"

namespace {

using namespace std::chrono_literals;

// Compared byte for byte with what the client reads up to the close. The protocol sends this
// itself when it can't make sense of the input. It has no Connection line, unlike a 400 sent
// through QALSysSHSendAnswer with 0x100.
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 11\r\n\r\nBad request";

// Attaches a new SH protocol to `socket` (the socket keeps the one
// reference) and sets its transfer time limit.
void AttachProtocol(QALSockets& socket, int timeoutMs = 20000, std::size_t bufferSize = 131072) {
  auto* protocol = new QALSysSHProtocol(bufferSize);
  socket.SetExternalProtocol(protocol);
  // Drops the reference that came with new. It has to follow SetExternalProtocol, where the socket
  // takes its own; from here on the object's life hangs on the socket, and the caller must not
  // keep the pointer.
  protocol->Release();
  socket.SetTransferTimeout(timeoutMs);
}

// One loopback connection: the accepted end carries the SH protocol, the
// client end is a plain socket the test writes raw bytes on.
struct Link {
  // Port 0 lets the system pick a free port, so runs side by side don't collide. The number is
  // known only once Declare has bound it, which is why the constructor asks GetPort afterwards.
  QALSocketConnector connector{0, 10, kQALFamilyIPv4};
  QALSockets client;
  std::unique_ptr<QALSockets> server;

  // Connecting before accepting on a single thread works because the kernel completes the
  // connection from the listen queue. Both ends get a 10 s limit, so a test that goes wrong fails
  // instead of hanging. A small bufferSize lets a test reach the buffer's limits with little data.
  explicit Link(std::size_t bufferSize = 131072) {
    EXPECT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
    EXPECT_EQ(client.Connect(static_cast<std::uint16_t>(connector.GetPort()), "127.0.0.1"), kQALSockOk);
    EXPECT_EQ(connector.Accept(&server), kQALSockOk);
    AttachProtocol(*server, 10000, bufferSize);
    client.SetTransferTimeout(10000);
  }

  // ASSERT_EQ leaves only this function when it fails, not the calling test, which then goes on.
  // Taking a string_view with its length lets NUL bytes through.
  void Send(std::string_view bytes) { ASSERT_EQ(client.BasicSend(bytes.data(), bytes.size()), kQALSockOk); }

  // One message from the server end (null when the read failed).
  std::unique_ptr<QALSysHTTPRequest> Receive(unsigned* code = nullptr) {
    // Passing null in asks the protocol to make the message, and the caller then owns it. A null
    // result isn't always a failure: after a TRACE the code is kQALSockOk and there is still no
    // message, so tests that care look at code too.
    void* message = nullptr;
    int protocolError = 0;
    const unsigned result = server->ReceiveWithProtocol(message, protocolError);
    if (code != nullptr) *code = result;
    return std::unique_ptr<QALSysHTTPRequest>(static_cast<QALSysHTTPRequest*>(message));
  }

  // What the client end reads until the server closes (or 10 s pass).
  std::string ClientReadAll() {
    std::string all;
    char buffer[4096];
    while (true) {
      // Set again on each round because the call uses it both for the room offered and for the
      // count received. A short read still counts as data; any other result, be it a close or the
      // time limit, ends the loop and what was gathered so far is returned.
      std::size_t length = sizeof buffer;
      const unsigned result = client.BasicReceive2(buffer, length, 0);
      if (result != kQALSockOk && result != kQALSockShort) break;
      all.append(buffer, length);
    }
    return all;
  }

  // Exactly `count` bytes at the client end.
  std::string ClientRead(std::size_t count) {
    // For answers after which the connection stays open, where reading up to a close would sit out
    // the time limit. Asking for the exact size also leaves the next answer's bytes unread.
    std::string bytes(count, '\0');
    EXPECT_EQ(client.BasicReceive(bytes.data(), count, 0), kQALSockOk);
    return bytes;
  }
};

// Every body piece of a received message, joined by "|".
std::string Pieces(QALSysHTTPRequest& message, QALSockets& socket, bool* failed = nullptr) {
  // Drains the body, so the next message on the same connection can be read afterwards. Pieces
  // "hello" and "abc" give "hello|abc". On a failure the pieces read before it are still returned.
  // The flag is only ever set to true, so the caller must start it at false.
  std::string all;
  // The cap turns a reader that never reports the end into a failed comparison rather than an
  // endless loop.
  for (int i = 0; i < 100000; ++i) {
    void* buffer = nullptr;
    std::size_t length = 0;
    if (message.Receive(&socket, &buffer, 0, &length) != 0) {
      if (failed != nullptr) *failed = true;
      break;
    }
    // A zero result without data is the normal end of the body, while a nonzero result above is an
    // error. Each piece handed out is the caller's to release with free.
    if (buffer == nullptr || length == 0) break;
    if (!all.empty()) all += "|";
    all.append(static_cast<char*>(buffer), length);
    std::free(buffer);
  }
  return all;
}

// A received message told in one line: method index, target, body pieces.
std::string Describe(QALSysHTTPRequest* message, QALSockets& socket) {
  // A message that never came and a body that fails while it is being read both read as "refused",
  // so the table need not say at which of the two steps bad framing is noticed.
  if (message == nullptr) return "refused";
  int method = -1;
  message->GetMethodIndex(&method);
  char target[256] = "";
  std::size_t needed = 0;
  message->GetURI(target, sizeof target, &needed, kQALSysUriWithQuery);
  bool failed = false;
  const std::string pieces = Pieces(*message, socket, &failed);
  if (failed) return "refused";
  return std::to_string(method) + " " + target + " [" + pieces + "]";
}

// The bytes and the expected text are std::string so that they can hold NUL bytes; a plain literal
// would be cut at the first one.
struct FramingCase {
  const char* name;
  std::string bytes;
  std::string expected;  // Describe(), or "refused"
};

// Each row sends one request and tells what must come of it. Equal lengths on two lines pass,
// while "5, 5" on one line does not, and a length beside a chunked coding is refused in either
// order. In the chunk extension row the size "a" means 10 bytes, and the oversized chunk has 17
// hex digits, 68 bits. An unknown method isn't refused: it arrives with index 0, and the caller
// decides.
std::vector<FramingCase> FramingCases() {
  const std::string post = "POST /x HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"no body", "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "1 /x?a=1 []"},
      {"length 0", post + "Content-Length: 0\r\n\r\n", "2 /x []"},
      {"length 10", post + "Content-Length: 10\r\n\r\n0123456789", "2 /x [0123456789]"},
      {"binary body", post + "Content-Length: 4\r\n\r\n" + std::string("a\0\nb", 4), "2 /x [" + std::string("a\0\nb", 4) + "]"},
      {"lower-case name", post + "content-length: 3\r\n\r\nabc", "2 /x [abc]"},
      {"same length twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "2 /x [abc]"},
      {"length 2^62+1", post + "Content-Length: 4611686018427387905\r\n\r\n", "refused"},
      {"length 2^64-1", post + "Content-Length: 18446744073709551615\r\n\r\nabc", "refused"},
      {"length -1", post + "Content-Length: -1\r\n\r\nabc", "refused"},
      {"length +5", post + "Content-Length: +5\r\n\r\nabcde", "refused"},
      {"length 5, 5", post + "Content-Length: 5, 5\r\n\r\nabcde", "refused"},
      {"length 5, 6", post + "Content-Length: 5, 6\r\n\r\nabcde", "refused"},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "refused"},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "refused"},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "refused"},
      {"coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", "refused"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "refused"},
      {"chunks", chunked + "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", "2 /x [hello|abc]"},
      {"chunk extension", chunked + "a;x=y\r\n0123456789\r\n0\r\n\r\n", "2 /x [0123456789]"},
      {"trailer", chunked + "2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", "2 /x [hi]"},
      {"chunk size beyond 64 bits", chunked + "ffffffffffffffff0\r\nabc\r\n0\r\n\r\n", "refused"},
      {"chunk line with a bare LF", chunked + "5\nhello\r\n0\r\n\r\n", "refused"},
      {"folded header line", "GET /x HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", "refused"},
      {"folded line with an empty first part", "GET /x HTTP/1.1\r\nX-A:\r\n b\r\n\r\n", "refused"},
      {"folded length", post + "Content-Length:\r\n 3\r\n\r\nabc", "refused"},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "refused"},
      {"NUL in the header", std::string("GET /x HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 30), "refused"},
      {"bare LF in the header", "GET /x HTTP/1.1\nHost: h\n\n", "refused"},
      {"not HTTP", "hello there\r\n\r\n", "refused"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", "0 /pot []"},
  };
}

// The same bytes in three deliveries: in one send; one byte per send, so that a read may end at
// any point of a line, number or chunk; and with a second request right behind, which shows that
// the reader stops exactly at the end of the first.
enum class Feed { kWhole, kBytes, kPipelined };

TEST(QALSysSHProtocolTest, FramingTableFedWholeInOneBytePiecesAndPipelined) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  for (Feed feed : {Feed::kWhole, Feed::kBytes, Feed::kPipelined}) {
    for (const FramingCase& c : FramingCases()) {
      SCOPED_TRACE(std::string(c.name) + " fed " +
                   (feed == Feed::kWhole ? "whole" : feed == Feed::kBytes ? "bytewise" : "pipelined"));
      // A new connection for each row, since a refusal closes it and leftover bytes of one row
      // would run into the next.
      Link link;
      std::thread writer;
      if (feed == Feed::kBytes) {
        // Sends while the main thread receives, so the reader really does meet partial input. It
        // borrows the link and the row, and so must be joined before either goes away.
        writer = std::thread([&] {
          for (char byte : c.bytes) {
            if (link.client.BasicSend(&byte, 1) != kQALSockOk) break;  // refused early: the server closed
          }
        });
      } else {
        link.Send(feed == Feed::kPipelined ? c.bytes + next : c.bytes);
      }
      auto message = link.Receive();
      EXPECT_EQ(Describe(message.get(), *link.server), c.expected);
      // Joined before ClientReadAll, so that the client socket is no longer being written by one
      // thread while another reads the refusal from it.
      if (writer.joinable()) writer.join();
      if (c.expected == "refused") {
        EXPECT_EQ(link.server->GetHandler(), -1);  // closed
        EXPECT_EQ(link.ClientReadAll(), kBadRequest);
      } else if (feed == Feed::kPipelined) {
        // Works only because Describe has already read the first body to its end. With chunks
        // still unread, the next bytes on the connection would not be a request line.
        auto second = link.Receive();
        EXPECT_EQ(Describe(second.get(), *link.server), "1 /next []");
      }
    }
  }
}

// The framing reader hands the message the fields it reads (where they lie
// in the header); the message then reads them as Parse reads the header
// text: the serialised messages are the same. Also with more such fields than
// the reader's list holds, and for an answer.
TEST(QALSysSHProtocolTest, AReceivedHeaderReadsAsParseReadsIt) {
  std::string manyFields = "POST /m?q=1 HTTP/1.1\r\n";
  // Thirty Accept lines fill the reader's list before User-Agent and Content-Length turn up. The
  // length must still be found, or the three body bytes would not be read as the body.
  for (int i = 0; i < 30; ++i) manyFields += "Accept: type/" + std::to_string(i) + "\r\n";
  manyFields += "User-Agent: late\r\nContent-Length: 3\r\n\r\nabc";
  // The mix covers names in odd case, blanks around a value, a $Version entry among the cookies,
  // repeated Cookie and Set-Cookie lines, a request without a body, and a status line with its own
  // reason text.
  const std::string cases[] = {
      "POST /p?a=1 HTTP/1.1\r\nHost: h\r\nconnection: Keep-Alive\r\nUSER-AGENT:  agent/1 \r\n"
      "Accept: a/b\r\nContent-Type: t/u\r\nCookie: s=1; $Version=1; t=2\r\nCookie: later=3\r\n"
      "Content-Length: 2\r\n\r\nhi",
      "GET /g HTTP/1.1\r\nUser-Agent: VqHttp/1.0\r\nConnection: close\r\n\r\n",
      manyFields,
      "HTTP/1.1 404 Not Here\r\nSet-Cookie: a=1; path=/p; HttpOnly\r\nSet-Cookie: b=2; Path=/\r\n"
      "Content-Type: x/y\r\nContent-Length: 4\r\n\r\nnone",
  };
  for (bool split : {false, true}) {
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40) + (split ? " (header in two reads)" : ""));
    Link link;
    // Split: the reader's parser takes the first lines before the rest comes.
    const std::size_t first = split ? bytes.size() / 2 : bytes.size();
    link.Send(bytes.substr(0, first));
    // Started in both modes to keep one flow; when everything went out in one send it returns at
    // once. The pause gives the reader time to consume the first half before the second arrives.
    std::thread rest([&] {
      if (first == bytes.size()) return;
      std::this_thread::sleep_for(50ms);
      link.client.BasicSend(bytes.data() + first, bytes.size() - first);
    });
    auto received = link.Receive();
    rest.join();
    ASSERT_NE(received, nullptr);
    QALSysHTTPRequest parsed;
    // The four added characters take in the blank line, so the header ends right where the body
    // begins. Parse is given the header's length and the total, and the body is then set by hand,
    // as the socket reader would have filled it.
    const std::size_t headerLength = bytes.find("\r\n\r\n") + 4;
    parsed.Parse(bytes.data(), headerLength, bytes.size());
    parsed.SetBody(bytes.data() + headerLength, bytes.size() - headerLength, 1);
    // ComputeSize must come first, as it tells how much room Serialize needs. Comparing the
    // written bytes covers all fields at once, including their order.
    auto serialised = [](QALSysHTTPRequest& message) {
      std::size_t size = 0;
      message.ComputeSize(&size);
      std::string text(size, '\0');
      EXPECT_EQ(message.Serialize(text.data(), text.size(), &size), 0);
      return text;
    };
    EXPECT_EQ(serialised(*received), serialised(parsed));
  }
  }
}

// A header line of 100 KiB (within the buffer) that arrives over several
// reads is read.
TEST(QALSysSHProtocolTest, ALongHeaderLineOverSeveralReadsIsRead) {
  Link link;
  // The request is 102438 bytes, below the default buffer of 131072, so it must be accepted. The
  // loop sends it as 65536 and then 36902 bytes, which leaves the long line unfinished after the
  // first send.
  const std::string bytes = "GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(100 * 1024, 'v') + "\r\n\r\n";
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      link.client.BasicSend(bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto message = link.Receive();
  writer.join();
  EXPECT_EQ(Describe(message.get(), *link.server), "1 /x []");
}

// 4611686018427387904 is 2^62, the largest length taken; the table above refuses the number one
// higher. No buffer can hold such a body, so Receive returns the message early and the body is
// read from the socket piece by piece.
TEST(QALSysSHProtocolTest, ALengthOf2To62IsAcceptedAndItsBodyStreams) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\nabc");
  auto message = link.Receive();
  ASSERT_NE(message, nullptr);
  std::uint64_t length = 0;
  message->GetBodyLength(&length);
  EXPECT_EQ(length, std::uint64_t{1} << 62);
  // Closed only now, after the message is in hand, so that the end of the connection falls within
  // the body. The three bytes that did arrive are still handed out before the failure is reported.
  link.client.Close();
  bool failed = false;
  EXPECT_EQ(Pieces(*message, *link.server, &failed), "abc");
  EXPECT_TRUE(failed);  // the peer closed long before the announced end
  // A body broken off leaves no known place where another message could start, so a further read
  // on this connection gives nothing.
  unsigned code = 0;
  EXPECT_EQ(link.Receive(&code), nullptr);
}

TEST(QALSysSHProtocolTest, ABodyIsCompletedFromLaterReads) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
  // The pause lets the header and the first four bytes arrive alone. Receive must then wait for
  // the other six, since GetBody below is given no socket to read from and still has to return all
  // ten.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    link.Send("456789");
  });
  auto message = link.Receive();
  later.join();
  ASSERT_NE(message, nullptr);
  const void* body = nullptr;
  std::uint64_t length = 0;
  ASSERT_EQ(message->GetBody(&body, &length, nullptr, 1), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(body), length), "0123456789");
}

TEST(QALSysSHProtocolTest, AShortBodyFailsTheReadAndClosesTheConnection) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
  link.client.Close();
  unsigned code = 0;
  // Four of ten bytes came before the close. The caller gets no message with a partial body: the
  // read fails as a whole, and the server end is closed as well.
  EXPECT_EQ(link.Receive(&code), nullptr);
  EXPECT_EQ(code, kQALSockReceiveFailed);
  EXPECT_EQ(link.server->GetHandler(), -1);
}

TEST(QALSysSHProtocolTest, WithoutFullReadTheBodyIsWhatCameWithTheHeader) {
  struct Case {
    const char* name;
    std::string first;  // sent before the message is read
    std::string body;   // and its body (also its length)
    std::string then;   // sent after it
    const char* next;   // the target of the next message; null: the connection has ended
  };
  const Case cases[] = {
      // The rest of a body cut short is never taken for a request.
      {"short", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", "0123", "456789GET / HTTP/1.1\r\n\r\n", nullptr},
      {"whole", "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /next HTTP/1.1\r\n\r\n", "0123456789", "",
       "/next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting belongs to the whole process. It stays on for both reads and is removed before
    // the first ASSERT, since a failing one leaves the test and would otherwise pass the setting
    // on to later tests.
    setenv("NO_FULL_READ_CONTENT_LENGTH", "1", 1);
    Link link;
    link.Send(c.first);
    auto message = link.Receive();
    // Sent only after the first message has been read; sent earlier, these bytes could arrive
    // together with the header and be counted as part of its body.
    if (!c.then.empty()) link.Send(c.then);
    auto next = link.Receive();
    unsetenv("NO_FULL_READ_CONTENT_LENGTH");
    ASSERT_NE(message, nullptr);
    const void* body = nullptr;
    std::uint64_t length = 0;
    ASSERT_EQ(message->GetBody(&body, &length, nullptr, 1), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(body), length), c.body);
    // The length is cut along with the body: 4 in the short case, although the header announced
    // 10. Code that trusts the message therefore never reads past what is there.
    message->GetBodyLength(&length);
    EXPECT_EQ(length, c.body.size());
    if (c.next == nullptr) {
      EXPECT_EQ(next, nullptr);
      EXPECT_EQ(link.server->GetHandler(), -1);
      continue;
    }
    ASSERT_NE(next, nullptr);
    char target[16];
    EXPECT_EQ(next->GetURI(target, sizeof target, nullptr, 0), 0);
    EXPECT_STREQ(target, c.next);
  }
}

TEST(QALSysSHProtocolTest, AnAnswerToHeadIsReadWithoutWaitingForABody) {
  Link link;
  // The roles are turned round: the client end now carries the protocol and the server end writes
  // raw bytes.
  AttachProtocol(link.client, 10000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";
  ASSERT_EQ(link.server->BasicSend(head.data(), head.size()), kQALSockOk);
  // The caller passes in its own message instead of null, prepared through SetMethod. The header
  // alone looks like any answer with 500 bytes to follow, so that nothing follows has to be known
  // beforehand. The read must fill this very object and return it, not a new one.
  auto* answer = new QALSysSHRequest();
  answer->SetMethod(kQALSysMethAnswer, 0x400);
  void* message = answer;
  int protocolError = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(link.client.ReceiveWithProtocol(message, protocolError), kQALSockOk);
  // Well under the 10 s transfer limit, so a reader that waited for the 500 bytes would be caught
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::unique_ptr<QALSysHTTPRequest> received(static_cast<QALSysHTTPRequest*>(message));
  ASSERT_EQ(received.get(), answer);
  std::uint64_t length = 0;
  received->GetBodyLength(&length);
  EXPECT_EQ(length, 500u);
  int status = -1;
  received->GetStatus(&status);
  // Statuses are indexes, not HTTP numbers: 0 stands for 200 OK, just as 10 gives 404 and 13 gives
  // 502 in the SendAnswer test.
  EXPECT_EQ(status, 0);
}

TEST(QALSysSHProtocolTest, TraceIsEchoedAndNoMessageIsReturned) {
  Link link;
  const std::string request = "TRACE / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(request.size(), 20u);
  link.Send(request);
  unsigned code = 1;
  // No message together with kQALSockOk means that the protocol has dealt with the request itself.
  // A server loop must carry on in this case rather than treat the null as an error, and the
  // connection stays open.
  EXPECT_EQ(link.Receive(&code), nullptr);
  EXPECT_EQ(code, kQALSockOk);
  const std::string expected = "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length:20\r\n\r\n" + request;
  EXPECT_EQ(link.ClientRead(expected.size()), expected);
  EXPECT_NE(link.server->GetHandler(), -1);
}

TEST(QALSysSHProtocolTest, APeerThatStallsWithinTheHeaderIsDroppedAtTheDeadline) {
  // One peer stops in the middle of a header name, the other before its first line is complete.
  // The 300 ms limit replaces the 10 s that Link set, and both must end as a failed read with the
  // socket closed.
  for (const std::string& partial : {std::string("GET /x HTTP/1.1\r\nHos"), std::string(20, 'a')}) {
    Link link;
    link.server->SetTransferTimeout(300);
    link.Send(partial);
    const auto start = std::chrono::steady_clock::now();
    unsigned code = 0;
    EXPECT_EQ(link.Receive(&code), nullptr);
    EXPECT_EQ(code, kQALSockReceiveFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(link.server->GetHandler(), -1);
  }
}

TEST(QALSysSHProtocolTest, AHeaderLongerThanTheBufferIsRefused) {
  // The header of just over 2000 bytes can never fit into 1024, so the reader has to refuse it
  // rather than wait for an end it has no room for. The 100 KiB line passes elsewhere because the
  // default buffer is larger.
  Link link(1024);
  std::thread writer([&] {
    const std::string request = "GET /x HTTP/1.1\r\nX-A: " + std::string(2000, 'a') + "\r\n\r\n";
    link.client.BasicSend(request.data(), request.size());
  });
  EXPECT_EQ(link.Receive(), nullptr);
  writer.join();
  EXPECT_EQ(link.ClientReadAll(), kBadRequest);
}

TEST(QALSysSHProtocolTest, BodiesAndChunksLongerThanTheBufferComeOutInPieces) {
  std::string data;
  // 5000 bytes are 1388 in hex, the chunk size written below. Repeating the alphabet makes lost,
  // doubled or swapped pieces visible in the comparison.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "one chunk" : "length");
    Link link(1024);
    std::thread writer([&] {
      const std::string request =
          chunked ? "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + data + "\r\n0\r\n\r\n"
                  : "POST /x HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + data;
      link.client.BasicSend(request.data(), request.size());
    });
    auto message = link.Receive();
    ASSERT_NE(message, nullptr);
    std::string joined;
    std::size_t largest = 0;
    while (true) {
      void* buffer = nullptr;
      std::size_t length = 0;
      ASSERT_EQ(message->Receive(link.server.get(), &buffer, 0, &length), 0);
      if (length == 0) break;
      largest = std::max(largest, length);
      joined.append(static_cast<char*>(buffer), length);
      std::free(buffer);
    }
    writer.join();
    EXPECT_EQ(joined, data);
    // Neither the announced length nor the chunk's size sets the size of a piece; the buffer does.
    // With 1024 bytes at most, the 5000 take at least five pieces, even when the peer sent them as
    // a single chunk.
    EXPECT_LE(largest, 1024u);
  }
}

TEST(QALSysSHProtocolTest, ChunkReadingThroughWaitForNextChunk) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  auto message = link.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->IsChunked(), -1);
  // Each chunk takes two steps: wait for its size line, then fetch its data. The size is known in
  // between, so the caller can provide enough room.
  ASSERT_EQ(message->WaitForNextChunk(link.server.get()), 0);
  std::uint64_t size = 0;
  ASSERT_EQ(message->GetChunkSize(&size), 0);
  EXPECT_EQ(size, 5u);
  char small[2];
  // Two bytes can't hold the five of "hello". The result 1 leaves the chunk in place, so the same
  // call with a larger buffer succeeds; after that the chunk is used up and a third call fails.
  EXPECT_EQ(message->ReadChunkData(small, sizeof small), 1);  // too small: retry with more room
  char buffer[8] = {};
  EXPECT_EQ(message->ReadChunkData(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(message->ReadChunkData(buffer, sizeof buffer), kQALSysFail);  // no current chunk
  ASSERT_EQ(message->WaitForNextChunk(link.server.get()), 0);
  ASSERT_EQ(message->ReadChunkIntoBody(), 0);
  const void* body = nullptr;
  std::uint64_t length = 0;
  message->GetBody(&body, &length, nullptr, 1);
  // Only "abc" is in the body: the first chunk went to the caller's buffer and isn't added
  // afterwards. A chunk of size 0, seen next, marks the end.
  EXPECT_EQ(std::string(static_cast<const char*>(body), length), "abc");
  ASSERT_EQ(message->WaitForNextChunk(link.server.get()), 0);
  message->GetChunkSize(&size);
  EXPECT_EQ(size, 0u);
}

TEST(QALSysSHProtocolTest, SendAnswerWritesTheHubsAnswersAndKeepsTheSocketOpen) {
  Link link;
  QALSockets* socket = link.server.get();
  unsigned error = 1;
  // With 0x1100 the answer carries no Connection line, while the next call with 0x100 writes
  // Connection: Keep-Alive. In both cases the socket stays open and the caller's pointer to it is
  // unchanged.
  ASSERT_EQ(QALSysSHSendAnswer(13, "oops", 4, nullptr, 0x1100, &socket, &error), 0);
  EXPECT_EQ(error, kQALSockOk);
  const std::string expected = "HTTP/1.1 502 Bad Gateway\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 4\r\n\r\noops";
  EXPECT_EQ(link.ClientRead(expected.size()), expected);
  EXPECT_NE(link.server->GetHandler(), -1);
  EXPECT_EQ(socket, link.server.get());

  ASSERT_EQ(QALSysSHSendAnswer(10, "Not found", 9, nullptr, 0x100, &socket, &error), 0);
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 9\r\n\r\nNot found";
  EXPECT_EQ(link.ClientRead(notFound.size()), notFound);

  // A null body with a length of 1234 writes just the header announcing that length, with no body
  // bytes after it.
  ASSERT_EQ(QALSysSHSendAnswer(0, nullptr, 1234, nullptr, 0x1500, &socket, &error), 0);
  const std::string lengthOnly = "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 1234\r\n\r\n";
  EXPECT_EQ(link.ClientRead(lengthOnly.size()), lengthOnly);

  // With flags 0 the call needs somewhere to put the message it builds: with a null pointer there
  // it fails, and with &built it hands the message over, to be deleted by the caller.
  EXPECT_EQ(QALSysSHSendAnswer(0, "x", 1, nullptr, 0, &socket, &error), kQALSysFail);
  QALSysHTTPRequest* built = nullptr;
  ASSERT_EQ(QALSysSHSendAnswer(0, "x", 1, &built, 0, &socket, &error), 0);
  ASSERT_NE(built, nullptr);
  std::size_t size = 0;
  built->ComputeSize(&size);
  EXPECT_EQ(size, std::string("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 1\r\n\r\nx").size());
  delete built;
}

TEST(QALSysSHProtocolTest, TheBufferSizeSetting) {
  struct Case {
    const char* text;
    std::size_t size;
  };
  // Unset, empty, zero, negative and non-numeric texts all fall back to the default of 131072; a
  // plain positive number is taken as it is.
  const Case cases[] = {{nullptr, 131072}, {"", 131072}, {"0", 131072}, {"abc", 131072},
                        {"-5", 131072},    {"65536", 65536}};
  for (const Case& c : cases) EXPECT_EQ(QALSysSHProtocolBufferSizeFrom(c.text), c.size) << (c.text ? c.text : "unset");
  // The environment of the test run may hold any setting, so no fixed size is expected here, just
  // the same answer from both calls.
  EXPECT_EQ(QALSysSHProtocolBufferSize(), QALSysSHProtocolBufferSize());
}

TEST(QALSysSHProtocolTest, ProtocolIdentityAndItsAnswers) {
  auto* protocol = new QALSysSHProtocol();
  EXPECT_EQ(protocol->GetProtocolId(), QALSysSHProtocolId());
  QALSysSHRequest message;
  EXPECT_EQ(protocol->CheckMessage(&message, 2), 0);
  EXPECT_EQ(protocol->CheckMessage(nullptr, 2), 1);
  EXPECT_EQ(protocol->Supports(kQALProtoFeatureNotWaitable), 1);
  EXPECT_EQ(protocol->Supports(kQALProtoFeatureWaitsItself), 1);
  EXPECT_EQ(protocol->Wait(0, 0, nullptr), 3);
  EXPECT_EQ(protocol->ExtOperation(nullptr, 1, nullptr), 3);
  unsigned flags = 0;
  char host[257] = {};
  std::uint16_t port = 0;
  // A message without a URI has no destination, which is reported as 1. Once the URI is set, the
  // host comes from it, and the port is 80 because the URI names none.
  EXPECT_EQ(protocol->GetDestination(nullptr, &message, flags, host, port), 1);  // neither host nor port
  message.SetURI("http://example.test/x");
  EXPECT_EQ(protocol->GetDestination(nullptr, &message, flags, host, port), 0);
  EXPECT_STREQ(host, "example.test");
  EXPECT_EQ(port, 80);
  EXPECT_EQ(flags & kQALProtoConnectFirst, kQALProtoConnectFirst);
  EXPECT_EQ(message.ShReserved46(), kQALSysFail);
  EXPECT_EQ(message.ShReserved49(), kQALSysFail);
  protocol->Release();
}

TEST(QALSysSHProtocolTest, SendOverAConnectionItMakesAndReadsTheAnswer) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  const unsigned port = connector.GetPort();
  // Declare has already bound the port, so the client may connect before this thread reaches
  // Accept. A failing ASSERT in here ends the thread's function only, not the test.
  std::thread server([&] {
    std::unique_ptr<QALSockets> accepted;
    ASSERT_EQ(connector.Accept(&accepted), kQALSockOk);
    AttachProtocol(*accepted, 10000);
    void* message = nullptr;
    int protocolError = 0;
    ASSERT_EQ(accepted->ReceiveWithProtocol(message, protocolError), kQALSockOk);
    std::unique_ptr<QALSysHTTPRequest> request(static_cast<QALSysHTTPRequest*>(message));
    char target[64];
    std::size_t needed = 0;
    request->GetURI(target, sizeof target, &needed, kQALSysUriWithQuery);
    QALSockets* socket = accepted.get();
    const std::string body = std::string("seen ") + target;
    QALSysSHSendAnswer(0, body.data(), body.size(), nullptr, 0x1100, &socket, nullptr);
  });
  QALSysSHRequest request;
  request.SetMethod(kQALSysMethGet);
  request.SetURI(("http://127.0.0.1:" + std::to_string(port) + "/ping?x=1").c_str());
  request.ResetHeaderFlag(0);
  QALSysHTTPRequest* answer = nullptr;
  unsigned error = 1;
  ASSERT_EQ(QALSysSHRequest::Send(&request, 0x200, &answer, nullptr, &error), 0);
  server.join();
  // Takes ownership before the checks, so that the answer is released even if one of them leaves
  // the test.
  std::unique_ptr<QALSysHTTPRequest> owned(answer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(error, kQALSockOk);
  const void* body = nullptr;
  std::uint64_t length = 0;
  answer->GetBody(&body, &length, nullptr, 1);
  EXPECT_EQ(std::string(static_cast<const char*>(body), length), "seen /ping?x=1");
  EXPECT_TRUE(QALSysSHOpenSockets::Instance().TakeAll().empty());  // the socket it made is gone

  QALSysSHRequest nowhere;
  nowhere.SetMethod(kQALSysMethGet);
  // Nothing is expected to listen on port 1, so connecting fails. Send must report this both by
  // its result and through the error value.
  nowhere.SetURI("http://127.0.0.1:1/x");
  EXPECT_EQ(QALSysSHRequest::Send(&nowhere, 0, nullptr, nullptr, &error), kQALSysFail);
  EXPECT_NE(error, kQALSockOk);
}

}  // namespace

namespace {

// A script in a fresh temporary folder, removed with the object.
struct Script {
  std::string path;
  Script(const std::string& name, const std::string& text) {
    // A writable array, because mkdtemp replaces the X characters in place. The folder is unique
    // to each object, so files placed beside the script, such as the port file further down,
    // vanish with it.
    char folder[] = "/tmp/qal_sh_peer_XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    path = std::string(folder) + "/" + name;
    std::ofstream(path) << text;
  }
  ~Script() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
};

// Python's http.client as the peer: it sends requests (one with a chunked
// body) on one keep-alive connection and prints what it read of each answer.
constexpr char kClientScript[] = R"PY(
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=20)
def show(r):
    body = r.read()
    print(json.dumps({"status": r.status, "reason": r.reason, "version": r.version,
                      "headers": [[k, v] for k, v in r.getheaders()], "body": body.decode()}, sort_keys=True))
for path in ["/plain", "/reason", "/chunked"]:
    c.request("GET", path)
    show(c.getresponse())
c.request("POST", "/echo", body="abc" * 1000, headers={"Content-Type": "text/plain"})
show(c.getresponse())
c.request("POST", "/echo", body=iter([b"hello ", b"chunked ", b"world"]), encode_chunked=True)
show(c.getresponse())
)PY";

// Our tiny server: answers each request on the connection as the test says.
void ServeForPeer(QALSocketConnector& connector, int requests, std::vector<std::string>& seen) {
  std::unique_ptr<QALSockets> accepted;
  ASSERT_EQ(connector.Accept(&accepted), kQALSockOk);
  AttachProtocol(*accepted, 20000);
  // The count must match what the client script sends: with more, the last read would find the
  // connection ended; with fewer, the script would miss answers. The list is filled on the server
  // thread and may be read only after the join.
  for (int i = 0; i < requests; ++i) {
    void* received = nullptr;
    int protocolError = 0;
    ASSERT_EQ(accepted->ReceiveWithProtocol(received, protocolError), kQALSockOk);
    std::unique_ptr<QALSysHTTPRequest> request(static_cast<QALSysHTTPRequest*>(received));
    ASSERT_NE(request, nullptr);
    char target[256];
    std::size_t needed = 0;
    request->GetURI(target, sizeof target, &needed, kQALSysUriWithQuery);
    const std::string path = target;
    seen.push_back(path);
    QALSockets* socket = accepted.get();
    if (path == "/plain") {
      QALSysSHSendAnswer(0, "hello world", 11, nullptr, 0x100, &socket, nullptr);
    } else if (path == "/reason") {
      QALSysSHRequest answer;
      answer.SetMethod(kQALSysMethAnswer);
      // Index 2 is sent as 202, and SetReason replaces the usual text, so the peer must see "Taken
      // In". Header 3 comes out as Content-Type.
      answer.SetStatus(2);
      answer.SetReason("Taken In");
      answer.SetHeader(3, "text/plain; charset=utf-8");
      answer.SetBody("{}", 2, 1);
      int error = 0;
      ASSERT_EQ(accepted->SendWithProtocol(&answer, error), kQALSockOk);
    } else if (path == "/chunked") {
      const char* pieces[] = {"first piece ", "second ", "last"};
      // Three messages form a single answer: mode 1 opens it and carries the header, mode 2
      // continues it and mode 3 ends it. Without the last one the peer would keep waiting for the
      // closing chunk.
      for (int mode = 1; mode <= 3; ++mode) {
        QALSysSHRequest piece;
        piece.SetMethod(kQALSysMethAnswer);
        piece.SetStatus(0);
        piece.SetTransferMode(mode, 0);
        piece.SetBody(pieces[mode - 1], std::strlen(pieces[mode - 1]), 1);
        int error = 0;
        ASSERT_EQ(accepted->SendWithProtocol(&piece, error), kQALSockOk);
      }
    } else {
      // The body is read before answering, which also brings the connection to the start of the
      // next request. Pieces puts "|" between chunks, and the loop takes it out again; the bodies
      // this client sends contain none of their own.
      const std::string body = Pieces(*request, *accepted);
      std::string joined;
      for (char c : body) {
        if (c != '|') joined += c;
      }
      QALSysSHSendAnswer(0, joined.data(), joined.size(), nullptr, 0x100, &socket, nullptr);
    }
  }
}

TEST(QALSysSHProtocolPeerTest, PythonsHttpClientReadsOurAnswersAndWeReadItsRequests) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  std::vector<std::string> seen;
  std::thread server([&] { ServeForPeer(connector, 5, seen); });
  const Script client("client.py", kClientScript);
  const std::string& script = client.path;
  // Blocks until the script has ended, so the server has to run on its own thread. Redirecting
  // stderr puts a Python traceback into the compared text, where a failure can be read.
  const std::string out =
      platform::testing::CommandOutput("python3 " + script + " " + std::to_string(connector.GetPort()) + " 2>&1");
  server.join();
  const std::string expected =
      R"({"body": "hello world", "headers": [["Connection", "Keep-Alive"], ["User-Agent", "VqHttp/1.0"], ["Content-Length", "11"]], "reason": "OK", "status": 200, "version": 11})"
      "\n"
      R"({"body": "{}", "headers": [["Connection", "Keep-Alive"], ["User-Agent", "VqHttp/1.0"], ["Content-Type", "text/plain; charset=utf-8"], ["Content-Length", "2"]], "reason": "Taken In", "status": 202, "version": 11})"
      "\n"
      R"({"body": "first piece second last", "headers": [["Connection", "Keep-Alive"], ["User-Agent", "VqHttp/1.0"], ["Transfer-Encoding", "chunked"]], "reason": "OK", "status": 200, "version": 11})"
      "\n"
      R"({"body": ")" + std::string(3000, 'x') + R"(", "headers": [["Connection", "Keep-Alive"], ["User-Agent", "VqHttp/1.0"], ["Content-Length", "3000"]], "reason": "OK", "status": 200, "version": 11})"
      "\n"
      R"({"body": "hello chunked world", "headers": [["Connection", "Keep-Alive"], ["User-Agent", "VqHttp/1.0"], ["Content-Length", "19"]], "reason": "OK", "status": 200, "version": 11})"
      "\n";
  std::string wanted = expected;
  const std::string abc = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "abc";
    return s;
  }();
  // The literal holds 3000 x characters where the echoed body belongs; they are swapped for "abc"
  // a thousand times, which has the same length and so agrees with the Content-Length of 3000
  // beside it.
  wanted.replace(wanted.find(std::string(3000, 'x')), 3000, abc);
  EXPECT_EQ(out, wanted);
  EXPECT_EQ(seen, (std::vector<std::string>{"/plain", "/reason", "/chunked", "/echo", "/echo"}));
}

// Python's http.server as the peer: it parses our requests and answers with
// what it read, as JSON; chunked bodies are decoded by the handler.
constexpr char kServerScript[] = R"PY(
import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        if self.headers.get("Transfer-Encoding", "") == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                data = self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
                body += data
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        out = json.dumps({"method": self.command, "path": self.path, "version": self.request_version,
                          "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode()},
                         sort_keys=True).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.timeout = 20
for _ in range(int(sys.argv[2])):
    server.handle_request()
)PY";

// Copies the body out and leaves the message with the caller. A missing answer gives a text of its
// own, so the failed comparison shows which of the two it was.
std::string BodyOf(QALSysHTTPRequest* message) {
  if (message == nullptr) return "(no answer)";
  const void* body = nullptr;
  std::uint64_t length = 0;
  message->GetBody(&body, &length, nullptr, 1);
  return body != nullptr ? std::string(static_cast<const char*>(body), length) : "";
}

TEST(QALSysSHProtocolPeerTest, PythonsHttpServerParsesOurRequests) {
  const Script server("server.py", kServerScript);
  const std::string& script = server.path;
  const std::string portFile = script + ".port";
  // The 3 is the number of connections the script serves before it exits: one each for GET, POST
  // and the chunked PUT. It takes them one after another, so each must end before the next is
  // served.
  platform::ProcessHandle python = platform::testing::StartProgram({"/usr/bin/env", "python3", script, portFile, "3"});
  std::string portText;
  // Polls for up to 10 s, 2000 times 5 ms. The script writes the port under another name and then
  // renames the file, so a half-written number is never read here.
  for (int i = 0; i < 2000 && portText.empty(); ++i) {
    std::ifstream(portFile) >> portText;
    if (portText.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(portText.empty());
  const std::string base = "http://127.0.0.1:" + portText;

  QALSysSHRequest get;
  get.SetMethod(kQALSysMethGet);
  get.SetURI((base + "/a/b?c=1&d=2").c_str());
  get.SetHeader(1, "*/*");
  get.ResetHeaderFlag(0);
  QALSysHTTPRequest* answer = nullptr;
  unsigned error = 0;
  ASSERT_EQ(QALSysSHRequest::Send(&get, 0x200, &answer, nullptr, &error), 0) << error;
  // The peer reports the headers as it parsed them, in order. A GET without a body still carries
  // Content-Length: 0, and SetHeader(1) shows up as Accept.
  EXPECT_EQ(BodyOf(answer),
            R"({"body": "", "headers": [["Host", "127.0.0.1:)" + portText +
                R"("], ["User-Agent", "VqHttp/1.0"], ["Accept", "*/*"], ["Content-Length", "0"]], "method": "GET", "path": "/a/b?c=1&d=2", "version": "HTTP/1.1"})");
  delete answer;

  QALSysSHRequest post;
  post.SetMethod(kQALSysMethPost);
  post.SetURI((base + "/p").c_str());
  post.SetHeader(3, "application/json");
  post.SetBody("{\"k\": 1}", 8, 1);
  post.ResetHeaderFlag(0);
  // Cleared because it still holds the pointer deleted above.
  answer = nullptr;
  ASSERT_EQ(QALSysSHRequest::Send(&post, 0x200, &answer, nullptr, &error), 0) << error;
  EXPECT_EQ(BodyOf(answer),
            R"({"body": "{\"k\": 1}", "headers": [["Host", "127.0.0.1:)" + portText +
                R"("], ["User-Agent", "VqHttp/1.0"], ["Content-Type", "application/json"], ["Content-Length", "8"]], "method": "POST", "path": "/p", "version": "HTTP/1.1"})");
  delete answer;

  // A chunked request in three pieces (modes 1, 2, 3) on one socket.
  QALSockets socket;
  AttachProtocol(socket);
  const char* pieces[] = {"one ", "two ", "three"};
  for (int mode = 1; mode <= 3; ++mode) {
    QALSysSHRequest piece;
    piece.SetMethod(kQALSysMethPut);
    piece.SetURI((base + "/c").c_str());
    piece.ResetHeaderFlag(0);
    // With flag 2 cleared as well, User-Agent is missing from the headers expected below; GET and
    // POST clear only flag 0 and still show it.
    piece.ResetHeaderFlag(2);
    piece.SetTransferMode(mode, 0);
    piece.SetBody(pieces[mode - 1], std::strlen(pieces[mode - 1]), 1);
    int protocolError = 0;
    // Only the first piece connects; the other two travel on the same socket, or the peer would
    // see three unfinished requests. The destination comes from the URI of the piece.
    if (mode == 1) {
      ASSERT_EQ(socket.ConnectWithProtocol(&piece, protocolError), kQALSockOk);
    }
    ASSERT_EQ(socket.SendWithProtocol(&piece, protocolError), kQALSockOk);
  }
  void* received = nullptr;
  int protocolError = 0;
  ASSERT_EQ(socket.ReceiveWithProtocol(received, protocolError), kQALSockOk);
  std::unique_ptr<QALSysHTTPRequest> chunkedAnswer(static_cast<QALSysHTTPRequest*>(received));
  EXPECT_EQ(BodyOf(chunkedAnswer.get()),
            R"({"body": "one two three", "headers": [["Host", "127.0.0.1:)" + portText +
                R"("], ["Transfer-Encoding", "chunked"]], "method": "PUT", "path": "/c", "version": "HTTP/1.1"})");
  socket.Close();  // the server's last request ends with our connection
  EXPECT_EQ(platform::testing::ExitCodeOf(python), 0u);
}

}  // namespace

namespace {

// A raw-socket client (Python, in place of nc) against a tiny server that
// runs this protocol on an accepted socket and answers with
// QALSysSHSendAnswer as the hub's connection loop does.
constexpr char kRawClientScript[] = R"PY(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n")
time.sleep(0.2)
s.sendall(b"POST /p HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello")
time.sleep(0.2)
s.sendall(b" world")
time.sleep(0.2)
s.sendall(b"TRACE / HTTP/1.1\r\n\r\n")
time.sleep(0.2)
s.sendall(b"BREW /pot HTTP/1.1\r\n\r\n")
time.sleep(0.2)
s.sendall(b"this is not http\r\n\r\n")
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode())
)PY";

TEST(QALSysSHProtocolPeerTest, ARawClientGetsTheAnswersThePartsGive) {
  QALSocketConnector connector(0, 10, kQALFamilyIPv4);
  ASSERT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
  int served = 0;
  std::thread server([&] {
    std::unique_ptr<QALSockets> accepted;
    ASSERT_EQ(connector.Accept(&accepted), kQALSockOk);
    AttachProtocol(*accepted, 20000);
    // One connection carries all requests. The loop ends when a read fails, which the last,
    // unparsable request brings about: the protocol answers that one itself and closes, and the
    // close lets the client's reading loop finish.
    while (accepted->GetHandler() != -1) {
      void* received = nullptr;
      int protocolError = 0;
      if (accepted->ReceiveWithProtocol(received, protocolError) != kQALSockOk) break;
      std::unique_ptr<QALSysHTTPRequest> request(static_cast<QALSysHTTPRequest*>(received));
      if (!request) continue;  // TRACE was echoed
      ++served;
      QALSockets* socket = accepted.get();
      int method = 0;
      request->GetMethodIndex(&method);
      // An unknown method such as BREW arrives as a proper message, so refusing it is left to this
      // loop. Its 400 keeps the connection open, which the client needs for what it sends next.
      if (method == kQALSysMethNone) {
        const std::string body = "Bad request or unsupported method";
        QALSysSHSendAnswer(7, body.data(), body.size(), nullptr, 0x100, &socket, nullptr);
        continue;
      }
      char target[256];
      std::size_t needed = 0;
      request->GetURI(target, sizeof target, &needed, kQALSysUriWithQuery);
      // The client sends "hello" and " world" in separate writes, yet they appear without "|"
      // between them, because the body is completed before the message is handed over.
      std::string body = std::string(request->GetMethod()) + " " + target + " " + Pieces(*request, *accepted);
      QALSysSHSendAnswer(0, body.data(), body.size(), nullptr, 0x1100, &socket, nullptr);
    }
  });
  const Script raw("raw.py", kRawClientScript);
  const std::string& script = raw.path;
  const std::string out =
      platform::testing::CommandOutput("python3 " + script + " " + std::to_string(connector.GetPort()) + " 2>&1");
  server.join();
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 11\r\n\r\nGET /a?b=1 "
            "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 19\r\n\r\nPOST /p hello world"
            "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length:20\r\n\r\nTRACE / HTTP/1.1\r\n\r\n"
            "HTTP/1.1 400 Bad Request\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 33\r\n\r\n"
            "Bad request or unsupported method" +
                kBadRequest);
  // GET, POST and BREW are counted. The echoed TRACE yields no message, and the text that isn't
  // HTTP ends the loop before the count.
  EXPECT_EQ(served, 3);
}

// The pieces handed out for a 200 MiB body equal what was sent while the
// process grows by far less than the body. Runs in a child process with a
// small allocator quarantine, so that freed pieces are not counted.
using platform::testing::ResidentBytes;

std::string Sha256Hex(EVP_MD_CTX* context) {
  // 32 bytes is the size of a SHA-256 digest, and the three characters below hold two hex digits
  // and the terminating NUL. Finishing the digest ends the context's use for this data, so call
  // this once; the caller still frees the context.
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Left out of ordinary runs by its prefix and started by the test below, which names it in its
// filter. Other tests in the same process would blur the memory figures.
TEST(QALSysSHProtocolTest, DISABLED_A200MiBBodyInBoundedMemory) {
  constexpr std::size_t kBody = 200u << 20;
  Link link;
  std::string sentHash;
  std::thread writer([&] {
    const std::string head = "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    link.client.BasicSend(head.data(), head.size());
    std::string block(1 << 20, '\0');
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::size_t sent = 0, round = 0; sent < kBody; sent += block.size(), ++round) {
      // Changing one byte in every 4096 is cheap but still makes each block its own: round times
      // 31 differs modulo 256 for all 200 rounds. A block lost, repeated or out of order therefore
      // changes the hash.
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(round * 31 + i / 4096);
      EVP_DigestUpdate(context, block.data(), block.size());
      if (link.client.BasicSend(block.data(), block.size()) != kQALSockOk) break;
    }
    sentHash = Sha256Hex(context);
    EVP_MD_CTX_free(context);
  });
  auto message = link.Receive();
  ASSERT_NE(message, nullptr);
  // Measured once the message has arrived, so the connection and its buffers are already part of
  // the baseline and only growth during the body counts.
  const std::size_t before = ResidentBytes();
  std::size_t peak = before;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::size_t total = 0;
  while (true) {
    void* piece = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(message->Receive(link.server.get(), &piece, 0, &length), 0);
    if (length == 0) break;
    EVP_DigestUpdate(context, piece, length);
    total += length;
    std::free(piece);
    // True when this piece has just reached or crossed a multiple of 16 MiB, because the remainder
    // is then smaller than the piece. With a piece of 65536 that ends 1000 bytes past the mark,
    // 1000 < 65536 holds. Memory is thus sampled about a dozen times and not for every piece.
    if ((total & ((16u << 20) - 1)) < length) peak = std::max(peak, ResidentBytes());
  }
  writer.join();
  EXPECT_EQ(total, kBody);
  EXPECT_EQ(Sha256Hex(context), sentHash);
  EVP_MD_CTX_free(context);
  peak = std::max(peak, ResidentBytes());
  // The peak starts at the baseline and only rises, so the unsigned difference can't wrap. The
  // limit of 32 MiB is less than a sixth of the body, so holding the body in memory would break
  // it.
  EXPECT_LT(peak - before, 32u << 20) << "grew by " << (peak - before);
}

TEST(QALSysSHProtocolTest, A200MiBBodyComesOutInPiecesInBoundedMemory) {
  // The link is resolved here because /proc/self/exe would mean env itself once env is running.
  // The allocator reads its options at start-up, hence the new process. Keep the filter in step
  // with the disabled test's name: by default a run that selects no test also exits with 0.
  platform::ProcessHandle child = platform::testing::StartProgram(
      {"/usr/bin/env", "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0", std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_also_run_disabled_tests", "--gtest_filter=QALSysSHProtocolTest.DISABLED_A200MiBBodyInBoundedMemory"});
  EXPECT_EQ(platform::testing::ExitCodeOf(child), 0u);
}

}  // namespace
