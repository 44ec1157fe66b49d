// The media checker on a 2 GiB medium of a few hundred files: generate mode
// and check mode, next to sha256sum over the same files in the same run, once
// file by file (one sha256sum per file, one after the other) and once spread
// over the machine's cores (find | xargs -n1 -P$(nproc) sha256sum: one file per
// sha256sum, as many at once as there are cores; with every file on one
// command line xargs -P would start a single sha256sum and run nothing in
// parallel).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/mediachecker/zyl_ins_media_checker.h"
#include "platform/temp_dir.h"

namespace {

constexpr int kVolumes = 2;
constexpr int kFilesPerVolume = 160;
constexpr std::size_t kUnit = std::size_t{768} << 10;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The medium is written once, on first use, and removed at exit.
struct Medium {
  std::string folder;
  std::string root;
  std::string key;
  std::uint64_t bytes = 0;

  Medium() {
    if (platform::MakePrivateTemporaryFolder("mediacheck_bench_", folder)) std::abort();
    root = folder + "/media";
#ifdef MEDIACHECK_BENCH_PRIVATE_KEY
    key = MEDIACHECK_BENCH_PRIVATE_KEY;
#endif
    std::vector<char> buffer(16 * kUnit);
    std::uint32_t x = 2463534242u;
    for (auto& b : buffer) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x);
    }
    for (int v = 1; v <= kVolumes; ++v) {
      const std::string volume = root + "/" + std::to_string(v);
      std::filesystem::create_directories(volume + "/data");
      std::ofstream(volume + "/" + std::to_string(v) + ".txt") << "volume " << v << "\n";
      for (int i = 0; i < kFilesPerVolume; ++i) {
        // Sizes from 768 KiB to 12 MiB; each file starts at another offset of
        // the buffer so no two files are alike.
        const std::size_t size = static_cast<std::size_t>(i % 16 + 1) * kUnit;
        const std::size_t offset = static_cast<std::size_t>(i * 4099 + v * 131) % (buffer.size() - 12 * kUnit);
        std::ofstream out(volume + "/data/file" + std::to_string(i) + ".bin", std::ios::binary);
        out.write(buffer.data() + offset, static_cast<std::streamsize>(size));
        bytes += size;
      }
    }
  }
  ~Medium() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string FileList() const {
    return "find " + Quote(root) + " -type f ! -name MediaContent.xml -print0";
  }
};

Medium& TheMedium() {
  static Medium medium;
  return medium;
}

int RunChecker(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "");
  ZYLInsMediaChecker checker;
  checker.Execute(arguments);
  return checker.GetReturnVal();
}

void Generate(benchmark::State& state) {
  Medium& medium = TheMedium();
  if (medium.key.empty()) {
    state.SkipWithError("no private key in this build");
    return;
  }
  for (auto _ : state) {
    if (RunChecker({"-generate", "-CD1Path", medium.root + "/1", "-privKey", medium.key, "-quiet"}) != 0) {
      state.SkipWithError("generation failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * medium.bytes));
}

void Check(benchmark::State& state) {
  Medium& medium = TheMedium();
  if (medium.key.empty()) {
    state.SkipWithError("no private key in this build");
    return;
  }
  if (RunChecker({"-generate", "-CD1Path", medium.root + "/1", "-privKey", medium.key, "-quiet"}) != 0) {
    state.SkipWithError("generation failed");
    return;
  }
  for (auto _ : state) {
    if (RunChecker({"-CD1Path", medium.root + "/1", "-nogui", "-noUserInput", "-quiet", "-xml",
                    medium.folder + "/report.xml"}) != 0) {
      state.SkipWithError("check failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * medium.bytes));
}

void Shell(benchmark::State& state, const std::string& command) {
  Medium& medium = TheMedium();
  for (auto _ : state) {
    if (std::system((command + " > /dev/null").c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * medium.bytes));
}

void Sha256sumFileByFile(benchmark::State& state) {
  Shell(state, TheMedium().FileList() + " | xargs -0 -n1 sha256sum");
}

void Sha256sumParallel(benchmark::State& state) {
  Shell(state, TheMedium().FileList() + " | xargs -0 -n1 -P" +
                   std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " sha256sum");
}

}  // namespace

BENCHMARK(Generate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Check)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256sumFileByFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256sumParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
