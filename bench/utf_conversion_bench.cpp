// UTF-8 <-> UTF-16 conversion throughput of the framework's codecs next to
// glibc's iconv (the reference), in the same run, on 1 MiB of ASCII text, of
// mixed European text (mostly ASCII with accented letters) and of CJK text
// (three-byte sequences). Bytes per second count the UTF-8 side. Hostile
// input of the same size (every sequence ill-formed) shows that replacing
// costs no more than decoding.
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"

namespace {

// Converts a text picked by the benchmark's argument, with the framework's codec or with iconv, in
// either direction. Inputs and output buffers are made ahead of the timed loop and reused, so an
// iteration measures conversion and not allocation. The UTF-16 inputs come from AsUTF16, so both
// codecs read the same units.
constexpr std::size_t kTextBytes = 1 << 20;
// The explicit byte order matches char16_t in memory. Plain UTF-16 would make glibc write a byte
// order mark first, and for ASCII the output buffer has no room for an extra unit.
constexpr const char* kUTF16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

std::string Repeat(const std::string& piece) {
  std::string text;
  // Only whole pieces are added, so no sequence is cut at the end and the text may fall short of 1
  // MiB: a 10-byte piece goes in 104857 times, for 1048570 bytes. The piece must not be empty, or
  // the loop would not end.
  while (text.size() + piece.size() <= kTextBytes) {
    text += piece;
  }
  return text;
}

const std::string& Text(int kind) {
  static const std::string ascii =
      Repeat("The quick brown fox jumps over the lazy dog; 0123456789 path/to/file.txt\n");
  // The literals are split where a hex digit follows an escape: \xBC and then b would be read as
  // one longer escape.
  static const std::string european = Repeat(
      "D\xC3\xA9j\xC3\xA0 vu: na\xC3\xAFve caf\xC3\xA9s, \xC3\xBC" "ber Stra\xC3\x9F" "en, "
      "\xC3\xA5r \xC3\xB8l \xC5\x82\xC3\xB3" "d\xC5\xBA, 10 \xE2\x82\xAC.\n");
  static const std::string cjk = Repeat(
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80\x81"
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xE3\x80\x82\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4");
  static const std::string hostile = Repeat("\xC0\xAF\xE2\x82\x41\xED\xA0\x80\xFF\x80");
  switch (kind) {
    case 0:
      return ascii;
    case 1:
      return european;
    case 2:
      return cjk;
    default:
      return hostile;
  }
}

const char* KindName(int kind) {
  static const char* const names[] = {"ascii", "european", "cjk", "ill-formed"};
  // The names follow the order of the cases in Text; kind must be 0 to 3, which the registered
  // ranges keep.
  return names[kind];
}

std::u16string AsUTF16(const std::string& utf8) {
  // One unit per byte is enough for valid text: sequences of one to three bytes give one unit,
  // four bytes give two. The returned end pointer then sets the real length.
  std::u16string units(utf8.size(), u'\0');
  units.resize(static_cast<std::size_t>(ZYLSysUTF8ToUTF16(utf8.data(), utf8.data() + utf8.size(), units.data()) -
                                        units.data()));
  return units;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {
    if (m_cd == reinterpret_cast<iconv_t>(-1)) {
      // Throwing here means the destructor does not run, so iconv_close never gets the failed
      // descriptor.
      throw std::runtime_error("iconv_open");
    }
  }
  ~Iconv() { iconv_close(m_cd); }
  // Converts the whole input; answers the bytes written.
  std::size_t Run(const void* input, std::size_t inputBytes, void* output, std::size_t outputBytes) {
    // Puts the descriptor back in its initial state, so nothing carries over from the previous
    // run.
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(static_cast<const char*>(input));
    char* out = static_cast<char*>(output);
    std::size_t inLeft = inputBytes;
    std::size_t outLeft = outputBytes;
    iconv(m_cd, &in, &inLeft, &out, &outLeft);
    return outputBytes - outLeft;
  }

 private:
  iconv_t m_cd;
};

void OursUTF8ToUTF16(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::u16string out(text.size(), u'\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZYLSysUTF8ToUTF16(text.data(), text.data() + text.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

void IconvUTF8ToUTF16(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  std::u16string out(text.size(), u'\0');
  Iconv cd(kUTF16, "UTF-8");
  for (auto _ : state) {
    benchmark::DoNotOptimize(cd.Run(text.data(), text.size(), out.data(), out.size() * sizeof(char16_t)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

void OursUTF16ToUTF8(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  const std::u16string units = AsUTF16(text);
  // A unit outside a surrogate pair takes at most three bytes, and a pair takes four for its two
  // units.
  std::string out(units.size() * 3, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZYLSysUTF16ToUTF8(units.data(), units.data() + units.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

void IconvUTF16ToUTF8(benchmark::State& state) {
  const std::string& text = Text(static_cast<int>(state.range(0)));
  const std::u16string units = AsUTF16(text);
  std::string out(units.size() * 3, '\0');
  Iconv cd("UTF-8", kUTF16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cd.Run(units.data(), units.size() * sizeof(char16_t), out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

// iconv stops at the first ill-formed byte, so it is measured on valid text only.
BENCHMARK(OursUTF8ToUTF16)->DenseRange(0, 3);
BENCHMARK(IconvUTF8ToUTF16)->DenseRange(0, 2);
// Ill-formed text is measured from UTF-8 to UTF-16 only.
BENCHMARK(OursUTF16ToUTF8)->DenseRange(0, 2);
BENCHMARK(IconvUTF16ToUTF8)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
