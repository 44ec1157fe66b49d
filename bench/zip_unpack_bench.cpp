// Unpacking of untrusted zip archives (platform::ExtractZipArchive): an
// ordinary medium's shape beside hostile name shapes of the same archive
// size, all within the entry caps:
//   Ordinary      4096 files of 2 KiB in 64 folders, 3 deep
//   DeepUnique    4096 files each in a chain of 60 folders of its own
//                 (241 000 folders, within the caps)
//   DeepShared    4096 files 60 deep in one shared chain of folders
//   DeepMany      65536 entries 64 deep in one shared chain of folders: four
//                 million folder look-ups, within the caps
// The archives are written once with libarchive (stored, so their sizes are
// alike); each run unpacks into a fresh folder, removed outside the timing.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "platform/zip_archive.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::size_t size;
};

// Writes a stored zip of the entries' files (bodies of the given sizes).
void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_zip_set_compression_store(writer);
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) std::abort();
  std::string body;
  for (const Entry& e : entries) {
    body.assign(e.size, 'b');
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.size));
    archive_write_header(writer, entry);
    archive_write_data(writer, body.data(), body.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

std::string Chain(int depth, const std::string& segment) {
  std::string chain;
  for (int i = 0; i < depth; ++i) chain += segment + "/";
  return chain;
}

struct Archives {
  std::string folder;
  std::string ordinary, deepUnique, deepShared, deepMany;

  Archives() {
    if (platform::MakePrivateTemporaryFolder("zip_unpack_bench_", folder)) std::abort();
    std::vector<Entry> entries;
    for (int i = 0; i < 4096; ++i) {
      entries.push_back({"Medium/1/d" + std::to_string(i % 64) + "/file" + std::to_string(i) + ".bin", 2048});
    }
    ordinary = folder + "/ordinary.zip";
    WriteZip(ordinary, entries);
    const auto size = fs::file_size(ordinary);
    // The same count of entries with long names: the bodies are shortened so
    // that the archive keeps the ordinary one's size.
    const auto Matched = [&](const std::string& path, const std::vector<std::string>& names) {
      std::size_t nameBytes = 0;
      for (const auto& n : names) nameBytes += 2 * n.size();
      std::size_t overhead = nameBytes + names.size() * 200;
      const std::size_t body = size > overhead ? (size - overhead) / names.size() : 0;
      std::vector<Entry> list;
      for (const auto& n : names) list.push_back({n, body});
      WriteZip(path, list);
    };
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i) names.push_back("Medium/u" + std::to_string(i) + "/" + Chain(58, "d") + "f");
    deepUnique = folder + "/deep_unique.zip";
    Matched(deepUnique, names);
    names.clear();
    for (int i = 0; i < 4096; ++i) names.push_back("Medium/" + Chain(59, "d") + "f" + std::to_string(i));
    deepShared = folder + "/deep_shared.zip";
    Matched(deepShared, names);
    std::vector<Entry> many;
    for (int i = 0; i < 65536; ++i) many.push_back({Chain(63, "d") + "f" + std::to_string(i), 0});
    deepMany = folder + "/deep_many.zip";
    WriteZip(deepMany, many);
  }
  ~Archives() { fs::remove_all(folder); }
};

Archives& Shared() {
  static Archives archives;
  return archives;
}

void Unpack(benchmark::State& state, const std::string& archive, bool refused) {
  const std::string target = Shared().folder + "/target";
  for (auto _ : state) {
    platform::ZipReport report;
    const platform::Error error = platform::ExtractZipArchive(archive, target, platform::ZipLimits{}, report);
    if (static_cast<bool>(error) != refused) state.SkipWithError(report.reason.c_str());
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
}

void BM_Ordinary(benchmark::State& state) { Unpack(state, Shared().ordinary, false); }
void BM_DeepUnique(benchmark::State& state) { Unpack(state, Shared().deepUnique, false); }
void BM_DeepShared(benchmark::State& state) { Unpack(state, Shared().deepShared, false); }
void BM_DeepMany(benchmark::State& state) { Unpack(state, Shared().deepMany, false); }

BENCHMARK(BM_Ordinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepUnique)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepShared)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepMany)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
