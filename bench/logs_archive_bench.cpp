// The support archive of the logs (systray::LogsArchive) against GNU tar with
// gzip (`tar czf`, the same compression level 6) over the same tree, in one
// run:
//   Ordinary    2,000 log files of 100 KB in 20 folders (200 MB)
//   DeepMany    20,000 log files of 10 KB, each folder chain 40 deep
//               (200 MB: the per-file and per-folder cost of the walk)
// The files hold log lines with varying numbers (compressible as real logs
// are). The trees are made once; each run writes a fresh archive.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/temp_dir.h"
#include "systray/logs_archive.h"

namespace {

namespace fs = std::filesystem;

std::string LogText(std::size_t size, std::uint64_t seed) {
  std::string text;
  text.reserve(size + 128);
  std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (text.size() < size) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    text += "2026_12_14-10" + std::to_string(state % 6000) + " [" + std::to_string((state >> 20) % 40000) +
            ":" + std::to_string((state >> 36) % 40000) + "] INF [Backbone::Run] request " +
            std::to_string(state >> 44) + " done in " + std::to_string((state >> 8) % 977) + " ms\n";
  }
  text.resize(size);
  return text;
}

struct Trees {
  std::string folder;
  std::string ordinary, deep;  // data folders (D), each with its "logs"

  Trees() {
    if (platform::MakePrivateTemporaryFolder("logs_archive_bench_", folder)) std::abort();
    // No installations: an empty registry store.
    fs::create_directories(folder + "/registry");
    platform::SetEnvironmentVariable("ZYLLD_REGISTRY_ROOT", folder + "/registry");
    ordinary = folder + "/ordinary";
    for (int i = 0; i < 2000; ++i) {
      const fs::path file = fs::path(ordinary) / "logs" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".log");
      Write(file, LogText(100000, i));
    }
    deep = folder + "/deep";
    for (int i = 0; i < 20000; ++i) {
      fs::path path = fs::path(deep) / "logs" / ("c" + std::to_string(i % 50));
      for (int level = 0; level < 39; ++level) path /= "l";
      Write(path / ("f" + std::to_string(i) + ".log"), LogText(10000, i));
    }
  }
  ~Trees() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  static void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

Trees& TheTrees() {
  static Trees trees;
  return trees;
}

void Archive(benchmark::State& state, const std::string& data) {
  const std::string out = TheTrees().folder + "/out.tar.gz";
  for (auto _ : state) {
    systray::LogsArchive archive(data);
    archive.Open(out);
    archive.Collect();
    if (!archive.Close()) state.SkipWithError("archive failed");
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200000000);
}

void Tar(benchmark::State& state, const std::string& data) {
  const std::string out = TheTrees().folder + "/tar.tar.gz";
  const std::string command = "tar czf " + out + " -C " + data + " logs";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200000000);
}

void BM_LogsArchive_Ordinary(benchmark::State& state) { Archive(state, TheTrees().ordinary); }
void BM_TarCzf_Ordinary(benchmark::State& state) { Tar(state, TheTrees().ordinary); }
void BM_LogsArchive_DeepMany(benchmark::State& state) { Archive(state, TheTrees().deep); }
void BM_TarCzf_DeepMany(benchmark::State& state) { Tar(state, TheTrees().deep); }

BENCHMARK(BM_LogsArchive_Ordinary)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarCzf_Ordinary)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LogsArchive_DeepMany)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TarCzf_DeepMany)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
