// JSON parse and write throughput on generated 1 MiB and 10 MiB documents,
// next to RapidJSON (the fast reference) and nlohmann's ordered_json (the
// reference that also keeps member order), in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "launcher/foundation/json_driver.h"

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

const std::string& Document(std::int64_t mebibytes) {
  static std::map<std::int64_t, std::string> documents;
  auto& document = documents[mebibytes];
  if (document.empty()) {
    document = MakeDocument(static_cast<std::size_t>(mebibytes) << 20);
  }
  return document;
}

void ParseOurs(benchmark::State& state) {
  const std::string& text = Document(state.range(0));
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

void ParseRapidJson(benchmark::State& state) {
  const std::string& text = Document(state.range(0));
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

void ParseOrderedJson(benchmark::State& state) {
  const std::string& text = Document(state.range(0));
  for (auto _ : state) {
    auto document = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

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

}  // namespace

BENCHMARK(ParseOurs)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseRapidJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseOrderedJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOurs)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRapidJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOrderedJson)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
