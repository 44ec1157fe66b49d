// The HTTP client's side of bench/http_client_bench.sh: sequential GETs on
// one kept-alive connection (QALHttpClient with the driver the environment
// chooses, or one reused libcurl easy handle as the reference), and a
// download into a file with DownloadEx in step mode (the helper's loop).
//
//   http_client_bench rps-client URL SECONDS
//   http_client_bench rps-curl URL SECONDS
//   http_client_bench download-client URL FILE
//   http_client_bench seams
//   http_client_bench chunks CHUNK_SIZE MIB
//
// Each prints one line of figures: "rps= p50_us= p99_us= requests=" or
// "seconds= bytes= peak_rss_kib=". A failed request ends the run with status 1.
// For https, ZYLLD_HTTP_CA_FILE names the CA the server's certificate comes
// from: libcurl's reference trusts it, and the client's layer reads it when
// the build has the test seams ("seams" answers "yes" or "no").
// "chunks" decodes a chunked body of about MIB MiB on the wire, in chunks of
// CHUNK_SIZE bytes, through the socket driver's socket over a socket pair
// (the header reader, then the chunk decoder in step mode, as the download
// worker reads): "seconds= wire_bytes= body_bytes=". Small chunks are the
// hostile shape of the same wire size.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Sysweld/KX0HTTP.m/qal_http_client.h"
#include "Sysweld/KX0HTTP.m/qal_http_driver_base.h"
#include "Sysweld/KX0HTTP.m/qal_http_sock.h"
#include "Sysweld/KX0HTTP.m/qal_http_workers.h"
#include "platform/http_client_curl.h"
#include "platform/tcp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Runs `request` (true on success) for `seconds` and prints the figures.
template <class Request>
int RequestsPerSecond(double seconds, Request request) {
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    const Clock::time_point before = Clock::now();
    if (!request()) {
      std::fprintf(stderr, "request %zu failed\n", latencies.size() + 1);
      return 1;
    }
    latencies.push_back(Micros(Clock::now() - before));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  std::printf("rps=%.0f p50_us=%.1f p99_us=%.1f requests=%zu\n", latencies.size() / elapsed, at(0.50), at(0.99),
              latencies.size());
  return 0;
}

std::size_t CountBytes(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

int CurlRequests(const char* url, double seconds) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  std::size_t bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CountBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  if (const char* ca = std::getenv("ZYLLD_HTTP_CA_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
  const int status = RequestsPerSecond(seconds, [&] {
    long code = 0;
    return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
           code == 200;
  });
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  return status;
}

int ClientRequests(const char* url, double seconds) {
  QALHttpClient client("http_client_bench", 1, 1);
  return RequestsPerSecond(seconds, [&] {
    void* body = nullptr;
    int length = 0;
    int keepAlive = 0;
    const ZYLSysResult result = client.Get(url, 0, &body, &length, &keepAlive);
    std::free(body);
    return result == 0 && length > 0;
  });
}

int ClientDownload(const char* url, const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  QALHttpClient client("http_client_bench", 1, 1);
  const Clock::time_point start = Clock::now();
  std::uint64_t total = 0;
  ZYLSysResult result = client.OpenRequest("GET", url, 0, nullptr);
  if (result == 0) result = client.SendRequest(nullptr, 0);
  for (int done = 0; result == 0 && done == 0;) {
    std::size_t length = 0;
    char* piece = nullptr;
    result = client.DownloadEx(kQALHttpStepMode, &length, &piece, &done);
    if (piece != nullptr && std::fwrite(piece, 1, length, file) != length) result = -1;
    total += length;
    std::free(piece);
  }
  std::fclose(file);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (result != 0) {
    std::fprintf(stderr, "download failed: 0x%x after %llu bytes\n", static_cast<unsigned>(result),
                 static_cast<unsigned long long>(total));
    return 1;
  }
  std::printf("seconds=%.3f bytes=%llu peak_rss_kib=%ld\n", elapsed, static_cast<unsigned long long>(total),
              usage.ru_maxrss);
  return 0;
}

int DecodeChunks(std::size_t chunkSize, std::size_t mib) {
  if (chunkSize == 0) return 2;
  // The wire: an answer header, chunks of chunkSize bytes up to about `mib`
  // MiB, the last chunk.
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char head[32];
  const int headLength = std::snprintf(head, sizeof head, "%zx\r\n", chunkSize);
  const std::string chunk = std::string(head, static_cast<std::size_t>(headLength)) + std::string(chunkSize, 'c') + "\r\n";
  std::size_t body = 0;
  while (wire.size() + chunk.size() <= mib << 20) {
    wire += chunk;
    body += chunkSize;
  }
  wire += "0\r\n\r\n";
  platform::UniqueFd reader;
  platform::UniqueFd writer;
  if (platform::TcpSocketPair(reader, writer)) return 1;
  const Clock::time_point start = Clock::now();
  std::thread feeder([&] {
    platform::TcpSendAll(writer.Get(), wire.data(), wire.size(), std::nullopt);
  });
  std::size_t got = 0;
  ZYLSysResult result = 0;
  {
    QALHttpSock sock(1);
    sock.Adopt(std::move(reader), "bench", 80);
    char* header = nullptr;
    std::size_t headerLength = 0;
    if (sock.GetResponseHeader(header, headerLength) <= 0) result = -1;
    std::free(header);
    std::vector<char> block(kQALHttpBlockSize + 1);
    while (result == 0) {
      std::size_t length = kQALHttpBlockSize;
      result = sock.AnalyseChunks(block.data(), length, kQALHttpStepMode);
      if (result != 0 || length == 0) break;
      got += length;
    }
  }
  feeder.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (result != 0 || got != body) {
    std::fprintf(stderr, "chunks: 0x%x after %zu of %zu bytes\n", static_cast<unsigned>(result), got, body);
    return 1;
  }
  std::printf("seconds=%.3f wire_bytes=%zu body_bytes=%zu\n", elapsed, wire.size(), got);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "rps-client") == 0) return ClientRequests(argv[2], std::atof(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "rps-curl") == 0) return CurlRequests(argv[2], std::atof(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "download-client") == 0) return ClientDownload(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "seams") == 0) {
    std::printf("%s\n", platform::HttpTestSeamsCompiled() ? "yes" : "no");
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "chunks") == 0) {
    return DecodeChunks(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr,
               "usage: %s rps-client|rps-curl URL SECONDS | download-client URL FILE | seams | chunks CHUNK_SIZE MIB\n",
               argv[0]);
  return 2;
}
