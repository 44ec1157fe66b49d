// Cost of a trace line next to the least any flushed log line costs, in the
// same run: a line through a tracer to a trace file (format, prefix with time
// and thread, header, one write per line) against formatting the same line
// with snprintf and writing it with one write; and a line into the mapped
// ring against formatting it and copying it into memory. The ratios show the
// facility's own overhead; the ring needs no system call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Sysweld/QALSysTS00.m/zyl_sys_trace.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_trace_manager.h"
#include "platform/environment.h"
#include "platform/temp_dir.h"
#include "platform/thread_identity.h"
#include "platform/trace_file.h"

namespace {

// A private folder for the benchmark's files, removed at the end.
struct BenchFolder {
  BenchFolder() {
    if (platform::MakePrivateTemporaryFolder("zyl-trace-bench-", path)) std::abort();
    platform::SetEnvironmentVariable("QALTraceDir", path);
  }
  ~BenchFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

BenchFolder& Folder() {
  static BenchFolder folder;
  return folder;
}

// The reference: the same line as the tracer writes, formatted by hand.
int FormatReference(char* line, std::size_t size, int i) {
  const std::time_t now = std::time(nullptr);
  std::tm calendar{};
  gmtime_r(&now, &calendar);
  return std::snprintf(line, size, "[I][%d-%02d-%02dT%02d:%02d:%02d.%03dZ][BENCH][%016llX] request %d done in %d ms\n",
                       calendar.tm_year + 1900, calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour,
                       calendar.tm_min, calendar.tm_sec, 0,
                       static_cast<unsigned long long>(platform::CurrentThreadId()), i, 12);
}

// Lines through a tracer bound to the output the configuration names.
void TraceLines(benchmark::State& state, const char* configuration) {
  Folder();
  ZYLSysTraceManager manager;
  manager.Configure(configuration, nullptr);
  ZYLSysTracer tracer(manager, "BENCH");
  int i = 0;
  for (auto _ : state) {
    if (tracer.Print("request %d done in %d ms", i++, 12) != 0) state.SkipWithError("trace failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TraceLineToFile(benchmark::State& state) { TraceLines(state, "-f bench.txt BENCH"); }
BENCHMARK(BM_TraceLineToFile);

void BM_ReferenceLineToFile(benchmark::State& state) {
  platform::AppendFile file;
  if (platform::AppendFile::Open(Folder().path + "/reference.txt", true, file)) state.SkipWithError("open failed");
  char line[512];
  int i = 0;
  for (auto _ : state) {
    const int length = FormatReference(line, sizeof line, i++);
    if (file.WriteAll(line, static_cast<std::size_t>(length))) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLineToFile);

void BM_TraceLineToRing(benchmark::State& state) { TraceLines(state, "-f ring.bin -m8192 BENCH"); }
BENCHMARK(BM_TraceLineToRing);

void BM_ReferenceLineToMemory(benchmark::State& state) {
  std::unique_ptr<char[]> ring(new char[8192]);
  std::size_t position = 0;
  char line[512];
  int i = 0;
  for (auto _ : state) {
    // Copied as the ring copies: at most two pieces, up to the end of the
    // ring and from its start, each with memcpy.
    std::size_t length = static_cast<std::size_t>(FormatReference(line, sizeof line, i++));
    const char* from = line;
    while (length > 0) {
      const std::size_t piece = std::min(length, std::size_t{8192} - position);
      std::memcpy(ring.get() + position, from, piece);
      from += piece;
      length -= piece;
      position = position + piece == 8192 ? 0 : position + piece;
    }
    benchmark::DoNotOptimize(ring.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceLineToMemory);

}  // namespace

BENCHMARK_MAIN();
