#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"

#include <cstdlib>
#include <cstring>

namespace {

using Byte = unsigned char;

constexpr bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// A byte that no reading of UTF-8 lets start a sequence: a continuation byte
// or 11111xxx. In the body of a text such a byte stands for itself.
constexpr bool CannotLead(Byte b) { return (b & 0xC0) == 0x80 || b >= 0xF8; }

// The well-formed sequence at p (available bytes at least 1): its length and
// code point, or minus the length of its longest valid beginning (at least 1),
// which is what one U+FFFD replaces (Unicode's "maximal subpart").
inline int DecodeWellFormed(const Byte* p, std::size_t available, char32_t* out) {
  const Byte lead = p[0];
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  int length;
  Byte low = 0x80;
  Byte high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // below: overlong
    } else if (lead == 0xED) {
      high = 0x9F;  // above: surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;  // below: overlong
    } else if (lead == 0xF4) {
      high = 0x8F;  // above: beyond U+10FFFF
    }
  } else {
    return -1;
  }
  char32_t code = lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= available) {
      return -i;
    }
    const Byte b = p[i];
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
      return -i;
    }
    code = (code << 6) | (b & 0x3F);
  }
  *out = code;
  return length;
}

// One step of the body (at least four readable bytes): the code point, how
// many times it stands (`repeat`) and the bytes taken. An ill-formed sequence
// that begins with a lead byte takes its longest valid beginning and every
// continuation byte after it that the lead announced, each giving one U+FFFD
// (where Python's errors="replace" puts them); a byte that cannot start a
// sequence and follows no lead stands for itself.
inline char32_t DecodeBody(const Byte* p, int* taken, int* repeat) {
  char32_t code;
  const int n = DecodeWellFormed(p, 4, &code);
  *repeat = 1;
  if (n > 0) {
    *taken = n;
    return code;
  }
  if (CannotLead(p[0])) {
    *taken = 1;
    return p[0];
  }
  const int announced = p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  int k = -n;
  while (k < announced && (p[k] & 0xC0) == 0x80) {
    ++k;
  }
  *taken = k;
  *repeat = 1 + (k + n);
  return ZYLSysReplacementChar;
}

// One character of the last three bytes: the code point, or -1 when the
// ill-formed bytes taken are dropped.
inline std::int32_t DecodeTail(const Byte* p, std::size_t available, int* taken) {
  char32_t code;
  const int n = DecodeWellFormed(p, available, &code);
  *taken = n > 0 ? n : -n;
  return n > 0 ? static_cast<std::int32_t>(code) : -1;
}

inline char16_t* PutUnits(char32_t code, char16_t* d) {
  if (code < 0x10000) {
    *d++ = static_cast<char16_t>(code);
  } else {
    *d++ = static_cast<char16_t>(0xD7C0 + (code >> 10));
    *d++ = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  }
  return d;
}

inline char* PutBytes(char32_t code, char* d) {
  if (code < 0x80) {
    *d++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *d++ = static_cast<char>(0xC0 | (code >> 6));
    *d++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (code >> 12));
    *d++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (code >> 18));
    *d++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return d;
}

// The code point that starts at p for writing UTF-8: a real pair, or U+FFFD
// for a lone surrogate.
inline char32_t ScalarAt(const char16_t*& p, const char16_t* end) {
  const char32_t u = *p++;
  if (!IsSurrogate(u)) {
    return u;
  }
  if (IsHighSurrogate(u) && p < end && IsLowSurrogate(*p)) {
    return 0x10000 + ((u - 0xD800) << 10) + (*p++ - 0xDC00);
  }
  return ZYLSysReplacementChar;
}

