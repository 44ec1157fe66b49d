// A doubly linked list of items that the list copies in and frees through the
// caller's table of item callbacks. Its kind decides the order:
//  - kinds 1, 3 and 5 keep a sorted order: a new item goes before the first
//    node whose compare(node item, new item) is negative;
//  - the other kinds (2 and 4 are used) append;
//  - kinds 4 and 5 iterate circularly (Back gives the head, Next after the
//    last node gives the head again).
// Without duplicates allowed, an item that compares equal to a present one is
// rejected. First, Back and Next move a cursor and give its item.
//
// Not locked: the owner of a list guards it.
#pragma once

#include <cstdint>

struct ZYLSysListCallbacks {
  // Copies an item on insertion; null stores the item pointer itself.
  void* (*copyItem)(const void* item) = nullptr;
  // Frees a stored item; null leaves it alone.
  void (*freeItem)(void* item) = nullptr;
  // Compares two items (negative, 0, positive); null compares the pointers.
  int (*compareItems)(const void* a, const void* b) = nullptr;
};

struct ZYLSysListNode {
  void* item;
  ZYLSysListNode* next;
  ZYLSysListNode* previous;
};

class ZYLSysList {
 public:
  ZYLSysList(int kind, bool duplicatesAllowed, ZYLSysListCallbacks callbacks = {});
  ~ZYLSysList();
  ZYLSysList(const ZYLSysList&) = delete;
  ZYLSysList& operator=(const ZYLSysList&) = delete;

  // Inserts a copy of the item where the kind puts it: the new node (the head
  // after an insertion at the front), or null when the item is null, rejected
  // as a duplicate or could not be stored.
  ZYLSysListNode* Insert(const void* item);
  // Appends a copy of the item: the new tail, or null (the list unchanged).
  ZYLSysListNode* Append(const void* item);

  void* First();
  void* Back();
  void* Next();

  // Frees every item, from the tail to the head.
  void RemoveAll();

  std::int64_t GetCount() const { return count_; }
  int GetKind() const { return kind_; }

 private:
  bool IsSorted() const { return kind_ == 1 || kind_ == 3 || kind_ == 5; }
  bool IsCircular() const { return kind_ == 4 || kind_ == 5; }
  int Compare(const void* a, const void* b) const;
  ZYLSysListNode* MakeNode(const void* item) const;
  void InsertBefore(ZYLSysListNode* node, ZYLSysListNode* before);

  ZYLSysListCallbacks callbacks_;
  ZYLSysListNode* head_ = nullptr;
  ZYLSysListNode* tail_ = nullptr;
  ZYLSysListNode* cursor_ = nullptr;
  std::int64_t count_ = 0;
  int kind_;
  bool duplicatesAllowed_;
};

// True when the record's text begins with the text (compared over the text's
// length); false for a null text or record.
bool ZYLSysBeginsWith(const char* recordText, const char* text);
