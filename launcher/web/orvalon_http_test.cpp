// The real daemon on its loopback port, reached by curl, openssl and a
// raw-socket Python client.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/web/http_test_support.h"
#include "platform/sanitizers.h"

namespace {

namespace fs = std::filesystem;
using core_testing::WriteFile;
using http_test::Curl;
using http_test::kRawClient;
using http_test::Output;
using http_test::Quote;

class OrvalonHttpTest : public http_test::DaemonTest {
 protected:
  // Starts the raw-socket client with `arguments` as the account `uid` (as
  // root's own when the test cannot run one) and waits until it has created
  // its READY file, the last argument (unless `waitReady` is false: then
  // WaitReady does); `name` names its folder.
  std::unique_ptr<platform::testing::StartedProgram> StartClientAs(int uid, const std::string& name,
                                                                   std::vector<std::string> arguments,
                                                                   bool waitReady = true) {
    const std::string folder = root_ + "/" + name;
    fs::create_directories(folder);
    const std::string ready = folder + "/ready";
    arguments.insert(arguments.begin(),
                     {"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/launcher/web/http_test_client.py"});
    arguments.push_back(ready);
    if (::geteuid() == 0) {
      // Where the client says it is ready.
      ::chmod(root_.c_str(), 0711);
      ::chmod(folder.c_str(), 0777);
      const std::string id = std::to_string(uid);
      arguments.insert(arguments.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    auto client = std::make_unique<platform::testing::StartedProgram>(arguments, std::map<std::string, std::string>{},
                                                                      folder + ".out", folder + ".err");
    if (waitReady) WaitReady(*client, name);
    return client;
  }
  void WaitReady(platform::testing::StartedProgram& client, const std::string& name) {
    const std::string ready = root_ + "/" + name + "/ready";
    EXPECT_TRUE(http_test::WaitUntil([&] { return fs::exists(ready) || client.Ended(); }));
    EXPECT_TRUE(fs::exists(ready)) << core_testing::ReadFile(root_ + "/" + name + ".err");
  }
};

void ExpectAnswer(const std::string& what, const std::string& answer, const std::vector<std::string>& present,
                  const std::vector<std::string>& absent) {
  SCOPED_TRACE(what);
  for (const std::string& text : present) EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer;
  for (const std::string& text : absent) EXPECT_EQ(answer.find(text), std::string::npos) << text << "\n" << answer;
}

TEST_F(OrvalonHttpTest, AnswersCurlLikeTheKernelService) {
  Start();
  const std::string body = root_ + "/body";
  WriteFile(body, "a-body-in-chunks");
  const std::string big = root_ + "/big";
  WriteFile(big, std::string(1024 * 1024 + 1, 'b'));
  const std::string unknown = "{\"returnCode\": 90,";
  struct Case {
    const char* what;
    std::string arguments;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"POST", "-X POST -d '' " + Url("anything"),
       {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "Access-Control-Allow-Methods: POST, GET\r\n",
        "Content-Length: ", "Date: ", unknown},
       {"Access-Control-Allow-Origin"}},
      {"GET", Url("function?x=1"), {"HTTP/1.1 200 OK\r\n", "{\"returnCode\": "}, {}},
      {"HEAD", "-I " + Url("x"), {"HTTP/1.1 200 OK\r\n", "Content-Length: ", "Access-Control-Allow-Methods"},
       {"returnCode"}},
      {"HTTP/1.0", "--http1.0 -X POST -d '' " + Url("x"),
       {"HTTP/1.1 505 HTTP Version not supported\r\n", "Access-Control-Allow-Methods: POST, GET\r\n",
        "Content-Length: 0\r\n"},
       {"Content-Type", "returnCode"}},
      {"another host", "-H 'Host: evil.example' " + Url("x"), {"HTTP/1.1 400 Bad Request\r\n"}, {"returnCode"}},
      {"a name of the loopback", "-H 'Host: localhost:" + std::to_string(port_) + "' " + Url("x"),
       {"HTTP/1.1 400 Bad Request\r\n"}, {"returnCode"}},
      {"chunked body", "-H 'Transfer-Encoding: chunked' --data-binary @" + body + " " + Url("chunked"),
       {"HTTP/1.1 200 OK\r\n", unknown}, {}},
      {"100-continue", "-v -H 'Expect: 100-continue' --data-binary @" + body + " " + Url("continued"),
       {"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK\r\n", unknown}, {}},
      {"body over the cap", "-H 'Expect:' --data-binary @" + big + " " + Url("big"),
       {"HTTP/1.1 413 Payload Too Large\r\n"}, {"returnCode"}},
      {"keep-alive", "-v " + Url("one") + " " + Url("two"), {"Re-using existing connection"}, {}},
  };
  for (const Case& c : cases) ExpectAnswer(c.what, Curl(c.arguments), c.present, c.absent);

  // The whole body reached the front end, and the refused requests never did
  // (their lines would have come before the later ones).
  const std::vector<std::string> logged{"// reqBody: a-body-in-chunks",
                                        "[ZYLInsHttpServerWin::DoReceiveRequests] Invalid HTTP version: 1.0",
                                        "urlPath: \"function\" // urlOption: [x=1]"};
  const std::string log = LogTextWith(logged);
  for (const std::string& text : logged) EXPECT_NE(log.find(text), std::string::npos) << text;
  EXPECT_EQ(log.find("urlPath: \"big\""), std::string::npos);
}

TEST_F(OrvalonHttpTest, RawClientsMalformedOversizedPipelinedAndManyAtOnce) {
  Start();
  const std::string request = root_ + "/request";
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\n"},
      {"header block over the cap",
       "GET /x HTTP/1.1\r\nHost: " + Host() + "\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\n"},
      {"absolute target", "GET http://" + Host() + "/x HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\n"},
      {"no host", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\n"},
      {"bad chunk", "POST /x HTTP/1.1\r\nHost: " + Host() + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\n"},
      // A body of unknown length is not read as a second request.
      {"a last coding that is not chunked",
       "POST /x HTTP/1.1\r\nHost: " + Host() + "\r\nTransfer-Encoding: gzip\r\n\r\nPOST /y HTTP/1.1\r\nHost: " +
           Host() + "\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\n"},
      {"chunked, then another coding",
       "POST /x HTTP/1.1\r\nHost: " + Host() + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\n"},
      {"two Origin headers",
       "POST /x HTTP/1.1\r\nHost: " + Host() +
           "\r\nOrigin: https://app.quorvane.com\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(request, c.bytes);
    EXPECT_EQ(Output(kRawClient + "raw " + std::to_string(port_) + " " + request), c.expected);
  }
  // Two requests in one write: the answers come back in request order.
  EXPECT_EQ(Output(kRawClient + "pipeline " + std::to_string(port_) + " " + Host()), "200\n403\n");

  // 200 connections at once of another account (of root's own when the
  // test cannot run one), half of them stalled in the middle of a request:
  // a fresh client is still served and the threads stay few.
  const int before = http_test::ThreadCount(program_->Pid());
  const auto holder = StartClientAs(54333, "holder", {"hold", std::to_string(port_), Host(), "200"});
  ASSERT_FALSE(HasFailure());
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(Curl("-X POST -d '' " + Url("fresh")).find("HTTP/1.1 200 OK"), std::string::npos);
  }
  const int during = http_test::ThreadCount(program_->Pid());
  EXPECT_LE(during, before + 8) << before;
  holder->Signal(SIGKILL);
  holder->Wait();
}

// Clients that send their next request as soon as they have the answer to
// the last one: below the cap of requests worked on at once, none is
// refused.
TEST_F(OrvalonHttpTest, ClientsBelowTheWorkerCapAreNeverRefused) {
  Start();
  const std::string counts = Output(kRawClient + "load " + std::to_string(port_) + " " + Host() + " 63 5 getVersion");
  EXPECT_EQ(counts.find("503"), std::string::npos) << counts;
  EXPECT_EQ(counts.find("lost"), std::string::npos) << counts;
  EXPECT_NE(counts.find("200 "), std::string::npos) << counts;
}

// One account takes all it can: 100 connections that ask getIdStat to wait
// for a helper (again as soon as one is refused) and 600 slow connections
// that never finish their request. Another account's getVersion calls are
// still answered, nearly all with 200.
TEST_F(OrvalonHttpTest, AnotherAccountIsServedWhileOneTakesAllItCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as two other accounts";
  Start();
  const auto waiter = StartClientAs(54337, "waiter", {"waits", std::to_string(port_), Host(), "100"});
  const auto holder = StartClientAs(54337, "holder", {"hold", std::to_string(port_), Host(), "600"});
  ASSERT_FALSE(HasFailure());
  const std::string counts = Output("setpriv --reuid=54338 --regid=54338 --clear-groups " + kRawClient + "load " +
                                    std::to_string(port_) + " " + Host() + " 4 5 getVersion");
  waiter->Signal(SIGKILL);
  holder->Signal(SIGKILL);
  waiter->Wait();
  holder->Wait();
  // "STATUS COUNT" lines: every request of the other account is counted.
  std::istringstream lines(counts);
  long ok = 0;
  long all = 0;
  for (std::string status, count; lines >> status >> count;) {
    all += std::stol(count);
    if (status == "200") ok += std::stol(count);
  }
  ASSERT_GT(all, 0) << counts;
  EXPECT_GE(static_cast<double>(ok), 0.95 * static_cast<double>(all)) << counts;
  RecordProperty("other_account_requests", static_cast<int>(all));
  RecordProperty("other_account_200", static_cast<int>(ok));
}

// The resident memory of process `pid`, in bytes (0 when unknown).
long ResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// The daemon's socket reads that returned data (recvfrom and recvmsg of all
// its threads, as strace shows them) on the one socket that received the
// most bytes while `action` ran: how many, and the largest. Other sockets
// (connections still winding down) and reads that found nothing yet (a
// loaded machine adds those) are left out. `reads` is -1 when strace could
// not attach.
struct SocketReads {
  long reads = -1;
  long largest = 0;
};
SocketReads SocketReadsDuring(int pid, const std::string& folder, const std::function<void()>& action) {
  const std::string trace = folder + "/strace.trace";
  platform::testing::StartedProgram tracer({"strace", "-f", "-e", "trace=recvfrom,recvmsg", "-s", "0", "-ff", "-o", trace,
                                            "-p", std::to_string(pid)},
                                           {}, folder + "/strace.out", folder + "/strace.err");
  if (!http_test::WaitUntil([&] {
        return core_testing::ReadFile(folder + "/strace.err").find("attached") != std::string::npos || tracer.Ended();
      }) ||
      tracer.Ended()) {
    return {};
  }
  action();
  tracer.Signal(SIGINT);
  tracer.Wait();
  // A file per thread (so no call is split by another's), of
  // "recvfrom(fd, ...) = bytes" lines.
  struct Socket {
    long bytes = 0;
    SocketReads reads{0, 0};
  };
  std::map<long, Socket> sockets;
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("strace.trace.", 0) == 0) text += core_testing::ReadFile(entry.path());
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('(');
    const std::size_t equals = line.rfind(" = ");
    if (line.rfind("recv", 0) != 0 || open == std::string::npos || equals == std::string::npos) continue;
    const long got = std::strtol(line.c_str() + equals + 3, nullptr, 10);
    if (got <= 0) continue;
    Socket& socket = sockets[std::strtol(line.c_str() + open + 1, nullptr, 10)];
    socket.bytes += got;
    ++socket.reads.reads;
    socket.reads.largest = std::max(socket.reads.largest, got);
  }
  SocketReads most{0, 0};
  long mostBytes = -1;
  for (const auto& [fd, socket] : sockets) {
    if (socket.bytes > mostBytes) {
      mostBytes = socket.bytes;
      most = socket.reads;
    }
  }
  return most;
}

// Eight accounts stall 12 requests each with 1 MiB bodies but their last
// byte: the daemon holds at most 8 MiB of bodies for one account and 64 MiB
// in all; the requests beyond get 503 at once. The stalled bodies are read
// as they arrive, in large blocks, so once their clients are gone their
// connections end and what they held is given back: another account's
// request with a body is served again. (bench/http_memory_bench.sh runs 500
// such requests.)
TEST_F(OrvalonHttpTest, StalledBodiesHoldABoundedAmountOfMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other accounts";
  Start();
  const long before = ResidentBytes(program_->Pid());
  std::vector<std::unique_ptr<platform::testing::StartedProgram>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(
        StartClientAs(54340 + i, "bodies" + std::to_string(i), {"bodies", std::to_string(port_), Host(), "12", "8"}, false));
  }
  for (int i = 0; i < 8; ++i) WaitReady(*clients[i], "bodies" + std::to_string(i));
  ASSERT_FALSE(HasFailure());
  const long during = ResidentBytes(program_->Pid());
  long held = 0;
  long refused = 0;
  for (int i = 0; i < 8; ++i) {
    std::istringstream counts(core_testing::ReadFile(root_ + "/bodies" + std::to_string(i) + ".out"));
    std::map<std::string, long> seen;
    for (std::string what, count; counts >> what >> count;) seen[what] = std::stol(count);
    EXPECT_EQ(seen["held"] + seen["refused"] + seen["closed"], 12) << i;
    EXPECT_LE(seen["held"], 8) << i;
    held += seen["held"];
    refused += seen["refused"];
  }
  for (auto& client : clients) client->Signal(SIGKILL);
  for (auto& client : clients) client->Wait();
  EXPECT_LE(held, 64);
  EXPECT_GE(refused, 8 * 12 - 64);
  // A request without a body holds none of the caps.
  EXPECT_NE(Curl("-X POST -d '' " + Url("fresh")).find("HTTP/1.1 200 OK"), std::string::npos);
  // Once the stalled clients are gone, another account's body is taken
  // again: every answer until then is a 503, none is lost.
  const std::string body = root_ + "/whole-body";
  WriteFile(body, std::string(1000 * 1000, 'w'));
  ::chmod(body.c_str(), 0644);
  const std::string post = "setpriv --reuid=54349 --regid=54349 --clear-groups curl -s -o /dev/null -w '%{http_code}' "
                           "--max-time 60 -H 'Expect:' --data-binary @" + body + " " + Url("whole");
  std::map<std::string, long> answers;
  const auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(http_test::WaitUntil([&] { return ++answers[Output(post)] > 0 && answers.count("200") > 0; }));
  RecordProperty("body_taken_again_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - left).count()));
  for (const auto& [status, count] : answers) EXPECT_TRUE(status == "200" || status == "503") << status << " " << count;
  // A whole 1 MB body is read in blocks of KiB, not of a few hundred bytes
  // (which kept the stalled bodies of many accounts in the daemon's receive
  // queues long after their clients had gone): reads of 512 bytes would take
  // about 2 000 and none would return more.
  std::string status;
  const SocketReads reads = SocketReadsDuring(program_->Pid(), root_, [&] { status = Output(post); });
  ASSERT_GE(reads.reads, 0) << core_testing::ReadFile(root_ + "/strace.err");
  EXPECT_EQ(status, "200");
  EXPECT_LT(reads.reads, 1000 * 1000 / 512) << "socket reads for a 1 MB body";
  EXPECT_GT(reads.largest, 2048) << "the largest socket read of a 1 MB body";
  RecordProperty("body_reads", static_cast<int>(reads.reads));
  RecordProperty("body_largest_read", static_cast<int>(reads.largest));
  RecordProperty("rss_before_kib", static_cast<int>(before / 1024));
  RecordProperty("rss_during_kib", static_cast<int>(during / 1024));
#if !defined(ORVALON_ADDRESS_SANITIZER)
  // Before the caps the bodies alone took about 500 MiB, and most of it
  // stayed. (The address sanitizer's allocator keeps freed memory in its
  // quarantine: there only the caps above are checked, and
  // bench/http_memory_bench.sh measures a Release build.)
  EXPECT_LT(during - before, 126L * 1024 * 1024) << before << " -> " << during;
  // The memory goes back.
  EXPECT_TRUE(http_test::WaitUntil([&] { return ResidentBytes(program_->Pid()) - before < 26L * 1024 * 1024; }));
#endif
}

// A local account that floods the server with requests carrying long
// outside texts grows the log at its share's rate only: each line it causes
// is at most 1 KiB, and a line tells what was left out.
TEST_F(OrvalonHttpTest, AFloodGrowsTheLogOnlyAtTheCallersRate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  Start();
  const std::string logs = root_ + "/data/Quorvane/Orvalon/logs";
  auto logBytes = [&] {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(logs)) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  };
  const std::uintmax_t before = logBytes();
  const auto started = std::chrono::steady_clock::now();
  const std::string counts = Output("setpriv --reuid=54331 --regid=54331 --clear-groups " + kRawClient + "load " +
                                    std::to_string(port_) + " " + Host() + " 8 5 " + std::string(3000, 'q'));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NE(counts.find("200 "), std::string::npos) << counts;
  const std::uintmax_t grown = logBytes() - before;
  const double allowed = 2.0 * (256 * 1024 + 64 * 1024 * seconds);
  EXPECT_LT(static_cast<double>(grown), allowed) << grown << " bytes in " << seconds << " s";
  RecordProperty("log_bytes_grown", static_cast<int>(grown));
  const std::string leftOut = "logged for the account [54331] were left out: its share of the log was used up.";
  const std::string log = LogTextWith({leftOut});
  EXPECT_NE(log.find(leftOut), std::string::npos);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("qqqqqqqq") != std::string::npos) {
      ASSERT_LE(line.size(), 1024u + 64u) << line.substr(0, 200);
    }
  }
}

