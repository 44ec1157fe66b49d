#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/free_port_test_support.h"
#include "platform/http_client_curl.h"
#include "platform/http_client_test_support.h"

namespace {

using platform::testing::HttpFetch;
using platform::testing::HttpFetchResult;
using platform::testing::Fetch;
using platform::testing::HttpPeers;
namespace http_error = platform::http_error;

// The layer reads its test seams and the standard proxy variables once per
// process, at its first request, so the tests set them first: the CA file of
// this process's certificates, "origin.test:443" mapped to the TLS peer, and
// a system proxy with a no_proxy entry; ALL_PROXY names a dead port, which
// must never matter. Each test puts the variables back afterwards, so other
// tests of the program never see them.
struct ProcessSetting {
  std::string folder = "/tmp/http-client-test-" + std::to_string(getpid());
  int tlsPort = platform::testing::FreeLoopbackPort();
  int systemProxyPort = platform::testing::FreeLoopbackPort();
  std::vector<std::pair<std::string, std::string>> variables;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  ProcessSetting() {
    std::system(("mkdir -p '" + folder + "'").c_str());
    variables = {{"ZYLLD_HTTP_CA_FILE", folder + "/ca.pem"},
                 {"ZYLLD_HTTP_CONNECT_TO", "origin.test:443:127.0.0.1:" + std::to_string(tlsPort)},
                 {"https_proxy", "http://127.0.0.1:" + std::to_string(systemProxyPort)},
                 {"no_proxy", "127.0.0.2"},
                 {"ALL_PROXY", "http://127.0.0.1:1"},
                 {"http_proxy", ""},
                 {"HTTP_PROXY", ""}};
  }
  ~ProcessSetting() { std::system(("rm -rf '" + folder + "'").c_str()); }
  void Apply() {
    saved.clear();
    for (const auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      saved.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  void Restore() {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved.clear();
  }
};

ProcessSetting& Setting() {
  static ProcessSetting setting;
  return setting;
}

std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

// The certificates, made once per process with openssl: a test CA; servers
// valid for localhost, origin.test, 127.0.0.1 and 127.0.0.2; one expired;
// one for another host; one self-signed.
// The certificate tests trust the test CA through the CA-file seam, which only
// a build with the test hooks has.
#define SKIP_WITHOUT_TEST_SEAMS()                                            \
  if (!platform::HttpTestSeamsCompiled()) GTEST_SKIP() << "no test seams in this build"

const std::string& Certificates() {
  static const std::string folder = [] {
    const std::string dir = Setting().folder;
    EXPECT_EQ(platform::testing::MakeTestCertificates(dir), 0);
    return dir;
  }();
  return folder;
}

std::string Port(int port) { return std::to_string(port); }

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Setting().Apply();
    originPort_ = platform::testing::FreeLoopbackPort();
  }
  void TearDown() override {
    peers_.reset();
    Setting().Restore();
  }
  // The plain origin on 127.0.0.1, plus what a test asks for.
  void Start(std::vector<std::string> more = {}) {
    more.push_back("origin:" + Port(originPort_));
    peers_ = std::make_unique<HttpPeers>(Setting().folder, more);
    ASSERT_TRUE(peers_->Ready());
  }
  HttpFetch Plain(const std::string& path) {
    HttpFetch fetch;
    fetch.host = "127.0.0.1";
    fetch.port = static_cast<std::uint16_t>(originPort_);
    fetch.path = path;
    fetch.session.accessType = 1;
    return fetch;
  }
  // A session of the layer and its connection to the origin (a handle is 0
  // when its step failed), and their close.
  struct OriginConnection {
    platform::HttpHandle session = 0;
    platform::HttpHandle connection = 0;
  };
  // With a log, the session's notices (and its connection's) go to it.
  OriginConnection ConnectToOrigin(platform::testing::NoticeLog* log = nullptr) {
    platform::HttpBackend& layer = platform::HttpLayer();
    OriginConnection opened;
    opened.session = layer.OpenSession({"Agent/1", 1, "", ""});
    if (opened.session != 0 && log != nullptr) layer.SetStatusCallback(opened.session, log->Callback());
    if (opened.session != 0) {
      opened.connection =
          layer.Connect(opened.session, "127.0.0.1", static_cast<std::uint16_t>(originPort_), nullptr);
    }
    return opened;
  }
  static void Close(const OriginConnection& opened) {
    EXPECT_TRUE(platform::HttpLayer().CloseHandle(opened.connection));
    EXPECT_TRUE(platform::HttpLayer().CloseHandle(opened.session));
  }
  int originPort_ = 0;
  std::unique_ptr<HttpPeers> peers_;
};

// A number of this process's /proc status ("Threads:", "VmRSS:" in KiB);
// -1 when absent.
long SelfStatus(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return -1;
}

// A session and a connection have a copy in every engine; closing them
// starts no engine's thread: an engine's thread starts only when it has
// work for it. (First in the suite, while most engines have none yet.)
TEST_F(HttpClientTest, ClosingASessionStartsNoEngineThreads) {
  const long before = SelfStatus("Threads:");
  const OriginConnection origin = ConnectToOrigin();
  ASSERT_NE(origin.connection, 0u);
  Close(origin);
  EXPECT_EQ(SelfStatus("Threads:"), before);
}

TEST_F(HttpClientTest, APendingOperationCompletesByANoticeFromTheEngineThread) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  std::atomic<bool> otherThread{true};
  const auto testThread = std::this_thread::get_id();
  platform::testing::NoticeLog log;
  auto callback = log.Callback();
  const platform::HttpHandle session = layer.OpenSession({"Agent/1", 1, "", ""});
  layer.SetStatusCallback(session, [&](const platform::HttpNotice& notice) {
    if (std::this_thread::get_id() == testThread) otherThread = false;
    callback(notice);
  });
  const platform::HttpHandle connection = layer.Connect(session, "127.0.0.1", originPort_, nullptr);
  int context = 0;
  const platform::HttpHandle request = layer.OpenRequest(connection, "GET", "/hello", 0, &context);
  EXPECT_FALSE(layer.BodyComplete(request));
  EXPECT_FALSE(layer.SendRequest(request, std::nullopt));
  EXPECT_EQ(platform::HttpLastError(), http_error::kPending);
  platform::HttpNotice notice;
  ASSERT_TRUE(log.WaitComplete(request, &notice));
  EXPECT_EQ(notice.error, 0u);
  EXPECT_EQ(notice.context, &context);
  auto end = platform::testing::Finish(layer.EndRequest(request), log, request, 0);
  EXPECT_EQ(end.error, 0u);
  EXPECT_TRUE(log.WaitFor(request, platform::http_notice::kHandleCreated));
  EXPECT_TRUE(log.WaitFor(request, platform::http_notice::kConnected));
  std::string block;
  ASSERT_TRUE(layer.QueryRawHeaders(request, false, &block));
  EXPECT_EQ(block.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << block;
  EXPECT_NE(block.find("\r\nX-Test: one\r\n"), std::string::npos) << block;
  EXPECT_EQ(block.substr(block.size() - 4), "\r\n\r\n");
  // Once the whole body is in, it is read at once: no read goes pending.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!layer.BodyComplete(request) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(layer.BodyComplete(request));
  std::string body;
  for (;;) {
    char piece[4];
    std::size_t read = 0;
    ASSERT_TRUE(layer.Read(request, piece, sizeof piece, &read)) << platform::HttpLastError();
    if (read == 0) break;
    body.append(piece, read);
  }
  EXPECT_FALSE(body.empty());
  EXPECT_TRUE(layer.CloseHandle(session));
  EXPECT_FALSE(layer.BodyComplete(request));
  EXPECT_TRUE(otherThread);
  // Once closed the values are gone.
  EXPECT_FALSE(layer.QueryRawHeaders(request, false, &block));
  EXPECT_EQ(platform::HttpLastError(), http_error::kInvalidHandle);
}

TEST_F(HttpClientTest, HeaderBlockHoldsTheFinalAnswerOnlyAfterA100Continue) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const HttpFetchResult result = Fetch(Plain("/continue"));
  ASSERT_EQ(result.error, 0u) << result.stage;
  EXPECT_EQ(result.block, "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(result.body, "final");
}

// The caller frames the chunks (sizes 65515, 10, 3000, in writes cut at odd
// places); the server logs the chunk sizes it received and the body's hash.
TEST_F(HttpClientTest, AChunkedUploadReachesTheServerWithTheCallersChunkSizes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::size_t sizes[] = {65515, 10, 3000};
  std::string framed;
  std::string data;
  char c = 'a';
  for (std::size_t size : sizes) {
    const std::string chunk(size, c++);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    framed += line + chunk + "\r\n";
    data += chunk;
  }
  framed += "0\r\n\r\n";
  HttpFetch fetch = Plain("/upload");
  fetch.verb = "POST";
  fetch.headers = "Transfer-Encoding: chunked\r\nContent-Type: application/octet-stream";
  for (std::size_t at = 0; at < framed.size(); at += 7001) fetch.writes.push_back(framed.substr(at, 7001));
  const HttpFetchResult result = Fetch(fetch);
  ASSERT_EQ(result.error, 0u) << result.stage;
  std::ofstream(Setting().folder + "/upload.bin", std::ios::binary) << data;
  const std::string sha = Shell("sha256sum '" + Setting().folder + "/upload.bin' | cut -d' ' -f1");
  EXPECT_EQ(result.body, "sizes=65515,10,3000;length=68525;sha=" + sha.substr(0, 64));
}

TEST_F(HttpClientTest, AKnownLengthGoesAsContentLength) {
  ASSERT_NO_FATAL_FAILURE(Start());
  HttpFetch fetch = Plain("/upload");
  fetch.verb = "PUT";
  fetch.totalLength = 11;
  fetch.writes = {"hello", " world"};
  const HttpFetchResult result = Fetch(fetch);
  ASSERT_EQ(result.error, 0u) << result.stage;
  EXPECT_EQ(result.body.substr(0, 17), "sizes=;length=11;");
}

TEST_F(HttpClientTest, AGzipAnswerDecodesToWhatCurlCompressedGets) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string url = "http://127.0.0.1:" + Port(originPort_) + "/gzip";
  HttpFetch fetch = Plain("/gzip");
  fetch.host = "127.0.0.1";
  fetch.decoding = true;
  fetch.headers = "Accept-Encoding: gzip, deflate";
  const HttpFetchResult decoded = Fetch(fetch);
  ASSERT_EQ(decoded.error, 0u) << decoded.stage;
  EXPECT_EQ(decoded.body, Shell("curl -s --noproxy '*' --compressed '" + url + "'"));
  EXPECT_EQ(decoded.block.find("Content-Length"), std::string::npos) << decoded.block;
  EXPECT_EQ(decoded.block.find("Content-Encoding"), std::string::npos) << decoded.block;
  // Decoding off: the raw bytes and their header lines.
  fetch.decoding = false;
  const HttpFetchResult raw = Fetch(fetch);
  ASSERT_EQ(raw.error, 0u) << raw.stage;
  EXPECT_EQ(raw.body, Shell("curl -s --noproxy '*' -H 'Accept-Encoding: gzip, deflate' '" + url + "'"));
  EXPECT_NE(raw.block.find("Content-Encoding: gzip"), std::string::npos) << raw.block;
}