// The code point that starts at p for reading: a real pair, or the unit.
inline char32_t CodePointAt(const char16_t*& p, const char16_t* end) {
  const char32_t u = *p++;
  if (IsHighSurrogate(u) && p < end && IsLowSurrogate(*p)) {
    return 0x10000 + ((u - 0xD800) << 10) + (*p++ - 0xDC00);
  }
  return u;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Decoder of the strict and guarded forms; `scalar` adds the surrogate and
// range tests of the strict form.
int DecodeChecked(const char** cursor, const char* end, char32_t* codePoint, bool scalar) {
  const Byte* p = reinterpret_cast<const Byte*>(*cursor);
  const Byte* e = reinterpret_cast<const Byte*>(end);
  if (p >= e) {
    return ZYLSysUTF8DecodeCut;
  }
  const Byte lead = p[0];
  int length;
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return ZYLSysUTF8DecodeBadLead;
  }
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if (p + i >= e) {
      return ZYLSysUTF8DecodeCut;
    }
    if ((p[i] & 0xC0) != 0x80) {
      return ZYLSysUTF8DecodeBadContinuation;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (scalar && (code > 0x10FFFF || IsSurrogate(code))) {
    return ZYLSysUTF8DecodeNotScalar;
  }
  const int needed = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  if (needed != length) {
    return ZYLSysUTF8DecodeOverlong;
  }
  *codePoint = code;
  *cursor += length;
  return ZYLSysUTF8DecodeOk;
}

}  // namespace

int ZYLSysUTF8DecodeStrict(const char** cursor, const char* end, char32_t* codePoint) {
  return DecodeChecked(cursor, end, codePoint, true);
}

int ZYLSysUTF8DecodeGuarded(const char** cursor, const char* end, char32_t* codePoint) {
  return DecodeChecked(cursor, end, codePoint, false);
}

char32_t ZYLSysUTF8DecodeFast(const char** cursor) {
  int taken;
  int repeat;
  const char32_t code = DecodeBody(reinterpret_cast<const Byte*>(*cursor), &taken, &repeat);
  *cursor += taken;
  return code;
}

char32_t ZYLSysUTF8NextChar(const char** cursor, const char* end) {
  const char* p = *cursor;
  if (p >= end) {
    return 0;
  }
  if (end - p >= 4) {
    return ZYLSysUTF8DecodeFast(cursor);
  }
  int taken;
  const std::int32_t code = DecodeTail(reinterpret_cast<const Byte*>(p), static_cast<std::size_t>(end - p), &taken);
  *cursor = p + taken;
  return code < 0 ? 0 : static_cast<char32_t>(code);
}

int ZYLSysUTF8Validate(const char* bytes, std::size_t length) {
  const Byte* p = reinterpret_cast<const Byte*>(bytes);
  const Byte* const end = p + length;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    char32_t code;
    const int n = DecodeWellFormed(p, static_cast<std::size_t>(end - p), &code);
    if (n < 0) {
      return -1;
    }
    p += n;
  }
  return 0;
}

