// The pools' shares are the servers', through real clients against Python
// servers that drip: one server under several spellings holds one share, and
// however many servers drip, a request to a server that holds no worker is
// answered within a second. On the default driver here and on the socket
// driver in a process of its own (the driver setting is read once per
// process).
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_client_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"

namespace {

using http_testing::CountingServer;
using http_testing::Eventually;
using http_testing::ScratchFolder;
using http_testing::StartAnswer;

// Requests started at once on threads, each to its URL, that wait at most
// `connectMs` for a worker; the clients whose answer began are kept (until
// the end of the object), the results counted.
class Requests {
 public:
  Requests(const std::vector<std::string>& urls, int connectMs) {
    results_.assign(urls.size(), 1);
    clients_.resize(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      threads_.emplace_back([this, i, url = urls[i], connectMs] {
        auto client = std::make_unique<QALHttpClient>(nullptr, 1, 1);
        client->SetOptions(2, &connectMs, 4);
        const std::int32_t bodyMode = 0x10000;
        client->SetOptions(kQALHttpOptionBodyMode, &bodyMode, sizeof bodyMode);
        results_[i] = client->Get(url.c_str(), 0x400000, nullptr);
        if (results_[i] == 0) clients_[i] = std::move(client);
      });
    }
  }
  ~Requests() { Join(); }
  void Join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  int Count(ZYLSysResult result) {
    Join();
    int count = 0;
    for (const ZYLSysResult r : results_) count += r == result;
    return count;
  }

 private:
  std::vector<std::thread> threads_;
  std::vector<ZYLSysResult> results_;
  std::vector<std::unique_ptr<QALHttpClient>> clients_;
};

// A request to the server's "/ok": answered, and how long it took.
std::chrono::milliseconds TimeOk(const CountingServer& server, bool* answered) {
  const auto start = std::chrono::steady_clock::now();
  QALHttpClient client(nullptr, 1, 1);
  void* body = nullptr;
  int length = 0;
  *answered = client.Get(server.Url("/ok").c_str(), 0x400000, &body, &length, nullptr) == 0 &&
              std::string(static_cast<char*>(body), length) == "ok";
  std::free(body);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The process's download pool once all its workers are home; null without
// one.
QALHttpThreadPool* IdlePool() {
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  if (pool != nullptr) EXPECT_TRUE(Eventually([&] { return pool->IdleCount() == pool->Size(); }, 30));
  return pool;
}

// Three counting servers, each in its own folder.
struct ThreeServers {
  ScratchFolder folders[3];
  CountingServer first{folders[0]};
  CountingServer second{folders[1]};
  CountingServer third{folders[2]};
};

// Twelve dripping answers from 127.0.0.1 and four more from the same server
// under other names: the four wait for the server's share (and time out),
// the pool's other workers stay free, a third server is answered at once.
void OneServerUnderSeveralNames() {
  QALHttpThreadPool* pool = IdlePool();
  ASSERT_NE(pool, nullptr);
  ScratchFolder folder;
  CountingServer dripping(folder);
  ScratchFolder otherFolder;
  CountingServer other(otherFolder);
  const int share = pool->HostShare();
  std::vector<std::unique_ptr<QALHttpClient>> held;
  for (int i = 0; i < share; ++i) held.push_back(StartAnswer(dripping.Url("/drip")));
  Requests spellings({dripping.Url("/drip", "localhost"), dripping.Url("/drip", "u@127.0.0.1"),
                      dripping.Url("/drip", "LOCALHOST."), dripping.Url("/drip", "127.1")},
                     3000);
  // Each of the four waits for a place of its server or holds a worker.
  const std::string server = QALHttpPoolServerOf(dripping.Url(""));
  ASSERT_TRUE(Eventually(
      [&] { return pool->WaitingFor(server) + pool->Size() - share - pool->IdleCount() == 4; }, 10));
  bool answered = false;
  const std::chrono::milliseconds took = TimeOk(other, &answered);
  EXPECT_TRUE(answered);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(spellings.Count(kQALHttpQueueTimeout), 4);
  EXPECT_EQ(dripping.OpenConnections(), share);
}

// Two servers drip twelve answers each (the second gets what the first left
// of the pool, and workers are made for its others): a third server is
// answered within a second.
void TwoDrippingServersAndAThird() {
  QALHttpThreadPool* pool = IdlePool();
  ASSERT_NE(pool, nullptr);
  ThreeServers servers;
  const auto& [folders, first, second, third] = servers;
  const int share = pool->HostShare();
  std::vector<std::unique_ptr<QALHttpClient>> held;
  for (int i = 0; i < share; ++i) held.push_back(StartAnswer(first.Url("/drip")));
  Requests others(std::vector<std::string>(share, second.Url("/drip")), 3000);
  ASSERT_TRUE(Eventually([&] { return pool->IdleCount() == 0; }, 10));
  bool answered = false;
  const std::chrono::milliseconds took = TimeOk(third, &answered);
  EXPECT_TRUE(answered);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(others.Count(0), share);
}

// Two servers drip eight answers each and hold the sixteen workers between
// them: four requests at once to a third server are all answered within a
// second (workers are made for them, since none comes home).
void FourRequestsToAThirdServerWhileTwoDrip() {
  QALHttpThreadPool* pool = IdlePool();
  ASSERT_NE(pool, nullptr);
  ThreeServers servers;
  const auto& [folders, first, second, third] = servers;
  const int half = pool->Size() / 2;
  std::vector<std::unique_ptr<QALHttpClient>> held;
  for (int i = 0; i < half; ++i) held.push_back(StartAnswer(first.Url("/drip")));
  for (int i = 0; i < pool->Size() - half; ++i) held.push_back(StartAnswer(second.Url("/drip")));
  ASSERT_EQ(pool->IdleCount(), 0);
  std::atomic<int> answered{0};
  std::atomic<int> inTime{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < 4; ++i) {
    requests.emplace_back([&] {
      bool ok = false;
      const std::chrono::milliseconds took = TimeOk(servers.third, &ok);
      answered += ok;
      inTime += took < std::chrono::milliseconds(1000);
    });
  }
  for (std::thread& request : requests) request.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(inTime.load(), 4);
}

TEST(QALHttpPoolsServers, OneServerUnderSeveralNamesHoldsOneShare) { OneServerUnderSeveralNames(); }

TEST(QALHttpPoolsServers, AThirdServerIsAnsweredWhileTwoOthersDrip) { TwoDrippingServersAndAThird(); }

TEST(QALHttpPoolsServers, FourRequestsAtOnceToAThirdServerWhileTwoDripAreAllAnswered) {
  FourRequestsToAThirdServerWhileTwoDrip();
}

TEST(QALHttpPoolsServersChild, OnTheSocketDriver) {
  if (!QALGetEnvU("QALHTTP_SERVERS_CHILD")) GTEST_SKIP() << "run by QALHttpPoolsServers.OnTheSocketDriver";
  OneServerUnderSeveralNames();
  TwoDrippingServersAndAThird();
  FourRequestsToAThirdServerWhileTwoDrip();
}

TEST(QALHttpPoolsServers, OnTheSocketDriver) {
  http_testing::ExpectPassesOnTheSocketDriver("QALHTTP_SERVERS_CHILD", "QALHttpPoolsServersChild.OnTheSocketDriver");
}

}  // namespace