TEST_F(HttpClientTest, RequestLinesCarryTheCookieHookAndNoExpectAndRangeIsNeverCompressed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::SetHttpCookieHook([](const std::string& url) {
    return url.find("/headers") != std::string::npos ? std::string("hooked=2") : std::string();
  });
  HttpFetch fetch = Plain("/headers");
  fetch.verb = "POST";
  fetch.totalLength = 3;
  fetch.writes = {"abc"};
  fetch.decoding = true;
  fetch.headers = "Cookie: mine=1\r\nAccept-Encoding: gzip\r\nRange: bytes=0-3";
  const HttpFetchResult result = Fetch(fetch);
  platform::SetHttpCookieHook(nullptr);
  ASSERT_EQ(result.error, 0u) << result.stage;
  EXPECT_NE(result.body.find("Cookie: mine=1; hooked=2\n"), std::string::npos) << result.body;
  EXPECT_EQ(result.body.find("Expect"), std::string::npos) << result.body;
  EXPECT_EQ(result.body.find("Accept-Encoding"), std::string::npos) << result.body;
  EXPECT_NE(result.body.find("Range: bytes=0-3\n"), std::string::npos) << result.body;
}

TEST_F(HttpClientTest, NetworkFailuresGiveTheirNumbers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Row {
    const char* host;
    int port;
    const char* path;
    std::uint32_t error;
  };
  const int dead = platform::testing::FreeLoopbackPort();
  const Row rows[] = {
      {"127.0.0.1", dead, "/hello", http_error::kCannotConnect},
      {"no-such-host.invalid", 80, "/hello", http_error::kNameNotResolved},
  };
  for (const Row& row : rows) {
    HttpFetch fetch = Plain(row.path);
    fetch.host = row.host;
    fetch.port = static_cast<std::uint16_t>(row.port);
    EXPECT_EQ(Fetch(fetch).error, row.error) << row.host;
  }
}

// Silence past the receive time-out fails the read, whether the engine
// thread or the waiting reader itself does the layer's work.
// Reads a request's body in small pieces until its end or a failure (a
// waiting caller or through the engine's thread): the body and the failure.
std::pair<std::string, std::uint32_t> ReadBody(platform::HttpHandle request, platform::testing::NoticeLog& log,
                                               bool waits) {
  platform::HttpBackend& layer = platform::HttpLayer();
  char buffer[64];
  std::string body;
  for (;;) {
    std::size_t read = 0;
    auto call = [&] { return layer.Read(request, buffer, sizeof buffer, &read); };
    auto step =
        waits ? platform::testing::FinishWaiting(call, log, request) : platform::testing::Finish(call(), log, request, 0);
    if (step.error != 0) return {body, step.error};
    const std::size_t count = step.pended ? step.result : read;
    if (count == 0) return {body, 0};
    body.append(buffer, count);
  }
}

TEST_F(HttpClientTest, TheReceiveTimeOutBoundsSilence) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waiting caller" : "engine thread");
    platform::testing::HttpOpenGet get(originPort_, "/silent", 1000);
    ASSERT_EQ(get.error, 0u);
    const auto [body, error] = ReadBody(get.request, get.log, waits);
    EXPECT_EQ(body, "12345");
    EXPECT_EQ(error, http_error::kTimeout);
  }
}

