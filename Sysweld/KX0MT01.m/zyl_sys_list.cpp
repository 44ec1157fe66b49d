/*
 * Keeps items in a doubly linked list, optionally sorted or free of duplicates, and walks it with
 * one cursor stored in the list. Insert applies the ordering and duplicate rules, then links
 * through InsertBefore or Append, while Append called directly checks neither. First or Back
 * places the cursor that Next moves, so two walks of one list disturb each other.
 */
#include "Sysweld/KX0MT01.m/zyl_sys_list.h"

#include <cstring>
#include <functional>
#include <new>

ZYLSysList::ZYLSysList(int kind, bool duplicatesAllowed, ZYLSysListCallbacks callbacks)
    : callbacks_(callbacks), kind_(kind), duplicatesAllowed_(duplicatesAllowed) {}

ZYLSysList::~ZYLSysList() { RemoveAll(); }

int ZYLSysList::Compare(const void* a, const void* b) const {
  if (callbacks_.compareItems) return callbacks_.compareItems(a, b);
  if (a == b) return 0;
  // std::less gives a consistent order even for pointers into unrelated objects, where a plain <
  // does not promise one.
  return std::less<const void*>()(a, b) ? -1 : 1;
}

ZYLSysListNode* ZYLSysList::MakeNode(const void* item) const {
  void* copy = callbacks_.copyItem ? callbacks_.copyItem(item) : const_cast<void*>(item);
  // A null copy counts as failure, so a new node never holds a null item.
  if (copy == nullptr) return nullptr;
  auto* node = new (std::nothrow) ZYLSysListNode{copy, nullptr, nullptr};
  if (node == nullptr && callbacks_.copyItem && callbacks_.freeItem) callbacks_.freeItem(copy);
  return node;
}

// before must be a node of this list. The new node always has a successor, so tail_ never changes
// here.
void ZYLSysList::InsertBefore(ZYLSysListNode* node, ZYLSysListNode* before) {
  node->next = before;
  node->previous = before->previous;
  if (before->previous != nullptr) {
    before->previous->next = node;
  } else {
    head_ = node;
  }
  before->previous = node;
  ++count_;
}

ZYLSysListNode* ZYLSysList::Insert(const void* item) {
  if (item == nullptr) return nullptr;
  if (IsSorted()) {
    for (ZYLSysListNode* at = head_; at != nullptr; at = at->next) {
      if (at->item == nullptr) continue;
      const int order = Compare(at->item, item);
      if (order == 0 && !duplicatesAllowed_) return nullptr;
      // The order is descending: with 5, 3, 1 and an ascending comparison, 4 stops at 3 and goes
      // before it. Equal items are passed first, so a permitted duplicate lands after them and a
      // forbidden one is refused before anything is copied.
      if (order < 0) {
        ZYLSysListNode* node = MakeNode(item);
        if (node == nullptr) return nullptr;
        InsertBefore(node, at);
        return node;
      }
    }
    return Append(item);
  }
  if (!duplicatesAllowed_) {
    for (ZYLSysListNode* at = head_; at != nullptr; at = at->next) {
      if (at->item != nullptr && Compare(at->item, item) == 0) return nullptr;
    }
  }
  return Append(item);
}

ZYLSysListNode* ZYLSysList::Append(const void* item) {
  ZYLSysListNode* node = MakeNode(item);
  if (node == nullptr) return nullptr;
  node->previous = tail_;
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  ++count_;
  return node;
}

void* ZYLSysList::First() {
  cursor_ = head_;
  return cursor_ ? cursor_->item : nullptr;
}

void* ZYLSysList::Back() {
  cursor_ = IsCircular() ? head_ : tail_;
  return cursor_ ? cursor_->item : nullptr;
}

void* ZYLSysList::Next() {
  if (cursor_ == nullptr) return nullptr;
  cursor_ = cursor_->next;
  // A circular walk never ends by itself on a non-empty list, so the caller must decide when to
  // stop. Otherwise the cursor becomes null past the tail and stays so until First or Back.
  if (cursor_ == nullptr && IsCircular()) cursor_ = head_;
  return cursor_ ? cursor_->item : nullptr;
}

void ZYLSysList::RemoveAll() {
  ZYLSysListNode* node = tail_;
  while (node != nullptr) {
    // Read before the node is deleted, as the walk runs from tail to head.
    ZYLSysListNode* previous = node->previous;
    if (callbacks_.freeItem && node->item != nullptr) callbacks_.freeItem(node->item);
    delete node;
    node = previous;
  }
  head_ = tail_ = cursor_ = nullptr;
  count_ = 0;
}

bool ZYLSysBeginsWith(const char* recordText, const char* text) {
  if (recordText == nullptr || text == nullptr) return false;
  // Only the length of text is compared: "TRACE=1" begins with "TRACE", but "TRA" does not.
  return std::strncmp(recordText, text, std::strlen(text)) == 0;
}
