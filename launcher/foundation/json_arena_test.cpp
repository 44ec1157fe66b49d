#include "launcher/foundation/json_arena.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "launcher/foundation/json_driver.h"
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
  const std::size_t before = JSON::Arena::HeldBytes();
  std::vector<void*> made;
  {
    JSON::Arena arena(0);
    for (std::size_t bytes : {1u, 7u, 24u, 3u, 72u, 100000u, 5u}) {
      for (std::size_t alignment : {1u, 8u, 16u}) {
        auto* memory = static_cast<unsigned char*>(arena.Allocate(bytes, alignment));
        made.push_back(memory);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % alignment, 0u);
        memory[0] = 1;
        memory[bytes - 1] = 2;
      }
    }
  }
  EXPECT_GT(JSON::Arena::HeldBytes(), before);
  for (void* memory : made) {
    JSON::Arena::Release(memory);  // the last one of each chunk frees it
  }
  EXPECT_EQ(JSON::Arena::HeldBytes(), before);
}

// Each chunk goes back with its last value, whatever the order of release.
TEST(JsonArena, ChunksGoBackWithTheirLastValue) {
  const std::size_t before = JSON::Arena::HeldBytes();
  std::vector<JSON::ValuePtr> values;
  {
    JSON::ArenaHold arena(0);
    for (int i = 0; i < 13000; ++i) {  // below the size that takes large blocks
      values.push_back(arena.Make<JSON::Literal>(JSON::Type::Number, std::to_string(i)));
    }
  }
  const std::size_t all = JSON::Arena::HeldBytes() - before;
  EXPECT_GT(all, 10 * JSON::Arena::kLargestChunk);
  // Every value but the first and the last: two chunks stay.
  std::vector<JSON::ValuePtr> kept{values.front(), values.back()};
  values.clear();
  EXPECT_LE(JSON::Arena::HeldBytes() - before, 2 * JSON::Arena::kLargestChunk);
  EXPECT_EQ(kept[1]->GetString(), "12999");
  kept.clear();
  EXPECT_EQ(JSON::Arena::HeldBytes(), before);
}

// Past its first mebibyte an arena takes large blocks; a kept value holds one
// block, and every block goes back with its last value.
TEST(JsonArena, LargeDocumentsFillLargeBlocks) {
  const std::size_t before = JSON::Arena::HeldBytes();
  std::vector<JSON::ValuePtr> values;
  {
    JSON::ArenaHold arena(0);
    for (int i = 0; i < 100000; ++i) {
      values.push_back(arena.Make<JSON::Literal>(JSON::Type::Number, std::to_string(i)));
    }
  }
  EXPECT_GT(JSON::Arena::HeldBytes() - before, std::size_t{4} << 20);
  std::vector<JSON::ValuePtr> kept{values.front(), values.back()};
  values.clear();
  EXPECT_LE(JSON::Arena::HeldBytes() - before, JSON::Arena::kLargestChunk + (std::size_t{2} << 20));
  EXPECT_EQ(kept[1]->GetString(), "99999");
  kept.clear();
  EXPECT_EQ(JSON::Arena::HeldBytes(), before);
}

// Fills an arena with `literals` numbers, releases them all, and tells what
// the cache of freed large blocks holds then.
JSON::Arena::CachedBlocks FreedBlocksOfADocumentOf(int literals) {
  {
    std::vector<JSON::ValuePtr> values;
    JSON::ArenaHold arena(0);
    for (int i = 0; i < literals; ++i) {
      values.push_back(arena.Make<JSON::Literal>(JSON::Type::Number, std::to_string(i)));
    }
  }
  return JSON::Arena::CachedLargeBlocks();
}