// A transfer paused because nobody reads its answer is bounded like any
// other: once its reader has taken nothing for the receive time-out, the
// request ends with the time-out (and lets its connection go); what was
// buffered before is still read first.
TEST_F(HttpClientTest, APausedTransferThatNobodyReadsEndsAtTheReceiveTimeOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waiting caller" : "engine thread");
    platform::testing::HttpOpenGet get(originPort_, "/big/50000000", 1000);
    ASSERT_EQ(get.error, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const auto [body, error] = ReadBody(get.request, get.log, waits);
    EXPECT_GT(body.size(), 0u);
    EXPECT_LT(body.size(), 50000000u);
    EXPECT_EQ(error, http_error::kTimeout);
  }
}

// A driver sets its options on the shared connection before each request,
// mostly the value the connection has already. Whatever came before, the
// value set last is the one every request on the connection gets (requests
// open at once sit in several engines, each with its copy of the
// connection), and a connection closed, itself or with its session, refuses
// the value it had.
TEST_F(HttpClientTest, TheLastValueSetOnAConnectionIsTheOneItsRequestsGet) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  const std::vector<std::vector<long>> sequences = {{200}, {200, 200}, {200, 0, 200}, {0, 200, 200}, {200, 0, 0, 200}};
  for (const auto& sequence : sequences) {
    std::string name;
    for (long value : sequence) name += std::to_string(value) + " ";
    SCOPED_TRACE("receive time-outs set: " + name);
    platform::testing::NoticeLog log;
    const auto [session, connection] = ConnectToOrigin(&log);
    ASSERT_NE(connection, 0u);
    for (long value : sequence) ASSERT_TRUE(layer.SetOption(connection, platform::HttpOption::kReceiveTimeout, value));
    std::vector<platform::HttpHandle> requests;
    for (int i = 0; i < 4; ++i) requests.push_back(layer.OpenRequest(connection, "GET", "/silent", 0, nullptr));
    for (platform::HttpHandle request : requests) {
      ASSERT_NE(request, 0u);
      ASSERT_EQ(platform::testing::Finish(layer.SendRequest(request, std::nullopt), log, request, 0).error, 0u);
    }
    for (platform::HttpHandle request : requests) {
      ASSERT_EQ(platform::testing::Finish(layer.EndRequest(request), log, request, 0).error, 0u);
      const auto [body, error] = ReadBody(request, log, false);
      EXPECT_EQ(body, "12345") << "request " << request;
      EXPECT_EQ(error, http_error::kTimeout) << "request " << request << ": the silence was not bounded";
    }
    const platform::HttpHandle second =
        layer.Connect(session, "127.0.0.1", static_cast<std::uint16_t>(originPort_), nullptr);
    ASSERT_TRUE(layer.SetOption(second, platform::HttpOption::kReceiveTimeout, 200));
    ASSERT_TRUE(layer.CloseHandle(connection));
    EXPECT_FALSE(layer.SetOption(connection, platform::HttpOption::kReceiveTimeout, sequence.back()))
        << "a closed connection took a value";
    EXPECT_EQ(platform::HttpLastError(), http_error::kInvalidHandle);
    ASSERT_TRUE(layer.CloseHandle(session));
    EXPECT_FALSE(layer.SetOption(second, platform::HttpOption::kReceiveTimeout, 200))
        << "a connection closed with its session took a value";
    EXPECT_EQ(platform::HttpLastError(), http_error::kInvalidHandle);
  }
}

// Server credentials belong to the request: it keeps those its connection
// had when it was opened, and those set on it are its own. What another
// caller of the same connection sets or clears before this request is sent
// (a connection handle is shared by every client of a process) reaches
// neither this request nor a request opened beside it.
TEST_F(HttpClientTest, ARequestAnswersAChallengeWithTheCredentialsItWasOpenedOrGivenWith) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  using Credentials = std::pair<std::string, std::string>;
  const Credentials none{"", ""}, right{"user", "pw"}, wrong{"user", "no"};
  const std::string welcome = "welcome", refused = "Authorization: None",
                    wrongOnes = "Authorization: Basic dXNlcjpubw==";
  struct Case {
    const char* name;
    Credentials connectionAtOpen;
    std::optional<Credentials> own;  // set on the request
    Credentials connectionAtSend;
    std::string body;
    std::string besideBody;  // of a request opened beside it
  };
  const std::vector<Case> cases = {
      {"the connection's at open, cleared before the send", right, std::nullopt, none, welcome, welcome},
      {"none at open, another caller's set before the send", none, std::nullopt, right, refused, refused},
      {"its own, none on the connection", none, right, none, welcome, refused},
      {"its own replace the connection's", wrong, right, wrong, welcome, wrongOnes},
      {"its own none replace the connection's", right, none, right, refused, welcome},
  };
  const auto setOn = [&](platform::HttpHandle handle, const Credentials& credentials) {
    EXPECT_TRUE(layer.SetTextOption(handle, platform::HttpOption::kUserName, credentials.first));
    EXPECT_TRUE(layer.SetTextOption(handle, platform::HttpOption::kPassword, credentials.second));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::NoticeLog log;
    const auto [session, connection] = ConnectToOrigin(&log);
    ASSERT_NE(connection, 0u);
    setOn(connection, c.connectionAtOpen);
    const platform::HttpHandle request = layer.OpenRequest(connection, "GET", "/auth", 0, nullptr);
    // Opened beside it with nothing of its own: the connection's at its open.
    const platform::HttpHandle beside = layer.OpenRequest(connection, "GET", "/auth", 0, nullptr);
    ASSERT_NE(request, 0u);
    ASSERT_NE(beside, 0u);
    if (c.own) setOn(request, *c.own);
    setOn(connection, c.connectionAtSend);
    for (const platform::HttpHandle handle : {request, beside}) {
      ASSERT_EQ(platform::testing::Finish(layer.SendRequest(handle, std::nullopt), log, handle, 0).error, 0u);
      ASSERT_EQ(platform::testing::Finish(layer.EndRequest(handle), log, handle, 0).error, 0u);
      const auto [body, error] = ReadBody(handle, log, false);
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(body, handle == request ? c.body : c.besideBody)
          << (handle == request ? "the request" : "the request beside it");
    }
    ASSERT_TRUE(layer.CloseHandle(session));
  }
  // Server credentials go on connections and requests only.
  const platform::HttpHandle session = layer.OpenSession({"Agent/1", 1, "", ""});
  EXPECT_FALSE(layer.SetTextOption(session, platform::HttpOption::kUserName, "user"));
  EXPECT_EQ(platform::HttpLastError(), http_error::kIncorrectHandleType);
  ASSERT_TRUE(layer.CloseHandle(session));
}