TEST_F(OrvalonHttpTest, OnlyAllowedOriginsMayPostAndReadAnswers) {
  Start();
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"http://evil.example", false},
      {"https://evil.example", false},
      {"https://quorvane.com.evil.example", false},
      {"null", false},
      {"http://127.0.0.1:" + std::to_string(port_), true},
      {"https://app.quorvane.com", true},
      {"https://www.portal.quorvane.com:8443", true},
      {"http://app.quorvane.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string answer = Curl("-X POST -d '' -H " + Quote("Origin: " + c.origin) + " " + Url("x"));
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin: *"), std::string::npos);
    if (c.allowed) {
      ExpectAnswer(c.origin, answer, {"HTTP/1.1 200 OK\r\n", "Access-Control-Allow-Origin: " + c.origin + "\r\n"}, {});
    } else {
      ExpectAnswer(c.origin, answer, {"HTTP/1.1 403 Forbidden\r\n"}, {"Access-Control-Allow-Origin", "returnCode"});
    }
    // A GET is served, but a foreign page cannot read the answer.
    const std::string get = Curl("-H " + Quote("Origin: " + c.origin) + " " + Url("x"));
    EXPECT_NE(get.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_EQ(get.find("Access-Control-Allow-Origin"), c.allowed ? get.find("Access-Control-Allow-Origin: " + c.origin)
                                                                 : std::string::npos);
  }
  EXPECT_TRUE(Logged("Refused a POST from the origin [http://evil.example]: it is not allowed."));
}

