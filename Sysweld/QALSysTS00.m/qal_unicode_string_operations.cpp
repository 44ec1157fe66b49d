#include "Sysweld/QALSysTS00.m/qal_unicode_string_operations.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

namespace QALUnicodeText {
namespace {

bool IsHighSurrogate(unsigned int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where the code point that ends at units[end - 1] starts (reading backward).
std::size_t StartOfLastCodePoint(std::u16string_view units, std::size_t end) {
  if (end >= 2 && IsLowSurrogate(units[end - 1]) && IsHighSurrogate(units[end - 2])) return end - 2;
  return end - 1;
}

// One character of UTF-8 text, strictly decoded: the number of bytes and the
// code, or 0 bytes when the text at p is not one whole shortest-form
// character (outside the surrogates, at most U+10FFFF).
std::size_t DecodeUtf8(std::string_view text, std::size_t p, unsigned int& code) {
  const char* cursor = text.data() + p;
  char32_t decoded = 0;
  if (ZYLSysUTF8DecodeStrict(&cursor, text.data() + text.size(), &decoded) != ZYLSysUTF8DecodeOk) return 0;
  code = decoded;
  return static_cast<std::size_t>(cursor - (text.data() + p));
}

void AppendUtf8(std::string& out, unsigned int code) {
  const std::u16string units = UnitsOf(code);
  char bytes[8];
  const char* end = ZYLSysUTF16ToUTF8(units.data(), units.data() + units.size(), bytes);
  out.append(bytes, static_cast<std::size_t>(end - bytes));
}

// Whether the text is whole, strict UTF-8 characters.
bool IsStrictUtf8(std::string_view text) {
  unsigned int code = 0;
  for (std::size_t p = 0; p < text.size();) {
    if (static_cast<unsigned char>(text[p]) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = DecodeUtf8(text, p, code);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// A byte that is not strict UTF-8 compares as a value no character has, so it
// equals only the same byte.
constexpr unsigned int kUndecodableByte = 0x110000;

unsigned int MapOne(unsigned int code, bool upper) {
  return upper ? ZYLStringCaseMapUpper(code) : ZYLStringCaseMapLower(code);
}

// A mapped code point that the text can hold: a mapping never turns a
// character into a surrogate or past U+10FFFF, but a C library could.
bool Writable(unsigned int code) { return code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF); }

template <typename Text>
bool SubstituteAllIn(Text text, Text pattern, Text replacement,
                     std::basic_string<typename Text::value_type>& out) {
  if (pattern.empty() || text.size() < pattern.size()) return false;
  std::size_t at = text.find(pattern);
  if (at == Text::npos) return false;
  std::basic_string<typename Text::value_type> result;
  std::size_t from = 0;
  while (at != Text::npos) {
    result.append(text.substr(from, at - from));
    result.append(replacement);
    from = at + pattern.size();
    at = text.find(pattern, from);
  }
  result.append(text.substr(from));
  out = std::move(result);
  return true;
}

}  // namespace

unsigned int CodePointAt(std::u16string_view units, std::size_t index, int* unitCount) {
  unsigned int code = 0;
  int count = 0;
  if (index < units.size()) {
    const char16_t* cursor = units.data() + index;
    code = ZYLSysUTF16NextCodePoint(&cursor, units.data() + units.size());
    count = static_cast<int>(cursor - (units.data() + index));
  }
  if (unitCount != nullptr) *unitCount = count;
  return code;
}

std::u16string UnitsOf(unsigned int code) {
  if (code == 0 || code > 0x10FFFF) return {};
  const char32_t one = code;
  char16_t units[2];
  const char16_t* end = ZYLSysUTF32ToUTF16(&one, &one + 1, units);
  return std::u16string(units, static_cast<std::size_t>(end - units));
}

int Search(std::u16string_view text, std::u16string_view pattern, int start, int direction) {
  const auto n = static_cast<std::int64_t>(text.size());
  const auto m = static_cast<std::int64_t>(pattern.size());
  if (start < 0 || start >= n || m <= 0 || m > n) return -1;
  if (direction == 1) {
    const std::size_t at = text.find(pattern, static_cast<std::size_t>(start));
    return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
  }
  const std::int64_t last = n - m - start;
  if (last < 0) return -1;
  const std::size_t at = text.rfind(pattern, static_cast<std::size_t>(last));
  return at == std::u16string_view::npos ? -1 : static_cast<int>(at);
}

namespace {

// The length of the strict UTF-8 character that begins at p (at most `left`
// bytes available) and its UTF-16 units; 0 when the bytes there are not one.
// The ranges of the second byte rule out overlong forms, surrogates and code
// points past U+10FFFF.
inline unsigned StrictCharacter(const unsigned char* p, std::size_t left, unsigned& units) {
  const unsigned char lead = p[0];
  const auto follows = [p](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
  units = 1;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && follows(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !follows(2)) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !follows(2) || !follows(3)) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    units = 2;
    return p[1] >= low && p[1] <= high ? 4 : 0;
  }
  return 0;
}

// Counts the UTF-16 units of text[from, to) into `units`, eight ASCII bytes
// at a time; stops early at `stopAtUnits` units (then `to` is moved to where
// it stopped). False when a byte is not strict UTF-8.
bool CountUnits(std::string_view text, std::size_t from, std::size_t& to, std::int64_t& units,
                std::int64_t stopAtUnits) {
  std::size_t p = from;
  while (p < to && units < stopAtUnits) {
    if (p + 8 <= to && units + 8 <= stopAtUnits) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        units += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[p]) < 0x80) {
      ++p;
      ++units;
      continue;
    }
    unsigned characterUnits = 0;
    const unsigned length = StrictCharacter(reinterpret_cast<const unsigned char*>(text.data()) + p, to - p,
                                            characterUnits);
    if (length == 0) return false;
    p += length;
    units += characterUnits;
  }
  to = p;
  return true;
}

// Counts the UTF-16 units of the whole of text[from, to) into `units`. Runs
// of ASCII bytes are taken eight at a time and up to the first byte that is
// not ASCII in one step, so each step is one run and one character. False
// when the bytes are not strict UTF-8 (or end inside a character).
bool CountAllUnits(std::string_view text, std::size_t from, std::size_t to, std::int64_t& units) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data()) + from;
  const unsigned char* const end = reinterpret_cast<const unsigned char*>(text.data()) + to;
  std::int64_t counted = 0;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high == 0) {
        p += 8;
        counted += 8;
        continue;
      }
      // The first byte in memory that is not ASCII: the lowest set bit of a
      // little-endian load, the highest of a big-endian one.
      const unsigned ascii = static_cast<unsigned>(std::endian::native == std::endian::little
                                                       ? std::countr_zero(high)
                                                       : std::countl_zero(high)) /
                             8;
      p += ascii;
      counted += ascii;
    }
    unsigned characterUnits = 0;
    const unsigned length = StrictCharacter(p, static_cast<std::size_t>(end - p), characterUnits);
    if (length == 0) return false;
    p += length;
    counted += characterUnits;
  }
  units += counted;
  return true;
}

}  // namespace