// A caller that waits for its own operation does the layer's work on its own
// thread when nobody else does: its notices come on that thread.
TEST_F(HttpClientTest, AWaitingCallerDoesTheLayersWorkOnItsOwnThread) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  const auto testThread = std::this_thread::get_id();
  std::atomic<int> completesHere{0};
  std::atomic<int> completesElsewhere{0};
  platform::testing::NoticeLog log;
  auto callback = log.Callback();
  const platform::HttpHandle session = layer.OpenSession({"Agent/1", 1, "", ""});
  layer.SetStatusCallback(session, [&](const platform::HttpNotice& notice) {
    if (notice.status == platform::http_notice::kRequestComplete) {
      ++(std::this_thread::get_id() == testThread ? completesHere : completesElsewhere);
    }
    callback(notice);
  });
  const platform::HttpHandle connection = layer.Connect(session, "127.0.0.1", originPort_, nullptr);
  const platform::HttpHandle request = layer.OpenRequest(connection, "GET", "/hello", 0, nullptr);
  auto send = platform::testing::FinishWaiting([&] { return layer.SendRequest(request, std::nullopt); }, log, request);
  EXPECT_EQ(send.error, 0u);
  EXPECT_TRUE(send.pended);
  auto end = platform::testing::FinishWaiting([&] { return layer.EndRequest(request); }, log, request);
  EXPECT_EQ(end.error, 0u);
  std::string body;
  for (;;) {
    char piece[64];
    std::size_t read = 0;
    auto step = platform::testing::FinishWaiting([&] { return layer.Read(request, piece, sizeof piece, &read); },
                                                 log, request);
    ASSERT_EQ(step.error, 0u);
    const std::size_t count = step.pended ? step.result : read;
    if (count == 0) break;
    body.append(piece, count);
  }
  EXPECT_EQ(body, "hello world");
  EXPECT_TRUE(layer.CloseHandle(session));
  // The send at least: nothing was in flight, so nobody else was at work.
  // (A slow step between two operations may let the engine thread take a
  // later one, which is allowed.)
  EXPECT_GE(completesHere.load(), 1) << completesElsewhere.load() << " elsewhere";
}

// A waiting caller that holds an HttpAbandonWhen looks at it between slices
// of its wait and stops waiting once it says nobody wants the answer: a
// server gone silent in the middle of a body does not keep it for its whole
// limit. The request closes afterwards as any other.
TEST_F(HttpClientTest, AWaitIsAbandonedWhenItsCallerSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::testing::HttpOpenGet get(originPort_, "/silent");
  ASSERT_EQ(get.error, 0u);
  platform::HttpBackend& layer = platform::HttpLayer();
  std::string body;
  int looks = 0;
  bool abandoned = false;
  {
    platform::HttpWaitingCaller waiting;
    // Looks are counted once the body's first bytes are in.
    const platform::HttpAbandonWhen abandon([&] { return body.size() == 5 && ++looks == 3; });
    while (!abandoned) {
      char piece[64];
      std::size_t read = 0;
      if (layer.Read(get.request, piece, sizeof piece, &read)) {
        ASSERT_GT(read, 0u);
        body.append(piece, read);
        continue;
      }
      ASSERT_EQ(platform::HttpLastError(), http_error::kPending);
      platform::HttpNotice notice;
      abandoned = !platform::HttpWaitForCompletion(
          [&](int ms) { return get.log.WaitComplete(get.request, &notice, std::chrono::milliseconds(ms)); }, 60000);
      if (!abandoned) {
        ASSERT_EQ(notice.error, 0u);
        ASSERT_GT(notice.result, 0u);
        body.append(piece, notice.result);
      }
    }
  }
  EXPECT_EQ(body, "12345");
  EXPECT_EQ(looks, 3);
  EXPECT_FALSE(platform::HttpWaitsMayBeAbandoned());
  EXPECT_TRUE(layer.CloseHandle(get.request));
}

// The slices of a wait that can be abandoned: each at most the look's
// interval and never past the wait's own limit; a completion ends the wait
// at once; without an HttpAbandonWhen the wait is one piece.
TEST(HttpAbandonWhen, SlicesAWaitUpToItsLimit) {
  std::thread([] {
    std::vector<int> slices;
    const auto never = [&](int ms) {
      slices.push_back(ms);
      return false;
    };
    EXPECT_FALSE(platform::HttpWaitForCompletion(never, 300));
    EXPECT_EQ(slices, std::vector<int>{300});
    slices.clear();
    const platform::HttpAbandonWhen abandon([] { return false; });
    EXPECT_FALSE(platform::HttpWaitForCompletion([&](int ms) {
      slices.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return false;
    }, platform::kHttpAbandonLookMs * 2 + 50));
    ASSERT_GE(slices.size(), 3u);
    EXPECT_EQ(slices[0], platform::kHttpAbandonLookMs);
    EXPECT_LE(slices.back(), 50);
    int calls = 0;
    EXPECT_TRUE(platform::HttpWaitForCompletion([&](int) { return ++calls == 2; }, -1));
    EXPECT_EQ(calls, 2);
  }).join();
}

// A waiting caller's own limit ends its wait; a close from another thread
// while it does the layer's work completes at once; afterwards the layer
// serves other callers.
TEST_F(HttpClientTest, AWaitingCallersLimitAndACloseFromAnotherThreadAreBounded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  platform::testing::HttpOpenGet get(originPort_, "/silent");
  ASSERT_EQ(get.error, 0u);
  const platform::HttpHandle request = get.request;
  char buffer[64];
  std::size_t read = 0;
  auto first = platform::testing::Finish(layer.Read(request, buffer, sizeof buffer, &read), get.log, request, 0);
  ASSERT_EQ(first.error, 0u);
  std::uint32_t count = 0;
  const auto query = [&] { return layer.QueryDataAvailable(request, &count); };
  const auto before = std::chrono::steady_clock::now();
  auto limited = platform::testing::FinishWaiting(query, get.log, request, 300);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(limited.error, 0xFFFFFFFFu);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // The operation still pends; another thread waits for it (doing the work)
  // while this one closes the request.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    auto outcome = layer.WaitForCompletion(
        [&](int ms) {
          platform::HttpNotice notice;
          return get.log.WaitComplete(request, &notice, std::chrono::milliseconds(ms < 0 ? 3000 : ms));
        },
        3000);
    EXPECT_FALSE(outcome);  // a closed request's operation never completes
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(layer.CloseHandle(request));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
  EXPECT_EQ(get.log.Count(request, platform::http_notice::kHandleClosing), 1);
  waiter.join();
  const HttpFetchResult after = Fetch(Plain("/hello"));
  EXPECT_EQ(after.error, 0u) << after.stage;
  EXPECT_EQ(after.body, "hello world");
}

// A close while an operation pends completes at once: no request-complete
// notice follows, the closing notice does.
TEST_F(HttpClientTest, ACloseWhilePendingAbortsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  platform::testing::HttpOpenGet get(originPort_, "/silent");
  ASSERT_EQ(get.error, 0u);
  auto& log = get.log;
  const platform::HttpHandle request = get.request;
  char buffer[64];
  std::size_t read = 0;
  std::uint32_t count = 0;
  auto first = platform::testing::Finish(layer.Read(request, buffer, sizeof buffer, &read), log, request, 0);
  ASSERT_EQ(first.error, 0u);
  EXPECT_FALSE(layer.QueryDataAvailable(request, &count));  // the rest never comes
  EXPECT_EQ(platform::HttpLastError(), http_error::kPending);
  const int completed = log.Count(request, platform::http_notice::kRequestComplete);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(layer.CloseHandle(request));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The closing notice came before the close returned, and nothing after.
  EXPECT_EQ(log.Count(request, platform::http_notice::kHandleClosing), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.Count(request, platform::http_notice::kRequestComplete), completed);
}

