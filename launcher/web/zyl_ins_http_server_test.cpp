// The server in this process with a front end of the test's own, reached by
// curl, Python and raw sockets: failures of the front end, the worker cap,
// the deadlines, and Run and Stop in every order.
#include "launcher/web/zyl_ins_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/core/request_caller.h"
#include "launcher/web/http_test_support.h"

namespace {

using http_test::Curl;
using http_test::Output;

class ServerTest : public http_test::ServerFolderTest {
 protected:
  void SetUp() override {
    http_test::ServerFolderTest::SetUp();
    port_ = platform::testing::FreeLoopbackPort();
    core_testing::WriteFile(moduleDir_ + "/server.port.http", std::to_string(port_) + "\n");
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (run_.valid()) run_.get();
    server_.reset();
    http_test::ServerFolderTest::TearDown();
  }

  void Start(ZYLInsHttpServerWin::FrontEnd frontEnd, std::size_t workers = 64,
             platform::HttpQueueLimits limits = {}) {
    server_ = std::make_unique<ZYLInsHttpServerWin>(std::move(frontEnd), workers, limits);
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
    ASSERT_TRUE(http_test::WaitUntil([this] { return server_->running.load(); }));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

  int port_ = -1;
  std::unique_ptr<ZYLInsHttpServerWin> server_;
  std::future<bool> run_;
};

FrontEndResponse Echo(const std::string& path, const std::string& option, const std::string& body,
                      const std::string& verb) {
  return {"text/plain", verb + "|" + path + "|" + option + "|" + body};
}

TEST_F(ServerTest, TheFrontEndSeesPathOptionBodyAndVerb) {
  Start(Echo);
  struct Case {
    std::string arguments;
    std::string body;
  } cases[] = {
      {"-X POST -d 'abc' " + Url("function?x=1"), "POST|function|x=1|abc"},
      {Url(""), "GET|||"},
      {Url("a/b?c?d"), "GET|a/b|c?d|"},
      {"-X DELETE " + Url("d"), "DELETE|d||"},
      {"-X BREW " + Url("pot"), "(HTTPError::UnknownVerb)|pot||"},
  };
  for (const auto& c : cases) {
    const std::string answer = Curl(c.arguments);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << answer;
  }
}

TEST_F(ServerTest, AFrontEndThatThrowsGivesTheInternalErrorAnswer) {
  Start([](const std::string&, const std::string&, const std::string&, const std::string&) -> FrontEndResponse {
    throw std::runtime_error("front end broke");
  });
  const std::string check =
      "import json,sys,http.client\n"
      "c=http.client.HTTPConnection('127.0.0.1'," +
      std::to_string(port_) +
      ")\n"
      "c.request('POST','/function',body='{}')\n"
      "r=c.getresponse()\n"
      "b=json.loads(r.read())\n"
      "print(r.status,r.reason,r.getheader('Content-Type'),b['returnCode'],b['commentary'],b['content'])\n";
  EXPECT_EQ(Output("/usr/bin/python3 -c " + http_test::Quote(check)),
            "500 InternalError application/json 13 {CRITICAL} an internal exception has been thrown! None\n");
  EXPECT_TRUE(BacklogHas("!EXP![ZYLInsHttpServerWin::HandleConnection] Exception thrown: front end broke"));
  // The server goes on.
  EXPECT_NE(Curl(Url("again")).find("HTTP/1.1 500 InternalError"), std::string::npos);
}

// The worker writes an answer itself as far as the socket takes it; a client
// that reads late leaves the rest to the network threads. Both answers on one
// keep-alive connection arrive whole and in order.
TEST_F(ServerTest, AnAnswerTheSocketCannotTakeAtOnceArrivesWholeOnAKeptConnection) {
  Start([](const std::string& path, const std::string&, const std::string&, const std::string&) {
    std::string body(8 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    return FrontEndResponse{"text/plain", path + body};
  });
  const std::string check =
      "import time,http.client\n"
      "want=bytearray(b'x'*(8*1024*1024))\n"
      "for i in range(0,len(want),4096): want[i]=ord('a')+(i//4096)%26\n"
      "c=http.client.HTTPConnection('127.0.0.1'," +
      std::to_string(port_) +
      ")\n"
      "for p in ('first','second'):\n"
      "  c.request('POST','/'+p,body='{}')\n"
      "  time.sleep(0.5)\n"
      "  r=c.getresponse()\n"
      "  b=r.read()\n"
      "  print(r.status,p,b==p.encode()+want)\n";
  EXPECT_EQ(Output("/usr/bin/python3 -c " + http_test::Quote(check)), "200 first True\n200 second True\n");
}

// A request's work sees its caller leave: a client that closes its
// connection before the answer signals the request's leaving at once; one
// that stays, bytes of a next request sent behind it included, does not.
TEST_F(ServerTest, TheWorkOfARequestSeesItsCallerLeaveAndOnlyThen) {
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  Start([&](const std::string&, const std::string& option, const std::string&, const std::string&) {
    const auto leaving = RequestCaller::Leaving();
    const bool left = leaving && leaving->Wait(option == "leaves" ? 60000 : 1500);
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(option + (left ? " left" : " stayed"));
    return FrontEndResponse{"text/plain", left ? "left" : "stayed"};
  });
  const std::string request = "POST /function?%s HTTP/1.1\\r\\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\\r\\nContent-Length: 2\\r\\n\\r\\n{}";
  const std::string client =
      "import socket,time\n"
      "r='" + request + "'\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
      "s.sendall((r % 'leaves').encode())\n"
      "time.sleep(0.5)\n"
      "s.close()\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
      "s.sendall((r % 'first' + r % 'second').encode())\n"
      "got=b''\n"
      "while got.count(b'stayed')+got.count(b'left')<2:\n"
      "  more=s.recv(65536)\n"
      "  if not more: break\n"
      "  got+=more\n"
      "print(got.count(b'stayed'), got.count(b'left'))\n";
  EXPECT_EQ(Output("timeout 60 /usr/bin/python3 -c " + http_test::Quote(client)), "2 0\n");
  std::lock_guard<std::mutex> lock(mutex);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"first stayed", "leaves left", "second stayed"}));
}