bool SearchNarrow(std::string_view text, std::string_view pattern, int start, int& found) {
  found = -1;
  if (pattern.empty() || !IsStrictUtf8(pattern) || pattern.find("\xEF\xBF\xBD") != std::string_view::npos) {
    return false;
  }
  if (start < 0) return true;
  // Where the search starts in bytes: the first character that begins at or
  // after unit `start` (a valid pattern never matches from the second unit
  // of a pair).
  std::int64_t units = 0;
  std::size_t startByte = text.size();
  if (!CountUnits(text, 0, startByte, units, start)) return false;
  // A start at or past the end of the text (or within its last pair) finds
  // nothing.
  if (startByte >= text.size()) return true;
  const std::size_t at = text.find(pattern, startByte);
  if (at == std::string_view::npos) {
    // No match in the bytes is no match in UTF-16 as long as no byte is
    // read otherwise there.
    std::int64_t rest = 0;
    return CountAllUnits(text, startByte, text.size(), rest);
  }
  if (!CountAllUnits(text, startByte, at, units)) return false;
  if (units > INT32_MAX) return false;
  found = static_cast<int>(units);
  return true;
}

bool SubstituteAll(std::u16string_view text, std::u16string_view pattern, std::u16string_view replacement,
                   std::u16string& out) {
  return SubstituteAllIn(text, pattern, replacement, out);
}

bool SubstituteAll(std::string_view text, std::string_view pattern, std::string_view replacement, std::string& out) {
  return SubstituteAllIn(text, pattern, replacement, out);
}

bool SpliceRangeValid(int length, int start, int count) {
  return start >= 0 && count >= 0 && static_cast<std::int64_t>(start) + count <= length;
}

