// SHA-256 throughput on 256 MiB: ZYLInsSha256 next to a direct OpenSSL EVP
// loop over the same bytes, both fed in 64 KiB blocks (the media checker's
// stream reads) and in one call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/foundation/sha256.h"

namespace {

// Hashes one shared buffer in full per iteration, through ZYLInsSha256 or through OpenSSL. Both
// benchmarks take the step between updates as their argument and run the same loop, so 64 KiB
// gives 4096 updates and 256 MiB a single one. Data builds the buffer on its first call, which
// comes ahead of the timed loop, so filling it is not measured.
constexpr std::size_t kDataSize = std::size_t{256} << 20;
constexpr std::size_t kBlock = 65536;

const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(kDataSize);
    // The start value must not be zero: shifts and XORs keep zero at zero, and the buffer would be
    // all zeros.
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x);
    }
    return bytes;
  }();
  return data;
}

void BM_ZYLInsSha256(benchmark::State& state) {
  const auto& data = Data();
  const std::size_t step = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ZYLInsSha256 sha;
    for (std::size_t offset = 0; offset < data.size(); offset += step) {
      sha.Update(data.data() + offset, std::min(step, data.size() - offset));
    }
    benchmark::DoNotOptimize(sha.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_OpenSslEvp(benchmark::State& state) {
  const auto& data = Data();
  const std::size_t step = static_cast<std::size_t>(state.range(0));
  // Fetched once, so the algorithm look-up stays out of the timing; EVP_DigestInit_ex then
  // restarts the same context for each iteration.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md, nullptr);
    for (std::size_t offset = 0; offset < data.size(); offset += step) {
      EVP_DigestUpdate(context, data.data() + offset, std::min(step, data.size() - offset));
    }
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_ZYLInsSha256)->Arg(kBlock)->Arg(kDataSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEvp)->Arg(kBlock)->Arg(kDataSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
