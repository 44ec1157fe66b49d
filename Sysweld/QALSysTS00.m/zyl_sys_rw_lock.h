// The framework's reader/writer lock. A ZYLSysRWLock is a holder of one lock
// object; every lock object of the system is a ZYLSysWaitRWLock:
//  - the writer owns the lock by holding a recursive mutex, so a thread that
//    holds it exclusively may take it again, exclusively or shared;
//  - readers only count themselves under that mutex, so they wait while a
//    writer holds it;
//  - a writer waits until the reader count is 0; readers that keep coming can
//    hold a writer off indefinitely (no writer preference);
//  - a thread holding the lock shared that asks for it exclusively waits for
//    its own reader count for ever.
// An empty holder (not created, released, or creation failed) is "no lock":
// every call does nothing and TryLockShared answers 1.
//
// The lower-case members make the holder usable with std::unique_lock and
// std::shared_lock.
#pragma once

#include <memory>

#include "Sysweld/QALSysTS00.m/zyl_sys_event.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_mutex.h"

// The interface every reader/writer lock object offers.
class ZYLSysRWLockObject {
 public:
  virtual ~ZYLSysRWLockObject() = default;
  virtual void LockExclusive() = 0;
  virtual void UnlockExclusive() = 0;
  virtual void LockShared() = 0;
  // 1 when a read share was taken, 0 when a writer holds the lock.
  virtual int TryLockShared() = 0;
  virtual void UnlockShared() = 0;
};

// The waiter-counting lock: a recursive mutex, a manual-reset wake-up event
// and the number of readers.
class ZYLSysWaitRWLock final : public ZYLSysRWLockObject {
 public:
  ZYLSysWaitRWLock();
  ~ZYLSysWaitRWLock() override;
  // Whether the mutex and the event were both made.
  bool IsValid() const { return mutex_.IsValid() && wakeUp_ != nullptr; }

  void LockExclusive() override;
  void UnlockExclusive() override;
  void LockShared() override;
  int TryLockShared() override;
  void UnlockShared() override;

 private:
  ZYLSysMutex mutex_{1};
  std::unique_ptr<ZYLSysEvent> wakeUp_;  // set when the reader count drops to 0
  int readers_ = 0;                      // guarded by mutex_
};

class ZYLSysRWLock {
 public:
  // The holder is created with its lock (as if by Create).
  ZYLSysRWLock();
  ~ZYLSysRWLock();
  ZYLSysRWLock(const ZYLSysRWLock&) = delete;
  ZYLSysRWLock& operator=(const ZYLSysRWLock&) = delete;

  // Makes a new ZYLSysWaitRWLock into the holder (releasing one it held);
  // 0, or -1 when it could not be made (the holder is then empty).
  static int Create(ZYLSysRWLock& holder);
  // Deletes the held lock and empties the holder.
  static void Release(ZYLSysRWLock& holder);

  bool IsValid() const { return object_ != nullptr; }

  void LockExclusive();
  void UnlockExclusive();
  void LockShared();
  // 1 when taken, 0 when a writer holds the lock; 1 for an empty holder.
  int TryLockShared();
  void UnlockShared();

  void lock() { LockExclusive(); }
  void unlock() { UnlockExclusive(); }
  void lock_shared() { LockShared(); }
  bool try_lock_shared() { return TryLockShared() == 1; }
  void unlock_shared() { UnlockShared(); }

 private:
  std::unique_ptr<ZYLSysRWLockObject> object_;
};
