// The worker pools: their size, a request that waits for a worker, and many
// requests at once through the process's pools.
#include "Sysweld/KX0HTTP.m/qal_http_pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_worker_test_support.h"
#include "Sysweld/QALSysTS00.m/qal_env.h"

namespace {

using http_testing::BodyDriver;
using http_testing::BodyDriverHolder;
using http_testing::CallbackHolder;
using http_testing::Eventually;
using http_testing::ProcessThreads;
using http_testing::ReceivedBlock;
using http_testing::RecordingCallback;
using http_testing::RunSelf;
using http_testing::RunThroughWorkers;

TEST(QALHttpPools, SizeFromTheSetting) {
  struct Case {
    const char* value;
    int size;
  };
  const Case cases[] = {
      {nullptr, 7},  // unset: the stored size
      {"2", 2},
      {"1", 1},
      {"16", 16},
      {"256", 256},
      {"257", 256},
      {"99999999999999999999", 256},
      {"0", 16},
      {"-3", 16},
      {"abc", 16},
      {"", 16},
      {"12abc", 12},  // read as a number up to its first other character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QALHttpPoolSizeFromValue(c.value, 7), c.size) << (c.value != nullptr ? c.value : "(unset)");
  }
}

// The server a request counts against is the server, however its URL
// spells it.
TEST(QALHttpPools, TheServerOfAUrlIsTheServerNotItsSpelling) {
  struct Case {
    const char* url;
    const char* server;
  };
  const Case cases[] = {
      {"http://Host.Example:8080/a?b", "http://host.example:8080"},
      {"http://host.example/", "http://host.example:80"},
      {"http://host.example:80", "http://host.example:80"},
      {"http://host.example:0080/x", "http://host.example:80"},
      {"HTTPS://host.example", "https://host.example:443"},
      {"wss://host.example#f", "wss://host.example:443"},
      {"http://user:secret@host.example:81/", "http://host.example:81"},
      {"http://u@x@host.example:81/", "http://host.example:81"},
      {"http://host.example.:81/", "http://host.example:81"},
      {"http://ho%73t.example:81/", "http://host.example:81"},
      // The loopback's names and addresses are one server.
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://LOCALHOST.:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:8080/", "http://localhost:8080"},
      {"http://u@127.0.0.1:8080/", "http://localhost:8080"},
      {"http://127.1:8080/", "http://localhost:8080"},
      {"http://0x7f.0.0.1:8080/", "http://localhost:8080"},
      {"http://0177.0.0.1:8080/", "http://localhost:8080"},
      {"http://2130706433:8080/", "http://localhost:8080"},
      {"http://[::1]:8080/", "http://localhost:8080"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://localhost:8080"},
      {"http://[::ffff:127.0.0.1]:8080/", "http://localhost:8080"},
      // Other addresses in their one form; a loopback address other than
      // the one "localhost" names stays itself.
      {"http://127.0.0.2:8080/", "http://127.0.0.2:8080"},
      {"http://10.1:8080/", "http://10.0.0.1:8080"},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]:80"},
      {"http://[2001:db8::0:1]:8080/", "http://[2001:db8::1]:8080"},
      {"http://[fe80::1%25eth0]:8080/", "http://[fe80::1%eth0]:8080"},
      // Names that only look like numbers stay names.
      {"http://1.2.3.4.5/", "http://1.2.3.4.5:80"},
      {"http://08.0.0.1/", "http://08.0.0.1:80"},
      {"http://256.0.0.1/", "http://256.0.0.1:80"},
      {"ftp://host.example/", "ftp://host.example"},
      {"no scheme", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QALHttpPoolServerOf(c.url), c.server) << c.url;
}

// Gives the workers back to the pool, each parked or retired: how many were
// retired.
int GiveAllBack(QALHttpThreadPool& pool, const std::vector<QALHttpWorker*>& workers) {
  int retired = 0;
  for (QALHttpWorker* worker : workers) {
    const ZYLSysResult back = pool.GiveBack(worker);
    EXPECT_TRUE(back == 0 || back == kQALHttpWorkerRetired);
    retired += back == kQALHttpWorkerRetired;
  }
  return retired;
}

// Two servers hold every worker of a pool between them: a request to a
// third server, which holds none, still gets a worker within a second (one
// more is made for it), and the pool shrinks back to its size as workers
// come home. Within its first quarter second any request waits for a worker
// to come home.
TEST(QALHttpPools, AServerThatHoldsNoWorkerGetsOneWhileOthersHoldThemAll) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 4);
  bool timedOut = false;
  std::vector<QALHttpWorker*> held;
  for (const char* server : {"http://a.test:80", "http://a.test:80", "http://a.test:80", "http://b.test:80"}) {
    held.push_back(pool.Take(server, 1000, &timedOut));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(pool.IdleCount(), 0);
  // A wait shorter than the quarter second: nothing is made for it.
  EXPECT_EQ(pool.Take("http://b.test:80", kQALHttpGrowWaitMs / 3, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  const auto start = std::chrono::steady_clock::now();
  QALHttpWorker* third = pool.Take("http://c.test:80", 5000, &timedOut);
  ASSERT_NE(third, nullptr);
  EXPECT_FALSE(timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  held.push_back(third);
  // Nobody waits for what comes home: one worker ends, four are parked.
  const int retired = GiveAllBack(pool, held);
  EXPECT_EQ(retired, 1);
  EXPECT_EQ(pool.IdleCount(), 4);
  // The next take ends the retired worker's thread and frees it.
  QALHttpWorker* again = pool.Take("http://d.test:80", 1000, &timedOut);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(pool.GiveBack(again), 0);
  EXPECT_EQ(pool.IdleCount(), 4);
  pool.Destroy();
}

// Every request of a server that holds less than its share is served while
// other servers hold every worker: three requests at once to a server that
// holds none and one more of a server that holds one all get a worker within
// a second (made for them, since nothing comes home), and once they are
// given back the pool shrinks to its size again.
TEST(QALHttpPools, EveryRequestOfAServerBelowItsShareGetsAWorkerWhileOthersHoldThemAll) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 4);
  std::vector<QALHttpWorker*> held;
  for (const char* server : {"http://a.test:80", "http://a.test:80", "http://a.test:80", "http://b.test:80"}) {
    held.push_back(pool.Take(server, 1000, nullptr));
    ASSERT_NE(held.back(), nullptr);
  }
  ASSERT_EQ(pool.IdleCount(), 0);
  const std::vector<std::string> servers = {"http://c.test:80", "http://c.test:80", "http://c.test:80",
                                            "http://b.test:80"};
  std::vector<QALHttpWorker*> got(servers.size(), nullptr);
  std::vector<char> timedOut(servers.size(), 0);
  std::vector<std::chrono::milliseconds> took(servers.size());
  std::vector<std::thread> takers;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    takers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      bool out = false;
      got[i] = pool.Take(servers[i], 9500, &out);
      timedOut[i] = out;
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
  }
  for (std::thread& taker : takers) taker.join();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(got[i], nullptr);
    EXPECT_FALSE(timedOut[i]);
    EXPECT_LT(took[i], std::chrono::milliseconds(1000));
    held.push_back(got[i]);
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(std::unique(held.begin(), held.end()), held.end());
  const int retired = GiveAllBack(pool, held);
  EXPECT_EQ(retired, 4);
  EXPECT_EQ(pool.IdleCount(), 4);
  pool.Destroy();
}

// At the pool's bound no worker is made any more: a worker that comes home
// then goes to a waiting request before it is retired, first to one of a
// server that holds none (a fresh server waits behind no other), then to the
// oldest waiter.
TEST(QALHttpPools, AtTheBoundAWorkerThatComesHomeGoesFirstToAServerThatHoldsNone) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 4, 6);
  std::map<std::string, std::vector<QALHttpWorker*>> held;
  for (const char* server : {"http://a.test:80", "http://a.test:80", "http://a.test:80", "http://b.test:80",
                             "http://c.test:80", "http://d.test:80"}) {
    QALHttpWorker* worker = pool.Take(server, 5000, nullptr);
    ASSERT_NE(worker, nullptr) << server;
    held[server].push_back(worker);
  }
  // b holds one of its three places, the fresh e none; both wait.
  std::atomic<QALHttpWorker*> forB{nullptr};
  std::atomic<QALHttpWorker*> forE{nullptr};
  std::thread b([&] { forB = pool.Take("http://b.test:80", 30000, nullptr); });
  ASSERT_TRUE(Eventually([&] { return pool.WaitingFor("http://b.test:80") == 1; }));
  std::thread e([&] { forE = pool.Take("http://e.test:80", 30000, nullptr); });
  ASSERT_TRUE(Eventually([&] { return pool.WaitingFor("http://e.test:80") == 1; }));
  // Past the quarter second a server below its share would have a worker
  // made for it: at the bound none is.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kQALHttpGrowWaitMs));
  EXPECT_EQ(forB.load(), nullptr);
  EXPECT_EQ(forE.load(), nullptr);
  // c's transfer ends: its worker, made beyond the size, goes to e.
  QALHttpWorker* fromC = held["http://c.test:80"][0];
  ASSERT_EQ(pool.GiveBack(fromC), 0);
  e.join();
  EXPECT_EQ(forE.load(), fromC);
  EXPECT_EQ(forB.load(), nullptr);
  // One of a's ends: its worker goes to b.
  QALHttpWorker* fromA = held["http://a.test:80"][0];
  ASSERT_EQ(pool.GiveBack(fromA), 0);
  b.join();
  EXPECT_EQ(forB.load(), fromA);
  held["http://c.test:80"] = {forE.load()};
  held["http://a.test:80"][0] = forB.load();
  std::vector<QALHttpWorker*> all;
  for (const auto& [server, workers] : held) all.insert(all.end(), workers.begin(), workers.end());
  const int retired = GiveAllBack(pool, all);
  EXPECT_EQ(retired, 2);
  EXPECT_EQ(pool.IdleCount(), 4);
  pool.Destroy();
}