// Requests that may wait ("function") always go to a worker.
TEST_F(ServerTest, RequestsBeyondTheWorkerCapGet503) {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  Start(
      [&](const std::string&, const std::string&, const std::string&, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return FrontEndResponse{"text/plain", "done"};
      },
      2);
  auto first = std::async(std::launch::async, [&] { return Curl(Url("function?one")); });
  auto second = std::async(std::launch::async, [&] { return Curl(Url("function?two")); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 2; }));
  }
  const std::string refused = Curl(Url("function?three"));
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_NE(first.get().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(second.get().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(Curl(Url("function?four")).find("HTTP/1.1 200 OK"), std::string::npos);
}

// A request that cannot wait is answered by the network thread that read it
// while another network thread stays free; beyond that it goes to a worker,
// and beyond the workers it gets 503 (read by the thread kept free).
TEST_F(ServerTest, RequestsThatCannotWaitAreAnsweredOnNetworkThreadsKeepingOneFree) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> inside;
  bool release = false;
  platform::HttpQueueLimits limits;
  limits.networkThreads = 3;
  Start(
      [&](const std::string& path, const std::string&, const std::string&, const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        inside.push_back(path);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return FrontEndResponse{"text/plain", path};
      },
      1, limits);
  auto enter = [&](const std::string& path, std::size_t count) {
    auto answer = std::async(std::launch::async, [this, path] { return Curl(Url(path)); });
    std::unique_lock<std::mutex> lock(mutex);
    const bool entered = changed.wait_for(lock, std::chrono::seconds(60), [&] { return inside.size() == count; });
    EXPECT_TRUE(entered) << "waited for " << path << " to reach the front end as request " << count << "; "
                         << inside.size() << " inside";
    return answer;
  };
  // Two network threads answer, the third stays free; the worker takes the
  // third request.
  auto first = enter("one", 1);
  auto second = enter("two", 2);
  auto third = enter("three", 3);
  const std::string refused = Curl(Url("four"));
  EXPECT_NE(refused.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << refused;
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  for (auto* answer : {&first, &second, &third}) {
    const std::string text = answer->get();
    EXPECT_NE(text.find("HTTP/1.1 200 OK"), std::string::npos) << text;
  }
  EXPECT_NE(Curl(Url("five")).find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerTest, AStopWhileANetworkThreadAnswersEndsTheRun) {
  std::atomic<bool> entered{false};
  Start([&](const std::string& path, const std::string&, const std::string&, const std::string&) {
    entered = true;
    // The answer comes only once the stop has begun.
    http_test::WaitUntil([&] { return !server_->running.load(); });
    return FrontEndResponse{"text/plain", path};
  });
  auto answer = std::async(std::launch::async, [this] { return Curl(Url("late")); });
  ASSERT_TRUE(http_test::WaitUntil([&] { return entered.load(); })) << "the request never reached the front end";
  EXPECT_TRUE(server_->Stop());
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the run did not end";
  EXPECT_TRUE(run_.get());
  // The client ends either way: with the answer or with its connection closed.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the client still waits";
  const std::string text = answer.get();
  EXPECT_TRUE(text.find("HTTP/1.1 200 OK") != std::string::npos || text.find("curl: (") != std::string::npos)
      << text;
}

TEST_F(ServerTest, AStalledClientIsClosedAtTheHeaderDeadline) {
  platform::HttpQueueLimits limits;
  limits.headerTimeout = std::chrono::milliseconds(500);
  Start(Echo, 64, limits);
  EXPECT_EQ(Output(http_test::kRawClient + "stall " + std::to_string(port_) + " 127.0.0.1:" + std::to_string(port_)),
            "closed\n");
}

TEST_F(ServerTest, StopEndsTheRunAndAStopBeforeTheLoopIsKept) {
  Start(Echo);
  EXPECT_TRUE(server_->Run());  // already running
  EXPECT_TRUE(server_->Stop());
  EXPECT_TRUE(run_.get());
  EXPECT_FALSE(server_->running.load());
  EXPECT_TRUE(server_->Stop());  // not running
  EXPECT_TRUE(BacklogHas("[ZYLInsHttpServer::Stop] HTTP server is not running."));
  // The port is free again.
  EXPECT_NE(Curl(Url("gone")).find("curl: (7)"), std::string::npos);

  // A stop before the run: the run ends at once instead of serving.
  ZYLInsHttpServerWin early(Echo, 4, {});
  EXPECT_TRUE(early.Stop());
  EXPECT_TRUE(early.Run());
  EXPECT_FALSE(early.running.load());
}

TEST_F(ServerTest, AStopDuringTheStartEndsTheRun) {
  // However the stop and the start interleave, the run ends and never hangs.
  for (int i = 0; i < 20; ++i) {
    ZYLInsHttpServerWin server(Echo, 4, {});
    auto run = std::async(std::launch::async, [&] { return server.Run(); });
    if (i % 2) std::this_thread::yield();
    server.Stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    EXPECT_TRUE(run.get());
  }
}

}  // namespace
