// The communication client through the socket driver against a Python
// upstream (http.server speaking HTTP/1.1): it reads chunked bodies itself,
// and logs per request the request line, every header line, the chunk sizes
// as they arrived and the body.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_vq_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/zyl_sys_http_communication_test_support.h"
#include "platform/http_client_test_support.h"
#include "platform/process_test_support.h"
#include "platform/test_seams_test_support.h"

namespace {

using http_testing::Com;
using http_testing::ReadAll;
using http_testing::ScratchFolder;

// Routes: /huge/N answers N bytes (logging their SHA-256); /status/N answers status N with the body "status N"; a path with
// "iam" adds "X-VQ-IAM-VERSION: 2"; anything else 200 with "got N" (N the
// body's length) or, for HEAD, the headers of that answer.
constexpr const char* kUpstream = R"PY(
import hashlib, http.server, socketserver, sys, threading
log_path = sys.argv[1]
lock = threading.Lock()
def log(text):
    with lock:
        with open(log_path, "a") as f:
            f.write(text)
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            data, sizes = b"", []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                sizes.append(size)
                data += self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    return data, sizes
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))), []
    def answer(self):
        if self.path.startswith("/huge/"):
            return self.huge(int(self.path.split("/")[2]))
        data, sizes = self.body()
        text = self.requestline + "\n" + "".join("H " + k + ": " + v + "\n" for k, v in self.headers.items())
        log(text + "CHUNKS " + ",".join(str(s) for s in sizes) + "\nBODY %d %s\n--end--\n" % (len(data), data[:20].decode("latin-1")))
        status = int(self.path.split("/")[2]) if self.path.startswith("/status/") else 200
        out = (b"status %d" % status) if status != 200 else (b"got %d" % len(data))
        self.send_response(status)
        if "iam" in self.path:
            self.send_header("X-VQ-IAM-VERSION", "2")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
    def huge(self, size):
        block = bytearray(i * 7 & 0xFF for i in range(1 << 20))
        digest = hashlib.sha256()
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        while sent < size:
            block[0] = (sent >> 20) & 0xFF
            piece = bytes(block[: min(len(block), size - sent)])
            digest.update(piece)
            self.wfile.write(piece)
            sent += len(piece)
        log("SHA " + digest.hexdigest() + "\n")
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[2], "w") as f:
    f.write(str(server.server_address[1]))
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)PY";

// Fixture for the tests that talk to the Python upstream: the base supplies port_, Url() and
// Log(), and this class adds the script and a helper that starts a request. The upstream writes a
// request's log record before it sends the answer, except for /huge/, so a test that has read its
// answer can look at Log() straight away.
class HttpCommunicationPeerTest : public http_testing::UpstreamTest<HttpCommunicationPeerTest> {
 public:
  static constexpr const char* kProgram = kUpstream;

 protected:
  // Takes a request up to the point where its body may be written. The caller can still add
  // headers or set options on the result, writes the body if there is one, then calls EndRequest
  // before reading. EXPECT_EQ is used because the fatal ASSERT macros need a function that returns
  // void, so a failed BeginRequest is reported and the test goes on.
  Com Begin(const std::string& method, const std::string& path) {
    Com com(new ZYLSysHTTPCommunication(0));
    com->SetUrl(Url(path));
    com->SetMethod(method);
    EXPECT_EQ(com->BeginRequest(), S_OK);
    return com;
  }
};

