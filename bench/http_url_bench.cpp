// The HTTP stack's URL functions on ordinary and hostile texts of the same
// size (64 KiB, and 256 KiB to show the growth): the crack, the URL object,
// the coder in both directions and the masking of trace lines. Hostile shapes: an authority of "@" and ":"
// only, a path of "?" and "#" only, a path of bytes that all need escaping
// (the output triples), a text of "%41" only, and a trace line of many URLs
// and queries without a delimiter. The ratio of a hostile case to its
// ordinary twin shows the cost curve; every function is meant to stay linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"

namespace {

std::string Repeat(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

std::string Ordinary(std::size_t size) {
  return "https://user:pw@service.example.test:8443" + Repeat("/segment-name", size / 2) + "?" +
         Repeat("key=value&", size / 2 - 60);
}

std::vector<std::string> Texts(std::size_t size) {
  return {
      Ordinary(size),
      "http://" + Repeat("a:@", size - 10) + "/",                  // authority of "@" and ":"
      "http://h/" + Repeat("?#", size - 9),                         // path of "?" and "#"
      "http://h/" + Repeat(" \"<>", size - 9),                      // every byte escaped
      Repeat("%41", size),                                          // decoding only escapes
      Repeat("a://b:c@d?e=f&ticket=g?", size),                      // masking: URLs and queries
      Repeat("x", size),                                            // masking: one long plain line
  };
}

// The text of a benchmark's shape (argument 0) and size in KiB (argument 1).
const std::string& Text(const benchmark::State& state) {
  static const std::vector<std::string> small = Texts(64 * 1024);
  static const std::vector<std::string> large = Texts(256 * 1024);
  return (state.range(1) == 64 ? small : large)[static_cast<std::size_t>(state.range(0))];
}

const char* const kShapeNames[] = {"ordinary", "at_colon_authority", "question_hash_path", "escaped_path",
                                   "percent_only", "urls_and_queries", "plain_line"};

void BM_Crack(benchmark::State& state) {
  const std::string& text = Text(state);
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) {
    QALSysUrlComponents components;
    benchmark::DoNotOptimize(QALSysCrackUrl(text.data(), text.size(), 0, &components));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Crack)->ArgsProduct({{0, 1, 2}, {64, 256}});

void BM_UrlObject(benchmark::State& state) {
  const std::string& text = Text(state);
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) {
    QALHttpUrl url(text.data(), text.size());
    benchmark::DoNotOptimize(url.status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UrlObject)->ArgsProduct({{0, 1, 2}, {64, 256}});

void BM_Encode(benchmark::State& state) {
  const std::string& text = Text(state);
  state.SetLabel(kShapeNames[state.range(0)]);
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(QALSysCodeUrlSpan(text, &out, kQALSysUrlDefaultMode));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->ArgsProduct({{0, 2, 3}, {64, 256}});

void BM_Decode(benchmark::State& state) {
  const std::string& text = Text(state);
  state.SetLabel(kShapeNames[state.range(0)]);
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(QALSysCodeUrlSpan(text, &out, kQALSysUrlDecode));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->ArgsProduct({{0, 4}, {64, 256}});

void BM_Mask(benchmark::State& state) {
  const std::string& text = Text(state);
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(QALHttpMaskForTrace(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Mask)->ArgsProduct({{0, 5, 6}, {64, 256}});

}  // namespace

BENCHMARK_MAIN();
