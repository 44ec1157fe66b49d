/*
 * Drives the TLS server and the CONNECT tunnel from outside with real clients: Python's ssl
 * module, the openssl command and curl. The fixture makes the certificates once for the suite, and
 * each serving test runs a server whose callback is AnswerOk, then compares what the clients
 * printed. g_calls is shared by the tests, so a test that counts sets it to 0 first; its final
 * value shows which connections got as far as the callback.
 */
#include "Sysweld/SecuredSockets/qal_secured_sockets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "Sysweld/KX0MT.m/qal_sys_http_request.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_server_test_support.h"
#include "platform/process_test_support.h"

namespace {

using qal_sh_testing::kReadAll;
using qal_sh_testing::RunningServer;

// Answers "/ok" with 200 "fine" ("/bye" too, then closes the connection) and
// counts the requests it sees.
std::atomic<int> g_calls{0};
// Other targets get status 1 and no answer from here. The return value is 0 either way, so the
// outcome travels in status alone.
int AnswerOk(QALSysHTTPRequest* message, QALSockets* socket, int* status, int*, void*) {
  ++g_calls;
  char target[256];
  std::size_t needed = 0;
  message->GetURI(target, sizeof target, &needed, 0);
  if (std::string(target) == "/ok" || std::string(target) == "/bye") {
    QALSysSHSendAnswer(0, "fine", 4, nullptr, kQALSysSHSendNow, &socket, nullptr);
    // The close is what ends openssl s_client: with -quiet it does not stop at the end of its
    // input, so without it the command would run into its 20 s timeout.
    if (std::string(target) == "/bye") socket->Close();
  } else {
    *status = 1;
  }
  return 0;
}

// A certificate for localhost and 127.0.0.1 with its key (0600), and a key of
// another certificate, made once with openssl in a folder of their own.
class SecuredSocketsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/qal_secured_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    certificate_ = folder_ + "/c.pem";
    key_ = folder_ + "/k.pem";
    otherKey_ = folder_ + "/other.pem";
    // The certificate is self-signed, so clients load it as their own authority, and the
    // alternative names must cover the "localhost" they verify. -nodes leaves the key without a
    // passphrase.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 ";
    int status = -1;
    platform::testing::CommandOutput(make + "-keyout " + key_ + " -out " + certificate_ + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    // Only the key of this second pair is used: it is a valid key that cannot match certificate_.
    platform::testing::CommandOutput(make + "-keyout " + otherKey_ + " -out " + folder_ + "/other-c.pem 2>&1",
                                     &status);
    ASSERT_EQ(status, 0);
    ::chmod(key_.c_str(), 0600);
    ::chmod(otherKey_.c_str(), 0600);
    // Needed before a plain server can open a tunnel; the CONNECT test relies on it.
    QALSysRegisterSecuredSockets();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  // Static, because googletest builds a new fixture object for each test while the set-up runs
  // once.
  static std::string folder_, certificate_, key_, otherKey_;
};
std::string SecuredSocketsTest::folder_, SecuredSocketsTest::certificate_, SecuredSocketsTest::key_,
    SecuredSocketsTest::otherKey_;

TEST_F(SecuredSocketsTest, CreateRefusesWhatCannotServe) {
  const std::string open = folder_ + "/open.pem";
  // A copy of the matching key, so that its mode 0644 is the only reason left for refusing it.
  std::filesystem::copy_file(key_, open);
  ::chmod(open.c_str(), 0644);
  const std::string missing = folder_ + "/missing.pem";
  struct Case {
    std::string certificate, key, out, err;
  } cases[] = {
      {missing, key_, "Unable to open certificate : <" + missing + ">", ""},
      {certificate_, missing, "Unable to open key : <" + missing + ">", ""},
      // A key that other accounts may read is refused as if it could not be opened.
      {certificate_, open, "Unable to open key : <" + open + ">", ""},
      {certificate_, otherKey_, "", "Private key does not match the certificate public keyn"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::unique_ptr<QALSysSHServer> server(
        QALSysSHServerSecure::Create(0, c.certificate.c_str(), c.key.c_str(), "127.0.0.1", nullptr));
    // Both captures end before the checks, so that a failing check's message is printed and not
    // swallowed. Standard output must match in full; standard error need only contain the text,
    // which an empty one satisfies trivially.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server, nullptr) << c.certificate << " " << c.key;
    EXPECT_EQ(out, c.out);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  // A port in use.
  std::unique_ptr<QALSysSHServer> first(
      QALSysSHServerSecure::Create(0, certificate_.c_str(), key_.c_str(), "127.0.0.1", nullptr));
  ASSERT_NE(first, nullptr);
  // Port 0 let the system choose, so the port is asked of the first server, which must stay alive
  // to keep it occupied.
  std::unique_ptr<QALSysSHServer> second(
      QALSysSHServerSecure::Create(first->GetPort(), certificate_.c_str(), key_.c_str(), "127.0.0.1", nullptr));
  EXPECT_EQ(second, nullptr);
}

// TLS 1.2 only; a client that speaks plain HTTP, or that never sends its
// ClientHello, holds only its own connection; two requests in one TLS write
// are both answered at once.
TEST_F(SecuredSocketsTest, TlsServerServesTls12Only) {
  g_calls = 0;
  RunningServer server(AnswerOk, nullptr, -1, true,
                       QALSysSHServerSecure::Create(0, certificate_.c_str(), key_.c_str(), "127.0.0.1", nullptr));
  ASSERT_TRUE(server.Valid());
  // The script gets the port and the certificate as arguments. Fifty silent connections and one
  // plain HTTP request are opened first, so the one second limit fails if any of them delays the
  // accept loop. One answer is 90 bytes long, so both are complete at 180. Each TLS context has
  // equal minimum and maximum versions, which rules out a fallback.
  const std::string out = server.Run(std::string("import socket, ssl, sys, time\n") + kReadAll + R"PY(
port = int(sys.argv[1])
def context(version):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.load_verify_locations(sys.argv[2])
    c.minimum_version = version
    c.maximum_version = version
    return c
silent = [socket.create_connection(("127.0.0.1", port), timeout=20) for i in range(50)]
plain = socket.create_connection(("127.0.0.1", port), timeout=20)
plain.sendall(b"GET /ok HTTP/1.1\r\n\r\n")
t = time.monotonic()
s = context(ssl.TLSVersion.TLSv1_2).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                                                server_hostname="localhost")
s.sendall(b"GET /ok HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n")
both = read_n(s, 180)
print(both.count(b"fine"), time.monotonic() - t < 1.0, s.version())
try:
    context(ssl.TLSVersion.TLSv1_3).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20),
                                                server_hostname="localhost")
    print("tls1.3 served")
except (ssl.SSLError, ConnectionError):
    print("tls1.3 refused")
plain.settimeout(10)
try:
    # Closed without an answer (a reset, when the rest of the request is
    # still unread).
    print("plain:", "nothing" if plain.recv(100) == b"" else "answered")
except ConnectionError:
    print("plain: nothing")
except socket.timeout:
    print("plain: still open")
)PY",
                                     certificate_);
  // The order of the lines is the order of the script's steps; a reset and an orderly close both
  // print "plain: nothing".
  EXPECT_EQ(out, "2 True TLSv1.2\ntls1.3 refused\nplain: nothing\n");
  // An independent client.
  const std::string request = "printf 'GET /bye HTTP/1.1\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -connect 127.0.0.1:" +
                              std::to_string(server.Port()) + " -CAfile " + certificate_;
  EXPECT_NE(platform::testing::CommandOutput(request + " -tls1_2 2>/dev/null").find("fine"), std::string::npos);
  EXPECT_EQ(platform::testing::CommandOutput(request + " -tls1_3 2>/dev/null").find("fine"), std::string::npos);
  // Two requests from Python and one /bye from openssl; the plain request and both TLS 1.3
  // attempts never reached the callback.
  EXPECT_EQ(g_calls.load(), 3);
}