// Many takers of three servers at once on a small pool with a small bound,
// some waiting long enough for workers to be made for them, some holding
// their worker a while: every take is answered once (a worker or the
// time-out mark), no worker is handed to two takers, no server holds more
// than its share, and at the end every worker is home or retired and
// nobody waits.
TEST(QALHttpPools, ManyTakersWhileThePoolGrowsAreEachAnsweredOnceAndNoHandOverIsLost) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 60;
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 2, 5);
  const std::string servers[] = {"http://one.test", "http://two.test", "http://three.test"};
  std::atomic<int> holding[3] = {0, 0, 0};
  std::mutex ownersMutex;
  std::set<QALHttpWorker*> out;  // guarded by ownersMutex
  std::atomic<int> taken{0};
  std::atomic<int> timedOutCount{0};
  std::atomic<int> faults{0};
  std::atomic<int> retired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int which = (t + round) % 3;
        const int waitMs = round % 7 == 0 ? 600 : (t + round) % 5;
        bool timedOut = false;
        QALHttpWorker* worker = pool.Take(servers[which], waitMs, &timedOut);
        if (worker == nullptr) {
          if (!timedOut) ++faults;
          ++timedOutCount;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(ownersMutex);
          if (!out.insert(worker).second) ++faults;
        }
        if (timedOut) ++faults;
        if (++holding[which] > pool.HostShare()) ++faults;
        ++taken;
        // All at once at rounds 0 and 30, two hold their worker past the
        // quarter second: the pool grows for the takers that wait.
        const int holdMs = round % 30 == 0 ? 2 * kQALHttpGrowWaitMs : round % 5 == 0 ? 2 : 0;
        if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        --holding[which];
        {
          std::lock_guard<std::mutex> lock(ownersMutex);
          out.erase(worker);
        }
        const ZYLSysResult back = pool.GiveBack(worker);
        if (back != 0 && back != kQALHttpWorkerRetired) ++faults;
        retired += back == kQALHttpWorkerRetired;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(retired.load(), 0);
  EXPECT_EQ(taken.load() + timedOutCount.load(), kThreads * kRounds);
  EXPECT_GT(taken.load(), 0);
  for (const std::string& server : servers) EXPECT_EQ(pool.WaitingFor(server), 0);
  EXPECT_EQ(pool.IdleCount(), 2);
  pool.Destroy();
}

