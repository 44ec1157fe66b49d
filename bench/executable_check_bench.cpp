// The executable check's cost at each start of a product (it reads the
// system's program folders and the headers of the listed programs there on
// every call), for the programs a page names: an ordinary program, a script
// of the installation's own interpreter, and near-copies of listed programs
// known by their build-id (node, 99 MB, its last byte changed) or, their
// build-id changed too, only by their code (dash, python3, node). The
// references in the same run: listing the system's program folders, which
// the check did before it knew programs by their code, and reading the
// named program once from end to end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/core/logger.h"
#include "launcher/functions/executable_check.h"
#include "platform/file_system.h"
#include "platform/program_code.h"

namespace {

namespace fs = std::filesystem;

// An installation's osds root in a temporary folder, with its programs.
class Installation {
 public:
  Installation() {
    std::string pattern = (fs::temp_directory_path() / "exechkbenchXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    root_ = folder_ + "/linux_x64";
    bin_ = root_ + "/code/bin/";
    fs::create_directories(bin_);
    Copy("/usr/bin/ls", bin_ + "app", -1, false);
    Copy("/usr/bin/ls", folder_ + "/runner", -1, false);
    std::ofstream(bin_ + "tool") << "#!" << folder_ << "/runner\n";
    fs::permissions(bin_ + "tool", fs::perms(0755));
    Copy("/usr/bin/node", bin_ + "node-byte", 0, false);
    Copy("/usr/bin/dash", bin_ + "dash-code", 0, true);
    Copy("/usr/bin/python3", bin_ + "python3-code", 0, true);
    Copy("/usr/bin/node", bin_ + "node-code", 0, true);
  }
  ~Installation() { fs::remove_all(folder_); }

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return bin_ + name; }
  bool Has(const std::string& name) const { return fs::exists(bin_ + name); }

 private:
  // A copy of `from`, its last byte changed unless `last` is -1, and with
  // `otherBuild` the first byte of its build-id too.
  static void Copy(const std::string& from, const std::string& to, int last, bool otherBuild) {
    if (!fs::exists(from)) return;
    const std::string source = fs::canonical(from).string();
    fs::copy_file(source, to);
    fs::permissions(to, fs::perms(0755));
    std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
    if (last != -1) Flip(file, static_cast<std::streamoff>(fs::file_size(to) - 1));
    if (otherBuild) {
      platform::RegularFile program;
      platform::ProgramCode code;
      if (platform::RegularFile::OpenForReading(source, program) || !platform::ReadProgramCode(program, code) ||
          code.buildId.empty()) {
        return;
      }
      // The build-id's bytes are found where they lie in the file.
      std::ifstream in(source, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t at = bytes.find(code.buildId);
      if (at != std::string::npos) Flip(file, static_cast<std::streamoff>(at));
    }
  }
  static void Flip(std::fstream& file, std::streamoff at) {
    file.seekg(at);
    const char byte = static_cast<char>(file.get());
    file.seekp(at);
    file.put(static_cast<char>(byte ^ 0x5a));
  }

  std::string folder_;
  std::string root_;
  std::string bin_;
};

const Installation& TheInstallation() {
  static const Installation installation;
  return installation;
}

const char* const kNames[] = {"app", "tool", "node-byte", "dash-code", "python3-code", "node-code"};

// The program the benchmark's argument names, as its label; empty (and the
// benchmark skipped) when this machine has no such program.
std::string NamedProgram(benchmark::State& state) {
  const std::string name = kNames[state.range(0)];
  state.SetLabel(name);
  if (TheInstallation().Has(name)) return name;
  state.SkipWithError("no such program on this machine");
  return "";
}

void BM_IsValidExe(benchmark::State& state) {
  const Installation& installation = TheInstallation();
  const std::string name = NamedProgram(state);
  if (name.empty()) return;
  const int expected = name == "app" || name == "tool" ? 0 : FunctionalCore::kExeDenied;
  for (auto _ : state) {
    std::string path;
    const int code = FunctionalCore::IsValidExe(name, installation.Root(), path, false);
    if (code != expected) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(path);
  }
}
BENCHMARK(BM_IsValidExe)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Reference: the listing of the system's program folders alone.
void BM_ListSystemFolders(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t count = 0;
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin", "/sbin", "/lib64", "/usr/lib64",
                               "/lib", "/usr/lib"}) {
      std::vector<std::string> names;
      if (!platform::ListDirectory(folder, names)) count += names.size();
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_ListSystemFolders)->Unit(benchmark::kMillisecond);

// Reference: one read of the named program from end to end.
void BM_ReadProgram(benchmark::State& state) {
  const Installation& installation = TheInstallation();
  const std::string name = NamedProgram(state);
  if (name.empty()) return;
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    platform::RegularFile file;
    if (platform::RegularFile::OpenForReading(installation.Path(name), file)) state.SkipWithError("cannot open");
    std::size_t total = 0;
    for (std::size_t got = 1; got != 0; total += got) {
      if (file.Read(buffer.data(), buffer.size(), got)) break;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadProgram)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The check's lines are not what is measured.
  Logger::SetStdOutLevel(1000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