bool SliceRangeValid(int length, int start, int count) {
  return length > 0 && start >= 0 && count > 0 && static_cast<std::int64_t>(start) + count <= length;
}

bool Trim(std::u16string_view text, int mode, unsigned int code, std::u16string& out) {
  if (code == 0 || text.empty()) return false;
  int units = 0;
  if (mode == 4) {
    std::u16string kept;
    bool removed = false;
    for (std::size_t i = 0; i < text.size(); i += static_cast<std::size_t>(units)) {
      if (CodePointAt(text, i, &units) == code) {
        removed = true;
      } else {
        kept.append(text.substr(i, static_cast<std::size_t>(units)));
      }
    }
    if (!removed) return false;
    out = std::move(kept);
    return true;
  }
  std::size_t begin = 0, end = text.size();
  if (mode & 1) {
    while (begin < end && CodePointAt(text, begin, &units) == code) begin += static_cast<std::size_t>(units);
  }
  if (mode & 2) {
    while (end > begin) {
      const std::size_t last = StartOfLastCodePoint(text, end);
      if (last < begin || CodePointAt(text.substr(0, end), last) != code) break;
      end = last;
    }
  }
  if (begin == 0 && end == text.size()) return false;
  out.assign(text.substr(begin, end - begin));
  return true;
}

bool Trim(std::string_view text, int mode, unsigned char code, std::string& out) {
  if (code == 0 || text.empty()) return false;
  const char c = static_cast<char>(code);
  if (mode == 4) {
    if (text.find(c) == std::string_view::npos) return false;
    std::string kept;
    for (char byte : text) {
      if (byte != c) kept += byte;
    }
    out = std::move(kept);
    return true;
  }
  std::size_t begin = 0, end = text.size();
  if (mode & 1) {
    while (begin < end && text[begin] == c) ++begin;
  }
  if (mode & 2) {
    while (end > begin && text[end - 1] == c) --end;
  }
  if (begin == 0 && end == text.size()) return false;
  out.assign(text.substr(begin, end - begin));
  return true;
}

bool MapCase(std::u16string_view text, bool upper, std::u16string& out) {
  // Scan before copying: a text already in the wanted case is left alone.
  std::size_t first = 0;
  int units = 0;
  for (; first < text.size(); first += static_cast<std::size_t>(units)) {
    const unsigned int code = CodePointAt(text, first, &units);
    if (MapOne(code, upper) != code) break;
  }
  if (first == text.size()) return false;
  std::u16string result(text.substr(0, first));
  result.reserve(text.size());
  for (std::size_t i = first; i < text.size(); i += static_cast<std::size_t>(units)) {
    const unsigned int code = CodePointAt(text, i, &units);
    const unsigned int mapped = MapOne(code, upper);
    const std::u16string mappedUnits = Writable(mapped) ? UnitsOf(mapped) : std::u16string();
    // One character to one: a mapping that would need more units than the
    // original keeps the original, so the text never grows.
    if (mapped == code || mappedUnits.empty() || mappedUnits.size() > static_cast<std::size_t>(units)) {
      result.append(text.substr(i, static_cast<std::size_t>(units)));
    } else {
      result.append(mappedUnits);
    }
  }
  out = std::move(result);
  return true;
}

bool MapCase(std::string_view text, bool upper, std::string& out) {
  std::size_t first = 0;
  std::size_t used = 0;
  unsigned int code = 0;
  for (; first < text.size(); first += used) {
    used = DecodeUtf8(text, first, code);
    if (used == 0) {
      used = 1;  // kept as it is
      continue;
    }
    if (MapOne(code, upper) != code) break;
  }
  if (first >= text.size()) return false;
  std::string result(text.substr(0, first));
  result.reserve(text.size() + text.size() / 2);
  for (std::size_t i = first; i < text.size(); i += used) {
    used = DecodeUtf8(text, i, code);
    if (used == 0) {
      used = 1;
      result += text[i];
      continue;
    }
    const unsigned int mapped = MapOne(code, upper);
    if (mapped == code || !Writable(mapped)) {
      result.append(text.substr(i, used));
    } else {
      AppendUtf8(result, mapped);
    }
  }
  out = std::move(result);
  return true;
}

