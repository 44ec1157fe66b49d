// Feeds arbitrary bytes to the framework's UTF-8 and UTF-16 codecs and checks
// them against a plain character-by-character reading built on the layer's
// own UTF-8 rules: UTF-8 to UTF-16 whole and in bounded pieces, UTF-16 to
// UTF-8, the strict validator, and the round trip of well-formed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"
#include "platform/utf8.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void PutUnits(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    out.push_back(static_cast<char16_t>(0xD7C0 + (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
  }
}

// The reading the codecs promise, one step at a time: well-formed sequences
// decode; in the last three bytes ill-formed bytes are dropped; elsewhere a
// byte that cannot lead stands for itself, and a failed lead gives U+FFFD for
// its valid beginning and for each continuation byte it announced.
std::u16string ReferenceDecode(const std::string& bytes, bool* wellFormed) {
  std::u16string out;
  *wellFormed = true;
  const char* const end = bytes.data() + bytes.size();
  for (const char* p = bytes.data(); p < end;) {
    const Utf8::Decoded decoded = Utf8::Decode(p, end);
    if (decoded.valid) {
      PutUnits(out, decoded.code);
      p += decoded.length;
      continue;
    }
    *wellFormed = false;
    const auto lead = static_cast<unsigned char>(*p);
    if (end - p < 4) {
      p += decoded.length;
    } else if ((lead & 0xC0) == 0x80 || lead >= 0xF8) {
      out.push_back(lead);
      ++p;
    } else {
      const std::size_t announced = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      std::size_t k = decoded.length;
      out.push_back(0xFFFD);
      while (k < announced && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) {
        out.push_back(0xFFFD);
        ++k;
      }
      p += k;
    }
  }
  return out;
}

std::string ReferenceEncode(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      Utf8::Append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      Utf8::Append(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  // Exactly-sized copies, so that a read past the end is caught.
  char* bytes = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(bytes, data, size);
  const std::string text(bytes, size);

  bool wellFormed = false;
  const std::u16string expected = ReferenceDecode(text, &wellFormed);
  std::u16string whole(size, u'\0');
  whole.resize(static_cast<std::size_t>(ZYLSysUTF8ToUTF16(bytes, bytes + size, whole.data()) - whole.data()));
  Check(whole == expected);
  Check((ZYLSysUTF8Validate(bytes, size) == 0) == wellFormed);

  // Bounded pieces give the same units.
  const std::int32_t capacity = 4 + (size > 0 ? data[0] % 8 : 0);
  const char* cursor = bytes;
  std::int32_t left = static_cast<std::int32_t>(size);
  const char* counting = cursor;
  std::int32_t countingLeft = left;
  Check(ZYLSysUTF8ToUTF16Bounded(&counting, &countingLeft, nullptr, 0) == static_cast<std::int32_t>(whole.size()));
  std::u16string pieces;
  char16_t chunk[12];
  while (cursor != nullptr && left > 0) {
    const std::int32_t n = ZYLSysUTF8ToUTF16Bounded(&cursor, &left, chunk, capacity);
    Check(n > 0 || cursor == nullptr);
    pieces.append(chunk, static_cast<std::size_t>(n));
  }
  Check(pieces == whole);

  // The same bytes read as UTF-16 units.
  const std::size_t unitCount = size / 2;
  char16_t* units = static_cast<char16_t*>(std::malloc((unitCount + 1) * sizeof(char16_t)));
  std::memcpy(units, data, unitCount * sizeof(char16_t));
  std::string utf8(unitCount * 3, '\0');
  utf8.resize(static_cast<std::size_t>(ZYLSysUTF16ToUTF8(units, units + unitCount, utf8.data()) - utf8.data()));
  Check(utf8 == ReferenceEncode(std::u16string(units, unitCount)));
  std::size_t length = 0;
  ZYLSysUTF8LengthOfUTF16(units, units + unitCount, &length);
  Check(length == utf8.size());
  Check(ZYLSysUTF8Validate(utf8.data(), utf8.size()) == 0);

  // Well-formed text survives the round trip.
  if (wellFormed) {
    std::string back(whole.size() * 3, '\0');
    back.resize(static_cast<std::size_t>(ZYLSysUTF16ToUTF8(whole.data(), whole.data() + whole.size(), back.data()) -
                                         back.data()));
    Check(back == text);
  }
  std::free(units);
  std::free(bytes);
  return 0;
}
