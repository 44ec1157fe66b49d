#include "Sysweld/KX0HTTP.m/qal_http_sock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"

namespace {

using http_testing::PythonPeer;

constexpr const char* kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Connects a socket to the peer (receive time-out `timeoutMs`) and sends the
// request.
void ConnectAndAsk(QALHttpSock& sock, std::uint16_t port, int timeoutMs = 10000) {
  ASSERT_EQ(sock.SetOptions(kQALHttpSockReceiveTimeout, &timeoutMs, 4), 0);
  ASSERT_EQ(sock.SetOptions(kQALHttpSockConnectTimeout, &timeoutMs, 4), 0);
  ASSERT_EQ(sock.Connect("127.0.0.1", port, nullptr, 0, 0), 0);
  ASSERT_EQ(sock.Send(kRequest, std::strlen(kRequest)), static_cast<long>(std::strlen(kRequest)));
}

// Reads a chunked body piece by piece (flag 0x1000) to its end.
ZYLSysResult ReadChunked(QALHttpSock& sock, std::string& body) {
  for (;;) {
    char piece[4097];
    std::size_t length = 4096;
    char* pointer = piece;
    const ZYLSysResult result = sock.GetBody(0x1001, length, pointer);
    if (result != 0) return result;
    if (length == 0) return 0;
    body.append(piece, length);
  }
}

TEST(QALHttpSock, AnswersByLengthChunksAndConnectionEnd) {
  struct Row {
    const char* name;
    const char* pieces;  // Python list of bytes
    const char* kind;    // "length", "chunked", "end"
    std::string body;    // expected
    ZYLSysResult result;
  };
  const std::string big(200000, 'b');
  const Row rows[] = {
      {"header and body in one segment", "[b'HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello']", "length",
       "hello", 0},
      {"header split, body later",
       "[b'HTTP/1.1 200 OK\\r\\nContent-Len', b'gth: 5\\r\\n\\r', b'\\n', b'he', b'llo']", "length", "hello", 0},
      {"bare line feeds", "[b'HTTP/1.1 200 OK\\nContent-Length: 2\\n\\nok']", "length", "ok", 0},
      {"eight of ten bytes, then the end", "[b'HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\n12345678']",
       "length", "12345678", 0},
      {"one chunk and the last chunk",
       "[b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n']", "chunked",
       "hello", 0},
      {"chunks cut anywhere, extension",
       "[b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n3;x=1\\r', b'\\nabc\\r\\nA\\r\\n01234',"
       " b'56789\\r', b'\\n0\\r\\n', b'\\r\\n']",
       "chunked", "abc0123456789", 0},
      {"chunk size without digits", "[b'HTTP/1.1 200 OK\\r\\n\\r\\nzz\\r\\nab\\r\\n0\\r\\n\\r\\n']", "chunked", "", -12},
      {"chunk size overflowing", "[b'HTTP/1.1 200 OK\\r\\n\\r\\nffffffffffffffffff\\r\\nab\\r\\n']", "chunked", "", -12},
      {"chunk size without CRLF", "[b'HTTP/1.1 200 OK\\r\\n\\r\\n2']", "chunked", "", -12},
      {"chunk cut by the end", "[b'HTTP/1.1 200 OK\\r\\n\\r\\n10\\r\\nabc']", "chunked", "", -12},
      {"chunk without CRLF after it", "[b'HTTP/1.1 200 OK\\r\\n\\r\\n2\\r\\nabXY0\\r\\n\\r\\n']", "chunked", "", -12},
      {"body to the connection's end", "[b'HTTP/1.1 200 OK\\r\\n\\r\\n' + b'b' * 200000]", "end", big, 0},
      {"empty body to the end", "[b'HTTP/1.1 200 OK\\r\\n\\r\\n']", "end", "", 0},
  };
  http_testing::ScratchFolder folder;
  std::string spec = "[";
  for (const Row& row : rows) spec += std::string("{'pieces': ") + row.pieces + "},";
  PythonPeer peer(folder, spec + "]");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QALHttpSock sock(1);
    ConnectAndAsk(sock, peer.Port());
    char* header = nullptr;
    std::size_t headerLength = 0;
    ASSERT_GT(sock.GetResponseHeader(header, headerLength), 0);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(std::strlen(header), headerLength);
    EXPECT_EQ(std::string(header, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(std::string(header).ends_with("\r\n\r\n") || std::string(header).ends_with("\n\n")) << header;
    std::free(header);
    std::string body;
    ZYLSysResult result = 0;
    if (std::strcmp(row.kind, "length") == 0) {
      sock.SetExpectedLength(row.name[0] == 'e' ? 10 : static_cast<std::int64_t>(row.body.size()));
      std::size_t length = 10;
      char* buffer = static_cast<char*>(std::malloc(length + 1));
      result = sock.GetBody(0, length, buffer);
      body.assign(buffer, length);
      std::free(buffer);
    } else if (std::strcmp(row.kind, "chunked") == 0) {
      result = ReadChunked(sock, body);
    } else {
      std::size_t length = 0;
      char* buffer = static_cast<char*>(std::malloc(kQALHttpSockBufferSize + 1));
      result = sock.GetBody(0, length, buffer);
      body.assign(buffer, length);
      std::free(buffer);
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(body.size(), row.body.size());
    EXPECT_TRUE(body == row.body) << body.substr(0, 64);
  }
  peer.Requests();
}

TEST(QALHttpSock, KeptAliveConnectionCarriesTheNextAnswer) {
  // Two answers sent at once: the second stays in the buffer for the next
  // header read, which finds it without a network read. While it waits the
  // connection is not idle (the socket driver sends nothing more on it).
  http_testing::ScratchFolder folder;
  PythonPeer peer(folder,
                  "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nabcHTTP/1.1 204 No\\r\\n\\r\\n'],"
                  " 'end': 'stall'}]");
  QALHttpSock sock(1);
  ConnectAndAsk(sock, peer.Port());
  char* header = nullptr;
  std::size_t length = 0;
  ASSERT_GT(sock.GetResponseHeader(header, length), 0);
  std::free(header);
  sock.SetExpectedLength(3);
  std::size_t bodyLength = 3;
  char* body = static_cast<char*>(std::malloc(4));
  EXPECT_EQ(sock.GetBody(0, bodyLength, body), 0);
  EXPECT_EQ(std::string(body, bodyLength), "abc");
  std::free(body);
  EXPECT_FALSE(sock.IsIdle());
  sock.SetExpectedLength(-2);
  sock.SetEndOfBody(0);
  ASSERT_GT(sock.GetResponseHeader(header, length), 0);
  EXPECT_STREQ(header, "HTTP/1.1 204 No\r\n\r\n");
  std::free(header);
  EXPECT_TRUE(sock.IsIdle());
  sock.CloseConnection();
  EXPECT_FALSE(sock.IsIdle());
  peer.Requests();
}

TEST(QALHttpSock, HostileServersEndWithTheirCodeOrDeadline) {
  struct Row {
    const char* name;
    const char* spec;
    ZYLSysResult header;  // GetResponseHeader's answer
  };
  const Row rows[] = {
      // A megabyte of header without a blank line stops at the header cap.
      {"endless header", "{'pieces': [b'HTTP/1.1 200 OK\\r\\n' + b'X-A: ' + b'a' * 1000000]}", -12},
      // Closed before any answer: sent again by the caller.
      {"close before the answer", "{'pieces': []}", kQALHttpForceRetry},
      // Part of a header and the end: an answer cut short.
      {"close inside the header", "{'pieces': [b'HTTP/1.1 200 OK\\r\\nX: 1']}", -12},
      // Nothing sent: the receive time-out ends the wait.
      {"silent server", "{'pieces': [], 'end': 'stall'}", -kQALWsaETIMEDOUT},
  };
  http_testing::ScratchFolder folder;
  std::string spec = "[";
  for (const Row& row : rows) spec += std::string(row.spec) + ",";
  PythonPeer peer(folder, spec + "]");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QALHttpSock sock(1);
    ConnectAndAsk(sock, peer.Port(), 300);
    char* header = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(sock.GetResponseHeader(header, length), row.header);
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(length, 0u);
  }
  peer.Requests();
}

TEST(QALHttpSock, StallAfterTheHeaderEndsAtTheReceiveTimeout) {
  http_testing::ScratchFolder folder;
  PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\nContent-Length: 10\\r\\n\\r\\nab'], 'end': 'stall'}]");
  QALHttpSock sock(1);
  ConnectAndAsk(sock, peer.Port(), 300);
  char* header = nullptr;
  std::size_t length = 0;
  ASSERT_GT(sock.GetResponseHeader(header, length), 0);
  std::free(header);
  sock.SetExpectedLength(10);
  for (const unsigned flags : {0u, 1u}) {
    std::size_t bodyLength = 10;
    char* body = static_cast<char*>(std::malloc(11));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock.GetBody(flags, bodyLength, body), -12) << flags;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    std::free(body);
  }
  sock.CloseConnection();
  peer.Requests();
}

TEST(QALHttpSock, SendDeliversEveryByte) {
  http_testing::ScratchFolder folder;
  PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\n\\r\\n'], 'body': 150000}]");
  QALHttpSock sock(1);
  const int timeout = 10000;
  ASSERT_EQ(sock.SetOptions(kQALHttpSockSendTimeout, &timeout, 4), 0);
  ASSERT_EQ(sock.Connect("127.0.0.1", peer.Port(), nullptr, 0, 0), 0);
  std::string request = "POST / HTTP/1.1\r\nContent-Length: 150000\r\n\r\n";
  std::string body(150000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  request += body;
  EXPECT_EQ(sock.Send(request.data(), request.size()), static_cast<long>(request.size()));
  char* header = nullptr;
  std::size_t length = 0;
  ASSERT_GT(sock.GetResponseHeader(header, length), 0);
  std::free(header);
  EXPECT_TRUE(peer.Requests() == request);
}

TEST(QALHttpSock, ConnectsByNameAndFailsClearly) {
  http_testing::ScratchFolder folder;
  {
    // An IPv6 literal in brackets is resolved without them (when the
    // machine has IPv6 loopback the peer is not on it: refused, E_FAIL).
    QALHttpSock sock(1);
    const ZYLSysResult result = sock.Connect("[::1]", 9, nullptr, 0, 0);
    EXPECT_TRUE(result == E_FAIL) << std::hex << result;
    EXPECT_STREQ(sock.HostName(), "[::1]");
    EXPECT_EQ(sock.Flags(), QALBaseSock::kClosed);
  }
  {
    PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\n\\r\\n']}]");
    QALHttpSock sock(1);
    // Through a "proxy": the connection goes to the proxy, the host copy
    // stays the target's.
    ASSERT_EQ(sock.Connect("origin.test", 80, "127.0.0.1", peer.Port(), 0), 0);
    EXPECT_STREQ(sock.HostName(), "origin.test");
    EXPECT_EQ(sock.Port(), peer.Port());
    EXPECT_EQ(sock.Flags(), QALBaseSock::kConnected);
    sock.Send(kRequest, std::strlen(kRequest));
    peer.Requests();
  }
  QALHttpSock sock(1);
  EXPECT_EQ(sock.Connect(nullptr, 80, nullptr, 0, 0), -1);
  EXPECT_EQ(sock.Connect("name.invalid", 80, nullptr, 0, 0), kQALHttpCannotConnect);
}

// Run by BodyToTheEndIsCapped in a process whose cap is 100 000 bytes.
TEST(QALHttpSockCapped, ReadToTheEnd) {
  if (QALHttpBodyCap() != 100000) GTEST_SKIP() << "run by BodyToTheEndIsCapped";
  http_testing::ScratchFolder folder;
  PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\n\\r\\n' + b'x' * 99999]},"
                          " {'pieces': [b'HTTP/1.1 200 OK\\r\\n\\r\\n' + b'x' * 300000]}]");
  for (const std::size_t size : {std::size_t{99999}, std::size_t{300000}}) {
    QALHttpSock sock(1);
    ConnectAndAsk(sock, peer.Port());
    char* header = nullptr;
    std::size_t length = 0;
    ASSERT_GT(sock.GetResponseHeader(header, length), 0);
    std::free(header);
    std::size_t bodyLength = 0;
    char* body = static_cast<char*>(std::malloc(kQALHttpSockBufferSize + 1));
    const ZYLSysResult result = sock.GetBody(0, bodyLength, body);
    std::free(body);
    if (size < 100000) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(bodyLength, size);
    } else {
      EXPECT_EQ(result, -12);
      EXPECT_EQ(sock.Flags(), QALBaseSock::kClosed);
    }
  }
  peer.Requests();
}

