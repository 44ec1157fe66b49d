#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0MT.m/qal_sys_sh_open_sockets.h"
#include "platform/process_test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 11\r\n\r\nBad request";

// One loopback connection: the accepted end carries the SH protocol, the
// client end is a plain socket the test writes raw bytes on.
struct Link {
  QALSocketConnector connector{0, 10, kQALFamilyIPv4};
  QALSockets client;
  std::unique_ptr<QALSockets> server;

  explicit Link(std::size_t bufferSize = 131072) {
    EXPECT_EQ(connector.Declare("127.0.0.1"), kQALSockOk);
    EXPECT_EQ(client.Connect(static_cast<std::uint16_t>(connector.GetPort()), "127.0.0.1"), kQALSockOk);
    EXPECT_EQ(connector.Accept(&server), kQALSockOk);
    auto* protocol = new QALSysSHProtocol(bufferSize);
    server->SetExternalProtocol(protocol);
    protocol->Release();
    server->SetTransferTimeout(10000);
    client.SetTransferTimeout(10000);
  }

  void Send(std::string_view bytes) { ASSERT_EQ(client.BasicSend(bytes.data(), bytes.size()), kQALSockOk); }

  // One message from the server end (null when the read failed).
  std::unique_ptr<QALSysHTTPRequest> Receive(unsigned* code = nullptr) {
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
      std::size_t length = sizeof buffer;
      const unsigned result = client.BasicReceive2(buffer, length, 0);
      if (result != kQALSockOk && result != kQALSockShort) break;
      all.append(buffer, length);
    }
    return all;
  }

  // Exactly `count` bytes at the client end.
  std::string ClientRead(std::size_t count) {
    std::string bytes(count, '\0');
    EXPECT_EQ(client.BasicReceive(bytes.data(), count, 0), kQALSockOk);
    return bytes;
  }
};

// Every body piece of a received message, joined by "|".
std::string Pieces(QALSysHTTPRequest& message, QALSockets& socket, bool* failed = nullptr) {
  std::string all;
  for (int i = 0; i < 100000; ++i) {
    void* buffer = nullptr;
    std::size_t length = 0;
    if (message.Receive(&socket, &buffer, 0, &length) != 0) {
      if (failed != nullptr) *failed = true;
      break;
    }
    if (buffer == nullptr || length == 0) break;
    if (!all.empty()) all += "|";
    all.append(static_cast<char*>(buffer), length);
    std::free(buffer);
  }
  return all;
}

