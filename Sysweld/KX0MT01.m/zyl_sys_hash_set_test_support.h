// The item of the hash set's tests and benchmark: equal items have equal
// keys, and the hash is chosen by whoever makes the item.
#pragma once

#include <cstdint>

namespace zyl_sys_test {

struct HashItem {
  std::uint32_t key;
  std::uint32_t hash;
};

inline std::uint32_t HashItemHash(const void* item) { return static_cast<const HashItem*>(item)->hash; }

inline int HashItemEqual(const void* item, const void* probe) {
  return static_cast<const HashItem*>(item)->key == static_cast<const HashItem*>(probe)->key;
}

}  // namespace zyl_sys_test
