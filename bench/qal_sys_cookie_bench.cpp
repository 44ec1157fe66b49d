// The cookie store's look-up (QALSysGetCookie, request form): one host,
// "www.site0.test", that has three cookies, looked up in a store of 30
// cookies (10 domains) and in a full store (3000 cookies over 1000 domains),
// in the same run. A look-up is one hash probe per label suffix of the host,
// not a scan of the store, so the full store should cost about what the
// small one does: the run prints the ratio (aim: under 3x).
//
// Not measured yet: a full store whose domains all share the key hash of
// the looked-up host (the key hash is a plain polynomial; one site can plant
// cookies on as many of its own sub-domains). A first version of that case
// did not finish within a minute; why is not analysed yet.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "platform/temp_dir.h"

namespace {

constexpr const char* kHost = "https://www.site0.test/";

// Fills the store: three cookies for each domain, from a host of it.
void Fill(const std::vector<std::string>& domains) {
  QALSysCookieMaster::ResetForTest();
  for (const std::string& domain : domains) {
    const std::string url = "https://www." + domain + "/";
    for (int i = 0; i < 3; ++i) {
      const std::string line = "c" + std::to_string(i) + "=" + std::to_string(i) + "; Domain=" + domain;
      QALSysSetCookie(url.c_str(), line.c_str(), kQALSysCookieFromDriver | kQALSysCookieNoCache);
    }
  }
}

std::vector<std::string> Sites(std::size_t count) {
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < count; ++i) domains.push_back("site" + std::to_string(i) + ".test");
  return domains;
}

void LookUp(benchmark::State& state, const std::vector<std::string>& domains, const char* url) {
  Fill(domains);
  std::string line;
  QALSysGetCookie(url, nullptr, &line, kQALSysCookieRequestForm | kQALSysCookieNoImport);
  if (line != "Cookie: c0=0; c1=1; c2=2\r\n") state.SkipWithError(("unexpected line: " + line).c_str());
  state.counters["cookies"] = static_cast<double>(QALSysCookieMaster::Count());
  for (auto _ : state) {
    QALSysGetCookie(url, nullptr, &line, kQALSysCookieRequestForm | kQALSysCookieNoImport);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookUp_Small(benchmark::State& state) { LookUp(state, Sites(10), kHost); }
void BM_LookUp_Full(benchmark::State& state) { LookUp(state, Sites(1000), kHost); }
BENCHMARK(BM_LookUp_Small);
BENCHMARK(BM_LookUp_Full);

// Keeps each run's time per look-up, then prints the ratios to the small store.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) nanoseconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const auto small = nanoseconds_.find("BM_LookUp_Small");
    if (small == nanoseconds_.end() || small->second <= 0) return;
    for (const auto& [name, time] : nanoseconds_) {
      if (name != small->first) std::printf("ratio %s / BM_LookUp_Small: %.2fx\n", name.c_str(), time / small->second);
    }
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // The store's first use loads the private cookie cache: a scratch one.
  std::string folder;
  if (platform::MakePrivateTemporaryFolder("cookie-bench-", folder)) return 1;
  setenv("QMB_TVX_TMP", folder.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