// A received message told in one line: method index, target, body pieces.
std::string Describe(QALSysHTTPRequest* message, QALSockets& socket) {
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

struct FramingCase {
  const char* name;
  std::string bytes;
  std::string expected;  // Describe(), or "refused"
};

std::vector<FramingCase> FramingCases() {
  const std::string post = "POST /x HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  return {
      {"no body", "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "1 /x?a=1 []"},
      {"length 0", post + "Content-Length: 0\r\n\r\n", "2 /x []"},
      {"length 10", post + "Content-Length: 10\r\n\r\n0123456789", "2 /x [0123456789]"},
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
      {"NUL in the header", std::string("GET /x HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 30), "refused"},
      {"bare LF in the header", "GET /x HTTP/1.1\nHost: h\n\n", "refused"},
      {"not HTTP", "hello there\r\n\r\n", "refused"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", "0 /pot []"},
  };
}

enum class Feed { kWhole, kBytes, kPipelined };

TEST(QALSysSHProtocolTest, FramingTableFedWholeInOneBytePiecesAndPipelined) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  for (Feed feed : {Feed::kWhole, Feed::kBytes, Feed::kPipelined}) {
    for (const FramingCase& c : FramingCases()) {
      SCOPED_TRACE(std::string(c.name) + " fed " +
                   (feed == Feed::kWhole ? "whole" : feed == Feed::kBytes ? "bytewise" : "pipelined"));
      Link link;
      std::thread writer;
      if (feed == Feed::kBytes) {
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
      if (writer.joinable()) writer.join();
      if (c.expected == "refused") {
        EXPECT_EQ(link.server->GetHandler(), -1);  // closed
        EXPECT_EQ(link.ClientReadAll(), kBadRequest);
      } else if (feed == Feed::kPipelined) {
        auto second = link.Receive();
        EXPECT_EQ(Describe(second.get(), *link.server), "1 /next []");
      }
    }
  }
}

TEST(QALSysSHProtocolTest, ALengthOf2To62IsAcceptedAndItsBodyStreams) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\nabc");
  auto message = link.Receive();
  ASSERT_NE(message, nullptr);
  std::uint64_t length = 0;
  message->GetBodyLength(&length);
  EXPECT_EQ(length, std::uint64_t{1} << 62);
  link.client.Close();
  bool failed = false;
  EXPECT_EQ(Pieces(*message, *link.server, &failed), "abc");
  EXPECT_TRUE(failed);  // the peer closed long before the announced end
  unsigned code = 0;
  EXPECT_EQ(link.Receive(&code), nullptr);
}

TEST(QALSysSHProtocolTest, ABodyIsCompletedFromLaterReads) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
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
  EXPECT_EQ(link.Receive(&code), nullptr);
  EXPECT_EQ(code, kQALSockReceiveFailed);
  EXPECT_EQ(link.server->GetHandler(), -1);
}

TEST(QALSysSHProtocolTest, WithoutFullReadTheBodyIsWhatCameWithTheHeaderAndTheConnectionEnds) {
  setenv("NO_FULL_READ_CONTENT_LENGTH", "1", 1);
  Link link;
  link.Send("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
  auto message = link.Receive();
  unsetenv("NO_FULL_READ_CONTENT_LENGTH");
  ASSERT_NE(message, nullptr);
  const void* body = nullptr;
  std::uint64_t length = 0;
  ASSERT_EQ(message->GetBody(&body, &length, nullptr, 1), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(body), length), "0123");
  message->GetBodyLength(&length);
  EXPECT_EQ(length, 4u);
  link.Send("456789GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(link.Receive(), nullptr);  // the rest is never taken for a request
  EXPECT_EQ(link.server->GetHandler(), -1);
}

TEST(QALSysSHProtocolTest, AnAnswerToHeadIsReadWithoutWaitingForABody) {
  Link link;
  auto* protocol = new QALSysSHProtocol();
  link.client.SetExternalProtocol(protocol);
  protocol->Release();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";
  ASSERT_EQ(link.server->BasicSend(head.data(), head.size()), kQALSockOk);
  auto* answer = new QALSysSHRequest();
  answer->SetMethod(kQALSysMethAnswer, 0x400);
  void* message = answer;
  int protocolError = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(link.client.ReceiveWithProtocol(message, protocolError), kQALSockOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::unique_ptr<QALSysHTTPRequest> received(static_cast<QALSysHTTPRequest*>(message));
  ASSERT_EQ(received.get(), answer);
  std::uint64_t length = 0;
  received->GetBodyLength(&length);
  EXPECT_EQ(length, 500u);
  int status = -1;
  received->GetStatus(&status);
  EXPECT_EQ(status, 0);
}

TEST(QALSysSHProtocolTest, TraceIsEchoedAndNoMessageIsReturned) {
  Link link;
  const std::string request = "TRACE / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(request.size(), 20u);
  link.Send(request);
  unsigned code = 1;
  EXPECT_EQ(link.Receive(&code), nullptr);
  EXPECT_EQ(code, kQALSockOk);
  const std::string expected = "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length:20\r\n\r\n" + request;
  EXPECT_EQ(link.ClientRead(expected.size()), expected);
  EXPECT_NE(link.server->GetHandler(), -1);
}

TEST(QALSysSHProtocolTest, APeerThatStallsWithinTheHeaderIsDroppedAtTheDeadline) {
  for (const std::string partial : {std::string("GET /x HTTP/1.1\r\nHos"), std::string(20, 'a')}) {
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
    EXPECT_LE(largest, 1024u);
  }
}

TEST(QALSysSHProtocolTest, ChunkReadingThroughWaitForNextChunk) {
  Link link;
  link.Send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  auto message = link.Receive();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->IsChunked(), -1);
  ASSERT_EQ(message->WaitForNextChunk(link.server.get()), 0);
  std::uint64_t size = 0;
  ASSERT_EQ(message->GetChunkSize(&size), 0);
  EXPECT_EQ(size, 5u);
  char small[2];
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
  EXPECT_EQ(std::string(static_cast<const char*>(body), length), "abc");
  ASSERT_EQ(message->WaitForNextChunk(link.server.get()), 0);
  message->GetChunkSize(&size);
  EXPECT_EQ(size, 0u);
}

TEST(QALSysSHProtocolTest, SendAnswerWritesTheHubsAnswersAndKeepsTheSocketOpen) {
  Link link;
  QALSockets* socket = link.server.get();
  unsigned error = 1;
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

  ASSERT_EQ(QALSysSHSendAnswer(0, nullptr, 1234, nullptr, 0x1500, &socket, &error), 0);
  const std::string lengthOnly = "HTTP/1.1 200 OK\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 1234\r\n\r\n";
  EXPECT_EQ(link.ClientRead(lengthOnly.size()), lengthOnly);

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
  const Case cases[] = {{nullptr, 131072}, {"", 131072}, {"0", 131072}, {"abc", 131072},
                        {"-5", 131072},    {"65536", 65536}};
  for (const Case& c : cases) EXPECT_EQ(QALSysSHProtocolBufferSizeFrom(c.text), c.size) << (c.text ? c.text : "unset");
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
  std::thread server([&] {
    std::unique_ptr<QALSockets> accepted;
    ASSERT_EQ(connector.Accept(&accepted), kQALSockOk);
    auto* protocol = new QALSysSHProtocol();
    accepted->SetExternalProtocol(protocol);
    protocol->Release();
    accepted->SetTransferTimeout(10000);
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
  nowhere.SetURI("http://127.0.0.1:1/x");
  EXPECT_EQ(QALSysSHRequest::Send(&nowhere, 0, nullptr, nullptr, &error), kQALSysFail);
  EXPECT_NE(error, kQALSockOk);
}

}  // namespace
