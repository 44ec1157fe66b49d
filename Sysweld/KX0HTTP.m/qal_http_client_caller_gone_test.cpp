// Clients whose caller has gone: a client destroyed in the middle of an
// answer ends its transfer, whatever state the transfer is in (a server that
// drips, a fast answer paused because nobody reads it), and gives back its
// worker and its server's place in the pools within a second. Against a
// Python server that counts its own open connections; on the default driver
// here and on the socket driver in a process of its own (the driver setting
// is read once per process).
#include "Sysweld/KX0HTTP.m/qal_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/http_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_client_peer_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver.h"
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"
#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"

namespace {

using http_testing::CountingServer;
using http_testing::Eventually;
using http_testing::ScratchFolder;
using http_testing::StartAnswer;

// Twelve clients (the default pool's share of one server) are started on
// the path, left, and destroyed, half of them after closing their request
// first: every worker is home and the server sees no connection within a
// second or two, and twelve new requests to that server each get a worker
// at once.
void ClientsLeaveMidAnswer(const char* path) {
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(Eventually([&] { return pool->IdleCount() == pool->Size(); }, 30));
  ScratchFolder folder;
  CountingServer server(folder);
  const int clients = pool->HostShare();
  std::vector<std::unique_ptr<QALHttpClient>> started;
  for (int i = 0; i < clients; ++i) started.push_back(StartAnswer(server.Url(path)));
  // A large answer fills the buffers and waits for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.OpenConnections(), clients) << path;
  EXPECT_EQ(pool->IdleCount(), pool->Size() - clients);
  const auto left = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    if (i % 2 == 0) started[i]->CloseRequest();
    started[i].reset();
  }
  EXPECT_TRUE(Eventually([&] { return pool->IdleCount() == pool->Size(); }, 10)) << path;
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(1)) << path << ": workers home late";
  EXPECT_TRUE(Eventually([&] { return server.OpenConnections() == 0; }, 10)) << path;
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3)) << path << ": connections closed late";
  // The server's places are free again: as many new requests get their
  // answer, none waits for a place.
  std::vector<std::thread> again;
  std::atomic<int> answered{0};
  for (int i = 0; i < clients; ++i) {
    again.emplace_back([&] {
      QALHttpClient client(nullptr, 1, 1);
      const int connectMs = 2000;
      client.SetOptions(2, &connectMs, 4);
      void* body = nullptr;
      int length = 0;
      if (client.Get(server.Url("/ok").c_str(), 0x400000, &body, &length, nullptr) == 0 &&
          std::string(static_cast<char*>(body), length) == "ok") {
        ++answered;
      }
      std::free(body);
    });
  }
  for (std::thread& thread : again) thread.join();
  EXPECT_EQ(answered.load(), clients) << path;
}

TEST(QALHttpClientCallerGone, ClientsDestroyedWhileTheServerDripsEndTheirTransfers) {
  ClientsLeaveMidAnswer("/drip");
}

TEST(QALHttpClientCallerGone, ClientsDestroyedWhileALargeAnswerWaitsForRoomEndTheirTransfers) {
  ClientsLeaveMidAnswer("/large");
}

// The same two shapes on the socket driver.
TEST(QALHttpClientCallerGoneChild, OnTheSocketDriver) {
  if (!QALGetEnvU("QALHTTP_GONE_CHILD")) GTEST_SKIP() << "run by QALHttpClientCallerGone.OnTheSocketDriver";
  ClientsLeaveMidAnswer("/drip");
  ClientsLeaveMidAnswer("/large");
}

TEST(QALHttpClientCallerGone, OnTheSocketDriver) {
  http_testing::ExpectPassesOnTheSocketDriver("QALHTTP_GONE_CHILD", "QALHttpClientCallerGoneChild.OnTheSocketDriver");
}

}  // namespace
