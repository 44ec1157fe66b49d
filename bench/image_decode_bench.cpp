// Decoding of icon images from pages (platform::DecodeImage): an ordinary
// image beside hostile shapes of about the same size in bytes (369 KB):
//   Ordinary            a 640 × 640 baseline JPEG of noise, decoded
//   HostileScans        a flat 2048 × 2048 progressive JPEG whose last scan
//                       is repeated to 21 500 scans: refused from its
//                       structure, before any decoding
//   MostScansAllowed    the same image with the most scans a JPEG may hold
//                       (32), decoded: the work the bound still admits
//   UnboundedScans/N    the reference of what the bound prevents: the JPEG
//                       library alone decoding the hostile image cut to N
//                       scans (the work grows with the scans: 21 500 scans
//                       take 21 500 / N times as long)
// The samples are written once with the JPEG library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <jpeglib.h>

#include <string>
#include <vector>

#include "platform/image.h"
#include "platform/image_test_jpeg.h"

namespace {

constexpr std::uint64_t kMaxPixels = 4096u * 4096u;  // as for a page's icon

struct Samples {
  std::string flat = image_samples::Jpeg(2048, 2048, true, 90, false);
  std::string hostile = image_samples::RepeatLastScan(flat, 21500);
  std::string mostAllowed = image_samples::RepeatLastScan(flat, platform::kMaxJpegScans);
  std::string ordinary = image_samples::Jpeg(640, 640, false);
};

const Samples& Data() {
  static const Samples samples;
  return samples;
}

void Decode(benchmark::State& state, const std::string& data, bool expected) {
  for (auto _ : state) {
    platform::Image image;
    std::string error;
    if (platform::DecodeImage(data, kMaxPixels, image, error) != expected) {
      state.SkipWithError(error.empty() ? "decoded, unexpectedly" : error.c_str());
      return;
    }
    benchmark::DoNotOptimize(image.rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_Ordinary(benchmark::State& state) { Decode(state, Data().ordinary, true); }
void BM_HostileScans(benchmark::State& state) { Decode(state, Data().hostile, false); }
void BM_MostScansAllowed(benchmark::State& state) { Decode(state, Data().mostAllowed, true); }

// The JPEG library's own decode of the whole image, every row read.
void BM_UnboundedScans(benchmark::State& state) {
  const std::string data = image_samples::RepeatLastScan(Data().flat, static_cast<int>(state.range(0)));
  std::vector<unsigned char> row;
  for (auto _ : state) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jerr.emit_message = [](j_common_ptr, int) {};  // the repeated scans' warnings
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    row.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW pointer = row.data();
      jpeg_read_scanlines(&cinfo, &pointer, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(row.data());
  }
  state.counters["bytes"] = static_cast<double>(data.size());
}

BENCHMARK(BM_Ordinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileScans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MostScansAllowed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnboundedScans)->Arg(32)->Arg(320)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