// Run by QALHttpPools.AThirdRequestWaitsUntilAWorkerIsGivenBack in a process
// of its own, where ZYLSysMaxHTTPConnectionNumber is 2.
TEST(QALHttpPoolsChild, AThirdRequestWaits) {
  if (!QALGetEnvU("QALHTTP_POOLS_CHILD")) GTEST_SKIP() << "run by QALHttpPools.AThirdRequestWaits";
  ASSERT_EQ(QALHttpGetMaxConnections(), 2);
  QALHttpThreadPool* pool = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool->Size(), 2);
  ASSERT_EQ(pool->IdleCount(), 2);
  BodyDriverHolder driver(BodyDriver::Create(0));
  QALThreadHttpDownload* first = QALHttpThreadPool::TakeDownload();
  QALThreadHttpDownload* second = QALHttpThreadPool::TakeDownload();
  ASSERT_NE(first, second);
  EXPECT_EQ(pool->IdleCount(), 0);
  std::atomic<QALThreadHttpDownload*> third{nullptr};
  std::thread taker([&] { third = QALHttpThreadPool::TakeDownload(); });
  // The first request ends: its worker goes back and is the only one the
  // third request can get; the pool never makes a third worker.
  EXPECT_EQ(third.load(), nullptr);
  first->SetDriver(driver.get());
  QALSysRefHolder<ZYLSysBlockingQueue> queue(first->GetInputQueue());
  first->Go(false);
  taker.join();
  EXPECT_EQ(third.load(), first);
  EXPECT_EQ(pool->IdleCount(), 0);
  second->Go(false);
  third.load()->Go(false);
  ASSERT_TRUE(Eventually([&] { return pool->IdleCount() == 2; }));
  QALHttpDrainDataQueue(queue.get());
}

