#include "launcher/foundation/json_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "launcher/foundation/json_value.h"

namespace {

// The sanitizer build reports any arena or value left behind as a leak and any
// early release as a use after free.
TEST(JsonArena, ValuesOutliveTheHoldAndAreReleasedOnAnyThread) {
  JSON::ValuePtr kept;
  {
    JSON::ArenaHold arena(100);
    auto object = arena.Make<JSON::Object>();
    for (int i = 0; i < 5000; ++i) {  // many chunks
      object->Set("k" + std::to_string(i), arena.Make<JSON::Literal>(JSON::Type::String, std::string(40, 'x')));
    }
    kept = object;
  }
  EXPECT_EQ(kept->Size(), 5000u);
  std::thread([value = std::move(kept)]() mutable {
    EXPECT_EQ(value->GetMember("k4999")->GetString(), std::string(40, 'x'));
    value.reset();
  }).join();
}

TEST(JsonArena, ValuesReleasedWhileOpenDoNotEndIt) {
  JSON::ArenaHold arena(0);
  for (int i = 0; i < 100; ++i) {
    auto value = arena.Make<JSON::Literal>(JSON::Type::True, std::string());
    value.reset();
  }
  EXPECT_EQ(arena.Make<JSON::Literal>(JSON::Type::Number, "12")->GetInt(), 12);
}

TEST(JsonArena, AllocationsAreAlignedAndLargeOnesFit) {
  auto* arena = JSON::Arena::Create(0);
  int made = 0;
  for (std::size_t bytes : {1u, 7u, 24u, 3u, 72u, 100000u, 5u}) {
    for (std::size_t alignment : {1u, 8u, 16u}) {
      auto* memory = static_cast<unsigned char*>(arena->Allocate(bytes, alignment));
      ++made;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % alignment, 0u);
      memory[0] = 1;
      memory[bytes - 1] = 2;
    }
  }
  arena->Close();
  for (int i = 0; i < made; ++i) {
    arena->Release();  // the last one frees the arena
  }
}

TEST(JsonArena, ValuesFromManyThreadsReleaseOneArena) {
  std::vector<JSON::ValuePtr> values;
  {
    JSON::ArenaHold arena(0);
    for (int i = 0; i < 64; ++i) {
      values.push_back(arena.Make<JSON::Literal>(JSON::Type::Number, std::to_string(i)));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    std::vector<JSON::ValuePtr> share(values.begin() + t * 8, values.begin() + (t + 1) * 8);
    threads.emplace_back([share = std::move(share)]() mutable { share.clear(); });
  }
  values.clear();
  for (auto& thread : threads) {
    thread.join();
  }
}

}  // namespace