// A request whose connection another thread closes: closing the request
// answers "no such handle" only once the request's closing notice was
// delivered, so its owner may free the context right after.
TEST(HttpClientClose, AHandleClosedByItsParentAnswersOnlyAfterItsClosingNotice) {
  platform::HttpBackend& layer = platform::HttpLayer();
  std::atomic<bool> connectionClosing{false};
  std::atomic<bool> requestClosingDelivered{false};
  platform::HttpHandle connection = 0;
  const platform::HttpHandle session = layer.OpenSession({"Agent/1", 1, "", ""});
  ASSERT_NE(session, 0u);
  layer.SetStatusCallback(session, [&](const platform::HttpNotice& notice) {
    if (notice.status != platform::http_notice::kHandleClosing) return;
    if (notice.handle == connection) {
      connectionClosing = true;
      // Holds the request's closing notice back in the queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (notice.context != nullptr) {
      requestClosingDelivered = true;
    }
  });
  connection = layer.Connect(session, "127.0.0.1", 9, nullptr);
  ASSERT_NE(connection, 0u);
  int context = 0;
  const platform::HttpHandle request = layer.OpenRequest(connection, "GET", "/", 0, &context);
  ASSERT_NE(request, 0u);
  std::thread closer([&] { EXPECT_TRUE(layer.CloseHandle(connection)); });
  for (int i = 0; i < 1000 && !connectionClosing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(connectionClosing);
  EXPECT_FALSE(layer.CloseHandle(request));
  EXPECT_EQ(platform::HttpLastError(), http_error::kInvalidHandle);
  EXPECT_TRUE(requestClosingDelivered);
  closer.join();
  EXPECT_TRUE(layer.CloseHandle(session));
}

// Closes from many threads while the thread at work is held in a callback:
// each close returns once the closing notices of its own handles went out,
// never before and without waiting for anything else; removing the callback
// of a handle whose notice is being delivered returns only after that
// callback returned.
TEST(HttpClientClose, ConcurrentClosesEachWaitForTheirOwnClosingNotices) {
  platform::HttpBackend& layer = platform::HttpLayer();
  constexpr int kClosers = 8;
  std::atomic<int> held{0};  // 1 while a callback holds the delivery
  std::atomic<bool> createdCallbackDone{false};
  platform::HttpHandle slowRequest = 0;
  std::atomic<int> closingCount[kClosers] = {};
  std::atomic<int> lateNotices{0};
  std::atomic<bool> closed[kClosers] = {};
  int contexts[kClosers] = {};
  int slowContext = 0;
  const platform::HttpHandle session = layer.OpenSession({"Agent/1", 1, "", ""});
  ASSERT_NE(session, 0u);
  layer.SetStatusCallback(session, [&](const platform::HttpNotice& notice) {
    if (notice.context == &slowContext && notice.status == platform::http_notice::kHandleCreated) {
      held = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      createdCallbackDone = true;
      held = 0;
      return;
    }
    for (int i = 0; i < kClosers; ++i) {
      if (notice.context != &contexts[i]) continue;
      if (closed[i]) ++lateNotices;
      if (notice.status == platform::http_notice::kHandleClosing) ++closingCount[i];
    }
  });
  platform::HttpHandle connections[kClosers] = {};
  for (int i = 0; i < kClosers; ++i) {
    connections[i] = layer.Connect(session, "127.0.0.1", 9, &contexts[i]);
    ASSERT_NE(connections[i], 0u);
    ASSERT_NE(layer.OpenRequest(connections[i], "GET", "/", 0, &contexts[i]), 0u);
  }
  const platform::HttpHandle slowConnection = layer.Connect(session, "127.0.0.1", 9, nullptr);
  ASSERT_NE(slowConnection, 0u);
  slowRequest = layer.OpenRequest(slowConnection, "GET", "/", 0, &slowContext);
  ASSERT_NE(slowRequest, 0u);
  // The handle-created notices go out with the next turn of the work: the
  // first close starts one, and the slow request's notice holds it.
  std::vector<std::thread> closers;
  closers.emplace_back([&] {
    EXPECT_TRUE(layer.CloseHandle(connections[0]));
    EXPECT_EQ(closingCount[0].load(), 2) << "the connection's and its request's closing notices";
    closed[0] = true;
  });
  for (int i = 0; i < 500 && held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held.load(), 1) << "the slow callback never ran";
  for (int i = 1; i < kClosers; ++i) {
    closers.emplace_back([&, i] {
      EXPECT_TRUE(layer.CloseHandle(connections[i]));
      EXPECT_EQ(closingCount[i].load(), 2) << "closer " << i;
      closed[i] = true;
    });
  }
  // The slow notice is being delivered: removing its callback waits for it.
  EXPECT_TRUE(layer.SetStatusCallback(slowRequest, nullptr));
  EXPECT_TRUE(createdCallbackDone) << "the callback was removed while it ran";
  for (std::thread& closer : closers) closer.join();
  for (int i = 0; i < kClosers; ++i) EXPECT_EQ(closingCount[i].load(), 2) << "closer " << i;
  EXPECT_EQ(lateNotices.load(), 0);
  EXPECT_TRUE(layer.CloseHandle(slowConnection));
  EXPECT_TRUE(layer.CloseHandle(session));
}

// Each certificate gives its number, and curl with the same CA fails and
// succeeds on exactly the same cases; each relaxing bit relaxes its own
// check only.
TEST_F(HttpClientTest, CertificateCasesGiveTheirNumbersAsCurlAgrees) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string& certs = Certificates();
  struct Server {
    const char* name;
    std::uint32_t error;
    int port;
  };
  Server servers[] = {{"valid", 0, 0},
                      {"expired", http_error::kCertDateInvalid, 0},
                      {"wronghost", http_error::kCertCommonNameInvalid, 0},
                      {"self", http_error::kInvalidCertificateAuthority, 0}};
  std::vector<std::string> specs;
  for (Server& server : servers) {
    server.port = platform::testing::FreeLoopbackPort();
    specs.push_back(std::string("tls:") + Port(server.port) + ":" + certs + "/" + server.name + ".pem:" + certs +
                    "/" + server.name + ".key");
  }
  ASSERT_NO_FATAL_FAILURE(Start(specs));
  for (const Server& server : servers) {
    HttpFetch fetch = Plain("/hello");
    fetch.secure = true;
    fetch.host = "localhost";
    fetch.port = static_cast<std::uint16_t>(server.port);
    const HttpFetchResult result = Fetch(fetch);
    EXPECT_EQ(result.error, server.error) << server.name << " " << result.stage;
    if (server.error == 0) {
      EXPECT_EQ(result.body, "hello world");
    }
    int status = -1;
    Shell("curl -s -o /dev/null --noproxy '*' --cacert '" + certs + "/ca.pem' https://localhost:" +
              Port(server.port) + "/hello",
          &status);
    EXPECT_EQ(status == 0, server.error == 0) << server.name << " curl " << status;
  }
  struct Relax {
    int server;
    std::uint32_t flags;
    std::uint32_t error;
  };
  // A strict request right after a relaxed one that got through is checked
  // again: nothing the relaxed one left behind (a connection, a TLS session
  // of the easy handle it leaves to the next request) spares it the checks.
  const Relax relaxes[] = {
      {1, platform::http_security::kIgnoreDate, 0},
      {1, 0, http_error::kCertDateInvalid},
      {1, platform::http_security::kIgnoreUnknownCa, http_error::kCertDateInvalid},
      {2, platform::http_security::kIgnoreCommonName, 0},
      {2, 0, http_error::kCertCommonNameInvalid},
      {2, platform::http_security::kIgnoreDate, http_error::kCertCommonNameInvalid},
      {3, platform::http_security::kIgnoreUnknownCa, 0},
      {3, 0, http_error::kInvalidCertificateAuthority},
      {3, platform::http_security::kIgnoreCommonName, http_error::kInvalidCertificateAuthority},
  };
  for (const Relax& relax : relaxes) {
    HttpFetch fetch = Plain("/hello");
    fetch.secure = true;
    fetch.host = "localhost";
    fetch.port = static_cast<std::uint16_t>(servers[relax.server].port);
    fetch.securityFlags = relax.flags;
    EXPECT_EQ(Fetch(fetch).error, relax.error) << servers[relax.server].name << " flags " << relax.flags;
  }
}