char16_t* ZYLSysUTF8ToUTF16(const char* bytes, const char* end, char16_t* destination) {
  const Byte* p = reinterpret_cast<const Byte*>(bytes);
  const Byte* const e = reinterpret_cast<const Byte*>(end);
  char16_t* d = destination;
  if (p == nullptr || p >= e) {
    return d;
  }
  while (e - p >= 4) {
    if (e - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) == 0) {
        for (int i = 0; i < 8; ++i) {
          d[i] = p[i];
        }
        p += 8;
        d += 8;
        continue;
      }
    }
    const Byte lead = *p;
    if (lead < 0x80) {
      *d++ = lead;
      ++p;
      continue;
    }
    // Well-formed two- and three-byte sequences without the general decoder.
    if (lead >= 0xC2 && lead <= 0xDF && (p[1] & 0xC0) == 0x80) {
      *d++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }
    if ((lead & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      const char32_t code = ((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (code >= 0x800 && !IsSurrogate(code)) {
        *d++ = static_cast<char16_t>(code);
        p += 3;
        continue;
      }
    }
    int taken;
    int repeat;
    const char32_t code = DecodeBody(p, &taken, &repeat);
    for (int i = 0; i < repeat; ++i) {
      d = PutUnits(code, d);
    }
    p += taken;
  }
  while (p < e) {
    int taken;
    const std::int32_t code = DecodeTail(p, static_cast<std::size_t>(e - p), &taken);
    if (code >= 0) {
      d = PutUnits(static_cast<char32_t>(code), d);
    }
    p += taken;
  }
  return d;
}

std::int32_t ZYLSysUTF8ToUTF16Bounded(const char** cursor, std::int32_t* byteCount, char16_t* destination,
                                      std::int32_t capacity) {
  if (cursor == nullptr || *cursor == nullptr || byteCount == nullptr || *byteCount < 0) {
    return -1;
  }
  const Byte* const start = reinterpret_cast<const Byte*>(*cursor);
  const Byte* p = start;
  const Byte* const e = start + *byteCount;
  std::int32_t written = 0;
  while (p < e) {
    int taken;
    int repeat = 1;
    std::int32_t code;
    if (*p < 0x80) {
      taken = 1;
      code = *p;
    } else if (e - p >= 4) {
      code = static_cast<std::int32_t>(DecodeBody(p, &taken, &repeat));
    } else {
      code = DecodeTail(p, static_cast<std::size_t>(e - p), &taken);
    }
    const std::int32_t units = (code < 0 ? 0 : code < 0x10000 ? 1 : 2) * repeat;
    if (destination != nullptr && written + units > capacity) {
      break;  // this character no longer fits: cursor and count stay before it
    }
    if (destination != nullptr && code >= 0) {
      char16_t* d = destination + written;
      for (int i = 0; i < repeat; ++i) {
        d = PutUnits(static_cast<char32_t>(code), d);
      }
    }
    written += units;
    p += taken;
  }
  if (destination != nullptr) {
    *byteCount -= static_cast<std::int32_t>(p - start);
    *cursor = *byteCount == 0 ? nullptr : reinterpret_cast<const char*>(p);
  }
  return written;
}

char* ZYLSysUTF16ToUTF8(const char16_t* units, const char16_t* end, char* destination) {
  const char16_t* p = units;
  char* d = destination;
  while (p < end) {
    if (*p < 0x80) {
      *d++ = static_cast<char>(*p++);
      continue;
    }
    d = PutBytes(ScalarAt(p, end), d);
  }
  return d;
}

void ZYLSysUTF8LengthOfUTF16(const char16_t* units, const char16_t* end, std::size_t* count) {
  std::size_t n = 0;
  const char16_t* p = units;
  while (p < end) {
    const char32_t code = ScalarAt(p, end);
    n += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  }
  *count += n;
}

char32_t* ZYLSysUTF16ToUTF32(const char16_t* units, const char16_t* end, char32_t* destination) {
  const char16_t* p = units;
  char32_t* d = destination;
  while (p < end) {
    *d++ = CodePointAt(p, end);
  }
  return d;
}

char16_t* ZYLSysUTF32ToUTF16(const char32_t* codePoints, const char32_t* end, char16_t* destination) {
  char16_t* d = destination;
  for (const char32_t* p = codePoints; p < end; ++p) {
    d = PutUnits(*p > 0x10FFFF ? ZYLSysReplacementChar : *p, d);
  }
  return d;
}

char32_t ZYLSysUTF16NextCodePoint(const char16_t** cursor, const char16_t* end) {
  if (*cursor >= end) {
    return 0;
  }
  return CodePointAt(*cursor, end);
}

std::int32_t ZYLSysUTF16ToUTF8Len(const char16_t* units, std::int32_t count, char* destination,
                                  std::int32_t* byteLength) {
  const char* end = ZYLSysUTF16ToUTF8(units, units + (count > 0 ? count : 0), destination);
  *byteLength = static_cast<std::int32_t>(end - destination);
  return 0;
}

std::int32_t ZYLSysUTF8ToUTF16Len(const char* bytes, std::int32_t length, char16_t* destination,
                                  std::int32_t* unitCount) {
  const char16_t* end = ZYLSysUTF8ToUTF16(bytes, bytes + (length > 0 ? length : 0), destination);
  *unitCount = static_cast<std::int32_t>(end - destination);
  return 0;
}

QALSysGrowableBuffer::~QALSysGrowableBuffer() { std::free(m_heap); }

char* QALSysGrowableBuffer::Request(std::size_t bytes) {
  if (bytes == 0) {
    m_data = nullptr;
    m_size = 0;
    return nullptr;
  }
  if (bytes <= kInlineSize) {
    std::free(m_heap);
    m_heap = nullptr;
    m_data = m_inline;
    m_size = kInlineSize;
    return m_data;
  }
  if (m_heap == nullptr || m_size < bytes || m_data != m_heap) {
    std::free(m_heap);  // the content is not kept, so no copying realloc
    m_heap = static_cast<char*>(std::malloc(bytes));
    if (m_heap == nullptr) {
      m_data = nullptr;
      m_size = 0;
      return nullptr;
    }
    m_size = bytes;
  }
  m_data = m_heap;
  return m_data;
}