TEST(QALHttpSock, BodyToTheEndIsCapped) {
  std::string output;
  EXPECT_EQ(http_testing::RunSelf("env QALHttpMaxBodySize=100000", "QALHttpSockCapped.*", &output), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(QALHttpSock, ConnectHttpAsksTheProxyForATunnel) {
  http_testing::ScratchFolder folder;
  PythonPeer proxy(folder, "[{'pieces': [b'HTTP/1.0 200 Connection established\\r\\n\\r\\n']},"
                           " {'pieces': [b'HTTP/1.1 407 Proxy Authentication Required\\r\\nContent-Length: 0\\r\\n\\r\\n']},"
                           " {'pieces': [b'HTTP/1.0 200 OK\\r\\n\\r\\n']}]");
  const int timeoutMs = 10000;
  const struct {
    const char* host;
    ZYLSysResult result;
  } rows[] = {{"origin.test", 0}, {"origin.test", E_FAIL}, {"::1", 0}};
  for (const auto& row : rows) {
    QALHttpSock sock(1);
    ASSERT_EQ(sock.SetOptions(kQALHttpSockReceiveTimeout, &timeoutMs, 4), 0);
    ASSERT_EQ(sock.Connect("127.0.0.1", proxy.Port(), nullptr, 0, 0), 0);
    EXPECT_EQ(sock.ConnectHTTP(row.host, 443, "127.0.0.1", proxy.Port()), row.result) << row.host;
    // A host that would add lines to the request is refused before a byte goes out.
    EXPECT_EQ(sock.ConnectHTTP("evil.test\r\nX-Injected: 1", 443, "127.0.0.1", proxy.Port()), E_INVALIDARG);
  }
  const std::string tail =
      " HTTP/1.0\r\nUser-Agent: HTTP-VQ-Proxy\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: ";
  EXPECT_EQ(proxy.Requests(), "CONNECT origin.test:443" + tail + "origin.test\r\nPragma: no-cache\r\n\r\n" +
                                  "CONNECT origin.test:443" + tail + "origin.test\r\nPragma: no-cache\r\n\r\n" +
                                  "CONNECT [::1]:443" + tail + "[::1]\r\nPragma: no-cache\r\n\r\n");
}

// Run by FailedReadTracesItsLastBytes in a process that traces the socket's
// tracer into a file.
TEST(QALHttpSockTraced, FailedChunkRead) {
  if (!std::getenv("QALHTTP_SOCK_TRACE_CHILD")) GTEST_SKIP() << "run by FailedReadTracesItsLastBytes";
  http_testing::ScratchFolder folder;
  // A chunk of 150 bytes (100 'a', then 50 'b') not followed by its CRLF.
  PythonPeer peer(folder, "[{'pieces': [b'HTTP/1.1 200 OK\\r\\n\\r\\n96\\r\\n' + b'a' * 100 + b'b' * 50 + b'XY']}]");
  QALHttpSock sock(78);
  ConnectAndAsk(sock, peer.Port());
  char* header = nullptr;
  std::size_t length = 0;
  ASSERT_GT(sock.GetResponseHeader(header, length), 0);
  std::free(header);
  char body[1025];
  char* pointer = body;
  std::size_t bodyLength = 1024;
  EXPECT_EQ(sock.GetBody(1, bodyLength, pointer), -12);
  peer.Requests();
}

TEST(QALHttpSock, FailedReadTracesItsLastBytes) {
  http_testing::ScratchFolder scratch;
  std::string output;
  ASSERT_EQ(http_testing::RunSelf("env QALHTTP_SOCK_TRACE_CHILD=1 QALTraceDir='" + scratch.Path() +
                                      "' ZYLSysTrace='-f trace.txt HTTPARCH'",
                                  "QALHttpSockTraced.FailedChunkRead", &output),
            0)
      << output;
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.Path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("[00000078]\tQALBaseSock::Trace");
      if (at != std::string::npos) lines.push_back(line.substr(at + 11));
    }
  }
  // The 150 bytes read: the count, the mark of the bytes left out, then the
  // last 50 (all 'b'), one line each.
  ASSERT_EQ(lines.size(), 52u);
  EXPECT_EQ(lines[0], "QALBaseSock::Trace (RECEIVE : 150 octets)");
  EXPECT_EQ(lines[1], "QALBaseSock::Trace ....");
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "QALBaseSock::Trace [" + std::to_string(98 + i) + "] 0x62") << i;
  }
}

