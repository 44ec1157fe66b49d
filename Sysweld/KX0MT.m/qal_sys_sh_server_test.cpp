/*
 * Starts a real server on a loopback port, drives it with small Python clients and compares what
 * they print with the exact bytes expected. RunningServer runs the loop on its own thread, while
 * Run blocks the test thread until the client has exited. The clients' read_all returns when the
 * connection ends, so its result also shows that the server closed it. A client that hits its 20
 * second timeout prints a traceback, which reaches the compared output because error output is
 * captured too. TestCallback and its counter g_calls are shared, so a test that checks the count
 * sets it to zero first.
 */
#include "Sysweld/KX0MT.m/qal_sys_sh_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT00.m/qal_sockets.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_server_test_support.h"
#include "platform/process_test_support.h"

namespace {

using namespace std::chrono_literals;
using qal_sh_testing::RunningServer;
using qal_sh_testing::kReadAll;

// Answers "/ok" with 200 "fine", leaves "/missing" unhandled (status 1),
// stops the server on "/exit" without writing anything.
std::atomic<int> g_calls{0};
// Runs on the server's side while the count is read on the test thread, hence the atomic counter.
// The outcome travels through the out-parameters: the return value is 0 on each path, including
// the unhandled one and the stop.
int TestCallback(QALSysHTTPRequest* message, QALSockets* socket, int* status, int* stop, void*) {
  ++g_calls;
  char target[256];
  std::size_t needed = 0;
  message->GetURI(target, sizeof target, &needed, 0);
  const std::string path = target;
  if (path == "/ok") {
    // The length is 4, the characters of "fine" without the terminating null.
    QALSysSHSendAnswer(0, "fine", 4, nullptr, kQALSysSHSendNow, &socket, nullptr);
  } else if (path == "/exit") {
    *stop = 1;
  } else {
    *status = 1;
  }
  return 0;
}


// With no callback the server gives its built-in answers: 501 to a well-formed GET, 400 to an
// unknown method. Both requests use the same socket, so the second answer also proves that the
// first one left the connection open.
TEST(QALSysSHServerTest, DefaultAnswersOnOneKeepAliveConnectionByteForByte) {
  RunningServer server(nullptr, nullptr, -1);
  const std::string out = server.Run(std::string("import socket, sys, time\n") + kReadAll + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
first = read_n(s, 99)
s.sendall(b"BREW /x HTTP/1.1\r\n\r\n")
sys.stdout.write((first + read_n(s, 113)).decode())
)PY");
  EXPECT_EQ(out,
            "HTTP/1.1 501 Not Implemented\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 15\r\n\r\n"
            "Not implemented"
            "HTTP/1.1 400 Bad Request\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 33\r\n\r\n"
            "Bad request or unsupported method");
}

TEST(QALSysSHServerTest, CallbackAnswersOrLeavesA404) {
  g_calls = 0;
  RunningServer server(TestCallback, nullptr, -1);
  // Both requests in one write: the second is answered at once, not after an
  // idle wait.
  const std::string out = server.Run(std::string("import socket, sys, time\n") + kReadAll + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"GET /ok HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n")
sys.stdout.write(read_n(s, 90 + 102).decode())
)PY");
  // The client reads 90 + 102 bytes: 86 bytes of head plus "fine", then 93 bytes of head plus "Not
  // found". Changing a header or a body means changing these counts too, or the client stops early
  // or waits for bytes that never come.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 4\r\n\r\nfine"
            "HTTP/1.1 404 Not Found\r\nConnection: Keep-Alive\r\nUser-Agent: VqHttp/1.0\r\nContent-Length: 9\r\n\r\n"
            "Not found");
  // Both requests count: the 404 is written after the callback was asked and left its status at 1.
  EXPECT_EQ(g_calls.load(), 2);
}

// The client reads with read_all, so a server that answered but kept the connection open would
// fail the test by the client's timeout.
TEST(QALSysSHServerTest, ConnectWithoutTunnelGetsThe405TextAndTheConnectionCloses) {
  g_calls = 0;
  RunningServer server(TestCallback, nullptr, -1);
  const std::string out = server.Run(std::string("import socket, sys\n") + kReadAll + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n")
sys.stdout.write(read_all(s).decode())
)PY");
  EXPECT_EQ(out, "HTTP/1.1 405 Method Not Allowed\r\nVqGateway: Direct\r\n\r\n");
  EXPECT_EQ(out.size(), 54u);
  // The refusal comes from the server itself, without asking the callback.
  EXPECT_EQ(g_calls.load(), 0);
}

TEST(QALSysSHServerTest, StopFromTheCallbackEndsTheLoopWithoutTimeout) {
  RunningServer server(TestCallback, nullptr, -1);
  // The idle connection is opened first and sends nothing. The client prints how many bytes each
  // connection delivered before it ended, so a line is printed at all only if both were closed.
  const std::string out = server.Run(std::string("import socket, sys\n") + kReadAll + R"PY(
idle = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"GET /exit HTTP/1.1\r\n\r\n")
print(len(read_all(s)), len(read_all(idle)))
)PY");
  // Nothing is written for the stop request; the idle connection is closed
  // by the end of the loop.
  EXPECT_EQ(out, "0 0\n");
  EXPECT_TRUE(server.WaitEnded(10s));
  // Result is a signed int, in which this value is -2147467259; the cast compares the bit
  // patterns.
  EXPECT_EQ(static_cast<unsigned>(server.Result()), 0x80004005u);
  EXPECT_TRUE(QALSysSHServerMustCeaseWaiting());
}

