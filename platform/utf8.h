// UTF-8 encoding and checking, shared by the JSON and XML readers and writers,
// the text conversions, the archive reader and the checker's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Utf8 {

// Appends the UTF-8 form of a code point. The caller has already replaced or
// refused values that have none (surrogate halves, values above 0x10FFFF).
inline void Append(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// One code point read from UTF-8 text.
struct Decoded {
  std::uint32_t code;  // the code point, when valid
  std::size_t length;  // bytes taken: the sequence, or its valid beginning (at least 1)
  bool valid;
};

// Reads the sequence that starts at `at` (before `end`). Overlong forms,
// surrogate halves, values above U+10FFFF, stray continuation bytes and
// sequences cut short are invalid; an invalid sequence takes the bytes of its
// valid beginning, so that each becomes one U+FFFD (as Unicode recommends).
inline Decoded Decode(const char* at, const char* end) {
  const auto byte = [at](std::size_t i) { return static_cast<unsigned char>(at[i]); };
  const auto available = static_cast<std::size_t>(end - at);
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  unsigned char low = 0x80;   // the range of the second byte, narrowed where
  unsigned char high = 0xBF;  // overlong forms, surrogates or the top begin
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {0, 1, false};
  }
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t taken = 1; taken < length; ++taken) {
    const unsigned char min = taken == 1 ? low : 0x80;
    const unsigned char max = taken == 1 ? high : 0xBF;
    if (taken >= available || byte(taken) < min || byte(taken) > max) {
      return {0, taken, false};
    }
    code = (code << 6) | (byte(taken) & 0x3F);
  }
  return {code, length, true};
}

// True when every sequence of the text is well-formed UTF-8.
inline bool IsValid(std::string_view text) {
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    // ASCII, the common case, eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const Decoded decoded = Decode(p, end);
    if (!decoded.valid) {
      return false;
    }
    p += decoded.length;
  }
  return true;
}

// The text with each invalid sequence (as Decode delimits it) replaced by
// U+FFFD; well-formed text comes back unchanged.
inline std::string ReplaceInvalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    const Decoded decoded = Decode(p, end);
    if (decoded.valid) {
      out.append(p, decoded.length);
    } else {
      out.append("\xEF\xBF\xBD", 3);
    }
    p += decoded.length;
  }
  return out;
}

// The text in UTF-16, each invalid sequence (as Decode delimits it) given as
// one U+FFFD.
inline std::u16string ToUtf16(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    const Decoded decoded = Decode(p, end);
    const std::uint32_t code = decoded.valid ? decoded.code : 0xFFFD;
    if (code >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    p += decoded.length;
  }
  return units;
}

}  // namespace Utf8
