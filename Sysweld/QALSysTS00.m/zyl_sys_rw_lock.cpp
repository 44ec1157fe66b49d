#include "Sysweld/QALSysTS00.m/zyl_sys_rw_lock.h"

#include <new>

ZYLSysWaitRWLock::ZYLSysWaitRWLock() : wakeUp_(ZYLSysEvent::Create(false)) {}

ZYLSysWaitRWLock::~ZYLSysWaitRWLock() {
  // Releases a waiter that is still there before the event goes.
  if (wakeUp_) wakeUp_->Set();
}

void ZYLSysWaitRWLock::LockExclusive() {
  for (;;) {
    mutex_.Lock();
    if (readers_ == 0) return;  // the writer keeps the mutex until UnlockExclusive
    // The reset happens under the mutex and the last reader sets the event
    // under the mutex too, so the wake-up cannot slip between the two.
    wakeUp_->Reset();
    mutex_.Unlock();
    ZYLSysEvent::Wait(wakeUp_.get(), -1);
  }
}

void ZYLSysWaitRWLock::UnlockExclusive() {
  mutex_.Unlock();
  wakeUp_->Set();
}

void ZYLSysWaitRWLock::LockShared() {
  mutex_.Lock();
  ++readers_;
  mutex_.Unlock();
}

int ZYLSysWaitRWLock::TryLockShared() {
  if (mutex_.TryLock() != 0) return 0;
  ++readers_;
  mutex_.Unlock();
  return 1;
}

void ZYLSysWaitRWLock::UnlockShared() {
  mutex_.Lock();
  --readers_;
  if (readers_ == 0) wakeUp_->Set();
  mutex_.Unlock();
}

ZYLSysRWLock::ZYLSysRWLock() { Create(*this); }

ZYLSysRWLock::~ZYLSysRWLock() = default;

int ZYLSysRWLock::Create(ZYLSysRWLock& holder) {
  holder.object_.reset();
  std::unique_ptr<ZYLSysWaitRWLock> lock(new (std::nothrow) ZYLSysWaitRWLock);
  if (!lock || !lock->IsValid()) return -1;
  holder.object_ = std::move(lock);
  return 0;
}

void ZYLSysRWLock::Release(ZYLSysRWLock& holder) { holder.object_.reset(); }

void ZYLSysRWLock::LockExclusive() {
  if (object_) object_->LockExclusive();
}

void ZYLSysRWLock::UnlockExclusive() {
  if (object_) object_->UnlockExclusive();
}

void ZYLSysRWLock::LockShared() {
  if (object_) object_->LockShared();
}

int ZYLSysRWLock::TryLockShared() { return object_ ? object_->TryLockShared() : 1; }

void ZYLSysRWLock::UnlockShared() {
  if (object_) object_->UnlockShared();
}
