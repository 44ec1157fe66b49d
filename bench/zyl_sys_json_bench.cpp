// Read and write throughput of the framework's JSON document model on a 1 MiB
// document, next to nlohmann's ordered_json (a reference that also keeps
// member order and duplicates' positions) in the same run.
//
// Hostile shapes beside ordinary input of the same size: an object whose
// keys are all the same, arrays nested to the reader's depth cap (256), and
// one huge string with escapes. The ratio of a hostile shape to the ordinary
// document shows the cost curve: each should stay within a small factor of
// it, and of the reference on the same shape.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"

namespace {

constexpr std::size_t kBytes = 1 << 20;

// Records like the platform's service listings: short keys, identifiers,
// URLs, numbers of every form, literals and small nested containers.
std::string Ordinary() {
  std::string text = "{\"kind\": \"services\", \"records\": [";
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (std::size_t i = 0; text.size() < kBytes; ++i) {
    if (i > 0) text += ", ";
    const std::string n = std::to_string(next());
    text += "{\"id\": " + std::to_string(i) + ", \"name\": \"service-" + n +
            "\", \"url\": \"https://tenant.example/api/v1/" + n + "\", \"weight\": 0." + n +
            ", \"scale\": -1.5e+" + std::to_string(next() % 30) + ", \"enabled\": " + (next() % 2 ? "true" : "false") +
            ", \"owner\": null, \"tags\": [\"core\", \"x64\"], \"note\": \"line\\nbreak \\\"q\\\" caf\xc3\xa9\"}";
  }
  return text + "]}";
}

std::string RepeatedKeys() {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < kBytes; ++i) {
    if (i > 0) text += ",";
    text += "\"key\":" + std::to_string(i);
  }
  return text + "}";
}

std::string DeepNesting() {
  // Top-level array of chunks nested 255 deep: 256 with the outer one.
  std::string chunk = std::string(255, '[') + "1" + std::string(255, ']');
  std::string text = "[";
  for (std::size_t i = 0; text.size() < kBytes; ++i) {
    if (i > 0) text += ",";
    text += chunk;
  }
  return text + "]";
}

std::string HugeString() {
  std::string text = "\"";
  while (text.size() < kBytes) text += "abcdefghij\\n\\u00e9\\\"xyz ";
  return text + "\"";
}

const std::string& Shape(int which) {
  static const std::string shapes[] = {Ordinary(), RepeatedKeys(), DeepNesting(), HugeString()};
  return shapes[which];
}

void ReadOurs(benchmark::State& state) {
  const std::string& text = Shape(static_cast<int>(state.range(0)));
  ZYLSysJSON document;
  for (auto _ : state) {
    ZYLSysJSONValue value;
    if (document.Parse(value, std::string_view(text)) != S_OK) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ReadReference(benchmark::State& state) {
  const std::string& text = Shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void WriteOurs(benchmark::State& state) {
  const std::string& text = Shape(static_cast<int>(state.range(0)));
  ZYLSysJSON document;
  ZYLSysJSONValue value;
  if (document.Parse(value, std::string_view(text)) != S_OK) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    std::string out;
    value.Serialize(out, true, "");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void WriteReference(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(Shape(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Shape(static_cast<int>(state.range(0))).size()));
}

// Argument: 0 ordinary, 1 repeated keys, 2 deep nesting, 3 one huge string.
BENCHMARK(ReadOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadReference)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteReference)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
