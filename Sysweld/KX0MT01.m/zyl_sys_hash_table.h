// A string-keyed table with chained buckets. The table owns its keys (copies
// made with malloc) and its values, which it copies on insertion and frees
// through the caller's table of value callbacks. Look-ups and clearing print
// nothing: keys and values can be private.
//
// Not locked: the owner of a table guards it.
#pragma once

#include <cstdint>

struct ZYLSysHashTableCallbacks {
  // Copies a value on insertion; null stores the value pointer itself.
  void* (*copyValue)(const void* value) = nullptr;
  // Frees a stored value; null leaves it alone.
  void (*freeValue)(void* value) = nullptr;
  // Compares two values (0 equal); null compares the pointers.
  int (*compareValues)(const void* a, const void* b) = nullptr;
  // Hashes a key; null uses ZYLSysHashTable::HashKey.
  std::uint32_t (*hashKey)(const char* key) = nullptr;
};

class ZYLSysHashTable {
 public:
  struct Node {
    char* key;    // owned, malloc
    void* value;  // owned through freeValue
    Node* next;
  };

  // A table of bucketCount buckets (none when 0 or when the array cannot be
  // allocated; such a table finds nothing and refuses insertions). value is
  // kept for the owner and not used by the table.
  ZYLSysHashTable(std::uint32_t bucketCount, std::int32_t value, ZYLSysHashTableCallbacks callbacks = {});
  ~ZYLSysHashTable();
  ZYLSysHashTable(const ZYLSysHashTable&) = delete;
  ZYLSysHashTable& operator=(const ZYLSysHashTable&) = delete;

  // djb2 over the key's bytes taken as signed characters: 5381, then
  // h * 33 + byte in 32-bit unsigned arithmetic.
  static std::uint32_t HashKey(const char* key);

  // The value stored under the key, or null.
  void* Lookup(const char* key) const;
  // The node whose key equals the key byte for byte, or null.
  Node* FindNode(const char* key) const;
  // Stores a copy of the value under a copy of the key; a present key gets
  // the new value unless the two compare equal. 0, or -1 for a null key, a
  // table without buckets or a failed allocation.
  int Insert(const char* key, const void* value);
  // Frees every key, value and node, from the last bucket to the first.
  void Clear();

  std::uint32_t GetBucketCount() const { return bucketCount_; }
  std::int32_t GetValue() const { return value_; }

 private:
  std::uint32_t Bucket(const char* key) const;

  ZYLSysHashTableCallbacks callbacks_;
  std::int32_t value_;
  std::uint32_t bucketCount_ = 0;
  Node** buckets_ = nullptr;
};