namespace {

template <typename Next>
int CompareNoCaseWith(std::size_t la, std::size_t lb, Next next) {
  if (la == 0 || lb == 0) return (la == 0 && lb == 0) ? 2 : 0;
  int result = 2;
  std::size_t i = 0, j = 0;
  while (i < la && j < lb) {
    const unsigned int a = next(true, i);
    const unsigned int b = next(false, j);
    if (a != b) {
      if (ZYLStringCaseMapLower(a) != ZYLStringCaseMapLower(b)) return 0;
      result = 1;
    }
  }
  return (i == la && j == lb) ? result : 0;
}

}  // namespace

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  return CompareNoCaseWith(a.size(), b.size(), [&](bool first, std::size_t& at) {
    int units = 0;
    const unsigned int code = CodePointAt(first ? a : b, at, &units);
    at += static_cast<std::size_t>(units);
    return code;
  });
}

int CompareNoCase(std::string_view a, std::string_view b) {
  return CompareNoCaseWith(a.size(), b.size(), [&](bool first, std::size_t& at) {
    const std::string_view text = first ? a : b;
    unsigned int code = 0;
    const std::size_t used = DecodeUtf8(text, at, code);
    if (used == 0) {
      code = kUndecodableByte + static_cast<unsigned char>(text[at]);
      at += 1;
    } else {
      at += used;
    }
    return code;
  });
}

bool ScanFormatIsSafe(const char* format) {
  if (format == nullptr) return false;
  int assigning = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    bool suppressed = false;
    if (*p == '*') {
      suppressed = true;
      ++p;
    }
    bool width = false;
    if (*p >= '1' && *p <= '9') {
      width = true;
      while (*p >= '0' && *p <= '9') ++p;
    } else if (*p == '0') {
      return false;  // a width of 0 is no bound
    }
    // Size modifiers; 'm' (allocate the result) is refused.
    while (*p != '\0' && std::strchr("hljztLq", *p) != nullptr) ++p;
    const char conversion = *p;
    if (conversion == '\0') return false;
    if (std::strchr("diuoxXaefgAEFG", conversion) != nullptr) {
      // numeric: bounded by its type
    } else if (std::strchr("cs[", conversion) != nullptr) {
      if (!width && !suppressed) return false;
      if (conversion == '[') {
        // The set: a ']' right after '[' or "[^" belongs to it.
        ++p;
        if (*p == '^') ++p;
        if (*p == ']') ++p;
        while (*p != '\0' && *p != ']') ++p;
        if (*p == '\0') return false;
      }
    } else {
      return false;  // %n, %p, 'm' and anything unknown
    }
    if (!suppressed && ++assigning > 1) return false;
  }
  return true;
}

}  // namespace QALUnicodeText

// ---- QALUnicodeString operations --------------------------------------------

namespace {

// The largest text a representation holds (its length is a signed 32-bit
// count and the NUL needs a place).
constexpr std::size_t kMaxLength = INT32_MAX - 1;

}  // namespace

QALUnicodeString::QALUnicodeString(const QALUnicodeChar& character, std::int32_t count)
    : QALUnicodeString() {
  const std::u16string one = QALUnicodeText::UnitsOf(character.GetCode());
  if (count <= 0 || one.empty() || static_cast<std::uint64_t>(count) * one.size() > kMaxLength) return;
  std::u16string units;
  units.reserve(static_cast<std::size_t>(count) * one.size());
  for (std::int32_t i = 0; i < count; ++i) units += one;
  m_rep = m_rep->SetUnits(units.data(), static_cast<std::int32_t>(units.size()));
}

std::int32_t QALUnicodeString::Search(const QALUnicodeString& pattern, std::int32_t start,
                                      std::int32_t direction) const {
  if (IsNull()) return -1;
  return QALUnicodeText::Search(UTF16View(), pattern.UTF16View(), start, direction);
}

std::int32_t QALUnicodeString::Find(const QALUnicodeString& pattern, std::int32_t start) const {
  // Both narrow: searched on the bytes, without building the UTF-16 form.
  if (!IsNull() && !IsWideStorage() && !pattern.IsNull() && !pattern.IsWideStorage()) {
    int found = -1;
    if (QALUnicodeText::SearchNarrow(NarrowView(), pattern.NarrowView(), start, found)) return found;
  }
  return Search(pattern, start, 1);
}

std::int32_t QALUnicodeString::SubstituteFirst(const QALUnicodeString& pattern, const QALUnicodeString& replacement) {
  const std::int32_t at = Find(pattern, 0);
  if (at >= 0) Splice(at, pattern.GetLength(), replacement);
  return at;
}