class OrvalonHttpsTest : public http_test::DaemonTest {
 protected:
  // A CA, and a server certificate it signed for `host`, made by openssl.
  void MakeCertificates(const std::string& host) {
    const std::string d = root_ + "/pki";
    fs::create_directories(d);
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
        "2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=" +
        host +
        " 2>/dev/null"
        " && printf 'subjectAltName=DNS:" +
        host +
        "\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext 2>/dev/null && echo made";
    ASSERT_EQ(Output(script), "made\n");
  }
  void Bind(int port, const std::string& appId) {
    fs::create_directories(bin_ + "/ssl_bindings");
    WriteFile(bin_ + "/ssl_bindings/" + std::to_string(port) + ".binding",
              "port=" + std::to_string(port) + "\nappid=" + appId + "\ncertificate=" + root_ +
                  "/pki/server.pem\nkey=" + root_ + "/pki/server.key\n");
  }
  static constexpr const char* kAppId = "ABE50F2E-4C3C-4406-B075-7E691CA543";
  const std::string host_ = "launcher.quorvane.com";
};

TEST_F(OrvalonHttpsTest, CurlAndOpensslReachTheBoundPort) {
  MakeCertificates(host_);
  const int httpsPort = platform::testing::FreeLoopbackPort();
  WriteFile(bin_ + "/server.port.https", std::to_string(httpsPort) + "\n");
  Bind(httpsPort, kAppId);
  Start();
  const std::string hostPort = host_ + ":" + std::to_string(httpsPort);
  const std::string answer = Curl("--resolve " + hostPort + ":127.0.0.1 --cacert " + root_ + "/pki/ca.pem -X POST -d '' -H " +
                                  Quote("Origin: https://" + hostPort) + " https://" + hostPort + "/secure");
  ExpectAnswer("curl", answer,
               {"HTTP/1.1 200 OK\r\n", "Access-Control-Allow-Origin: https://" + hostPort + "\r\n", "\"returnCode\": 90"},
               {});
  const std::string handshake =
      Output("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) + " -servername " + host_ +
             " -verify_hostname " + host_ + " -CAfile " + root_ + "/pki/ca.pem 2>&1");
  EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;
  // TLS 1.2 offers forward-secret AEAD suites only: a static-RSA CBC suite
  // finds no common cipher.
  const std::string tls12 = "echo | openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(httpsPort) +
                            " -servername " + host_ + " -CAfile " + root_ + "/pki/ca.pem -cipher ";
  const std::string staticRsa = Output(tls12 + "AES128-SHA 2>&1");
  EXPECT_EQ(staticRsa.find("Cipher is AES128-SHA"), std::string::npos) << staticRsa;
  EXPECT_NE(staticRsa.find("Cipher is (NONE)"), std::string::npos) << staticRsa;
  const std::string ecdhe = Output(tls12 + "ECDHE-RSA-AES128-GCM-SHA256 2>&1");
  EXPECT_NE(ecdhe.find("Cipher is ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << ecdhe;
  // Plain HTTP still answers beside it.
  EXPECT_NE(Curl(Url("plain")).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(Logged("[ZYLInsHttpServerWin/CheckPortCertificate] We found the Launcher's certificate properly bound "
                     "to the given port [" +
                     std::to_string(httpsPort) + "]; ready to activate the HTTPS interface."));
}

TEST_F(OrvalonHttpsTest, ABindingOfAnotherPortOrApplicationLeavesHttpsOff) {
  MakeCertificates(host_);
  const int httpsPort = platform::testing::FreeLoopbackPort();
  const int otherPort = httpsPort == 65535 ? httpsPort - 1 : httpsPort + 1;
  WriteFile(bin_ + "/server.port.https", std::to_string(httpsPort) + "\n");
  Bind(otherPort, kAppId);
  Bind(httpsPort, "00000000-0000-0000-0000-000000000000");
  Start();
  const std::string prefix = "[ZYLInsHttpServerWin/CheckPortCertificate] ";
  EXPECT_TRUE(Logged(prefix + "The SSL certificate is bound to the port [" + std::to_string(otherPort) +
                     "] while the selected port is [" + std::to_string(httpsPort) + "]"));
  EXPECT_TRUE(Logged(prefix + "Either we cannot find Launcher's certificate or it isn't bound to the given port [" +
                     std::to_string(httpsPort) + "]; the HTTPS interface won't be activated."));
  const std::string hostPort = host_ + ":" + std::to_string(httpsPort);
  const std::string answer =
      Curl("--resolve " + hostPort + ":127.0.0.1 --cacert " + root_ + "/pki/ca.pem https://" + hostPort + "/x");
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(Curl(Url("plain")).find("HTTP/1.1 200 OK"), std::string::npos);
}

}  // namespace
