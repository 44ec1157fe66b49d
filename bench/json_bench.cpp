// JSON parse and write throughput on generated 1 MiB and 10 MiB documents,
// next to RapidJSON (the fast reference) and nlohmann's ordered_json (the
// reference that also keeps member order), in the same run.
//
// Hostile shapes beside ordinary input of the same size: an object whose keys
// are all set twice beside one with distinct keys, a 16 MiB array [0,0,...],
// arrays nested to the reader's depth cap, and one huge string, each next to
// the ordinary document of the same size. The ratio of a hostile shape to its
// ordinary twin shows the cost curve. The Memory* cases print the peak of
// allocated bytes per input byte while parsing (malloc and operator new
// counted; not in a sanitizer build, whose allocator they would bypass).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "launcher/foundation/json_driver.h"
#include "platform/sanitizers.h"

namespace {

// A document shaped like the launcher's own: an array of records with short
// keys, identifiers, paths with escapes, numbers of every form, literals and
// small nested containers.
std::string MakeDocument(std::size_t targetBytes) {
  std::string text = "{\"kind\": \"installations\", \"records\": [";
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (std::size_t i = 0; text.size() < targetBytes; ++i) {
    if (i > 0) {
      text += ", ";
    }
    const std::string n = std::to_string(next());
    text += "{\"id\": " + std::to_string(i) + ", \"name\": \"product-" + n + "\", \"version\": \"2024." +
            std::to_string(next() % 12) + "." + std::to_string(next() % 100) +
            "\", \"path\": \"C:\\\\Program Files\\\\Quorvane\\\\Cygnet\\\\" + n + "\\\\bin\", \"size\": " +
            std::to_string(next() * 97ull) + ", \"ratio\": 0." + n + ", \"scale\": -1.5e+" +
            std::to_string(next() % 30) + ", \"enabled\": " + (next() % 2 ? "true" : "false") +
            ", \"owner\": null, \"tags\": [\"core\", \"x64\", \"" + n +
            "\"], \"meta\": {\"created\": \"2024-05-17T08:15:00Z\", \"note\": \"line\\nbreak \\\"quoted\\\" caf\xc3\xa9\", "
            "\"ports\": [" +
            std::to_string(1025 + next() % 5000) + ", " + std::to_string(1025 + next() % 5000) + "]}}";
  }
  text += "]}";
  return text;
}

// The shapes of the hostile cases, each with its ordinary twin of the same size.
enum Shape : std::int64_t {
  kOrdinary1MiB,
  kRepeatedKeys,   // 40 000 keys, each set twice (about 0.9 MB)
  kDistinctKeys,   // 80 000 distinct keys, the same size
  kOrdinary16MiB,
  kZeroArray,      // [0,0,...] of 16 MiB
  kDeepNesting,    // 1 MiB of arrays nested 500 deep, one after another
  kHugeString,     // one string of 16 MiB
  kEscapedString,  // one string of 16 MiB written only as escapes
};

std::string MakeShape(Shape shape) {
  switch (shape) {
    case kOrdinary1MiB:
      return MakeDocument(std::size_t{1} << 20);
    case kRepeatedKeys:
    case kDistinctKeys: {
      std::string text = "{";
      const int keys = 80000;
      for (int i = 0; i < keys; ++i) {
        const int key = shape == kRepeatedKeys ? i % (keys / 2) : i;
        text += (i == 0 ? "\"key-" : ", \"key-") + std::to_string(100000 + key) + "\": " + std::to_string(i);
      }
      return text + "}";
    }
    case kOrdinary16MiB:
      return MakeDocument(std::size_t{16} << 20);
    case kZeroArray: {
      std::string text = "[0";
      while (text.size() < (std::size_t{16} << 20)) {
        text += ",0";
      }
      return text + "]";
    }
    case kDeepNesting: {
      const std::string nest = std::string(500, '[') + std::string(500, ']');
      std::string text = "[" + nest;
      while (text.size() < (std::size_t{1} << 20)) {
        text += "," + nest;
      }
      return text + "]";
    }
    case kHugeString:
      return "[\"" + std::string(std::size_t{16} << 20, 'x') + "\"]";
    case kEscapedString: {
      // Every character an escape: the reader's escape path over the whole
      // document, in one value.
      std::string text = "[\"";
      while (text.size() < (std::size_t{16} << 20)) text += "\\n\\u00e9\\\"\\\\";
      return text + "\"]";
    }
  }
  return {};
}

const std::string& ShapeText(std::int64_t shape) {
  static std::map<std::int64_t, std::string> texts;
  auto& text = texts[shape];
  if (text.empty()) {
    text = MakeShape(static_cast<Shape>(shape));
  }
  return text;
}

const std::string& Document(std::int64_t mebibytes) {
  static std::map<std::int64_t, std::string> documents;
  auto& document = documents[mebibytes];
  if (document.empty()) {
    document = MakeDocument(static_cast<std::size_t>(mebibytes) << 20);
  }
  return document;
}

void ParseOursOn(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    JSON::Driver driver;
    if (!driver.Parse(text)) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(driver.GetRoot());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ParseRapidJsonOn(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ParseOrderedJsonOn(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ParseOurs(benchmark::State& state) { ParseOursOn(state, Document(state.range(0))); }
void ParseRapidJson(benchmark::State& state) { ParseRapidJsonOn(state, Document(state.range(0))); }
void ParseOrderedJson(benchmark::State& state) { ParseOrderedJsonOn(state, Document(state.range(0))); }

// Each writer is measured on its own output size.
void WriteOurs(benchmark::State& state) {
  JSON::Driver driver;
  if (!driver.Parse(Document(state.range(0)))) {
    state.SkipWithError("parse failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = driver.ToString();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void WriteRapidJson(benchmark::State& state) {
  rapidjson::Document document;
  const std::string& text = Document(state.range(0));
  document.Parse(text.data(), text.size());
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void WriteOrderedJson(benchmark::State& state) {
  const auto document = nlohmann::ordered_json::parse(Document(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = document.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void ParseShapeOurs(benchmark::State& state) { ParseOursOn(state, ShapeText(state.range(0))); }
void ParseShapeRapidJson(benchmark::State& state) { ParseRapidJsonOn(state, ShapeText(state.range(0))); }
void ParseShapeOrderedJson(benchmark::State& state) { ParseOrderedJsonOn(state, ShapeText(state.range(0))); }

#if defined(ORVALON_ADDRESS_SANITIZER)
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;
#endif

}  // namespace

// --- Counting of allocated bytes ------------------------------------------------
// Every malloc-family call and operator new of the process goes through these;
// they keep the bytes in use and their peak.
#if !defined(ORVALON_ADDRESS_SANITIZER)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
std::atomic<std::int64_t> inUse{0};
std::atomic<std::int64_t> peak{0};

void* Counted(void* memory) {
  if (memory != nullptr) {
    const std::int64_t now = inUse += static_cast<std::int64_t>(malloc_usable_size(memory));
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return memory;
}

void Uncount(void* memory) {
  if (memory != nullptr) {
    inUse -= static_cast<std::int64_t>(malloc_usable_size(memory));
  }
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) { return Counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return Counted(__libc_calloc(count, size)); }
void* realloc(void* memory, std::size_t size) {
  Uncount(memory);
  void* moved = __libc_realloc(memory, size);
  if (moved == nullptr && size != 0) {
    Counted(memory);  // still there
    return nullptr;
  }
  return Counted(moved);
}
void free(void* memory) {
  Uncount(memory);
  __libc_free(memory);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return Counted(__libc_memalign(alignment, size)); }
void* memalign(std::size_t alignment, std::size_t size) { return Counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  *out = Counted(__libc_memalign(alignment, size));
  return *out != nullptr ? 0 : ENOMEM;
}
}

void* operator new(std::size_t size) {
  void* memory = malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* memory = aligned_alloc(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, std::size_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
#else
namespace {
std::atomic<std::int64_t> inUse{0};
std::atomic<std::int64_t> peak{0};
}  // namespace
#endif

namespace {

// Peak bytes allocated by one parse (and held until it ends), per input byte.
void MeasurePeak(benchmark::State& state, const std::function<void(const std::string&)>& parse) {
  if (!kCounting) {
    state.SkipWithError("allocations are not counted in a sanitizer build");
    return;
  }
  const std::string& text = ShapeText(state.range(0));
  double perByte = 0;
  for (auto _ : state) {
    const std::int64_t start = inUse.load();
    peak.store(start);
    parse(text);
    perByte = static_cast<double>(peak.load() - start) / static_cast<double>(text.size());
  }
  state.counters["peak_bytes_per_input_byte"] = perByte;
}

void MemoryOurs(benchmark::State& state) {
  MeasurePeak(state, [](const std::string& text) {
    JSON::Driver driver;
    benchmark::DoNotOptimize(driver.Parse(text));
  });
}

void MemoryRapidJson(benchmark::State& state) {
  MeasurePeak(state, [](const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(document);
  });
}

void MemoryOrderedJson(benchmark::State& state) {
  MeasurePeak(state, [](const std::string& text) {
    auto document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  });
}

}  // namespace

// ordered_json looks a member up by a linear search of its list, so objects of
// tens of thousands of keys take it minutes: it is left out of the key shapes.
BENCHMARK(ParseShapeOurs)
    ->Arg(kOrdinary1MiB)->Arg(kRepeatedKeys)->Arg(kDistinctKeys)->Arg(kDeepNesting)
    ->Arg(kOrdinary16MiB)->Arg(kZeroArray)->Arg(kHugeString)->Arg(kEscapedString)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseShapeRapidJson)
    ->Arg(kOrdinary1MiB)->Arg(kRepeatedKeys)->Arg(kDistinctKeys)->Arg(kDeepNesting)
    ->Arg(kOrdinary16MiB)->Arg(kZeroArray)->Arg(kHugeString)->Arg(kEscapedString)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseShapeOrderedJson)
    ->Arg(kOrdinary1MiB)->Arg(kDeepNesting)->Arg(kOrdinary16MiB)->Arg(kZeroArray)->Arg(kHugeString)
    ->Arg(kEscapedString)->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryOurs)->Arg(kOrdinary16MiB)->Arg(kZeroArray)->Arg(kDeepNesting)->Arg(kHugeString)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryRapidJson)->Arg(kOrdinary16MiB)->Arg(kZeroArray)->Arg(kDeepNesting)->Arg(kHugeString)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryOrderedJson)->Arg(kOrdinary16MiB)->Arg(kZeroArray)->Arg(kDeepNesting)->Arg(kHugeString)
    ->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(ParseOurs)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseRapidJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseOrderedJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOurs)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRapidJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOrderedJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
