// The legacy login panel's icon files (ZYLSysDlgReadIco, then the image
// layer's decode), an ordinary icon beside hostile shapes:
//   Ordinary          a 32 × 32 32-bit bitmap icon with its mask (4 KiB)
//   Largest           a 256 × 256 32-bit bitmap icon (264 KiB): the most a
//                     bitmap image may be
//   HostileDirectory  1 MiB of directory: 65 535 entries, all naming that
//                     256 × 256 image: the reader walks the directory once
//                     and reads one image, so it costs about Largest
//   HostileCutShort   the 256 × 256 header over 1 KiB of data: refused
//                     before anything is copied
// Read* is the reader alone, Load* the reader and the decode. (A sanitizer
// build, 2026-12: Read ordinary 0.24 ms, largest 11.6 ms, hostile directory
// 11.1 ms, cut short 2 µs.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon.h"
#include "Sysweld/ZYLSysDlg.m/zyl_sys_dlg_icon_test_support.h"

namespace {

using zyl_sys_dlg_icon_test::Put16;
using zyl_sys_dlg_icon_test::Put32;

// An icon of `count` entries naming one side × side 32-bit image with its
// mask; `cut` drops that many bytes from its end.
std::string Icon(std::uint32_t side, std::uint32_t count, std::size_t cut = 0) {
  const std::uint32_t body = side * side * 4 + side * ((side + 31) / 32 * 4);
  std::string ico;
  Put16(ico, 0);
  Put16(ico, 1);
  Put16(ico, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ico.push_back(static_cast<char>(side & 0xFF));
    ico.push_back(static_cast<char>(side & 0xFF));
    ico += std::string(2, '\0');
    Put16(ico, 1);
    Put16(ico, 32);
    Put32(ico, 40 + body);
    Put32(ico, 6 + 16 * count);
  }
  for (std::uint32_t v : {40u, side, 2 * side}) Put32(ico, v);
  Put16(ico, 1);
  Put16(ico, 32);
  for (int i = 0; i < 6; ++i) Put32(ico, 0);
  std::uint32_t seed = 7;
  for (std::uint32_t i = 0; i < body; ++i) {
    seed = seed * 1103515245u + 12345u;
    ico.push_back(static_cast<char>(seed >> 24));
  }
  ico.resize(ico.size() - cut);
  return ico;
}

struct Samples {
  std::string ordinary = Icon(32, 1);
  std::string largest = Icon(256, 1);
  std::string directory = Icon(256, 65535);
  std::string cutShort = Icon(256, 1, 256 * 256 * 4 + 256 * 32 - 1024);
};

const Samples& Data() {
  static const Samples samples;
  return samples;
}

void Run(benchmark::State& state, const std::string& data, bool decode, bool expected) {
  for (auto _ : state) {
    ZYLSysDlgIcoImage ico;
    std::string error;
    bool ok = ZYLSysDlgReadIco(data, &ico, &error);
    platform::Image image;
    if (ok && decode) ok = platform::DecodeImage(ico.data, kZYLSysDlgIconMaxPixels, image, error);
    if (ok != expected) {
      state.SkipWithError(error.empty() ? "read, unexpectedly" : error.c_str());
      return;
    }
    benchmark::DoNotOptimize(image.rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_ReadOrdinary(benchmark::State& state) { Run(state, Data().ordinary, false, true); }
void BM_ReadLargest(benchmark::State& state) { Run(state, Data().largest, false, true); }
void BM_ReadHostileDirectory(benchmark::State& state) { Run(state, Data().directory, false, true); }
void BM_ReadHostileCutShort(benchmark::State& state) { Run(state, Data().cutShort, false, false); }
void BM_LoadOrdinary(benchmark::State& state) { Run(state, Data().ordinary, true, true); }
void BM_LoadLargest(benchmark::State& state) { Run(state, Data().largest, true, true); }
void BM_LoadHostileDirectory(benchmark::State& state) { Run(state, Data().directory, true, true); }

}  // namespace

BENCHMARK(BM_ReadOrdinary);
BENCHMARK(BM_ReadLargest);
BENCHMARK(BM_ReadHostileDirectory);
BENCHMARK(BM_ReadHostileCutShort);
BENCHMARK(BM_LoadOrdinary);
BENCHMARK(BM_LoadLargest);
BENCHMARK(BM_LoadHostileDirectory);
BENCHMARK_MAIN();