TEST(QALSysSHServerTest, LoopEndsAtItsTimeoutAndIdleConnectionsClose) {
  // The loop starts once the client's connection waits to be accepted, so
  // that a slow start of the client does not end the loop first.
  RunningServer server(nullptr, nullptr, 1000, false);
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/qal_sh_marker_XXXXXX";
  // This check returns from the test on failure, so it has to stay ahead of the client thread:
  // leaving while a std::thread is still joinable ends the process.
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string marker = std::string(folder) + "/connected";
  std::string out;
  // Run blocks until the client exits, and the client waits for the loop to close its connection.
  // The client therefore needs a thread of its own, so that this one can start the loop meanwhile.
  std::thread client([&] {
    out = server.Run(std::string("import socket, sys, time\n") + kReadAll + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
open(")PY" + marker + R"PY(", "w").close()
t = time.monotonic()
print(len(read_all(s)), time.monotonic() - t < 10)
)PY");
  });
  // The wait is bounded: if the client never gets as far as the marker, the loop is started anyway
  // and the output check reports the failure instead of the test hanging.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  server.StartLoop();
  // The client thread writes `out`, so it may be read only after this join.
  client.join();
  std::filesystem::remove_all(folder);
  EXPECT_EQ(out, "0 True\n");
  EXPECT_TRUE(server.WaitEnded(15s));
  // The loop's limit is 1000 ms; the check allows 100 ms less.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

// With credentials asked for, a request without them or with a wrong token
// (CONNECT included) gets the 407 challenge, the connection closes and the
// callback never runs; the right one reaches the callback.
TEST(QALSysSHServerTest, CredentialsAreAskedOfEveryRequest) {
  g_calls = 0;
  // The call is static and names no server, so the requirement is not tied to the one created
  // below. It is set before that server's loop starts.
  QALSysSHServer::RequireProxyAuthorization("Basic aHViOnNlY3JldA==");  // hub:secret
  RunningServer server(TestCallback, nullptr, -1);
  // Four refused variants are tried: no header, one letter in the wrong case, an extra character
  // after the token, and the right header sent twice. Each refusal must equal the one for a bare
  // CONNECT. The last line shows that header name and scheme match in any case and that extra
  // spaces are accepted.
  const std::string out = server.Run(std::string("import socket, sys, base64\n") + kReadAll + R"PY(
def ask(extra, method=b"GET /ok", n=None):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
    s.sendall(method + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n")
    return read_all(s) if n is None else read_n(s, n)
good = b"Proxy-Authorization: Basic " + base64.b64encode(b"hub:secret") + b"\r\n"
for extra in [b"", b"Proxy-Authorization: Basic " + base64.b64encode(b"hub:secreT") + b"\r\n",
              b"Proxy-Authorization: Basic " + base64.b64encode(b"hub:secret") + b"x\r\n",
              good + good]:
    print(ask(extra) == ask(b"", b"CONNECT example.org:443"))
    sys.stdout.write(ask(extra).decode() + "|")
print()
print(ask(good, n=90).endswith(b"fine"),
      ask(b"proxy-authorization:   basic " + base64.b64encode(b"hub:secret") + b"  \r\n", n=90).endswith(b"fine"))
)PY");
  // Replaced before the checks, so that the tests that follow do not run with this test's
  // credentials.
  QALSysSHServer::RequireProxyAuthorization("");
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Meridock\"\r\n"
      "Connection: close\r\nContent-Length: 0\r\n\r\n";
  std::string expected;
  // Each round prints the comparison, then the raw challenge, then a bar. The bare print after the
  // loop accounts for the newline ahead of the last line.
  for (int i = 0; i < 4; ++i) expected += "True\n" + challenge + "|";
  EXPECT_EQ(out, expected + "\nTrue True\n");
  // The four rounds send three requests each, twelve refusals in all; the two counted calls are
  // the accepted requests at the end.
  EXPECT_EQ(g_calls.load(), 2);
}

// The connection cap: with every place taken by idle connections, one more
// is closed at once, and a place freed serves a new request again. (Long: 256
// threads are started one accept at a time behind a backlog of 10.)
TEST(LongQALSysSHServerTest, OneConnectionPastTheCapIsClosedAtOnce) {
  RunningServer server(TestCallback, nullptr, -1);
  // The list keeps the 256 sockets referenced, since Python would close a dropped one and free its
  // place. Closing ten makes room, but the server notices at its own pace, so the client tries
  // again for up to 20 seconds.
  const std::string out = server.Run(std::string("import socket, sys, time\n") + kReadAll + R"PY(
port = int(sys.argv[1])
held = []
for i in range(256):
    c = socket.create_connection(("127.0.0.1", port), timeout=20)
    held.append(c)
# Every held connection is served: a request on the last one is answered.
held[-1].sendall(b"GET /ok HTTP/1.1\r\n\r\n")
first = held[-1].recv(100)
extra = socket.create_connection(("127.0.0.1", port), timeout=20)
t = time.monotonic()
closed = read_all(extra) == b""
quick = time.monotonic() - t < 5
for c in held[:10]:
    c.close()
answered = False
deadline = time.monotonic() + 20
while not answered and time.monotonic() < deadline:
    # Until the server has seen the closes, a new connection is still one past
    # the cap: closed at once, with a reset since it sent a request.
    n = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        n.sendall(b"GET /ok HTTP/1.1\r\n\r\n")
        answered = n.recv(100).endswith(b"fine")
    except ConnectionError:
        answered = False
    n.close()
    if not answered:
        time.sleep(0.1)
print(first.endswith(b"fine"), closed, quick, answered)
)PY");
  // In order: the last held connection was answered, the extra one got no bytes, it was closed
  // within 5 seconds, and a freed place served a new request.
  EXPECT_EQ(out, "True True True True\n");
}

}  // namespace
