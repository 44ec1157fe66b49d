// The HTTP stack's URL functions on ordinary and hostile texts of the same
// size (64 KiB): the crack, the URL object, the coder in both directions and
// the masking of trace lines. Hostile shapes: an authority of "@" and ":"
// only, a path of "?" and "#" only, a path of bytes that all need escaping
// (the output triples), a text of "%41" only, and a trace line of many URLs
// and queries without a delimiter. The ratio of a hostile case to its
// ordinary twin shows the cost curve; every function is meant to stay linear.
#include <benchmark/benchmark.h>

#include <string>

#include "Sysweld/KX0HTTP.m/qal_http_trace_mask.h"
#include "Sysweld/KX0HTTP.m/qal_http_url.h"
#include "Sysweld/KX0HTTP.m/qal_sys_url.h"

namespace {

constexpr std::size_t kSize = 64 * 1024;

std::string Repeat(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

std::string Ordinary() {
  return "https://user:pw@service.example.test:8443" + Repeat("/segment-name", kSize / 2) + "?" +
         Repeat("key=value&", kSize / 2 - 60);
}

const std::string& Text(int shape) {
  static const std::string texts[] = {
      Ordinary(),
      "http://" + Repeat("a:@", kSize - 10) + "/",                  // authority of "@" and ":"
      "http://h/" + Repeat("?#", kSize - 9),                         // path of "?" and "#"
      "http://h/" + Repeat(" \"<>", kSize - 9),                      // every byte escaped
      Repeat("%41", kSize),                                          // decoding only escapes
      Repeat("a://b:c@d?e=f&ticket=g?", kSize),                      // masking: URLs and queries
      Repeat("x", kSize),                                            // masking: one long plain line
  };
  return texts[shape];
}

const char* const kShapeNames[] = {"ordinary", "at_colon_authority", "question_hash_path", "escaped_path",
                                   "percent_only", "urls_and_queries", "plain_line"};

void BM_Crack(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) {
    QALSysUrlComponents components;
    benchmark::DoNotOptimize(QALSysCrackUrl(text.data(), text.size(), 0, &components));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Crack)->DenseRange(0, 2);

void BM_UrlObject(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) {
    QALHttpUrl url(text.data(), text.size());
    benchmark::DoNotOptimize(url.status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UrlObject)->DenseRange(0, 2);

void BM_Encode(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(QALSysCodeUrlSpan(text, &out, kQALSysUrlDefaultMode));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(2)->Arg(3);

void BM_Decode(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  std::string out;
  for (auto _ : state) benchmark::DoNotOptimize(QALSysCodeUrlSpan(text, &out, kQALSysUrlDecode));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(4);

void BM_Mask(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  state.SetLabel(kShapeNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(QALHttpMaskForTrace(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Mask)->Arg(0)->Arg(5)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
