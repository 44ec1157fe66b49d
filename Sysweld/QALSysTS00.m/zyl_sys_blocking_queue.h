// A reference-counted first-in first-out queue of pointers, bounded or not,
// whose pops can wait for an item and whose pushes can wait for room.
//  - A waiting queue counts its items with a semaphore, so Pop can wait.
//  - A bounded queue counts its free places with a semaphore; Push waits for
//    room with the given time on a waiting queue and never on a non-waiting
//    one (a full non-waiting queue refuses at once with 0).
// The mutex covers only the list; waiting happens on the semaphores outside
// it. The queue owns its nodes, not the items: whoever drops the last
// reference pops and frees the items first.
#pragma once

#include <atomic>
#include <memory>

#include "Sysweld/QALSysTS00.m/qal_sys_ref_counted.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_semaphore.h"

class ZYLSysBlockingQueue : public QALSysRefCounted {
 public:
  // A new queue (reference count 1), or null when bound < 0 or a semaphore
  // could not be made. Bound 0 is unbounded.
  static ZYLSysBlockingQueue* Create(bool waiting, int bound);

  // An embedded queue: construct, then Initialize once; false on failure.
  ZYLSysBlockingQueue() = default;
  bool Initialize(bool waiting, int bound);

  // 1 with the item stored, 0 when the wait timed out (item null), -1 on
  // failure or when no item was there. milliseconds -1 waits without limit;
  // a non-waiting queue never waits.
  int Pop(void** item, int milliseconds);
  // 1 when queued, 0 when the wait for room timed out, -1 when refused (null
  // item, queue full, failure).
  int Push(void* item, int milliseconds);

  int GetCount() const { return count_.load(std::memory_order_relaxed); }
  // -1 when unbounded.
  int GetBound() const { return bound_; }

  ~ZYLSysBlockingQueue() override;

 private:
  struct Node {
    void* item;
    Node* next;
  };

  ZYLSysMutex mutex_{0};
  std::unique_ptr<ZYLSysSemaphore> items_;       // waiting queues only
  std::unique_ptr<ZYLSysSemaphore> freePlaces_;  // bounded queues only
  Node* head_ = nullptr;                         // guarded by mutex_
  Node* tail_ = nullptr;                         // guarded by mutex_
  std::atomic<int> count_{0};
  int bound_ = -1;
};
