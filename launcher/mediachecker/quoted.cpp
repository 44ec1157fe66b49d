/*
 * Makes outside text fit for display and tests names for bytes that would need escaping. Plain and
 * quoted output run through one loop, which copies whole UTF-8 sequences and rewrites the bytes
 * that must not pass as they are.
 */
#include "launcher/mediachecker/quoted.h"

#include <cstdint>

#include "platform/utf8.h"

namespace {

// The length of the well-formed UTF-8 sequence at `i`, 0 when the byte there
// does not begin one.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
  const Utf8::Decoded decoded = Utf8::Decode(text.data() + i, text.data() + text.size());
  return decoded.valid ? decoded.length : 0;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendEscapedByte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  // The high half comes first: 0x1B gives 1 and then B.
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
    // An invalid byte is escaped alone and reading resumes at the next byte, so valid text after
    // it is kept. Testing the first byte for a control character is enough, since longer sequences
    // begin at 0x80 or above.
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

bool IsValidUtf8(const std::string& text) { return Utf8::IsValid(text); }

bool IsPrintableName(const std::string& name) {
  for (char c : name) {
    if (IsControl(static_cast<unsigned char>(c))) return false;
  }
  return IsValidUtf8(name);
}

std::string PrintableText(const std::string& text, bool keepLayout) { return Escape(text, keepLayout, false); }

std::string Quoted(const std::string& text) { return "\"" + Escape(text, false, true) + "\""; }