void QALUnicodeString::SubstituteAll(const QALUnicodeString& pattern, const QALUnicodeString& replacement) {
  if (IsNull()) return;
  if (!IsWideStorage() && !pattern.IsWideStorage() && !replacement.IsWideStorage() &&
      QALUnicodeText::IsStrictUtf8(pattern.NarrowView())) {
    // All three narrow: the bytes are replaced and the text stays narrow (a
    // match of whole UTF-8 characters is the same match as in UTF-16). A
    // pattern that is not whole characters could match bytes inside one, so
    // it takes the UTF-16 form below.
    std::string out;
    if (!QALUnicodeText::SubstituteAll(NarrowView(), pattern.NarrowView(), replacement.NarrowView(), out)) return;
    if (out.size() > kMaxLength) return;
    m_rep = m_rep->SetChars(out.data(), static_cast<std::int32_t>(out.size()));
    return;
  }
  std::u16string out;
  if (!QALUnicodeText::SubstituteAll(UTF16View(), pattern.UTF16View(), replacement.UTF16View(), out)) return;
  if (out.size() > kMaxLength) return;
  m_rep = m_rep->SetUnits(out.data(), static_cast<std::int32_t>(out.size()));
}

void QALUnicodeString::Splice(std::int32_t start, std::int32_t count, const QALUnicodeString& replacement) {
  if (IsNull()) return;
  const std::u16string_view text = UTF16View();
  if (!QALUnicodeText::SpliceRangeValid(static_cast<std::int32_t>(text.size()), start, count)) return;
  const std::u16string_view inserted = replacement.UTF16View();
  if (text.size() - static_cast<std::size_t>(count) + inserted.size() > kMaxLength) return;
  // Built aside first: the replacement may be this very string.
  std::u16string out;
  out.reserve(text.size() - static_cast<std::size_t>(count) + inserted.size());
  out.append(text.substr(0, static_cast<std::size_t>(start)));
  out.append(inserted);
  out.append(text.substr(static_cast<std::size_t>(start) + static_cast<std::size_t>(count)));
  m_rep = m_rep->SetUnits(out.data(), static_cast<std::int32_t>(out.size()));
}

void QALUnicodeString::Insert(std::int32_t index, const QALUnicodeString& other) {
  if (IsNull() || other.IsNull()) return;
  if (index < 0 || index > GetLength()) return;
  Splice(index, 0, other);
}

QALUnicodeString QALUnicodeString::Slice(std::int32_t start, std::int32_t count) const {
  const std::u16string_view text = UTF16View();
  if (!QALUnicodeText::SliceRangeValid(static_cast<std::int32_t>(text.size()), start, count)) {
    return QALUnicodeString();
  }
  return QALUnicodeString(text.data() + start, count);
}

QALUnicodeString QALUnicodeString::Trim(std::int32_t mode, const QALUnicodeChar& character) const {
  const unsigned int code = character.GetCode();
  if (code == 0 || IsNull()) return *this;
  if (!IsWideStorage() && code >= 1 && code <= 126) {
    std::string out;
    if (!QALUnicodeText::Trim(NarrowView(), mode, static_cast<unsigned char>(code), out)) return *this;
    return QALUnicodeString(out.data(), static_cast<std::int32_t>(out.size()));
  }
  std::u16string out;
  if (!QALUnicodeText::Trim(UTF16View(), mode, code, out)) return *this;
  if (out.empty()) return QALUnicodeString();
  return QALUnicodeString(out.data(), static_cast<std::int32_t>(out.size()));
}

QALUnicodeString QALUnicodeString::TrimSpaces(std::int32_t mode) const { return Trim(mode, QALUnicodeChar(32u)); }

void QALUnicodeString::Clear() {
  if (!IsNull()) *this = QALUnicodeString();
}

namespace {

// Maps the case of a non-empty string's text and sets the result into its
// representation, unless nothing changes.
void MapStringCase(const QALUnicodeString& string, QALInterUnicodeString*& rep, bool upper) {
  if (string.IsWideStorage()) {
    std::u16string out;
    if (QALUnicodeText::MapCase(string.UTF16View(), upper, out)) {
      rep = rep->SetUnits(out.data(), static_cast<std::int32_t>(out.size()));
    }
    return;
  }
  std::string out;
  if (QALUnicodeText::MapCase(string.NarrowView(), upper, out) && out.size() <= kMaxLength) {
    rep = rep->SetChars(out.data(), static_cast<std::int32_t>(out.size()));
  }
}

}  // namespace

