// Insert, find and remove throughput of the framework's hash set next to
// std::unordered_set (the reference) in the same run, on the same items.
//
// Shapes: ordinary keys (distinct, well-spread hashes) and a hostile shape of
// the same size whose keys share only 64 hash values, so chains hold about
// n/64 items. The set hashes with the caller's function and chains within a
// bucket, so the hostile shape costs chain length per operation in both
// containers; the ratio hostile/ordinary shows that curve and the ratio to
// the reference on each shape shows the set's own overhead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "Sysweld/KX0MT01.m/zyl_sys_hash_set_test_support.h"

namespace {

using Item = zyl_sys_test::HashItem;
constexpr auto ItemHash = zyl_sys_test::HashItemHash;
constexpr auto ItemEqual = zyl_sys_test::HashItemEqual;

struct ReferenceHash {
  std::size_t operator()(const Item* item) const { return item->hash; }
};
struct ReferenceEqual {
  bool operator()(const Item* a, const Item* b) const { return a->key == b->key; }
};

std::vector<Item> Items(std::size_t count, bool hostile) {
  std::vector<Item> items(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto key = static_cast<std::uint32_t>(i * 2654435761u);
    items[i] = {key, hostile ? key % 64 : key};
  }
  return items;
}

void HashSet(benchmark::State& state) {
  const auto items = Items(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    ZYLSysHashSet set(11, ItemHash, ItemEqual);
    for (const auto& item : items) set.Insert(const_cast<Item*>(&item));
    for (const auto& item : items) benchmark::DoNotOptimize(set.Find(&item));
    for (const auto& item : items) set.Remove(&item);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

void Reference(benchmark::State& state) {
  const auto items = Items(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    std::unordered_set<const Item*, ReferenceHash, ReferenceEqual> set;
    for (const auto& item : items) set.insert(&item);
    for (const auto& item : items) benchmark::DoNotOptimize(set.find(&item));
    for (const auto& item : items) set.erase(&item);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

// Look-ups alone, in a set built once: the operation callers repeat most,
// which the mixed loop above hides behind the cost of building and emptying.
void HashSetFind(benchmark::State& state) {
  const auto items = Items(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  ZYLSysHashSet set(11, ItemHash, ItemEqual);
  for (const auto& item : items) set.Insert(const_cast<Item*>(&item));
  for (auto _ : state) {
    for (const auto& item : items) benchmark::DoNotOptimize(set.Find(&item));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

void ReferenceFind(benchmark::State& state) {
  const auto items = Items(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::unordered_set<const Item*, ReferenceHash, ReferenceEqual> set;
  for (const auto& item : items) set.insert(&item);
  for (auto _ : state) {
    for (const auto& item : items) benchmark::DoNotOptimize(set.find(&item));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

// Arguments: item count, hostile shape (0 ordinary, 1 hostile).
BENCHMARK(HashSet)->Args({4096, 0})->Args({4096, 1})->Args({65536, 0});
BENCHMARK(Reference)->Args({4096, 0})->Args({4096, 1})->Args({65536, 0});
BENCHMARK(HashSetFind)->Args({4096, 0})->Args({4096, 1})->Args({65536, 0});
BENCHMARK(ReferenceFind)->Args({4096, 0})->Args({4096, 1})->Args({65536, 0});

}  // namespace

BENCHMARK_MAIN();
