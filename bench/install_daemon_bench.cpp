// A whole installation through the real daemon beside the standard tools, on
// one medium in one run:
//   daemon      curl sends "installMedia" to Orvalon (console test mode); its
//               helper (the fake helper program) looks the medium up at the
//               platform's HTTPS stand-in and downloads it; the daemon copies
//               and hashes it into its strongbox, unpacks it, checks its
//               signatures and manifest and runs its installer; the answer
//               ends the timing
//   curl+unzip  curl -o of the same archive from the same stand-in, then
//               unzip -q of it
// The runs alternate (reference first), so a change of the machine's load
// touches both. Prints each run, the best and the median of each row, their
// ratio and the load average before and after. The medium:
// ORVALON_BENCH_MEDIUM_MIB MiB (default 1024) of random bytes stored in one
// file beside the installer; ORVALON_BENCH_RUNS runs of each (default 3).
// The daemon logs at the tests' level (debug), as in the installation tests.
// Build it in a Release build folder (it needs the test programs of that
// build) and run it as root:
//   build-rel/install_daemon_bench
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/functions/function_daemon_test_support.h"
#include "launcher/install/install_daemon_test_support.h"
#include "launcher/install/install_medium_test_support.h"
#include "launcher/web/service_standin_test_support.h"

namespace {

namespace fs = std::filesystem;

long FromEnvironment(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atol(value) > 0 ? std::atol(value) : fallback;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class InstallBench : public install_test::InstallDaemonFixture {};

double SecondsOf(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

TEST_F(InstallBench, WholeInstallAgainstCurlAndUnzip) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(FromEnvironment("ORVALON_BENCH_MEDIUM_MIB", 1024)) << 20;
  const long runs = FromEnvironment("ORVALON_BENCH_RUNS", 3);
  const std::string archive = media_->Make("product", install_test::Fault::kNone, bytes);
  const std::uintmax_t archiveBytes = fs::file_size(archive);
  const std::string reference = root_ + "/reference";
  const std::string key = store_->Root() + install_test::kProductKey;
  const std::string load = LoadAverage();
  std::vector<double> daemon;
  std::vector<double> tools;
  for (long run = 0; run < runs; ++run) {
    fs::remove_all(reference);
    fs::create_directories(reference);
    const std::string curlUnzip =
        "curl -s -S -f --cacert " + http_test::Quote(service_->CaFile()) + " --connect-to ::" + service_->Address() +
        " -o " + http_test::Quote(reference + "/product.zip") + " https://media.quorvane.com/files/product.zip" +
        " && unzip -q " + http_test::Quote(reference + "/product.zip") + " -d " + http_test::Quote(reference + "/x");
    tools.push_back(SecondsOf([&] { return std::system(curlUnzip.c_str()) == 0; }));
    fs::remove_all(reference);
    fs::remove_all(key);
    int code = -1;
    daemon.push_back(SecondsOf([&] {
      code = Call("installMedia", install_test::kInstallRequest).code;
      return code == 0;
    }));
    ASSERT_EQ(code, 0) << "the installation failed; its log: " << LogText().substr(0, 4000);
    std::printf("run %ld: curl+unzip %.2f s, daemon %.2f s\n", run + 1, tools.back(), daemon.back());
    std::fflush(stdout);
    ASSERT_GT(tools.back(), 0) << "curl or unzip failed";
  }
  const double bestDaemon = *std::min_element(daemon.begin(), daemon.end());
  const double bestTools = *std::min_element(tools.begin(), tools.end());
  std::printf("medium: %.1f MiB archive (%llu MiB of random bytes stored), %ld runs each\n",
              static_cast<double>(archiveBytes) / (1 << 20), static_cast<unsigned long long>(bytes >> 20), runs);
  std::printf("load average: %s before, %s after (%u cores)\n", load.c_str(), LoadAverage().c_str(),
              std::thread::hardware_concurrency());
  std::printf("%-12s %10s %10s\n", "row", "best s", "median s");
  std::printf("%-12s %10.2f %10.2f\n", "curl+unzip", bestTools, Median(tools));
  std::printf("%-12s %10.2f %10.2f\n", "daemon", bestDaemon, Median(daemon));
  std::printf("ratio daemon / curl+unzip: best %.2f, median %.2f\n", bestDaemon / bestTools,
              Median(daemon) / Median(tools));
}

}  // namespace