// The blocks of a large document wait for the next one as they are (no page
// fault, no system call to take them again); past the two kept for good, they
// are lent back to the system once none has come back for a while.
TEST(JsonArena, FreedLargeBlocksAreLentBackAfterAPause) {
  const JSON::Arena::CachedBlocks freed = FreedBlocksOfADocumentOf(200000);
  EXPECT_GE(freed.kept, 3u) << "the blocks of the document just released wait as they are";
  EXPECT_LE(freed.kept + freed.lent, 34u);

  // Any arena that starts after the pause lends the blocks beyond two.
  JSON::Arena::CachedBlocks later = freed;
  for (int i = 0; i < 600 && later.kept > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    JSON::Driver small;
    ASSERT_TRUE(small.Parse(R"({"a": 1})"));
    later = JSON::Arena::CachedLargeBlocks();
  }
  EXPECT_EQ(later.kept, 2u) << "blocks still kept as they are after 30 s without a large document";
  EXPECT_EQ(later.kept + later.lent, freed.kept + freed.lent) << "no block is lost by lending";
}

// The wait is checked only when JSON is read again: a process that stops
// reading after a very large document must not hold all of its blocks out of
// the system's reach. Past 16 MiB of waiting blocks the rest are lent at once.
TEST(JsonArena, AVeryLargeDocumentLeavesAtMostEightBlocksUnlent) {
  const JSON::Arena::CachedBlocks freed = FreedBlocksOfADocumentOf(700000);
  EXPECT_LE(freed.kept, 8u);
  EXPECT_GT(freed.kept + freed.lent, 8u) << "the document filled more than 8 blocks";
  EXPECT_LE(freed.kept + freed.lent, 34u);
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

// A parsed document's lists and texts live in its chunks; a list that grows
// afterwards moves to the heap, and both kinds go back right, also from
// another thread and after the document's other values are gone.
TEST(JsonArena, ParsedListsAndTextsLiveInTheDocumentsChunks) {
  const std::size_t before = JSON::Arena::HeldBytes();
  JSON::ValuePtr list;
  JSON::ValuePtr text;
  {
    JSON::Driver driver;
    std::string document = "{\"list\": [1, 2, 3], \"text\": \"" + std::string(300, 'y') + "\", \"more\": [";
    for (int i = 0; i < 20000; ++i) {
      document += (i ? ",\"" : "\"") + std::string(40, 'z') + "\"";
    }
    document += "]}";
    ASSERT_TRUE(driver.Parse(document));
    list = driver.GetRoot()->GetMember("list");
    text = driver.GetRoot()->GetMember("text");
  }
  // Only the chunks of the two kept values (and their lists) stay.
  EXPECT_LE(JSON::Arena::HeldBytes() - before, 4 * JSON::Arena::kLargestChunk);
  auto& array = static_cast<JSON::Array&>(*list);
  for (int i = 4; i <= 100; ++i) {
    array.Append(JSON::MakeNumber(std::to_string(i)));  // grows onto the heap
  }
  EXPECT_EQ(list->ToString().substr(0, 12), "[1, 2, 3, 4,");
  EXPECT_EQ(text->GetString(), std::string(300, 'y'));
  std::thread([&list, &text] {
    list.reset();
    text.reset();
  }).join();
  EXPECT_EQ(JSON::Arena::HeldBytes(), before);
}

// Releases counted in a batch reach their chunks when the batch ends, also
// when one batch spans many chunks and another batch is opened inside it.
TEST(JsonArena, ABatchGivesBackEveryReleaseWhenItEnds) {
  const std::size_t before = JSON::Arena::HeldBytes();
  std::vector<void*> made;
  {
    JSON::Arena arena(0);
    for (int i = 0; i < 5000; ++i) {
      made.push_back(arena.Allocate(48, 8));
    }
  }
  {
    const JSON::Arena::ReleaseBatch batch;
    for (std::size_t i = 0; i < made.size(); i += 2) {
      JSON::Arena::Release(made[i]);
    }
    {
      const JSON::Arena::ReleaseBatch inner;
      JSON::Arena::Release(made[1]);
    }
    EXPECT_GT(JSON::Arena::HeldBytes(), before);
    for (std::size_t i = 3; i < made.size(); i += 2) {
      JSON::Arena::Release(made[i]);
    }
  }
  EXPECT_EQ(JSON::Arena::HeldBytes(), before);
}

}  // namespace