TEST(QALHttpSock, WinsockNumbersAndOptions) {
  const std::pair<int, int> rows[] = {{EINTR, 10004},        {ECONNABORTED, 10053}, {EPIPE, 10053},
                                      {ECONNRESET, 10054},   {EISCONN, 10056},      {ETIMEDOUT, 10060},
                                      {ECONNREFUSED, 10061}, {EACCES, 10000 + EACCES}};
  for (const auto& [errnoValue, wsa] : rows) EXPECT_EQ(QALHttpWinsockError(errnoValue), wsa) << errnoValue;

  QALHttpSock sock(1);
  std::uint32_t size = 0;
  EXPECT_EQ(sock.GetOptions(kQALHttpSockReceiveTimeout, nullptr, &size), 0);
  EXPECT_EQ(size, 4u);
  const int value = 1234;
  EXPECT_EQ(sock.SetOptions(kQALHttpSockReceiveTimeout, &value, 4), 0);
  int read = 0;
  size = 4;
  EXPECT_EQ(sock.GetOptions(kQALHttpSockConnectTimeout, &read, &size), 0);
  EXPECT_EQ(read, 1234);
  EXPECT_EQ(sock.SetOptions(3, &value, 4), E_INVALIDARG);
  EXPECT_EQ(sock.GetOptions(3, &read, &size), E_INVALIDARG);
  EXPECT_EQ(sock.SetOptions(kQALHttpSockSendTimeout, nullptr, 4), E_INVALIDARG);
}

}  // namespace