TEST_F(HttpClientTest, ConnectToSendsOriginTestToTheTestServer) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string& certs = Certificates();
  const std::string spec = "tls:" + Port(Setting().tlsPort) + ":" + certs + "/valid.pem:" + certs + "/valid.key";
  ASSERT_NO_FATAL_FAILURE(Start({spec}));
  HttpFetch fetch = Plain("/hello");
  fetch.host = "origin.test";
  fetch.port = 443;
  fetch.secure = true;
  const HttpFetchResult result = Fetch(fetch);
  EXPECT_EQ(result.error, 0u) << result.stage;
  EXPECT_EQ(result.body, "hello world");
  // A build without the test hooks reads neither variable.
  const platform::HttpTestSeams off = platform::ReadHttpTestSeams(false);
  EXPECT_TRUE(off.caFile.empty());
  EXPECT_TRUE(off.connectTo.empty());
  const platform::HttpTestSeams on = platform::ReadHttpTestSeams(true);
  EXPECT_EQ(on.caFile, Setting().folder + "/ca.pem");
  ASSERT_EQ(on.connectTo.size(), 1u);
}

TEST(HttpProxyRules, ListsBypassesAndEnvironmentValues) {
  struct ListRow {
    const char* list;
    const char* scheme;
    const char* proxy;
  };
  const ListRow lists[] = {
      {"proxy.test:8080", "http", "http://proxy.test:8080"},
      {"proxy.test:8080", "https", "http://proxy.test:8080"},
      {"http=http://a.test:1;https=http://b.test:2", "http", "http://a.test:1"},
      {"http=http://a.test:1;https=http://b.test:2", "https", "http://b.test:2"},
      {"http=a.test:1", "https", ""},
      {"https=socks://b.test:2", "https", ""},
      {"", "http", ""},
  };
  for (const ListRow& row : lists) {
    EXPECT_EQ(platform::HttpProxyFromList(row.list, row.scheme), row.proxy) << row.list << " " << row.scheme;
  }
  struct BypassRow {
    const char* list;
    const char* host;
    bool bypassed;
  };
  const BypassRow bypasses[] = {
      {"*.test;other", "a.test", true}, {"*.test;other", "OTHER", true}, {"*.test;other", "a.example", false},
      {"<local>", "intranet", true},    {"<local>", "a.test", false},    {"", "a.test", false},
  };
  for (const BypassRow& row : bypasses) {
    EXPECT_EQ(platform::HttpHostBypassed(row.list, row.host), row.bypassed) << row.list << " " << row.host;
  }
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "[::1]"}) {
    EXPECT_TRUE(platform::HttpHostIsLoopback(host)) << host;
  }
  EXPECT_FALSE(platform::HttpHostIsLoopback("127.0.0.2"));
  struct EnvRow {
    const char* value;
    const char* proxy;
  };
  const EnvRow values[] = {
      {"http://p.test:3128", "http://p.test:3128"},
      {"http://p.test:3128/", "http://p.test:3128"},
      {"p.test:3128", "http://p.test:3128"},
      {"http=http://p.test:3128;https=http://p.test:3129", ""},  // the list form is ignored
      {"socks5://p.test:1080", ""},
  };
  for (const EnvRow& row : values) {
    EXPECT_EQ(platform::HttpProxyFromEnvironmentValue(row.value), row.proxy) << row.value;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small proxy (absolute form, CONNECT, Basic authentication with 407) that
// alone resolves origin.test.
TEST_F(HttpClientTest, ProxiesFromTheListWithBypassAndCredentials) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string& certs = Certificates();
  const int httpProxy = platform::testing::FreeLoopbackPort();
  const int httpsProxy = platform::testing::FreeLoopbackPort();
  const int tls = platform::testing::FreeLoopbackPort();
  const int origin2 = platform::testing::FreeLoopbackPort();
  const std::string httpLog = Setting().folder + "/http-proxy.log";
  const std::string httpsLog = Setting().folder + "/https-proxy.log";
  ASSERT_NO_FATAL_FAILURE(Start({"proxy:" + Port(httpProxy) + ":" + httpLog + ":user:secret",
         "proxy:" + Port(httpsProxy) + ":" + httpsLog + ":user:secret",
         "tls:" + Port(tls) + ":" + certs + "/valid.pem:" + certs + "/valid.key", "origin2:" + Port(origin2)}));
  struct Row {
    const char* what;
    const char* host;
    int port;
    bool secure;
    bool credentials;
    const char* status;      // start of the header block ("" when failing)
    const char* httpLine;    // expected new line in the http proxy's log
    const char* httpsLine;   // and in the https proxy's
  };
  const std::string httpTarget = "GET http://origin.test:" + Port(originPort_) + "/hello\n";
  const std::string httpsTarget = "CONNECT origin.test:" + Port(tls) + "\n";
  const std::string refused = "407 GET http://origin.test:" + Port(originPort_) + "/hello\n";
  const Row rows[] = {
      {"http by the http proxy", "origin.test", originPort_, false, true, "HTTP/1.1 200", httpTarget.c_str(), ""},
      {"https by CONNECT", "origin.test", tls, true, true, "HTTP/1.1 200", "", httpsTarget.c_str()},
      {"no credentials: 407", "origin.test", originPort_, false, false, "HTTP/1.1 407", refused.c_str(), ""},
      {"bypassed", "127.0.0.2", origin2, false, true, "HTTP/1.1 200", "", ""},
      {"loopback", "localhost", originPort_, false, true, "HTTP/1.1 200", "", ""},
  };
  for (const Row& row : rows) {
    const std::string httpBefore = ReadFile(httpLog);
    const std::string httpsBefore = ReadFile(httpsLog);
    HttpFetch fetch = Plain("/hello");
    fetch.host = row.host;
    fetch.port = static_cast<std::uint16_t>(row.port);
    fetch.secure = row.secure;
    fetch.session.accessType = 3;
    fetch.session.proxyList = "http=http://127.0.0.1:" + Port(httpProxy) + ";https=127.0.0.1:" + Port(httpsProxy);
    fetch.session.bypassList = "127.0.0.2;*.internal";
    if (row.credentials) {
      fetch.proxyUser = "user";
      fetch.proxyPassword = "secret";
    }
    const HttpFetchResult result = Fetch(fetch);
    EXPECT_EQ(result.error, 0u) << row.what << " " << result.stage;
    EXPECT_EQ(result.block.rfind(row.status, 0), 0u) << row.what << "\n" << result.block;
    EXPECT_EQ(ReadFile(httpLog).substr(httpBefore.size()), row.httpLine) << row.what;
    EXPECT_EQ(ReadFile(httpsLog).substr(httpsBefore.size()), row.httpsLine) << row.what;
  }
}

