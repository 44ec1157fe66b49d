#include "launcher/mediachecker/quoted.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 sequence at `i`, 0 when the byte there
// does not begin one.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  std::uint32_t point = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    point = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    point = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    point = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3F);
  }
  static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendEscapedByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Shared by PrintableText and Quoted: `quote` also escapes "\" and '"'.
std::string Escape(const std::string& text, bool keepLayout, bool quote) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0 || (IsControl(c) && !(keepLayout && (c == '\n' || c == '\t')))) {
      AppendEscapedByte(out, c);
      ++i;
      continue;
    }
    if (quote && (c == '\\' || c == '"')) out += '\\';
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool IsPrintableName(const std::string& name) {
  for (char c : name) {
    if (IsControl(static_cast<unsigned char>(c))) return false;
  }
  return IsValidUtf8(name);
}

std::string PrintableText(const std::string& text, bool keepLayout) { return Escape(text, keepLayout, false); }

std::string Quoted(const std::string& text) { return "\"" + Escape(text, false, true) + "\""; }
