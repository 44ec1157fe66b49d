/*
 * Maps strings to values through chained buckets, with copying, freeing, comparing and hashing
 * left to optional callbacks. Insert and Lookup both search with FindNode, which picks the chain
 * through Bucket. The destructor relies on Clear for the nodes and then frees the bucket array.
 */
#include "Sysweld/KX0MT01.m/zyl_sys_hash_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

ZYLSysHashTable::ZYLSysHashTable(std::uint32_t bucketCount, std::int32_t value, ZYLSysHashTableCallbacks callbacks)
    : callbacks_(callbacks), value_(value) {
  if (bucketCount == 0) return;
  buckets_ = static_cast<Node**>(std::calloc(bucketCount, sizeof(Node*)));
  // Set only once the array exists. Bucket divides by this count, so its callers check buckets_
  // first.
  if (buckets_ != nullptr) bucketCount_ = bucketCount;
}

ZYLSysHashTable::~ZYLSysHashTable() {
  Clear();
  std::free(buckets_);
}

std::uint32_t ZYLSysHashTable::HashKey(const char* key) {
  std::uint32_t hash = 5381;
  for (const char* at = key; *at != '\0'; ++at) {
    // The byte is taken as a signed character, as the stored tables expect.
    hash = hash * 33 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*at)));
  }
  return hash;
}

std::uint32_t ZYLSysHashTable::Bucket(const char* key) const {
  const std::uint32_t hash = callbacks_.hashKey ? callbacks_.hashKey(key) : HashKey(key);
  return hash % bucketCount_;
}

ZYLSysHashTable::Node* ZYLSysHashTable::FindNode(const char* key) const {
  if (buckets_ == nullptr || key == nullptr) return nullptr;
  for (Node* node = buckets_[Bucket(key)]; node != nullptr; node = node->next) {
    if (node->key == nullptr) return nullptr;
    if (std::strcmp(node->key, key) == 0) return node;
  }
  return nullptr;
}

void* ZYLSysHashTable::Lookup(const char* key) const {
  Node* node = FindNode(key);
  return node ? node->value : nullptr;
}

int ZYLSysHashTable::Insert(const char* key, const void* value) {
  if (buckets_ == nullptr || key == nullptr) return -1;
  Node* present = FindNode(key);
  if (present != nullptr) {
    const int same = callbacks_.compareValues ? callbacks_.compareValues(present->value, value)
                                              : (present->value == value ? 0 : 1);
    // Equal values end here before any copy is made, so the stored pointer stays the same.
    if (same == 0) return 0;
  }
  void* copy = callbacks_.copyValue ? callbacks_.copyValue(value) : const_cast<void*>(value);
  // A null value is not a failure and is stored as null. Lookup then answers as for an absent key;
  // FindNode tells the two apart.
  if (copy == nullptr && value != nullptr) return -1;
  if (present != nullptr) {
    // The old value is freed only after the new copy succeeded, so a failed copy leaves the entry
    // intact.
    if (callbacks_.freeValue && present->value != nullptr) callbacks_.freeValue(present->value);
    present->value = copy;
    return 0;
  }
  char* keyCopy = static_cast<char*>(std::malloc(std::strlen(key) + 1));
  Node* node = keyCopy ? new (std::nothrow) Node{keyCopy, copy, nullptr} : nullptr;
  if (node == nullptr) {
    std::free(keyCopy);
    if (callbacks_.freeValue && copy != nullptr) callbacks_.freeValue(copy);
    return -1;
  }
  // The node already points at keyCopy, so filling the buffer now completes its key.
  std::strcpy(keyCopy, key);
  Node** link = &buckets_[Bucket(key)];
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  return 0;
}

void ZYLSysHashTable::Clear() {
  if (buckets_ == nullptr) return;
  // Counts down safely in unsigned arithmetic: 7 buckets are visited as 6 to 0. The array itself
  // is kept, so the table can be filled again.
  for (std::uint32_t bucket = bucketCount_; bucket-- > 0;) {
    Node* node = buckets_[bucket];
    buckets_[bucket] = nullptr;
    while (node != nullptr) {
      Node* next = node->next;
      std::free(node->key);
      if (callbacks_.freeValue && node->value != nullptr) callbacks_.freeValue(node->value);
      delete node;
      node = next;
    }
  }
}