// Under "direct" and under a list, https_proxy (a live proxy that logs) and
// ALL_PROXY (a dead port) change nothing; under system settings https_proxy
// and no_proxy are honoured and ALL_PROXY is not.
TEST_F(HttpClientTest, TheEnvironmentsProxiesOnlyUnderSystemSettings) {
  SKIP_WITHOUT_TEST_SEAMS();
  const std::string& certs = Certificates();
  const int tls = platform::testing::FreeLoopbackPort();
  const int tls2 = platform::testing::FreeLoopbackPort();
  const int tlsOn2 = platform::testing::FreeLoopbackPort();
  const int origin2 = platform::testing::FreeLoopbackPort();
  const std::string log = Setting().folder + "/system-proxy.log";
  const std::string pair = ":" + certs + "/valid.pem:" + certs + "/valid.key";
  ASSERT_NO_FATAL_FAILURE(Start({"proxy:" + Port(Setting().systemProxyPort) + ":" + log, "tls:" + Port(tls) + pair,
                                 "tls:" + Port(tls2) + pair, "tls:" + Port(tlsOn2) + pair + ":127.0.0.2",
                                 "origin2:" + Port(origin2)}));
  // Two servers: the layer keeps a tunnel open for the next request to the
  // same server.
  const std::string connect = "CONNECT origin.test:" + Port(tls) + "\n";
  const std::string connect2 = "CONNECT origin.test:" + Port(tls2) + "\n";
  struct Row {
    std::uint32_t access;
    const char* host;
    int port;
    bool secure;
    std::uint32_t error;
    const char* logLine;
  };
  const Row rows[] = {
      {1, "127.0.0.2", tlsOn2, true, 0, ""},
      {1, "127.0.0.2", origin2, false, 0, ""},
      {3, "127.0.0.2", origin2, false, 0, ""},  // an empty list: direct
      {0, "origin.test", tls, true, 0, connect.c_str()},
      {4, "origin.test", tls2, true, 0, connect2.c_str()},
      {0, "127.0.0.2", tlsOn2, true, 0, ""},    // no_proxy
      {0, "127.0.0.2", origin2, false, 0, ""},  // no http_proxy; ALL_PROXY not read
  };
  for (const Row& row : rows) {
    const std::string before = ReadFile(log);
    HttpFetch fetch = Plain("/hello");
    fetch.host = row.host;
    fetch.port = static_cast<std::uint16_t>(row.port);
    fetch.secure = row.secure;
    fetch.session.accessType = row.access;
    const HttpFetchResult result = Fetch(fetch);
    EXPECT_EQ(result.error, row.error) << row.access << " " << row.host << ":" << row.port << " " << result.stage;
    EXPECT_EQ(ReadFile(log).substr(before.size()), row.logLine) << row.access << " " << row.host;
  }
}

// A thread's next request goes to the engine of its last one while that
// engine has no other request, even when an engine before it in order became
// free meanwhile: threads that send one request after the other keep to
// their own engines instead of meeting in the first free one, where one
// would wait for the other's transfers.
TEST_F(HttpClientTest, AThreadsRequestsStayInItsEngineWhileItHasNoOther) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  const OriginConnection origin = ConnectToOrigin();
  ASSERT_NE(origin.connection, 0u);
  const platform::HttpHandle connection = origin.connection;
  auto engineOf = [](platform::HttpHandle handle) { return handle % platform::kCurlEngineCount; };
  // Another thread holds a request, then closes it while this thread holds
  // its own; this thread's next request stays where its last one was.
  platform::HttpHandle other = 0;
  std::thread([&] { other = layer.OpenRequest(connection, "GET", "/hello", 0, nullptr); }).join();
  ASSERT_NE(other, 0u);
  const platform::HttpHandle first = layer.OpenRequest(connection, "GET", "/hello", 0, nullptr);
  ASSERT_NE(first, 0u);
  EXPECT_NE(engineOf(first), engineOf(other));
  std::thread([&] { EXPECT_TRUE(layer.CloseHandle(other)); }).join();
  EXPECT_TRUE(layer.CloseHandle(first));
  for (int i = 0; i < 3; ++i) {
    const platform::HttpHandle next = layer.OpenRequest(connection, "GET", "/hello", 0, nullptr);
    ASSERT_NE(next, 0u);
    EXPECT_EQ(engineOf(next), engineOf(first)) << i;
    EXPECT_TRUE(layer.CloseHandle(next));
  }
  // With a request there already, the next one goes to another engine.
  const platform::HttpHandle held = layer.OpenRequest(connection, "GET", "/hello", 0, nullptr);
  const platform::HttpHandle beside = layer.OpenRequest(connection, "GET", "/hello", 0, nullptr);
  ASSERT_NE(held, 0u);
  ASSERT_NE(beside, 0u);
  EXPECT_EQ(engineOf(held), engineOf(first));
  EXPECT_NE(engineOf(beside), engineOf(held));
  EXPECT_TRUE(layer.CloseHandle(beside));
  EXPECT_TRUE(layer.CloseHandle(held));
  Close(origin);
}

// The hub's clients come 64 at once under load: so many requests open at the
// same time each have an engine of their own, where each does its own
// transfers instead of waiting for another thread to hand it its notices.
TEST_F(HttpClientTest, SixtyFourRequestsOpenAtOnceEachHaveAnEngineOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  platform::HttpBackend& layer = platform::HttpLayer();
  const OriginConnection origin = ConnectToOrigin();
  ASSERT_NE(origin.connection, 0u);
  std::vector<platform::HttpHandle> open;
  std::set<platform::HttpHandle> engines;
  for (int i = 0; i < 64; ++i) {
    const platform::HttpHandle request = layer.OpenRequest(origin.connection, "GET", "/hello", 0, nullptr);
    ASSERT_NE(request, 0u);
    open.push_back(request);
    engines.insert(request % platform::kCurlEngineCount);
  }
  EXPECT_EQ(engines.size(), open.size());
  for (const platform::HttpHandle request : open) EXPECT_TRUE(layer.CloseHandle(request));
  Close(origin);
}

// Sixteen threads drive requests at once; every one is answered.
TEST_F(HttpClientTest, SixteenThreadsDrivingRequestsAllComplete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kThreads = 16;
  constexpr int kEach = 6;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const HttpFetchResult result = Fetch(Plain("/hello"));
        if (result.error == 0 && result.body == "hello world") ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
}

