/*
 * Cuts the text from left to right, one token per call, keeping only a position and the width of
 * the last separator between calls. Both public methods turn their separators into a set of code
 * points and hand it to Next, which scans the UTF-16 units character by character. Since each call
 * may bring another set, Next finally checks whether the separator before the token still counts
 * as one.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_args_tokenizer.h"

#include <string_view>

namespace {

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The character at `index` and its width in units: a valid surrogate pair is
// one character of width 2; any other unit stands for itself.
char32_t CharAt(std::u16string_view units, std::size_t index, std::int32_t* width) {
  const char16_t unit = units[index];
  if (IsHigh(unit) && index + 1 < units.size() && IsLow(units[index + 1])) {
    *width = 2;
    // For U+1F600, stored as D83D DE00, this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[index + 1] - 0xDC00);
  }
  *width = 1;
  return unit;
}

std::u32string CharactersOf(std::u16string_view units) {
  std::u32string characters;
  for (std::size_t k = 0; k < units.size();) {
    std::int32_t width = 1;
    characters += CharAt(units, k, &width);
    k += static_cast<std::size_t>(width);
  }
  return characters;
}

}  // namespace

ZYLSysTokenizer::ZYLSysTokenizer(const QALUnicodeString& text, bool keepEmpty) : text_(text), keepEmpty_(keepEmpty) {}

QALUnicodeString ZYLSysTokenizer::NextToken(const char* separators, bool* found) {
  std::u32string set;
  const std::string_view bytes = separators != nullptr ? separators : "";
  bool ascii = true;
  // char may be signed, so without the cast a byte such as 0xE2 could compare as negative and pass
  // for ASCII.
  for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (const char c : bytes) set += static_cast<char32_t>(c);
  } else {
    set = CharactersOf(QALUnicodeString::FromUTF8(bytes).UTF16View());
  }
  return Next(set, found);
}

QALUnicodeString ZYLSysTokenizer::NextTokenW(const QALUnicodeString& separators, bool* found) {
  return Next(CharactersOf(separators.UTF16View()), found);
}

QALUnicodeString ZYLSysTokenizer::Next(const std::u32string& separators, bool* found) {
  const std::u16string_view units = text_.UTF16View();
  const auto length = static_cast<std::int32_t>(units.size());
  // An empty set matches nothing, so the rest of the text comes out as one token.
  const auto isSeparator = [&](char32_t c) { return separators.find(c) != std::u32string::npos; };
  bool foundToken = false;
  std::int32_t begin = position_;
  if (begin > length) {
    if (found != nullptr) *found = false;
    return QALUnicodeString();
  }
  // Width of the separator just before `begin`.
  std::int32_t widthBefore = width_;
  std::int32_t end = length;
  for (;;) {
    std::int32_t k = begin;
    std::int32_t separatorWidth = 0;
    while (k < length) {
      std::int32_t width = 1;
      if (isSeparator(CharAt(units, static_cast<std::size_t>(k), &width))) {
        separatorWidth = width;
        break;
      }
      k += width;
    }
    if (k < length) {
      position_ = k + separatorWidth;
      width_ = separatorWidth;
      // An empty token is skipped by moving begin past its separator, so "a,,b" gives "a" and "b".
      if (k == begin && !keepEmpty_) {
        begin = position_;
        widthBefore = separatorWidth;
        continue;
      }
      end = k;
      foundToken = true;
      break;
    }
    // One past the length marks the text as used up. A position equal to the length still allows
    // one more call, which is how "a," yields its last empty token with keepEmpty_.
    position_ = length + 1;
    if (begin == length) {
      // Nothing left: an empty token, found only with keep-empty.
      if (found != nullptr) *found = keepEmpty_;
      return QALUnicodeString();
    }
    end = length;
    foundToken = true;
    break;
  }
  // A separator taken under other separators than this call's belongs to
  // this token.
  if (widthBefore != 0 && begin - widthBefore >= 0) {
    std::int32_t width = 1;
    if (!isSeparator(CharAt(units, static_cast<std::size_t>(begin - widthBefore), &width))) {
      // With "a;b,c" cut at ';' and then at ',', the second call begins at 2 and steps back to 1,
      // giving ";b".
      begin -= widthBefore;
    }
  }
  if (found != nullptr) *found = foundToken;
  return QALUnicodeString::FromUTF16(units.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}