TEST(QALHttpPools, AThirdRequestWaitsUntilAWorkerIsGivenBack) {
  std::string output;
  const int status = RunSelf("env QALHTTP_POOLS_CHILD=1 ZYLSysMaxHTTPConnectionNumber=2",
                             "QALHttpPoolsChild.AThirdRequestWaits", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// One origin holds at most three quarters of the pool, the rest stays with
// the other origins; the wait for a worker, for the origin's share or for
// the pool, ends at its time with the time-out mark.
TEST(QALHttpPools, AnOriginHoldsThreeQuartersOfThePoolAndEveryWaitIsBounded) {
  const std::vector<std::pair<int, int>> shares = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 6}, {16, 12}, {256, 192}};
  for (const auto& [size, share] : shares) EXPECT_EQ(QALHttpThreadPool::HostShareOf(size), share) << size;
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 4);
  ASSERT_EQ(pool.HostShare(), 3);
  const std::string slow = "http://slow.test:8080";
  const std::string fast = "https://fast.test";
  bool timedOut = true;
  std::vector<QALHttpWorker*> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool.Take(slow, 10000, &timedOut));
    ASSERT_NE(held.back(), nullptr);
    EXPECT_FALSE(timedOut);
  }
  // The origin's share is full though a worker is idle.
  EXPECT_EQ(pool.IdleCount(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.Take(slow, 50, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Another origin is served; then the pool is empty for everyone.
  held.push_back(pool.Take(fast, 50, &timedOut));
  ASSERT_NE(held.back(), nullptr);
  EXPECT_EQ(pool.Take("http://third.test", 50, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  // A waiter of the full origin gets the worker one of its requests gives
  // back, not before.
  std::atomic<QALHttpWorker*> waiter{nullptr};
  std::thread taker([&] { waiter = pool.Take(slow, 30000, nullptr); });
  ASSERT_EQ(pool.GiveBack(held[3]), 0);  // the fast one: the slow origin is still full
  ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
  EXPECT_EQ(waiter.load(), nullptr);
  ASSERT_EQ(pool.GiveBack(held[0]), 0);
  taker.join();
  ASSERT_NE(waiter.load(), nullptr);
  held[0] = waiter.load();
  held.pop_back();
  for (QALHttpWorker* worker : held) ASSERT_EQ(pool.GiveBack(worker), 0);
  EXPECT_EQ(pool.IdleCount(), 4);
  // Without an origin nothing is counted.
  std::vector<QALHttpWorker*> plain;
  for (int i = 0; i < 4; ++i) plain.push_back(pool.Take());
  for (QALHttpWorker* worker : plain) ASSERT_EQ(pool.GiveBack(worker), 0);
  pool.Destroy();
}

// The waiters of a full origin are served in the order they came, and a
// place given back goes to the oldest one: a taker that comes just then
// waits behind them instead of taking it.
TEST(QALHttpPools, TheWaitersOfAnOriginAreServedInTheirOrder) {
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 4);
  const std::string origin = "http://busy.test";
  std::vector<QALHttpWorker*> held;
  for (int i = 0; i < pool.HostShare(); ++i) {
    held.push_back(pool.Take(origin, 1000, nullptr));
    ASSERT_NE(held.back(), nullptr);
  }
  std::mutex mutex;
  std::vector<std::pair<int, QALHttpWorker*>> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      QALHttpWorker* worker = pool.Take(origin, 30000, nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      served.emplace_back(i, worker);
    });
    ASSERT_TRUE(Eventually([&] { return pool.WaitingFor(origin) == i + 1; }));
  }
  const auto servedCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return served.size();
  };
  bool timedOut = false;
  ASSERT_EQ(pool.GiveBack(held[0]), 0);
  EXPECT_EQ(pool.Take(origin, 50, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  ASSERT_TRUE(Eventually([&] { return servedCount() == 1; }));
  ASSERT_EQ(pool.GiveBack(held[1]), 0);
  ASSERT_TRUE(Eventually([&] { return servedCount() == 2; }));
  ASSERT_EQ(pool.GiveBack(served[0].second), 0);
  for (std::thread& waiter : waiters) waiter.join();
  ASSERT_EQ(served.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(served[i].first, i);
    ASSERT_NE(served[i].second, nullptr);
  }
  for (int i = 1; i < 3; ++i) ASSERT_EQ(pool.GiveBack(served[i].second), 0);
  for (std::size_t i = 2; i < held.size(); ++i) ASSERT_EQ(pool.GiveBack(held[i]), 0);
  EXPECT_EQ(pool.WaitingFor(origin), 0);
  EXPECT_EQ(pool.IdleCount(), 4);
  pool.Destroy();
}

// Many takers of two origins at once, with waits that often run out while
// places are being handed over: every take is answered once (a worker or
// the time-out mark), no origin ever holds more than its share, and at the
// end every worker is home and nobody waits.
TEST(QALHttpPools, ManyTakersWithShortWaitsAreEachAnsweredOnce) {
  constexpr int kThreads = 24;
  constexpr int kRounds = 300;
  QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 4);
  const std::string origins[] = {"http://one.test", "http://two.test"};
  std::atomic<int> holding[2] = {0, 0};
  std::atomic<int> taken{0};
  std::atomic<int> timedOutCount{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int which = (t + round) % 2;
        bool timedOut = false;
        QALHttpWorker* worker = pool.Take(origins[which], (t + round) % 4, &timedOut);
        if (worker == nullptr) {
          if (!timedOut) ++faults;
          ++timedOutCount;
          continue;
        }
        if (timedOut) ++faults;
        if (++holding[which] > pool.HostShare()) ++faults;
        ++taken;
        if (round % 3 == 0) std::this_thread::yield();
        --holding[which];
        if (pool.GiveBack(worker) != 0) ++faults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(taken.load() + timedOutCount.load(), kThreads * kRounds);
  EXPECT_GT(taken.load(), 0);
  for (const std::string& origin : origins) EXPECT_EQ(pool.WaitingFor(origin), 0);
  EXPECT_EQ(pool.IdleCount(), 4);
  pool.Destroy();
}

// A place given back while a taker of its origin waits goes to that taker
// (the pool's parked worker stays parked); a closing pool answers a taker
// still waiting with nothing, not with the time-out mark, and it leaves the
// line.
TEST(QALHttpPools, AGivenBackPlaceGoesToItsWaiterAndAClosingPoolSendsWaitersAway) {
  auto owned = std::make_unique<QALHttpThreadPool>(QALHttpWorkerKind::kDownload, 2);
  QALHttpThreadPool& pool = *owned;
  const std::string origin = "http://one.test";
  QALHttpWorker* held = pool.Take(origin, 1000, nullptr);
  ASSERT_NE(held, nullptr);
  std::atomic<QALHttpWorker*> handed{nullptr};
  std::thread first([&] { handed = pool.Take(origin, 30000, nullptr); });
  ASSERT_TRUE(Eventually([&] { return pool.WaitingFor(origin) == 1; }));
  ASSERT_EQ(pool.GiveBack(held), 0);
  first.join();
  ASSERT_NE(handed.load(), nullptr);
  EXPECT_EQ(pool.IdleCount(), 1);
  EXPECT_EQ(pool.WaitingFor(origin), 0);
  bool timedOut = true;
  std::atomic<bool> answered{false};
  QALHttpWorker* late = handed.load();
  std::thread second([&] {
    late = pool.Take(origin, 30000, &timedOut);
    answered = true;
  });
  ASSERT_TRUE(Eventually([&] { return pool.WaitingFor(origin) == 1; }));
  EXPECT_FALSE(answered.load());
  pool.Destroy(0);
  second.join();
  EXPECT_EQ(late, nullptr);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(pool.WaitingFor(origin), 0);
  // The worker still lent when the pool closed is its holder's to free,
  // once the pool, which still lists it, is gone.
  owned.reset();
  QALHttpThreadFactoryOf(QALHttpWorkerKind::kDownload).destroy(handed.load());
}

// One request of the load test: its body size, salt and what its callback
// received.
struct LoadRequest {
  std::uint64_t size = 0;
  CallbackHolder callback;
};

// Checks that a request's blocks hold its whole body once: data blocks in
// order, then exactly one end block.
void ExpectWholeBody(const LoadRequest& request, std::atomic<int>* faults) {
  const std::vector<ReceivedBlock> blocks = request.callback->Blocks();
  std::uint64_t total = 0;
  bool good = !blocks.empty() && request.callback->badBytes.load() == 0;
  for (std::size_t i = 0; good && i < blocks.size(); ++i) {
    const bool last = i + 1 == blocks.size();
    total += blocks[i].size;
    good = blocks[i].status == 0 && blocks[i].pushed == total && (blocks[i].size == 0) == last;
  }
  if (!good || total != request.size) {
    ++*faults;
    ADD_FAILURE() << "a request of " << request.size << " bytes got " << blocks.size() << " blocks, " << total
                  << " bytes";
  }
}

TEST(QALHttpPools, AWorkerLetGoJustBeforeThePoolClosesIsFreedWithIt) {
  // A request lets its worker go (never started) and the process ends at
  // once: the worker is on its way back when the pool closes. It must still
  // be freed with the pool and drop the driver it was bound to.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    QALHttpThreadPool pool(QALHttpWorkerKind::kDownload, 1);
    auto* worker = static_cast<QALThreadHttpDownload*>(pool.Take());
    ASSERT_NE(nullptr, worker);
    BodyDriverHolder driver(BodyDriver::Create(10));
    worker->SetDriver(driver.get());
    QALSysRefHolder<ZYLSysBlockingQueue> queue(worker->GetInputQueue());
    worker->Go(false);
    pool.Destroy();
    // Only the test's own reference is left.
    driver->AddRef();
    ASSERT_EQ(1, driver->Release());
  }
}

TEST(QALHttpWorkersLoad, SixteenThreadsEachMake200RequestsThroughThePools) {
  constexpr int kThreads = 16;
  constexpr int kRequests = 200;
  const std::uint64_t sizes[] = {0, 1, 4096, 32767, 32768, 32769, 70000};
  const std::size_t readSizes[] = {32768, 1000, 4096};
  QALHttpThreadPool* downloads = QALHttpThreadPool::Of(QALHttpWorkerKind::kDownload);
  QALHttpThreadPool* callbacks = QALHttpThreadPool::Of(QALHttpWorkerKind::kCallback);
  ASSERT_NE(downloads, nullptr);
  ASSERT_NE(callbacks, nullptr);
  const int n = QALHttpGetMaxConnections();
  ASSERT_TRUE(Eventually([&] { return downloads->IdleCount() == n && callbacks->IdleCount() == n; }));
  // The process's threads without the pools' workers.
  const int base = ProcessThreads() - 2 * n;
  const int bound = base + 3 * n + kThreads + 1;  // the sampler
  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (sampling) {
      const int now = ProcessThreads();
      if (now > most) most = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::vector<LoadRequest>> requests(kThreads);
  std::atomic<int> faults{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const unsigned salt = static_cast<unsigned>(t * kRequests + i);
        LoadRequest request;
        request.size = sizes[salt % std::size(sizes)];
        request.callback.reset(new RecordingCallback(false, salt));
        BodyDriverHolder driver(BodyDriver::Create(request.size, readSizes[salt % std::size(readSizes)]));
        driver->salt = salt;
        driver->SetOptions(10000, request.callback.get(), 8);
        QALThreadHttpDownload* download = QALHttpThreadPool::TakeDownload();
        QALThreadHttpCallback* callback = QALHttpThreadPool::TakeCallback();
        if (download == nullptr || callback == nullptr) {
          ++faults;
          return;
        }
        RunThroughWorkers(driver.get(), download, callback);
        if (!request.callback->WaitFinished(1)) ++faults;
        ++answered;
        driver->SetOptions(10000, nullptr, 8);
        requests[t].push_back(std::move(request));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(Eventually([&] { return downloads->IdleCount() == n && callbacks->IdleCount() == n; }));
  sampling = false;
  sampler.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(faults.load(), 0);
  // Every block of every request, counted once the workers are all back (so
  // a block delivered late would show too).
  std::atomic<int> incomplete{0};
  int checked = 0;
  for (const auto& perThread : requests) {
    for (const LoadRequest& request : perThread) {
      ExpectWholeBody(request, &incomplete);
      ++checked;
    }
  }
  EXPECT_EQ(checked, kThreads * kRequests);
  EXPECT_EQ(incomplete.load(), 0);
  EXPECT_LE(most.load(), bound);
}

}  // namespace
