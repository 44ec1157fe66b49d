/*
 * Stores caller-owned pointers in a dense node array and chains those nodes into buckets through a
 * head array in the same block. Find, AddItem and Remove go through FindNode, while FindByHash and
 * FindNext compare hashes only. Nodes 0 to count_-1 are always the used ones: AddItem fills the
 * next one, and Remove refills the hole it makes. Rehash is the one step that replaces the block,
 * so node pointers do not outlive it, but item indexes do.
 */
#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kSmallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19};
constexpr std::uint32_t kSmallestSize = 11;
// Below this request a failed allocation is not retried with half of it.
constexpr std::uint32_t kSmallestRetriedRequest = 20;

// The test prime < value lets the small primes themselves through: 19 is accepted, 38 is not.
bool HasSmallFactor(std::uint64_t value) {
  for (std::uint32_t prime : kSmallPrimes) {
    if (prime < value && value % prime == 0) return true;
  }
  return false;
}

}  // namespace

std::uint32_t ZYLSysHashSet::BucketCount(std::uint32_t requested) {
  // 64 bits keep ++value from wrapping: 4294967295 climbs to 4294967297, which is over the limit
  // and becomes 0.
  std::uint64_t value = requested;
  while (HasSmallFactor(value)) ++value;
  if (value < kSmallestSize) value = kSmallestSize;
  return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

unsigned char* ZYLSysHashSet::AllocateBlock(std::uint32_t size) {
  if (size == 0) return nullptr;
  const std::size_t bytes = (sizeof(Node*) + sizeof(Node)) * static_cast<std::size_t>(size);
  auto* block = static_cast<unsigned char*>(std::malloc(bytes));
  // Only the heads are cleared. A node holds garbage until its item is written and Link sets its
  // next, so nodes from count_ on must not be read.
  if (block != nullptr) std::memset(block, 0, sizeof(Node*) * static_cast<std::size_t>(size));
  return block;
}

ZYLSysHashSet::ZYLSysHashSet(std::uint32_t requestedSize, ZYLSysHashSetHashFunction hash,
                             ZYLSysHashSetEqualFunction equal)
    : hash_(hash), equal_(equal) {
  std::uint32_t request = requestedSize;
  for (;;) {
    const std::uint32_t size = BucketCount(request);
    block_ = AllocateBlock(size);
    if (block_ != nullptr) {
      size_ = size;
      return;
    }
    // A request of 100 tries 101, 53 and 29 buckets; the next half, 12, ends the attempts with
    // block_ null and size_ 0.
    request /= 2;
    if (request <= kSmallestRetriedRequest) return;
  }
}

ZYLSysHashSet::~ZYLSysHashSet() { std::free(block_); }

// Needs the node's item and the current size_ to be set, because the bucket is worked out here
// from both.
void ZYLSysHashSet::Link(std::uint32_t index) {
  Node* node = &Nodes()[index];
  node->next = nullptr;
  Node** link = &Heads()[hash_(node->item) % size_];
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
}

// On a match, link receives the address of the pointer that leads to the node, either a bucket
// head or the next field before it, so Remove can unlink both cases alike. Without a match it is
// left untouched.
ZYLSysHashSet::Node* ZYLSysHashSet::FindNode(const void* probe, Node*** link) const {
  if (block_ == nullptr || count_ == 0) return nullptr;
  Node** at = &Heads()[hash_(probe) % size_];
  for (; *at != nullptr; at = &(*at)->next) {
    if (equal_((*at)->item, probe) != 0) {
      if (link != nullptr) *link = at;
      return *at;
    }
  }
  return nullptr;
}

void* ZYLSysHashSet::Add(void* item) {
  bool added = false;
  return AddItem(item, added);
}

void* ZYLSysHashSet::AddItem(void* item, bool& added) {
  added = false;
  if (block_ == nullptr || item == nullptr) return nullptr;
  for (;;) {
    // Looking before checking for room means an equal item is reported even by a full set, without
    // growing it. After a successful Rehash the loop searches once more and then finds room: 23
    // full buckets become 47.
    if (Node* present = FindNode(item, nullptr)) return present->item;
    if (count_ < size_) break;
    if (Rehash() != 0) return nullptr;
  }
  Nodes()[count_].item = item;
  Link(count_);
  ++count_;
  added = true;
  return item;
}

int ZYLSysHashSet::Insert(void* item) {
  bool added = false;
  // Compared by the flag, not by pointer: the very item may be inserted twice.
  if (AddItem(item, added) == nullptr) return -1;
  return added ? 1 : 0;
}

void* ZYLSysHashSet::Find(const void* probe) const {
  Node* node = FindNode(probe, nullptr);
  return node ? node->item : nullptr;
}

// Different hashes can share a bucket, as 0 and 47 do with 47 buckets, so the full hash is
// compared.
void* ZYLSysHashSet::FindByHash(std::uint32_t hash) const {
  if (block_ == nullptr) return nullptr;
  for (Node* node = Heads()[hash % size_]; node != nullptr; node = node->next) {
    if (hash_(node->item) == hash) return node->item;
  }
  return nullptr;
}

// Finds its starting place by pointer, not by equality: an equal item that is not the stored one
// gives null.
void* ZYLSysHashSet::FindNext(const void* item) const {
  if (block_ == nullptr || item == nullptr) return nullptr;
  const std::uint32_t hash = hash_(item);
  Node* node = Heads()[hash % size_];
  while (node != nullptr && node->item != item) node = node->next;
  if (node == nullptr) return nullptr;
  for (node = node->next; node != nullptr; node = node->next) {
    if (hash_(node->item) == hash) return node->item;
  }
  return nullptr;
}

void* ZYLSysHashSet::Remove(const void* probe) {
  Node** link = nullptr;
  Node* removed = FindNode(probe, &link);
  if (removed == nullptr) return nullptr;
  void* item = removed->item;
  *link = removed->next;

  // Keeps the nodes dense: the last node moves into the freed one, and the
  // link that pointed at it follows.
  Node* last = &Nodes()[count_ - 1];
  // The removed node is already out of its chain, so this also works when both nodes are
  // neighbours there: the next copied from the last node is up to date. With five items, removing
  // number 2 puts number 4 in its place.
  if (last != removed) {
    Node** toLast = &Heads()[hash_(last->item) % size_];
    while (*toLast != last) toLast = &(*toLast)->next;
    *toLast = removed;
    *removed = *last;
  }
  --count_;

  // Shrinks a set that has become less than a third full, to about 1.1
  // times its items; small sets keep their buckets.
  if (static_cast<std::uint64_t>(count_) * 3 < size_ && count_ > 11) {
    // With 47 buckets and 15 items left, 45 is below 47, so 16 is requested and 17 buckets result.
    // The result is ignored because a failed allocation just keeps the larger block.
    Rehash(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count_) * 11 / 10));
  }
  return item;
}

