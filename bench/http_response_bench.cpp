// The response analysis (AfterSend: the header copy, AnalyseResponse, the
// walk over every Set-Cookie line) on ordinary and hostile header blocks of
// the same size (64 KiB, and 256 KiB to show the growth). Hostile shapes:
// Set-Cookie lines only (every one is looked up by index), Connection lines
// only (each is read as a token list), one huge header line, and blank
// continuation-like lines. The ratio of a hostile case to the ordinary one
// shows the cost curve; every shape is meant to stay linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_offline_driver_test_support.h"

namespace {

std::string Block(const std::string& unit, std::size_t size) {
  std::string text = "HTTP/1.1 200 OK\r\n";
  while (text.size() + unit.size() + 2 < size) text += unit;
  return text + "\r\n";
}

std::vector<std::string> Blocks(std::size_t size) {
  return {
      Block("X-Header-Name: some ordinary value of a header\r\n", size),
      Block("Set-Cookie: k=v\r\n", size),
      Block("Connection: a, b, c, d\r\n", size),
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(size - 40, 'x') + "\r\n\r\n",
      Block(" \t \r\n", size),
  };
}

const char* const kShapeNames[] = {"ordinary", "set_cookie_lines", "connection_lines", "one_long_line",
                                   "blank_lines"};

void BM_AfterSend(benchmark::State& state) {
  static const std::vector<std::string> small = Blocks(64 * 1024);
  static const std::vector<std::string> large = Blocks(256 * 1024);
  const std::string& text = (state.range(1) == 64 ? small : large)[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(kShapeNames[state.range(0)]);
  QALHttpOfflineDriver* driver = new QALHttpOfflineDriver;
  for (auto _ : state) {
    driver->SetResponse(text);
    int status = 0;
    void* body = nullptr;
    std::size_t length = 0;
    benchmark::DoNotOptimize(
        driver->AfterSend("http://h.test/a", "GET", &status, 0, nullptr, &body, &length, nullptr));
    std::free(body);
  }
  driver->Release();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AfterSend)->ArgsProduct({{0, 1, 2, 3, 4}, {64, 256}});

}  // namespace

BENCHMARK_MAIN();
