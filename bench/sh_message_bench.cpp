// The hub's HTTP reading (SH protocol Receive with the message's Parse and
// the body read out) against Boost.Beast on the same bytes, for an ordinary
// request and for hostile shapes of the same size: 1 000 short header lines,
// one 100 KiB header line. Two references: Beast's parser alone (callbacks
// that only count) and Beast's parser building its own message (fields and
// body). Compare bytes per second: hostile shapes should cost about what
// ordinary input does.
#include <benchmark/benchmark.h>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sysweld/KX0MT.m/qal_sys_sh_protocol.h"
#include "Sysweld/KX0MT.m/qal_sys_sh_test_support.h"

namespace {

namespace http = boost::beast::http;

const std::string kOrdinaryHead =
    "POST /VqHub/Forward/api/v1/items?tenant=acme&lang=en HTTP/1.1\r\n"
    "Host: 127.0.0.1:48500\r\nConnection: keep-alive\r\nUser-Agent: Probe/4.2 (Linux x86_64)\r\n"
    "Accept: application/json, text/plain, */*\r\nAccept-Language: en-GB,en;q=0.9\r\n"
    "Content-Type: application/json; charset=utf-8\r\nCookie: session=0123456789abcdef; theme=dark\r\n";

// An ordinary request of `size` bytes: the usual header and a body.
std::string Ordinary(std::size_t size) {
  const std::size_t head = kOrdinaryHead.size() + std::string("Content-Length: 00000\r\n\r\n").size();
  const std::size_t body = size > head ? size - head : 0;
  char length[32];
  std::snprintf(length, sizeof length, "Content-Length: %05zu\r\n\r\n", body);
  return kOrdinaryHead + length + std::string(body, 'b');
}

std::string ShortHeaders(std::size_t count) {
  std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n";
  for (std::size_t i = 0; i < count; ++i) request += "X-" + std::to_string(i % 10) + ": v\r\n";
  return request + "\r\n";
}

std::string OneLongHeader(std::size_t size) {
  return "GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(size, 'v') + "\r\n\r\n";
}

// Reads as TCP on loopback would give them: 64 KiB at most.
std::vector<std::string> Reads(const std::string& bytes) {
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < bytes.size(); at += 65536) reads.push_back(bytes.substr(at, 65536));
  return reads;
}

void ShReceive(benchmark::State& state, const std::string& bytes) {
  const std::vector<std::string> reads = Reads(bytes);
  for (auto _ : state) {
    QALSysSHScriptedSocket socket(&reads);
    auto* protocol = new QALSysSHProtocol();
    socket.SetExternalProtocol(protocol);
    protocol->Release();
    void* received = nullptr;
    int protocolError = 0;
    if (socket.ReceiveWithProtocol(received, protocolError) != kQALSockOk || received == nullptr) {
      state.SkipWithError("not read");
      break;
    }
    std::unique_ptr<QALSysHTTPRequest> message(static_cast<QALSysHTTPRequest*>(received));
    void* piece = nullptr;
    std::size_t length = 0;
    while (message->Receive(&socket, &piece, 0, &length) == 0 && piece != nullptr) std::free(piece);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Beast's parser with callbacks that only count: the framing work alone.
class CountingParser final : public http::basic_parser<true> {
 public:
  std::size_t fields = 0;
  std::size_t bodyBytes = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view, string_view, error_code&) override { ++fields; }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Beast's `Parser` over the same bytes once per iteration; `keep` takes
// what it built, so the work cannot be left out.
template <class Parser, class Keep>
void BeastParse(benchmark::State& state, const std::string& bytes, Keep keep) {
  for (auto _ : state) {
    Parser parser;
    parser.header_limit(131072);
    parser.body_limit(131072);
    parser.eager(true);
    boost::beast::error_code ec;
    try {
      parser.put(boost::asio::buffer(bytes), ec);
    } catch (const std::length_error&) {
      // Beast's own message keeps a field of at most 64 KiB.
      state.SkipWithError("a field too long for Beast's message");
      break;
    }
    if (ec || !parser.is_done()) {
      state.SkipWithError("not parsed");
      break;
    }
    keep(parser);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BeastAlone(benchmark::State& state, const std::string& bytes) {
  BeastParse<CountingParser>(state, bytes, [](CountingParser& parser) { benchmark::DoNotOptimize(parser.fields); });
}

// Beast's parser building the message it reads (fields and body in a
// request object): what the hub's message object is made for.
void BeastMessage(benchmark::State& state, const std::string& bytes) {
  using MessageParser = http::request_parser<http::string_body>;
  BeastParse<MessageParser>(state, bytes, [](MessageParser& parser) {
    auto message = parser.release();
    benchmark::DoNotOptimize(message);
  });
}

const std::string kOrdinary1K = Ordinary(1024);
const std::string kShort1000 = ShortHeaders(1000);
const std::string kOrdinaryShortSize = Ordinary(kShort1000.size());
const std::string kLong100K = OneLongHeader(100 * 1024);
const std::string kOrdinaryLongSize = Ordinary(kLong100K.size());

}  // namespace

BENCHMARK_CAPTURE(ShReceive, Ordinary1KiB, kOrdinary1K);
BENCHMARK_CAPTURE(BeastAlone, Ordinary1KiB, kOrdinary1K);
BENCHMARK_CAPTURE(BeastMessage, Ordinary1KiB, kOrdinary1K);
BENCHMARK_CAPTURE(ShReceive, OrdinarySameSizeAs1000Headers, kOrdinaryShortSize);
BENCHMARK_CAPTURE(BeastAlone, OrdinarySameSizeAs1000Headers, kOrdinaryShortSize);
BENCHMARK_CAPTURE(BeastMessage, OrdinarySameSizeAs1000Headers, kOrdinaryShortSize);
BENCHMARK_CAPTURE(ShReceive, Hostile1000ShortHeaders, kShort1000);
BENCHMARK_CAPTURE(BeastAlone, Hostile1000ShortHeaders, kShort1000);
BENCHMARK_CAPTURE(BeastMessage, Hostile1000ShortHeaders, kShort1000);
BENCHMARK_CAPTURE(ShReceive, OrdinarySameSizeAs100KiBHeader, kOrdinaryLongSize);
BENCHMARK_CAPTURE(BeastAlone, OrdinarySameSizeAs100KiBHeader, kOrdinaryLongSize);
BENCHMARK_CAPTURE(BeastMessage, OrdinarySameSizeAs100KiBHeader, kOrdinaryLongSize);
BENCHMARK_CAPTURE(ShReceive, HostileOne100KiBHeader, kLong100K);
BENCHMARK_CAPTURE(BeastAlone, HostileOne100KiBHeader, kLong100K);
BENCHMARK_CAPTURE(BeastMessage, HostileOne100KiBHeader, kLong100K);

BENCHMARK_MAIN();