// A CONNECT to a plain server with a certificate, in proxy mode: exactly the
// 58 bytes, then the client's TLS handshake with that certificate, and its
// requests reach the callback; curl goes through it as through a proxy, with
// the credentials asked for.
TEST_F(SecuredSocketsTest, ConnectOpensATunnelThatTheServerTerminates) {
  g_calls = 0;
  ::setenv("ZYLSysProxyMode", "1", 1);
  RunningServer server(AnswerOk, nullptr, -1, false);
  QALSysSHServer::SetCertificate(nullptr, certificate_.c_str(), key_.c_str());
  // Started by hand only now, so that no CONNECT is served before the certificate paths are set.
  server.StartLoop();
  // Exactly 58 bytes are read before the handshake: 37 for the status line, 19 for the header and
  // 2 for the empty line. A surplus byte from the server would stand in front of its handshake and
  // make wrap_socket fail. This client pins no version, so the TLSv1.2 it reports comes from the
  // server's limit.
  const std::string out = server.Run(std::string("import socket, ssl, sys\n") + kReadAll + R"PY(
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n")
head = read_n(s, 58)
print(repr(head))
c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
c.load_verify_locations(sys.argv[2])
t = c.wrap_socket(s, server_hostname="localhost")
t.sendall(b"GET /ok HTTP/1.1\r\n\r\n")
print(read_n(t, 90).endswith(b"fine"), t.version())
)PY",
                                     certificate_);
  EXPECT_EQ(out, "b'HTTP/1.1 200 Connection Established\\r\\nVqGateway: Direct\\r\\n\\r\\n'\nTrue TLSv1.2\n");

  // Set only after the Python client is done, since that one sends no credentials.
  QALSysSHServer::RequireProxyAuthorization("Basic aHViOnNlY3JldA==");  // hub:secret
  const std::string curl = "curl -s -m 20 -p -x http://127.0.0.1:" + std::to_string(server.Port()) +
                           " --cacert " + certificate_ + " https://localhost/ok";
  // %{http_connect} prints the proxy's status for the CONNECT, and -s silences curl's own error
  // text, so the output is the bare number.
  const std::string denied = platform::testing::CommandOutput(curl + " -w '%{http_connect}' 2>&1");
  const std::string through = platform::testing::CommandOutput(curl + " --proxy-user hub:secret 2>&1");
  QALSysSHServer::RequireProxyAuthorization("");
  ::unsetenv("ZYLSysProxyMode");
  EXPECT_EQ(denied, "407");
  EXPECT_EQ(through, "fine");
  // One request from Python and one from curl with credentials; the CONNECT refused with 407 adds
  // none.
  EXPECT_EQ(g_calls.load(), 2);
}

}  // namespace