void* ZYLSysHashSet::GetAt(std::uint32_t index) const {
  if (block_ == nullptr || index >= count_) return nullptr;
  return Nodes()[index].item;
}

void ZYLSysHashSet::RemoveAll() {
  if (block_ == nullptr) return;
  // Clearing the heads makes the old nodes unreachable; the bucket count stays as it was.
  std::memset(block_, 0, sizeof(Node*) * static_cast<std::size_t>(size_));
  count_ = 0;
}

int ZYLSysHashSet::Rehash(std::uint32_t requested) {
  if (block_ == nullptr) return -1;
  std::uint64_t request = requested == 0 ? static_cast<std::uint64_t>(size_) * 2 : requested;
  if (request < count_) request = count_;
  if (request > UINT32_MAX) return -1;
  const std::uint32_t size = BucketCount(static_cast<std::uint32_t>(request));
  unsigned char* block = AllocateBlock(size);
  if (block == nullptr) return -1;

  unsigned char* old = block_;
  // Must be taken before size_ changes, since Nodes() finds the array by skipping size_ heads.
  Node* oldNodes = Nodes();
  block_ = block;
  size_ = size;
  // Items keep their indexes: node i of the old block becomes node i here.
  for (std::uint32_t i = 0; i < count_; ++i) {
    Nodes()[i].item = oldNodes[i].item;
    Link(i);
  }
  std::free(old);
  return 0;
}
