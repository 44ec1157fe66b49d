// Read and write throughput of the framework's JSON document model on a 1 MiB
// document, next to nlohmann's ordered_json (a reference that also keeps
// member order and duplicates' positions) in the same run.
//
// A plain 8 MiB array of small numbers ([0,0,...]) is read too: the shape
// where the size of a value node shows most. Its Peak* cases read it once in
// a child process of their own and report the peak resident memory the read
// needs, the text included, per byte of text, for our reader, nlohmann's and
// the launcher's.
//
// Hostile shapes beside ordinary input of the same size: an object whose
// keys are all the same, arrays nested to the reader's depth cap (256), and
// one huge string with escapes. The ratio of a hostile shape to the ordinary
// document shows the cost curve: each should stay within a small factor of
// it, and of the reference on the same shape.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"
#include "launcher/foundation/json_driver.h"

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

std::string Zeros() {
  constexpr std::size_t kZerosBytes = std::size_t{8} << 20;
  std::string text = "[";
  text.reserve(kZerosBytes + 1);
  while (text.size() < kZerosBytes) text += "0,";
  text.back() = ']';
  return text;
}

const std::string& Shape(int which) {
  static const std::string shapes[] = {Ordinary(), RepeatedKeys(), DeepNesting(), HugeString(), Zeros()};
  return shapes[which];
}

// One line of /proc/self/status, in KiB.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  }
  return -1;
}

// Runs `read` once in a child process: the child resets its high-water mark
// of resident memory, reads, and reports how far the mark rose. The peak of
// the read, the text it reads included, per byte of text.
void MeasurePeakRss(benchmark::State& state, const std::function<void(const std::string&)>& read) {
  const std::string& text = Shape(4);
  for (auto _ : state) {
    int channel[2];
    if (::pipe(channel) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(channel[0]);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const long before = StatusKiB("VmRSS:");
      read(text);
      const long rise = StatusKiB("VmHWM:") - before;
      const ssize_t written = ::write(channel[1], &rise, sizeof rise);
      ::_exit(written == sizeof rise ? 0 : 1);
    }
    ::close(channel[1]);
    long rise = -1;
    const ssize_t got = ::read(channel[0], &rise, sizeof rise);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != sizeof rise || rise < 0) {
      state.SkipWithError("no measurement");
      return;
    }
    const double peak = static_cast<double>(rise) * 1024.0 + static_cast<double>(text.size());
    state.counters["peak_rss_MiB"] = peak / (1024.0 * 1024.0);
    state.counters["peak_rss_per_input_byte"] = peak / static_cast<double>(text.size());
  }
}

void PeakOurs(benchmark::State& state) {
  MeasurePeakRss(state, [](const std::string& text) {
    ZYLSysJSON document;
    document.SetMaxTextSize(text.size());
    ZYLSysJSONValue value;
    if (document.Parse(value, std::string_view(text)) != S_OK) ::_exit(2);
    benchmark::DoNotOptimize(value);
  });
}

void PeakReference(benchmark::State& state) {
  MeasurePeakRss(state, [](const std::string& text) {
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  });
}

void PeakLauncher(benchmark::State& state) {
  MeasurePeakRss(state, [](const std::string& text) {
    JSON::Driver driver;
    if (!driver.Parse(text)) ::_exit(2);
    benchmark::DoNotOptimize(driver);
  });
}

void ReadOurs(benchmark::State& state) {
  const std::string& text = Shape(static_cast<int>(state.range(0)));
  ZYLSysJSON document;
  document.SetMaxTextSize(text.size());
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
  document.SetMaxTextSize(text.size());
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

// Argument: 0 ordinary, 1 repeated keys, 2 deep nesting, 3 one huge string,
// 4 the 8 MiB array of zeros.
BENCHMARK(ReadOurs)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOurs)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakOurs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakReference)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PeakLauncher)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
