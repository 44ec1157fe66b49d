#include "Sysweld/QALSysTS00.m/zyl_sys_blocking_queue.h"

#include <climits>
#include <mutex>
#include <new>

ZYLSysBlockingQueue* ZYLSysBlockingQueue::Create(bool waiting, int bound) {
  auto* queue = new (std::nothrow) ZYLSysBlockingQueue;
  if (queue == nullptr) return nullptr;
  if (!queue->Initialize(waiting, bound)) {
    queue->Release();
    return nullptr;
  }
  return queue;
}

bool ZYLSysBlockingQueue::Initialize(bool waiting, int bound) {
  if (bound < 0 || !mutex_.IsValid()) return false;
  if (waiting) {
    items_ = ZYLSysSemaphore::Create(bound > 0 ? bound : INT_MAX, 0);
    if (!items_) return false;
  }
  if (bound > 0) {
    freePlaces_ = ZYLSysSemaphore::Create(bound, bound);
    if (!freePlaces_) {
      items_.reset();
      return false;
    }
    bound_ = bound;
  }
  return true;
}

ZYLSysBlockingQueue::~ZYLSysBlockingQueue() {
  for (Node* node = head_; node != nullptr;) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

int ZYLSysBlockingQueue::Pop(void** item, int milliseconds) {
  if (item == nullptr) return -1;
  *item = nullptr;
  if (items_) {
    const ZYLSysResult waited = items_->TimedWait(milliseconds);
    if (waited == S_FALSE) return 0;
    if (waited != S_OK) return -1;
  }
  Node* node = nullptr;
  {
    std::lock_guard<ZYLSysMutex> lock(mutex_);
    node = head_;
    if (node != nullptr) {
      head_ = node->next;
      if (head_ == nullptr) tail_ = nullptr;
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (node == nullptr) return -1;
  // A place is freed only when an item really left: freeing one for an empty
  // pop would let a racing push overfill the bound. So free places plus
  // items never pass the bound and this release cannot be refused.
  if (freePlaces_) freePlaces_->Release();
  *item = node->item;
  delete node;
  return 1;
}

int ZYLSysBlockingQueue::Push(void* item, int milliseconds) {
  if (item == nullptr) return -1;
  if (freePlaces_) {
    const ZYLSysResult waited = freePlaces_->TimedWait(items_ ? milliseconds : 0);
    if (waited == S_FALSE) return 0;
    if (waited != S_OK) return -1;
  }
  auto* node = new (std::nothrow) Node{item, nullptr};
  bool queued = false;
  if (node != nullptr) {
    std::lock_guard<ZYLSysMutex> lock(mutex_);
    if (bound_ < 0 || count_.load(std::memory_order_relaxed) < bound_) {
      if (tail_ != nullptr) {
        tail_->next = node;
      } else {
        head_ = node;
      }
      tail_ = node;
      count_.fetch_add(1, std::memory_order_relaxed);
      queued = true;
    }
  }
  if (!queued) {
    delete node;
    // The place taken above goes back, or the queue would shrink for good.
    if (freePlaces_) freePlaces_->Release();
    return -1;
  }
  if (items_) items_->Release();
  return 1;
}
