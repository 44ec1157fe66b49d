// The cookie store's look-up (QALSysGetCookie, request form): one host,
// "www.site0.test", that has three cookies, looked up in a store of 30
// cookies (10 domains) and in a full store (3000 cookies over 1000 domains),
// in the same run. A look-up is one hash probe per label suffix of the host,
// not a scan of the store, so the full store should cost about what the
// small one does: the run prints the ratio (aim: under 3x).
//
// Hostile shapes beside them:
// - a full store (3000 cookies, 12 on each of 250 domains) whose domains all
//   share the cookie key hash of the looked-up host's own domain. That hash
//   is a plain polynomial, so such names are easy to make, and one site can
//   plant cookies on as many of its own sub-domains. The store files cookies
//   under a keyed hash of the domain, so this shape costs what the same
//   shape of names without the common hash does ("SameShape": 250 domains of
//   eight random 12-letter labels; the run prints this ratio too, aim about
//   1x). The row "Unkeyed" is the reference that shows why: the same 3000
//   cookies in a hash set under the key hash, probed for the host's label
//   suffixes as a look-up did: the probe of the host's domain walks one
//   chain of 3000 cookies;
// - a host of 5000 labels (10 KB) in the full store: only its suffixes of at
//   most 255 bytes (a domain's bound) are probed; the rest of its cost (the
//   URL's parse) grows with the URL's length.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_cookie.h"
#include "Sysweld/KX0HTTP.m/qal_http_cookie_key_hash_test_support.h"
#include "Sysweld/KX0HTTP.m/qal_sys_cookie.h"
#include "Sysweld/KX0MT01.m/zyl_sys_hash_set.h"
#include "platform/temp_dir.h"

namespace {

constexpr const char* kHost = "https://www.site0.test/";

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
  static const std::vector<std::string> domains = cookie_testing::CollidingDomains(250);
  static const std::string url = "https://www." + domains.front() + "/";
  LookUp(state, domains, 12, url.c_str());
}
// Names of the colliding ones' shape (eight 12-letter labels, then
// "evil.test") without a common key hash.
std::vector<std::string> SameShapeDomains(std::size_t count) {
  std::mt19937 random(11);
  std::vector<std::string> domains;
  while (domains.size() < count) {
    std::string domain;
    for (int label = 0; label < 8; ++label) {
      for (int i = 0; i < 12; ++i) domain += static_cast<char>('a' + random() % 26);
      domain += '.';
    }
    domains.push_back(domain + "evil.test");
  }
  return domains;
}

void BM_LookUp_FullSameShape(benchmark::State& state) {
  static const std::vector<std::string> domains = SameShapeDomains(250);
  static const std::string url = "https://www." + domains.front() + "/";
  LookUp(state, domains, 12, url.c_str());
}

void BM_LookUp_FullLongHost(benchmark::State& state) {
  std::string url = "https://";
  for (int i = 0; i < 5000; ++i) url += "x.";
  url += "www.site0.test/";
  LookUp(state, Sites(1000), 3, url.c_str());
}

// The reference: the colliding cookies in a set under their key hash, probed
// for the host's label suffixes, each cookie of the chain compared by domain.
void BM_LookUp_FullOneKeyHashUnkeyed(benchmark::State& state) {
  const std::vector<std::string> domains = cookie_testing::CollidingDomains(250);
  ZYLSysHashSet set(
      53, [](const void* item) { return static_cast<const QALHttpCookie*>(item)->keyHash; },
      [](const void* item, const void* probe) {
        return static_cast<const QALHttpCookie*>(item)->SameIdentity(*static_cast<const QALHttpCookie*>(probe)) ? 1
                                                                                                                : 0;
      });
  std::vector<std::unique_ptr<QALHttpCookie>> cookies;
  for (const std::string& domain : domains) {
    const std::string url = "https://www." + domain + "/";
    for (int i = 0; i < 12; ++i) {
      const std::string line = "Set-Cookie: c" + std::to_string(i) + "=" + std::to_string(i) + "; Domain=" + domain;
      cookies.push_back(std::make_unique<QALHttpCookie>(std::string_view(url), std::string_view(line)));
      set.Insert(cookies.back().get());
    }
  }
  const std::string host = "www." + domains.front();
  std::vector<std::string> suffixes;
  for (std::size_t i = host.size() + 1; i-- > 0;) {
    if (i == 0 || (i < host.size() && host[i] == '.')) suffixes.push_back(i == 0 ? host : host.substr(i + 1));
  }
  state.counters["cookies"] = static_cast<double>(set.GetCount());
  for (auto _ : state) {
    std::size_t taken = 0;
    for (const std::string& suffix : suffixes) {
      for (void* item = set.FindByHash(QALHttpCookieKeyHash(suffix)); item != nullptr; item = set.FindNext(item)) {
        if (static_cast<const QALHttpCookie*>(item)->domain == suffix) ++taken;
      }
    }
    if (taken != 12) state.SkipWithError("unexpected cookies");
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LookUp_Small);
BENCHMARK(BM_LookUp_Full);
BENCHMARK(BM_LookUp_FullSameShape);
BENCHMARK(BM_LookUp_FullOneKeyHash);
BENCHMARK(BM_LookUp_FullOneKeyHashUnkeyed);
BENCHMARK(BM_LookUp_FullLongHost);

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
    if (small != nanoseconds_.end() && small->second > 0) {
      for (const auto& [name, time] : nanoseconds_) {
        if (name != small->first) Print(name, small->first);
      }
    }
    Print("BM_LookUp_FullOneKeyHash", "BM_LookUp_FullSameShape");
    Print("BM_LookUp_FullOneKeyHashUnkeyed", "BM_LookUp_FullSameShape");
  }

 private:
  void Print(const std::string& name, const std::string& reference) const {
    const auto time = nanoseconds_.find(name);
    const auto base = nanoseconds_.find(reference);
    if (time == nanoseconds_.end() || base == nanoseconds_.end() || base->second <= 0) return;
    std::printf("ratio %s / %s: %.2fx\n", name.c_str(), reference.c_str(), time->second / base->second);
  }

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
