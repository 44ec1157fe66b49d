// The watched-process protocol's message reader on ordinary and hostile
// bodies of the same size (60 KiB, near the 64 KiB cap), beside a copy of
// the same bytes as the reference. Hostile shapes: a text length that
// disagrees with the size (refused before any copy), a text of NULs only (the
// text ends at once), a text without its closing NUL. Every case is meant to
// stay within a small factor of the copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_watched_process.h"

namespace {

constexpr std::size_t kBodySize = 60 * 1024;

// A body (id, text length, text) of kBodySize bytes.
std::string Body(char fill, std::uint32_t textLength) {
  std::string body(8, '\0');
  body[0] = 1;
  std::memcpy(body.data() + 4, &textLength, 4);
  body += std::string(kBodySize - 8, fill);
  return body;
}

std::vector<std::string> Bodies() {
  std::string ordinary = Body('a', kBodySize - 8);
  ordinary.back() = '\0';
  std::string noNul = Body('b', kBodySize - 8);
  return {ordinary, Body('c', 7), Body('\0', kBodySize - 8), noNul};
}

void BM_Parse(benchmark::State& state) {
  const std::string body = Bodies()[static_cast<std::size_t>(state.range(0))];
  ZYLSysRpcMessage message;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZYLSysRpcParse(body.data(), body.size(), false, message));
    benchmark::DoNotOptimize(message.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
// 0 ordinary, 1 disagreeing length, 2 NULs only, 3 no closing NUL.
BENCHMARK(BM_Parse)->DenseRange(0, 3);

void BM_CopyReference(benchmark::State& state) {
  const std::string body = Bodies()[0];
  std::string copy;
  for (auto _ : state) {
    copy.assign(body.data() + 8, body.size() - 8);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_CopyReference);

}  // namespace

BENCHMARK_MAIN();
