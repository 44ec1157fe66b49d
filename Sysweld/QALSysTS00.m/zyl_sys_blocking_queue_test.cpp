/*
 * Tests the queue's result codes, its waiting and its ownership of nodes, from one thread and from
 * several. 1 means done, 0 a wait that timed out or a full non-waiting queue, -1 a refusal or
 * nothing to pop. Queues come from MakeQueue except where a test needs an embedded object or
 * counts references itself. Items are addresses of local variables, so comparing pointers shows
 * which item came out.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_blocking_queue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/zyl_sys_lock_test_support.h"

using zyl_sys_test::LetOthersRun;
using zyl_sys_test::WaitFor;

namespace {

QALSysRefHolder<ZYLSysBlockingQueue> MakeQueue(bool waiting, int bound) {
  return QALSysRefHolder<ZYLSysBlockingQueue>(ZYLSysBlockingQueue::Create(waiting, bound));
}

}  // namespace

TEST(ZYLSysBlockingQueue, CreateRefusesANegativeBound) {
  struct Case {
    bool waiting;
    int bound;
    bool made;
    // GetBound reports -1 for a queue made with bound 0; for the refused cases this value is not
    // read.
    int expectedBound;
  } cases[] = {{true, -1, false, 0}, {false, -5, false, 0}, {true, 0, true, -1},
               {false, 0, true, -1}, {true, 2, true, 2},    {false, 3, true, 3}};
  for (const auto& c : cases) {
    auto queue = MakeQueue(c.waiting, c.bound);
    EXPECT_EQ(queue != nullptr, c.made) << c.waiting << "," << c.bound;
    if (queue) {
      EXPECT_EQ(queue->GetBound(), c.expectedBound);
    }
  }
  ZYLSysBlockingQueue embedded;
  EXPECT_FALSE(embedded.Initialize(true, -1));
  ZYLSysBlockingQueue embeddedToo;
  EXPECT_TRUE(embeddedToo.Initialize(false, 0));
}

TEST(ZYLSysBlockingQueue, PushAndPopResultsByKindAndFill) {
  int a = 1, b = 2, c = 3;
  struct Case {
    bool waiting;
    int bound;
    int fill;           // items pushed first
    int popResult;      // Pop with 0 ms after the fill
    int extraPushMs;    // a push after fill (or -100: none)
    int extraPushResult;
  } cases[] = {
      {true, 0, 0, 0, -100, 0},   // empty waiting queue: the 0-ms wait times out
      {false, 0, 0, -1, -100, 0}, // empty non-waiting queue: no item
      {true, 2, 2, 1, 30, 0},     // full bounded waiting queue: the wait for room times out
      {false, 2, 2, 1, 60000, 0}, // full non-waiting queue: refused at once whatever the time
      {false, 0, 3, 1, 0, 1},     // unbounded: always room
  };
  for (const auto& k : cases) {
    auto queue = MakeQueue(k.waiting, k.bound);
    ASSERT_NE(queue, nullptr);
    int* items[] = {&a, &b, &c};
    // Zero milliseconds are enough here: a bounded queue starts with all its places free, and no
    // fill exceeds its bound.
    for (int i = 0; i < k.fill; ++i) ASSERT_EQ(queue->Push(items[i], 0), 1);
    if (k.extraPushMs != -100) {
      EXPECT_EQ(queue->Push(&c, k.extraPushMs), k.extraPushResult) << k.waiting << "," << k.bound;
    }
    // Starts non-null, so that a null afterwards proves Pop cleared it on a timeout or an empty
    // queue.
    void* item = &a;
    EXPECT_EQ(queue->Pop(&item, 0), k.popResult) << k.waiting << "," << k.bound;
    if (k.popResult == 1) {
      EXPECT_EQ(item, &a);
    } else {
      EXPECT_EQ(item, nullptr);
    }
    // Push checks for null before it takes a place, so this is -1 at any fill.
    EXPECT_EQ(queue->Push(nullptr, 0), -1);
  }
}

TEST(ZYLSysBlockingQueue, ThirdPushWaitsForRoomUntilAPopMakesSome) {
  auto queue = MakeQueue(true, 2);
  int items[4] = {};
  ASSERT_EQ(queue->Push(&items[0], 100), 1);
  ASSERT_EQ(queue->Push(&items[1], 100), 1);
  // Both places are taken, so this wait runs out. items[2] never enters, which is why 1 and 3
  // follow below.
  EXPECT_EQ(queue->Push(&items[2], 100), 0);
  EXPECT_EQ(queue->GetCount(), 2);

  // Push never returns -100, so this value shows that the pusher has not come back yet.
  std::atomic<int> pushed{-100};
  std::thread pusher([&] { pushed = queue->Push(&items[3], 60000); });
  LetOthersRun();
  EXPECT_EQ(pushed.load(), -100);
  void* item = nullptr;
  EXPECT_EQ(queue->Pop(&item, 0), 1);
  EXPECT_EQ(item, &items[0]);
  pusher.join();
  EXPECT_EQ(pushed.load(), 1);
  for (int expected : {1, 3}) {
    ASSERT_EQ(queue->Pop(&item, 0), 1);
    EXPECT_EQ(item, &items[expected]);
  }
  EXPECT_EQ(queue->Pop(&item, 0), 0);
}

TEST(ZYLSysBlockingQueue, NonWaitingUnboundedQueueKeepsOrder) {
  auto queue = MakeQueue(false, 0);
  char text[] = "abcdefgh";
  // The array has nine elements, as the closing NUL is one too; its address is not null and is
  // queued like the others.
  for (char& ch : text) ASSERT_EQ(queue->Push(&ch, 0), 1);
  void* item = nullptr;
  for (char& ch : text) {
    ASSERT_EQ(queue->Pop(&item, 0), 1);
    EXPECT_EQ(item, &ch);
  }
  EXPECT_EQ(queue->Pop(&item, 0), -1);
}

// Four producers and four consumers through a small bounded waiting queue:
// every item arrives exactly once, and each consumer sees every producer's
// items in the order they were pushed.
TEST(ZYLSysBlockingQueue, EveryItemPassesOnceInOrderUnderFourProducersAndFourConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kTotal = kProducers * kPerProducer;
  struct Message {
    int producer;
    int sequence;
  };
  std::vector<Message> messages(kTotal);
  for (int p = 0; p < kProducers; ++p) {
    // Message 7 of producer 2 lies at 2 * 5000 + 7 = 10007; the consumers find its counter by the
    // same formula.
    for (int s = 0; s < kPerProducer; ++s) messages[p * kPerProducer + s] = {p, s};
  }
  // With bound 3, pushes can wait for room as well as pops for items; with 0 only pops wait.
  for (int bound : {3, 0}) {
    auto queue = MakeQueue(true, bound);
    ASSERT_NE(queue, nullptr);
    std::vector<std::atomic<int>> received(kTotal);
    std::atomic<int> popped{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int s = 0; s < kPerProducer; ++s) {
          if (queue->Push(&messages[p * kPerProducer + s], 60000) != 1) ++failures;
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        // Kept per consumer, because order holds within one thread's pops, while two consumers may
        // note their items in any interleaving.
        int last[kProducers] = {-1, -1, -1, -1};
        while (popped.load() < kTotal) {
          void* item = nullptr;
          // The short limit brings an idle consumer back to the loop condition; without a limit it
          // could wait forever once the last item is gone.
          const int result = queue->Pop(&item, 20);
          if (result == 0) continue;  // another consumer may have taken the last ones
          if (result != 1) {
            ++failures;
            return;
          }
          auto* message = static_cast<Message*>(item);
          if (message->sequence <= last[message->producer]) ++outOfOrder;
          last[message->producer] = message->sequence;
          ++received[message->producer * kPerProducer + message->sequence];
          ++popped;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0) << bound;
    EXPECT_EQ(outOfOrder.load(), 0) << bound;
    EXPECT_EQ(popped.load(), kTotal) << bound;
    int once = 0;
    // The popped total alone would miss one item lost and another delivered twice; the counters
    // per item do not.
    for (auto& count : received) once += count.load() == 1 ? 1 : 0;
    EXPECT_EQ(once, kTotal) << bound;
    EXPECT_EQ(queue->GetCount(), 0) << bound;
  }
}

TEST(ZYLSysBlockingQueue, LastReleaseDeletesTheQueueWithItsNodesButNotItsItems) {
  int items[3] = {7, 8, 9};
  ZYLSysBlockingQueue* queue = ZYLSysBlockingQueue::Create(false, 0);
  ASSERT_NE(queue, nullptr);
  for (int& item : items) ASSERT_EQ(queue->Push(&item, 0), 1);
  EXPECT_EQ(queue->AddRef(), 2);
  EXPECT_EQ(queue->Release(), 1);
  EXPECT_EQ(queue->Release(), 0);  // gone; the sanitizer checks the nodes went with it
  // The items outlive the queue and keep their values: 7 + 8 + 9 = 24.
  EXPECT_EQ(items[0] + items[1] + items[2], 24);
}