// Sends a short body, a short body with its own content type and a long body, then checks in the
// upstream's log how each was framed. The short one must carry a Content-Length and the long one
// must go out chunked.
TEST_F(HttpCommunicationPeerTest, BodiesArriveAsLengthOrChunks) {
  ASSERT_GT(port_, 0);
  {
    Com com = Begin("POST", "/p");
    EXPECT_EQ(com->Write("0123456789", 10), S_OK);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "got 10");
    // 1 marks the end of the body; a result of 0 from Read means more pieces may follow, as the
    // loop of the 200 MiB test relies on.
    EXPECT_EQ(last, 1);
  }
  {
    Com com = Begin("POST", "/typed");
    // The type is set after BeginRequest and before the first Write; the log check further down
    // shows that it takes the place of the default application/octetstream and is not sent beside
    // it.
    com->AddRequestHeaders("Content-Type: text/plain\r\n", 0x40000000u);
    EXPECT_EQ(com->Write("abc", 3), S_OK);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "got 3");
  }
  std::string big(150000, 'x');
  // The letters a to w repeat every 23 bytes. The upstream logs only the first 20 bytes of a body,
  // here abcdefghijklmnopqrst, so the log check covers the length and the start but not the later
  // content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  {
    Com com = Begin("PUT", "/big");
    EXPECT_EQ(com->Write(big.data(), big.size()), S_OK);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "got 150000");
  }
  const std::string log = Log();
  const std::size_t post = log.find("POST /p HTTP/1.1\n");
  ASSERT_NE(post, std::string::npos) << log;
  // Cuts out one record, from its request line to the --end-- mark, so that a header logged for
  // another request cannot satisfy the checks.
  const std::string first = log.substr(post, log.find("--end--", post) - post);
  EXPECT_NE(first.find("H Content-Length: 10\n"), std::string::npos) << first;
  EXPECT_NE(first.find("H Content-Type: application/octetstream\n"), std::string::npos) << first;
  EXPECT_NE(first.find("BODY 10 0123456789\n"), std::string::npos) << first;
  const std::size_t typed = log.find("POST /typed HTTP/1.1\n");
  const std::string second = log.substr(typed, log.find("--end--", typed) - typed);
  EXPECT_NE(second.find("H Content-Type: text/plain\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("octetstream"), std::string::npos) << second;
  const std::size_t put = log.find("PUT /big HTTP/1.1\n");
  const std::string third = log.substr(put, log.find("--end--", put) - put);
  EXPECT_NE(third.find("H Transfer-Encoding: chunked\n"), std::string::npos) << third;
  // 150000 bytes leave as 65000 + 65000 + 20000. The closing 0 is the empty chunk that ends a
  // chunked body, which the upstream also adds to its list before it stops reading.
  EXPECT_NE(third.find("CHUNKS 65000,65000,20000,0\n"), std::string::npos) << third;
  EXPECT_NE(third.find("BODY 150000 " + big.substr(0, 20)), std::string::npos) << third;
}

TEST_F(HttpCommunicationPeerTest, BodylessMethodsAndHead) {
  ASSERT_GT(port_, 0);
  // The lower-case "delete" must reach the wire as DELETE: Python's handler picks its method by
  // the exact name and would answer 501 to a spelling it has no do_ method for.
  for (const char* method : {"GET", "DELETE", "delete", "HEAD"}) {
    SCOPED_TRACE(method);
    Com com = Begin(method, "/m");
    if (std::string(method) == "GET") {
      // A GET takes no body, so Write is refused, yet the request stays usable: EndRequest below
      // must still succeed.
      EXPECT_EQ(com->Write("x", 1), E_FAIL);
    }
    ASSERT_GE(com->EndRequest(), 0);
    EXPECT_NE(com->RawAnswerHeaders().find("200"), std::string::npos);
    ZYLSysResult last = 0;
    const std::string body = ReadAll(*com, &last);
    // For HEAD the upstream announces a Content-Length of 5, the size of "got 0", but sends no
    // body. The client must therefore not wait for those bytes.
    EXPECT_EQ(body, std::string(method) == "HEAD" ? "" : "got 0");
    EXPECT_GE(last, 0);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("GET /m HTTP/1.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("HEAD /m HTTP/1.1\n"), std::string::npos) << log;
  std::size_t deletes = 0;
  // Stepping one past each match keeps find from returning the same one again. Two matches are
  // expected, one from "DELETE" and one from "delete".
  for (std::size_t at = 0; (at = log.find("DELETE /m HTTP/1.1\n", at)) != std::string::npos; ++at) ++deletes;
  EXPECT_EQ(deletes, 2u);
  EXPECT_EQ(log.find("H Content-Length: 1"), std::string::npos);  // no body went out
}

TEST_F(HttpCommunicationPeerTest, StatusesAndKeepErrorBody) {
  ASSERT_GT(port_, 0);
  // The same 404 is requested twice. With the option set, EndRequest succeeds and the error text
  // can be read; without it, EndRequest returns a negative result and reading afterwards gives
  // E_FAIL.
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    Com com = Begin("POST", "/status/404");
    if (keep) {
      // The option value is handed over as the address and size of a 32-bit integer.
      const std::int32_t one = 1;
      com->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &one, sizeof one);
    }
    EXPECT_EQ(com->Write("z", 1), S_OK);
    const ZYLSysResult ended = com->EndRequest();
    ZYLSysResult last = 0;
    const std::string body = ReadAll(*com, &last);
    if (keep) {
      EXPECT_GE(ended, 0);
      EXPECT_EQ(body, "status 404");
    } else {
      EXPECT_LT(ended, 0);
      EXPECT_EQ(last, E_FAIL);
    }
  }
  struct Row {
    const char* path;
    // The code expected from ErrorCode(). The /iam row is answered with status 200, so there it is
    // the X-VQ-IAM-VERSION header alone that turns the answer into an error.
    const char* code;
  } rows[] = {{"/status/403", "ERR_KordHTTPForbidden_141034"},
              {"/status/503", "ERR_KordHTTPServiceUnavailable_141047"},
              {"/iam", "ERR_KordHTTPServerTimeout_141038"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Com com = Begin("GET", row.path);
    const std::int32_t one = 1;
    // Keeping the error body lets EndRequest succeed for these answers, so the error is looked up
    // through ErrorCategory and ErrorCode and not through a failed call.
    com->SetOptions(kZYLSysHttpComOptionKeepErrorBody, &one, sizeof one);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    ReadAll(*com, &last);
    EXPECT_EQ(com->ErrorCategory(), "RUZKordError");
    EXPECT_EQ(com->ErrorCode(), row.code);
  }
  // Skip-checks: the identity answer is read as it is.
  Com com = Begin("GET", "/iam");
  // This option is passed without a value, as null and size 0, unlike the keep-body option above.
  com->SetOptions(kZYLSysHttpComOptionSkipChecks, nullptr, 0);
  ASSERT_GE(com->EndRequest(), 0);
  ZYLSysResult last = 0;
  EXPECT_EQ(ReadAll(*com, &last), "got 0");
  EXPECT_EQ(last, 1);
}

}  // namespace

namespace {

using platform::testing::ResidentBytes;

// A 200 MiB answer read piece by piece: the pieces equal what was sent
// (SHA-256 of both sides) while the process grows by less than 32 MiB. Runs
// in a child with a small allocator quarantine, so freed pieces are not
// counted.
TEST_F(HttpCommunicationPeerTest, DISABLED_A200MiBAnswerInBoundedMemory) {
  ASSERT_GT(port_, 0);
  // 200 << 20 is 209715200 bytes. The upstream builds them from 1 MiB blocks and stamps the
  // block's index, 0 to 199, into its first byte, so a lost or swapped block changes the digest.
  constexpr std::size_t kBody = 200u << 20;
  Com com = Begin("GET", "/huge/" + std::to_string(kBody));
  com->SetOptions(kZYLSysHttpComOptionSkipChecks, nullptr, 0);
  ASSERT_GE(com->EndRequest(), 0);
  // Measured after EndRequest, so what the process used to set up the request does not count as
  // growth.
  const std::size_t before = ResidentBytes();
  // Starting at before and only ever raised by max, peak cannot fall below it, which keeps the
  // unsigned subtraction at the end from wrapping.
  std::size_t peak = before;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::size_t total = 0;
  ZYLSysResult result = 0;
  // Read gives 0 while the body goes on, 1 at its end and a negative value on failure, so the loop
  // also stops on an error and the checks after it tell the two apart.
  while (result == 0) {
    char* piece = nullptr;
    std::size_t length = 0;
    result = com->Read(&piece, &length);
    if (piece != nullptr) EVP_DigestUpdate(context, piece, length);
    // Each piece belongs to the caller and is released with free before the next Read; holding on
    // to them would defeat the memory limit. Freeing null is harmless.
    std::free(piece);
    total += length;
    // Samples memory only when a piece carries total over a multiple of 16 MiB (16777216), which
    // is when the remainder is smaller than the piece. From 16770000, a piece of 65000 gives
    // 16835000 with remainder 57784, so it samples; the next gives 122784 and does not. An empty
    // piece never samples.
    if ((total & ((16u << 20) - 1)) < length) peak = std::max(peak, ResidentBytes());
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(total, kBody);
  unsigned char digest[32];
  unsigned digestLength = 0;
  EVP_DigestFinal_ex(context, digest, &digestLength);
  EVP_MD_CTX_free(context);
  std::string hex;
  // Two hex digits and the terminating zero. The digits are lower case to match Python's
  // hexdigest.
  char two[3];
  for (unsigned i = 0; i < digestLength; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  // For /huge/ the upstream logs the digest only after its last write, so the client may have the
  // whole body before the line exists; hence the polling.
  ASSERT_TRUE(http_testing::Eventually([] { return Log().find("SHA ") != std::string::npos; }, 60));
  EXPECT_NE(Log().find("SHA " + hex), std::string::npos) << Log();
  EXPECT_LT(peak - before, 32u << 20) << "grew by " << (peak - before);
}

// Runs the disabled test above in a fresh process and passes if that exits with 0. The filter
// spells out the test's full name, so the two must be renamed together. The link /proc/self/exe is
// resolved here because, passed on as it is, it would name env itself by the time env opens it.
TEST(LongHttpCommunicationPeer, A200MiBAnswerIsReadInBoundedMemory) {
  platform::ProcessHandle child = platform::testing::StartProgram(
      {"/usr/bin/env", "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=HttpCommunicationPeerTest.DISABLED_A200MiBAnswerInBoundedMemory"});
  EXPECT_EQ(platform::testing::ExitCodeOf(child), 0u);
}

}  // namespace

namespace {

// Over https through the client's default driver (the WinINet-style one),
// against the upstream behind TLS with a certificate of the test CA. Runs in
// a child whose environment names the CA file (the layer reads it once).
TEST_F(HttpCommunicationPeerTest, DISABLED_HttpsThroughTheDefaultDriver) {
  SKIP_WITHOUT_TEST_SEAMS();
  // Set by the parent test at the end of the file. The server certificate and key, valid.pem and
  // valid.key, are expected in the same folder as the CA file.
  const char* ca = std::getenv("ZYLLD_HTTP_CA_FILE");
  ASSERT_NE(ca, nullptr);
  const std::string certs = std::filesystem::path(ca).parent_path().string();
  QALHttpRegisterDriverConstructor('W', previousW_);  // the real default driver
  ScratchFolder scratch;
  const std::string script = scratch.Write("tls.py", kUpstream);
  const std::string portFile = scratch.Path() + "/port";
  // Starts a second upstream from the same script; the two extra arguments, certificate and key,
  // make it wrap its socket in TLS. Mode "w" ties the script's standard input to this process, and
  // the script runs until that input ends.
  FILE* upstream = popen(("python3 '" + script + "' '" + scratch.Path() + "/log' '" + portFile + "' '" + certs +
                          "/valid.pem' '" + certs + "/valid.key'")
                             .c_str(),
                         "w");
  int port = 0;
  // The script writes its port only after the socket is bound and wrapped. Until then the file is
  // absent or empty, the extraction leaves port at 0 and the poll goes on.
  http_testing::Eventually([&] {
    std::ifstream in(portFile);
    in >> port;
    return port > 0;
  }, 60);
  ASSERT_GT(port, 0);
  const std::string base = "https://localhost:" + std::to_string(port);
  std::string big(150000, 'y');
  {
    Com com(new ZYLSysHTTPCommunication(0));
    com->SetUrl(base + "/p");
    com->SetMethod("POST");
    ASSERT_EQ(com->BeginRequest(), S_OK);
    EXPECT_EQ(com->Write("0123456789", 10), S_OK);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "got 10");
  }
  {
    Com com(new ZYLSysHTTPCommunication(0));
    com->SetUrl(base + "/big");
    com->SetMethod("PUT");
    ASSERT_EQ(com->BeginRequest(), S_OK);
    EXPECT_EQ(com->Write(big.data(), big.size()), S_OK);
    ASSERT_GE(com->EndRequest(), 0);
    ZYLSysResult last = 0;
    EXPECT_EQ(ReadAll(*com, &last), "got 150000");
  }
  // Reads this upstream's own log in the scratch folder, since Log() belongs to the fixture's
  // plain one. Here the body lengths are checked but not the chunk sizes.
  std::ifstream in(scratch.Path() + "/log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("H Content-Length: 10\n"), std::string::npos) << log;
  EXPECT_NE(log.find("H Content-Type: application/octetstream\n"), std::string::npos) << log;
  EXPECT_NE(log.find("BODY 150000 yyyy"), std::string::npos) << log;
  // Closes the script's standard input, which ends its final read and so the server, then waits
  // for the process to exit.
  if (upstream != nullptr) pclose(upstream);
}

// Makes the certificates and hands their place to the child through its environment, which has to
// be complete before the child starts, because the CA setting is read just once.
TEST(LongHttpCommunicationPeer, HttpsThroughTheDefaultDriver) {
  ScratchFolder certs;
  ASSERT_EQ(platform::testing::MakeTestCertificates(certs.Path()), 0);
  platform::ProcessHandle child = platform::testing::StartProgram(
      {"/usr/bin/env", "ZYLLD_HTTP_CA_FILE=" + certs.Path() + "/ca.pem",
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=HttpCommunicationPeerTest.DISABLED_HttpsThroughTheDefaultDriver"});
  EXPECT_EQ(platform::testing::ExitCodeOf(child), 0u);
}

}  // namespace