// Sixteen threads, half of them waiting callers (each doing the layer's work
// while nobody else does), half waiting for the engine thread, GETs and
// uploads mixed: every answer comes, and each upload arrives whole.
TEST_F(HttpClientTest, SixteenThreadsOfWaitingCallersAndOthersAllComplete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kThreads = 16;
  constexpr int kEach = 25;
  // Four uploads of two pieces each, with the server's answer sha256sum
  // expects.
  struct Upload {
    std::vector<std::string> writes;
    std::string answer;
  };
  std::vector<Upload> uploads;
  for (int u = 0; u < 4; ++u) {
    Upload upload{{std::string(1000 + u, 'a'), std::string(3000 + 7 * u, 'b')}, ""};
    const std::size_t length = upload.writes[0].size() + upload.writes[1].size();
    upload.answer = "sizes=;length=" + std::to_string(length) + ";sha=" +
                    Shell("printf '%s%s' '" + upload.writes[0] + "' '" + upload.writes[1] + "' | sha256sum").substr(0, 64);
    uploads.push_back(upload);
  }
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpFetch fetch = Plain("/hello");
        fetch.waits = t % 2 == 0;
        std::string expected = "hello world";
        if (i % 3 == 2) {
          const Upload& upload = uploads[static_cast<std::size_t>(t % 4)];
          fetch.verb = "POST";
          fetch.path = "/upload";
          fetch.writes = upload.writes;
          fetch.totalLength = upload.writes[0].size() + upload.writes[1].size();
          expected = upload.answer;
        }
        const HttpFetchResult result = Fetch(fetch);
        ++(result.error == 0 && result.body == expected ? answered : wrong);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(wrong.load(), 0);
}

// Sixteen threads share one connection, as the hub's connection threads do;
// half of them are waiting callers. The requests spread over the layer's
// engines (their notices come from more than one engine thread), and each
// request gets its own notices only, in order: handle-created first, one
// request-complete per pending operation, its closing notice last and
// before its close returns, nothing afterwards.
TEST_F(HttpClientTest, SixteenThreadsOnOneConnectionGetTheirOwnNoticesInOrderOverSeveralEngines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kThreads = 16;
  constexpr int kEach = 12;
  struct Seen {
    platform::HttpHandle handle;
    void* context;
    std::uint32_t status;
    std::thread::id thread;
  };
  struct Slot {
    std::atomic<bool> closed{false};
    int pended = 0;
    std::string body;
    std::string besideBody;  // of a request opened beside it
  };
  std::vector<Slot> slots(kThreads * kEach);
  std::mutex seenMutex;
  std::vector<Seen> seen;
  std::set<std::thread::id> callerThreads;
  std::atomic<int> late{0};
  platform::testing::NoticeLog log;
  const platform::HttpStatusCallback logged = log.Callback();
  platform::HttpBackend& layer = platform::HttpLayer();
  const platform::HttpHandle session = layer.OpenSession({"Agent/1", 1, "", ""});
  ASSERT_NE(session, 0u);
  ASSERT_TRUE(layer.SetStatusCallback(session, [&](const platform::HttpNotice& notice) {
    auto* slot = static_cast<Slot*>(notice.context);
    if (slot != nullptr && slot->closed) ++late;
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      seen.push_back({notice.handle, notice.context, notice.status, std::this_thread::get_id()});
    }
    logged(notice);
  }));
  const platform::HttpHandle connection =
      layer.Connect(session, "127.0.0.1", static_cast<std::uint16_t>(originPort_), nullptr);
  ASSERT_NE(connection, 0u);
  std::vector<platform::HttpHandle> handles(slots.size());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> lock(seenMutex);
        callerThreads.insert(std::this_thread::get_id());
      }
      for (int i = 0; i < kEach; ++i) {
        const std::size_t index = static_cast<std::size_t>(t * kEach + i);
        Slot& slot = slots[index];
        const platform::HttpHandle request = layer.OpenRequest(connection, "GET", "/hello", 0, &slot);
        handles[index] = request;
        auto finish = [&](auto call) {
          platform::testing::HttpOutcome outcome = t % 2 == 0 ? platform::testing::FinishWaiting(call, log, request)
                                                              : platform::testing::Finish(call(), log, request, 0);
          slot.pended += outcome.pended ? 1 : 0;
          return outcome;
        };
        bool ok = request != 0 && finish([&] { return layer.SendRequest(request, std::nullopt); }).error == 0 &&
                  finish([&] { return layer.EndRequest(request); }).error == 0;
        char buffer[4096];
        for (std::size_t read = 0; ok;) {
          const auto step = finish([&] { return layer.Read(request, buffer, sizeof buffer, &read); });
          const std::size_t count = step.pended ? step.result : read;
          ok = step.error == 0;
          if (!ok || count == 0) break;
          slot.body.append(buffer, count);
        }
        ok = layer.CloseHandle(request) && ok;
        // The closing notice went out before the close returned.
        ok = log.Count(request, platform::http_notice::kHandleClosing) == 1 && ok;
        slot.closed = true;
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(late.load(), 0) << "notices after their handle's close returned";
  std::set<std::thread::id> engineThreads;
  for (std::size_t index = 0; index < slots.size(); ++index) {
    std::vector<std::uint32_t> statuses;
    for (const Seen& notice : seen) {
      if (notice.handle != handles[index]) continue;
      EXPECT_EQ(notice.context, &slots[index]) << "a notice with another request's context";
      statuses.push_back(notice.status);
      if (callerThreads.count(notice.thread) == 0) engineThreads.insert(notice.thread);
    }
    EXPECT_EQ(slots[index].body, "hello world") << "request " << index;
    ASSERT_GE(statuses.size(), 2u) << "request " << index;
    EXPECT_EQ(statuses.front(), platform::http_notice::kHandleCreated) << "request " << index;
    EXPECT_EQ(statuses.back(), platform::http_notice::kHandleClosing) << "request " << index;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), platform::http_notice::kHandleClosing), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), platform::http_notice::kRequestComplete),
              slots[index].pended)
        << "request " << index << ": one request-complete notice per pending operation";
  }
  EXPECT_GE(engineThreads.size(), 2u) << "all the requests' work was done by one engine";
  EXPECT_TRUE(layer.CloseHandle(session));
}

long ResidentKiB() { return SelfStatus("VmRSS:"); }

// A 200 MB body read slowly: libcurl is paused while the request's buffer is
// full, so the process grows by far less than the body.
TEST(LongHttpClient, A200MBBodyReadSlowlyAddsLittleMemory) {
  const int port = platform::testing::FreeLoopbackPort();
  HttpPeers peers(Setting().folder, {"origin:" + Port(port)});
  ASSERT_TRUE(peers.Ready());
  platform::HttpBackend& layer = platform::HttpLayer();
  platform::testing::HttpOpenGet get(port, "/big/200000000");
  ASSERT_EQ(get.error, 0u);
  auto& log = get.log;
  const platform::HttpHandle request = get.request;
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  long baseline = -1;
  long peak = 0;
  for (int reads = 0;; ++reads) {
    std::size_t read = 0;
    auto step = platform::testing::Finish(layer.Read(request, buffer.data(), buffer.size(), &read), log, request, 0);
    ASSERT_EQ(step.error, 0u);
    const std::size_t count = step.pended ? step.result : read;
    if (count == 0) break;
    total += count;
    if (reads == 64) baseline = ResidentKiB();  // once the transfer runs
    if (reads % 64 == 0) {
      peak = std::max(peak, ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow reader
    }
  }
  EXPECT_EQ(total, 200000000u);
  std::printf("resident: %ld KiB after the first reads, at most %ld KiB\n", baseline, peak);
  EXPECT_LT(peak - baseline, 16 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
}

}  // namespace