void QALUnicodeString::MakeLower() {
  if (!IsEmpty()) MapStringCase(*this, m_rep, false);
}

void QALUnicodeString::MakeUpper() {
  if (!IsEmpty()) MapStringCase(*this, m_rep, true);
}

std::int32_t QALUnicodeString::CompareNoCase(const QALUnicodeString& other) const {
  if (m_rep == other.m_rep) return 2;
  if (IsNull() || other.IsNull()) return 0;
  if (!IsWideStorage() && !other.IsWideStorage()) return QALUnicodeText::CompareNoCase(NarrowView(), other.NarrowView());
  return QALUnicodeText::CompareNoCase(UTF16View(), other.UTF16View());
}

QALUnicodeChar QALUnicodeString::operator[](std::int32_t index) const {
  if (IsNull() || index < 0) return QALUnicodeChar(0u);
  return QALUnicodeChar(QALUnicodeText::CodePointAt(UTF16View(), static_cast<std::size_t>(index)));
}

void QALUnicodeString::AppendChar(const QALUnicodeChar& character) {
  if (IsNull()) return;
  const std::u16string units = QALUnicodeText::UnitsOf(character.GetCode());
  if (units.empty()) return;
  *this += QALUnicodeString(units.data(), static_cast<std::int32_t>(units.size()));
}

namespace {

// The number setters: format into a stack buffer, or into a heap buffer of
// the exact size when the text is longer; the text is stored narrow.
template <std::size_t kStackSize, typename Value>
std::int32_t FormatNumber(QALInterUnicodeString*& rep, Value value, const char* format) {
  if (format == nullptr) return 0;
  char stack[kStackSize];
  const int length = std::snprintf(stack, sizeof stack, format, value);
  if (length <= 0) return length;
  if (static_cast<std::size_t>(length) < sizeof stack) {
    rep = rep->SetChars(stack, length);
    return length;
  }
  std::string heap(static_cast<std::size_t>(length) + 1, '\0');
  const int again = std::snprintf(heap.data(), heap.size(), format, value);
  const std::size_t stored = again < 0 ? std::strlen(heap.c_str()) : std::min<std::size_t>(again, length);
  rep = rep->SetChars(heap.data(), static_cast<std::int32_t>(stored));
  return again;
}

}  // namespace

std::int32_t QALUnicodeString::SetFromInt(std::int32_t value, const char* format) {
  if (IsNull()) return 0;
  return FormatNumber<40>(m_rep, value, format);
}

std::int32_t QALUnicodeString::SetFromInt64(std::int64_t value, const char* format) {
  if (IsNull()) return 0;
  return FormatNumber<40>(m_rep, static_cast<long long>(value), format);
}

std::int32_t QALUnicodeString::SetFromDouble(double value, const char* format) {
  if (IsNull()) return 0;
  return FormatNumber<400>(m_rep, value, format);
}

std::int32_t QALUnicodeString::Scan(void* output, const char* format) const {
  if (output == nullptr || !QALUnicodeText::ScanFormatIsSafe(format)) return 0;
  return std::sscanf(CharPtr(), format, output);
}

std::int32_t QALUnicodeString::SetFromUTF16(const char16_t* text) { return SetFromUTF16Units(text, -1); }

std::int32_t QALUnicodeString::SetFromUTF16Units(const char16_t* units, std::int32_t count) {
  if (IsNull() || count < -1) return -1;
  if (units == nullptr) {
    m_rep = m_rep->SetUnits(nullptr, 0);
    return -1;
  }
  if (count == -1) count = static_cast<std::int32_t>(std::char_traits<char16_t>::length(units));
  m_rep = m_rep->SetUnits(units, count);
  return m_rep->IsEmptyRep() ? -1 : 1;
}

std::int32_t QALUnicodeString::SetFromBSTR(platform::BSTR text) {
  if (IsNull()) return -1;
  if (text == nullptr) {
    Clear();
    return -1;
  }
  const auto count = platform::BSTRLength(text);
  if (count > kMaxLength) return -1;
  SetFromUTF16Units(text, static_cast<std::int32_t>(count));
  return (count > 0 && m_rep->IsEmptyRep()) ? -1 : 0;
}
