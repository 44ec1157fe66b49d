// The daemon's own share of an installation's data path (its strongbox copy
// of the downloaded archive, the archive's MD5, the unpacking) beside the same
// work done by the standard tools, on one archive in one run:
//   CurlUnzip       curl -o (a file:// URL: a plain copy) and unzip -q
//   CopyThenHash    the daemon's copy, then a second read for the MD5, then
//                   the unpacking (how the copy was hashed before)
//   HashWhileCopy   the daemon's copy that hashes what it copies (one read),
//                   then the unpacking
// The ratio of each daemon row to CurlUnzip is the install / curl+unzip ratio
// of this share. The archive: ORVALON_BENCH_MEDIUM_MIB MiB (default 256) of
// random bytes in 64 files beside 2048 small ones, deflated at level 1 by
// zip, written once; every run copies and unpacks into fresh paths, removed
// outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/foundation/toolbox_file.h"
#include "platform/temp_dir.h"
#include "platform/zip_archive.h"

namespace {

namespace fs = std::filesystem;

struct Medium {
  std::string folder;
  std::string archive;

  Medium() {
    if (platform::MakePrivateTemporaryFolder("install_copy_bench_", folder)) std::abort();
    const char* mib = std::getenv("ORVALON_BENCH_MEDIUM_MIB");
    const long total = mib != nullptr ? std::atol(mib) : 256;
    const std::string script =
        "set -e; cd '" + folder + "'; mkdir -p Medium/1/big Medium/1/small; "
        "for i in $(seq 1 64); do head -c $((" + std::to_string(total) +
        " * 16384)) /dev/urandom > Medium/1/big/f$i.bin; done; "
        "for i in $(seq 1 2048); do printf 'small %s\\n' $i > Medium/1/small/s$i.txt; done; "
        "zip -q -1 -r medium.zip Medium; rm -rf Medium";
    if (std::system(script.c_str()) != 0) std::abort();
    archive = folder + "/medium.zip";
  }
  ~Medium() { fs::remove_all(folder); }
};

Medium& Shared() {
  static Medium medium;
  return medium;
}

void Unpack(benchmark::State& state, const std::string& archive, const std::string& target) {
  platform::ZipReport report;
  if (platform::ExtractZipArchive(archive, target, platform::ZipLimits{}, report)) {
    state.SkipWithError(report.reason.c_str());
  }
}

void Clean(benchmark::State& state) {
  state.PauseTiming();
  fs::remove(Shared().folder + "/copy.zip");
  fs::remove_all(Shared().folder + "/target");
  state.ResumeTiming();
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(Shared().archive)));
}

void BM_CurlUnzip(benchmark::State& state) {
  const std::string& folder = Shared().folder;
  const std::string command = "curl -s -o '" + folder + "/copy.zip' 'file://" + Shared().archive + "' && unzip -q '" +
                              folder + "/copy.zip' -d '" + folder + "/target'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or unzip failed");
    Clean(state);
  }
  Finish(state);
}

// The daemon's share: its copy hashed in the same read, or (as before)
// read again for the hash; then the unpacking.
void DaemonShare(benchmark::State& state, bool hashWhileCopying) {
  const std::string& folder = Shared().folder;
  const std::string copy = folder + "/copy.zip";
  for (auto _ : state) {
    std::string hash;
    const bool copied = hashWhileCopying ? ToolBox::File::CopyAndHash(Shared().archive, copy, hash)
                                         : ToolBox::File::Copy(Shared().archive, copy) &&
                                               ToolBox::File::ComputeHash(copy, 1, hash);
    if (!copied) state.SkipWithError("copy failed");
    Unpack(state, copy, folder + "/target");
    Clean(state);
  }
  Finish(state);
}

void BM_CopyThenHash(benchmark::State& state) { DaemonShare(state, false); }
void BM_HashWhileCopy(benchmark::State& state) { DaemonShare(state, true); }

BENCHMARK(BM_CurlUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CopyThenHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_HashWhileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
