// The cookie store's look-up (QALSysGetCookie, request form): one host,
// "www.site0.test", that has three cookies, looked up in a store of 30
// cookies (10 domains) and in a full store (3000 cookies over 1000 domains),
// in the same run. A look-up is one hash probe per label suffix of the host,
// not a scan of the store, so the full store should cost about what the
// small one does: the run prints the ratio (aim: under 3x).
//
// Hostile shape beside them: a full store (3000 cookies, 12 on each of 250
// domains) whose domains all share the key hash of the looked-up host's own
// domain. The key hash is a plain polynomial, so such names are easy to make,
// and one site can plant cookies on as many of its own sub-domains. Every
// look-up then walks the whole chain and compares the domains as text: its
// ratio shows that cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "platform/temp_dir.h"

namespace {

constexpr const char* kHost = "https://www.site0.test/";

// The running (32-bit) state of the key hash over `text`.
std::uint32_t RunningHash(const std::string& text) {
  std::uint32_t hash = 0;
  for (const char c : text) hash = hash * 37u + static_cast<std::uint32_t>(static_cast<signed char>(c));
  return hash;
}

// `count` (at most 256) domain names of one length and one key hash: two
// different labels of the same running hash, found by a birthday search
// (12 letters, so the hash wraps many times), are interchangeable blocks, so
// every sequence of eight of them collides (113 bytes: every byte hashed).
std::vector<std::string> CollidingDomains(std::size_t count) {
  std::mt19937 random(7);
  std::unordered_map<std::uint32_t, std::string> seen;
  std::string first;
  std::string second;
  while (first.empty()) {
    std::string label(12, 'a');
    for (char& c : label) c = static_cast<char>('a' + random() % 26);
    label += '.';
    auto [at, inserted] = seen.emplace(RunningHash(label), label);
    if (!inserted && at->second != label) {
      first = at->second;
      second = label;
    }
  }
  std::vector<std::string> domains;
  for (std::size_t n = 0; domains.size() < count; ++n) {
    std::string domain;
    for (int bit = 0; bit < 8; ++bit) domain += ((n >> bit) & 1) != 0 ? second : first;
    domains.push_back(domain + "evil.test");
  }
  return domains;
}

// Fills the store: `each` cookies for each domain, from a host of it.
void Fill(const std::vector<std::string>& domains, int each) {
  QALSysCookieMaster::ResetForTest();
  for (const std::string& domain : domains) {
    const std::string url = "https://www." + domain + "/";
    for (int i = 0; i < each; ++i) {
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

void LookUp(benchmark::State& state, const std::vector<std::string>& domains, int each, const char* url) {
  Fill(domains, each);
  std::string line;
  QALSysGetCookie(url, nullptr, &line, kQALSysCookieRequestForm | kQALSysCookieNoImport);
  std::string expected = "Cookie: ";
  for (int i = 0; i < each; ++i) expected += (i == 0 ? "c" : "; c") + std::to_string(i) + "=" + std::to_string(i);
  if (line != expected + "\r\n") state.SkipWithError(("unexpected line: " + line).c_str());
  state.counters["cookies"] = static_cast<double>(QALSysCookieMaster::Count());
  for (auto _ : state) {
    QALSysGetCookie(url, nullptr, &line, kQALSysCookieRequestForm | kQALSysCookieNoImport);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookUp_Small(benchmark::State& state) { LookUp(state, Sites(10), 3, kHost); }
void BM_LookUp_Full(benchmark::State& state) { LookUp(state, Sites(1000), 3, kHost); }
void BM_LookUp_FullOneKeyHash(benchmark::State& state) {
  static const std::vector<std::string> domains = CollidingDomains(250);
  static const std::string url = "https://www." + domains.front() + "/";
  LookUp(state, domains, 12, url.c_str());
}
BENCHMARK(BM_LookUp_Small);
BENCHMARK(BM_LookUp_Full);
BENCHMARK(BM_LookUp_FullOneKeyHash);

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
