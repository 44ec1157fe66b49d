// The framework's exclusive lock. A ZYLSysMutex is a holder of one lock object
// behind a small virtual interface: recursive (the owning thread may lock
// again) or not (locking twice from one thread blocks for ever). When the lock
// object could not be made the holder stays empty and degrades to "no lock":
// Lock and Unlock do nothing and TryLock answers busy.
//
// Lock/Unlock/TryLock keep the framework's results (TryLock: 0 taken, 1 busy);
// lock/unlock/try_lock make the holder usable with std::lock_guard and
// std::unique_lock.
#pragma once

#include <memory>

// The interface every exclusive lock object offers.
class ZYLSysMutexObject {
 public:
  virtual ~ZYLSysMutexObject() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // 0 when the lock was taken, 1 when it is busy.
  virtual int TryLock() = 0;
};

class ZYLSysMutex {
 public:
  // A non-zero flag makes a recursive lock, zero a non-recursive one. Not
  // locked on return.
  explicit ZYLSysMutex(int recursive = 1);
  ~ZYLSysMutex();
  ZYLSysMutex(const ZYLSysMutex&) = delete;
  ZYLSysMutex& operator=(const ZYLSysMutex&) = delete;

  void Lock();
  void Unlock();
  // 0 when taken, 1 when busy (and 1 for an empty holder).
  int TryLock();

  // Whether the holder has a lock object.
  bool IsValid() const { return object_ != nullptr; }

  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock() == 0; }

 private:
  std::unique_ptr<ZYLSysMutexObject> object_;
};
