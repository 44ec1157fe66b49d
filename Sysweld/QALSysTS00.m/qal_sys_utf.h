// The framework's own codecs between UTF-8, UTF-16 and code points.
//
// They work on caller buffers; the caller sizes the output: at most one
// UTF-16 unit per UTF-8 byte, at most three UTF-8 bytes per UTF-16 unit (a
// surrogate pair, two units, gives four bytes).
//
// Reading UTF-8 (ZYLSysUTF8ToUTF16, its bounded form and ZYLSysUTF8NextChar):
//   - a well-formed sequence gives its code point;
//   - in the body of a text (at least four bytes left), a byte that cannot
//     start a sequence (0x80..0xBF, 0xF8..0xFF) and follows no lead byte
//     stands for itself (U+0080 to U+00FF), so stray bytes survive;
//   - an ill-formed sequence that starts with a lead byte in the body gives
//     one U+FFFD for its longest valid beginning and one for each further
//     continuation byte its lead announced (the places of Python's
//     errors="replace"); an overlong form therefore never decodes to '/' or
//     '.', and a cut sequence never swallows the characters after it;
//   - in the last three bytes an ill-formed sequence is dropped.
// The single-character readers (ZYLSysUTF8DecodeFast, ZYLSysUTF8NextChar)
// give one U+FFFD for such a whole ill-formed sequence.
// Trust boundaries call the strict validator instead (ZYLSysUTF8Validate).
//
// Writing UTF-8 from UTF-16: a high surrogate pairs only with a low surrogate
// right after it; any other surrogate unit becomes U+FFFD, so the output is
// always well-formed UTF-8. Code-point readers (ZYLSysUTF16ToUTF32,
// ZYLSysUTF16NextCodePoint) pair the same way and hand a lone surrogate out as
// its own value, so indexes into UTF-16 text keep meaning what they say.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of ZYLSysUTF8DecodeStrict and ZYLSysUTF8DecodeGuarded.
enum ZYLSysUTF8DecodeResult : int {
  ZYLSysUTF8DecodeOk = 0,
  ZYLSysUTF8DecodeCut = 1,              // the end falls inside the sequence
  ZYLSysUTF8DecodeBadLead = 2,          // 10xxxxxx or 11111xxx as first byte
  ZYLSysUTF8DecodeBadContinuation = 3,  // a following byte is not 10xxxxxx
  ZYLSysUTF8DecodeOverlong = 4,         // more bytes than the value needs
  ZYLSysUTF8DecodeNotScalar = 5,        // surrogate, or above U+10FFFF
};

constexpr char32_t ZYLSysReplacementChar = 0xFFFD;

// One code point from [*cursor, end). On success the cursor moves past the
// sequence; on failure it stays at the sequence's first byte.
int ZYLSysUTF8DecodeStrict(const char** cursor, const char* end, char32_t* codePoint);

// Like the strict decoder without the surrogate and range tests (results 0
// to 4). Overlong forms fail with 4 here too.
int ZYLSysUTF8DecodeGuarded(const char** cursor, const char* end, char32_t* codePoint);

// One code point with no end test: the caller guarantees at least four
// readable bytes at the cursor (the decoder never reads more than that).
// Reads as the body of a text does (see above).
char32_t ZYLSysUTF8DecodeFast(const char** cursor);

// One code point: 0 at the end; in the body as ZYLSysUTF8DecodeFast; in the
// last three bytes a well-formed sequence, else 0 with the cursor moved past
// the ill-formed bytes.
char32_t ZYLSysUTF8NextChar(const char** cursor, const char* end);

// 0 when every byte belongs to a well-formed sequence, -1 otherwise.
int ZYLSysUTF8Validate(const char* bytes, std::size_t length);

// Converts [bytes, end) and returns the end of the units written (no NUL).
// The destination holds at least end - bytes units.
char16_t* ZYLSysUTF8ToUTF16(const char* bytes, const char* end, char16_t* destination);

// Converts from *cursor for *byteCount bytes into at most `capacity` units.
// Stops before a character whose units no longer fit, with cursor and count
// at that character; lowers the count by what was consumed and sets the
// cursor to null when every byte was used. A null destination only counts
// the units the whole text needs and leaves cursor and count alone.
// Returns the units written (or needed), or -1 for a null cursor or a
// negative count. Called repeatedly, it gives exactly what
// ZYLSysUTF8ToUTF16 gives for the whole text. One step needs at most four
// units (an ill-formed sequence gives up to four U+FFFD at once), so a
// capacity of four or more always makes progress.
std::int32_t ZYLSysUTF8ToUTF16Bounded(const char** cursor, std::int32_t* byteCount, char16_t* destination,
                                      std::int32_t capacity);

// Converts [units, end) and returns the end of the bytes written (no NUL).
char* ZYLSysUTF16ToUTF8(const char16_t* units, const char16_t* end, char* destination);

// Adds the UTF-8 length of [units, end) (as ZYLSysUTF16ToUTF8 writes it) to *count.
void ZYLSysUTF8LengthOfUTF16(const char16_t* units, const char16_t* end, std::size_t* count);

char32_t* ZYLSysUTF16ToUTF32(const char16_t* units, const char16_t* end, char32_t* destination);

// Values above U+10FFFF become U+FFFD.
char16_t* ZYLSysUTF32ToUTF16(const char32_t* codePoints, const char32_t* end, char16_t* destination);

// One code point (0 at the end).
char32_t ZYLSysUTF16NextCodePoint(const char16_t** cursor, const char16_t* end);

// Length-based forms: the destination holds 3 × count bytes (or length
// units); they answer 0 and the number written.
std::int32_t ZYLSysUTF16ToUTF8Len(const char16_t* units, std::int32_t count, char* destination,
                                  std::int32_t* byteLength);
std::int32_t ZYLSysUTF8ToUTF16Len(const char* bytes, std::int32_t length, char16_t* destination,
                                  std::int32_t* unitCount);

// The caller's scratch space for a UTF-8 text: requests of up to 32 bytes use
// the inline area, larger ones a heap block that the buffer frees. The
// content is not kept from one request to the next.
class QALSysGrowableBuffer {
 public:
  static constexpr std::size_t kInlineSize = 32;

  QALSysGrowableBuffer() = default;
  QALSysGrowableBuffer(const QALSysGrowableBuffer&) = delete;
  QALSysGrowableBuffer& operator=(const QALSysGrowableBuffer&) = delete;
  ~QALSysGrowableBuffer();

  // Room for `bytes` bytes: null for 0 or when the heap refuses.
  char* Request(std::size_t bytes);
  char* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  bool IsInline() const { return m_data == m_inline; }

 private:
  char m_inline[kInlineSize];
  char* m_data = nullptr;  // null, m_inline or m_heap
  char* m_heap = nullptr;
  std::size_t m_size = 0;
};
