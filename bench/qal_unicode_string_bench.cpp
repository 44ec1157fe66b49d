// Narrow Find of the framework's string next to std::string::find (the
// reference) in the same run, on the same 64 KiB UTF-8 text with the pattern
// near its end, each made anew and searched once.
//
// Shapes: ordinary text (words, some accented letters, a few characters
// beyond the basic plane) and a hostile text of the same size made of one
// letter repeated, searched for that letter followed by another, where a
// naive search compares the whole pattern at every position. Find answers in
// UTF-16 units, so its result is the reference's byte offset counted in
// units.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

namespace {

constexpr std::size_t kBytes = 64 * 1024;

std::string Text(bool hostile) {
  if (hostile) return std::string(kBytes, 'a') + "ab";
  std::string text;
  static const char* const kWords[] = {"service", "caf\xc3\xa9", "tenant", "r\xc3\xa9seau", "\xf0\x9f\x98\x80",
                                       "launcher", "na\xc3\xafve", "https://tenant.example/api"};
  for (std::size_t i = 0; text.size() < kBytes; ++i) {
    text += kWords[(i * 7) % 8];
    text += ' ';
  }
  return text + "needle-\xc3\xa9nd";
}

std::string Pattern(bool hostile) { return hostile ? "ab" : "needle-\xc3\xa9nd"; }

// Each round makes the text anew and searches it once, as a caller does
// with a text it has just received: no form of it built by an earlier round
// is reused. The reference makes its string the same way.
void Find(benchmark::State& state) {
  const bool hostile = state.range(0) != 0;
  const std::string bytes = Text(hostile);
  const QALUnicodeString pattern(Pattern(hostile).c_str());
  for (auto _ : state) {
    const QALUnicodeString text(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    benchmark::DoNotOptimize(text.Find(pattern, 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void Reference(benchmark::State& state) {
  const bool hostile = state.range(0) != 0;
  const std::string bytes = Text(hostile);
  const std::string pattern = Pattern(hostile);
  for (auto _ : state) {
    const std::string text(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(text.find(pattern, 0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Argument: 0 ordinary text, 1 hostile text.
BENCHMARK(Find)->DenseRange(0, 1);
BENCHMARK(Reference)->DenseRange(0, 1);

}  // namespace

BENCHMARK_MAIN();
