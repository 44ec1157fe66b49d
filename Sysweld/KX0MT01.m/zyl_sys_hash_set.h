// A hash set of caller-owned items reached through two callbacks (hash and
// equality) and also by index: item number i is the i-th of the set's dense
// node array. The set never owns or frees its items.
//
// One block holds the bucket heads and the nodes, so inserting allocates only
// when the set is full (the number of items reaches the number of buckets);
// growth doubles the bucket count and removal shrinks it when the set is less
// than a third full. Removing an item moves the last item into its index.
//
// Not locked: the owner of a set guards it.
#pragma once

#include <cstddef>
#include <cstdint>

// The item's hash.
using ZYLSysHashSetHashFunction = std::uint32_t (*)(const void* item);
// Non-zero when the stored item equals the probe.
using ZYLSysHashSetEqualFunction = int (*)(const void* item, const void* probe);

class ZYLSysHashSet {
 public:
  // A set with the bucket count chosen for the request (see BucketCount).
  // When the block cannot be allocated the request is halved and tried again
  // while it stays above 20; a set left without storage fails every
  // operation.
  ZYLSysHashSet(std::uint32_t requestedSize, ZYLSysHashSetHashFunction hash, ZYLSysHashSetEqualFunction equal);
  ~ZYLSysHashSet();
  ZYLSysHashSet(const ZYLSysHashSet&) = delete;
  ZYLSysHashSet& operator=(const ZYLSysHashSet&) = delete;

  // The bucket count for a request: the smallest value not below it that no
  // prime of 2..19 smaller than itself divides, and at least 11 (23 gives 23,
  // 16 gives 17, 10 gives 11). 0 when no such value fits in 32 bits.
  static std::uint32_t BucketCount(std::uint32_t requested);

  // 1 when added, 0 when an equal item is present (that one stays), -1 when
  // the set could not grow (or has no storage) or the item is null.
  int Insert(void* item);
  // The common body of Insert: the present equal item, or the item added;
  // null on failure.
  void* Add(void* item);

  // The equal item or null.
  void* Find(const void* probe) const;
  // The first item of the hash's bucket whose hash equals it.
  void* FindByHash(std::uint32_t hash) const;
  // The next item after this item in its chain with the same hash.
  void* FindNext(const void* item) const;

  // Removes the equal item and returns it (null when none).
  void* Remove(const void* probe);

  // Item number index, null outside 0..count-1.
  void* GetAt(std::uint32_t index) const;
  std::uint32_t GetCount() const { return count_; }
  // The number of buckets (0 without storage).
  std::uint32_t GetSize() const { return size_; }
  bool HasStorage() const { return block_ != nullptr; }

  // Empties the set without touching the items.
  void RemoveAll();

  // Rebuilds the set for the requested bucket count (0: twice the present
  // count of buckets), never below the number of items. 0, or -1 when the
  // allocation failed (the set is then unchanged).
  int Rehash(std::uint32_t requested = 0);

 private:
  struct Node {
    void* item;
    Node* next;
  };

  Node** Heads() const { return reinterpret_cast<Node**>(block_); }
  Node* Nodes() const { return reinterpret_cast<Node*>(block_ + sizeof(Node*) * size_); }
  // Allocates a cleared block for the size; null when that fails.
  static unsigned char* AllocateBlock(std::uint32_t size);
  // Links node number index (already filled) at the end of its chain.
  void Link(std::uint32_t index);
  Node* FindNode(const void* probe, Node*** link) const;
  // Add, telling whether the item was added.
  void* AddItem(void* item, bool& added);

  ZYLSysHashSetHashFunction hash_;
  ZYLSysHashSetEqualFunction equal_;
  unsigned char* block_ = nullptr;  // size_ heads, then size_ nodes
  std::uint32_t size_ = 0;
  std::uint32_t count_ = 0;
};
