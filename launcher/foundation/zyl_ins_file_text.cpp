// The text functions of ZYLInsFile: UTF-8 and UTF-16 conversions, line
// reading, splitting, environment variables and error texts.
#include "launcher/foundation/zyl_ins_file.h"

#include "platform/utf8.h"

#include "platform/environment.h"

namespace {

// Stands in for a surrogate without its partner, which has no UTF-8 form.
constexpr char16_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) { Utf8::Append(out, cp); }

}  // namespace

std::u16string ZYLInsFile::ToUtf16(const char* text) {
  // Each invalid sequence becomes one U+FFFD for its valid beginning.
  return text == nullptr ? std::u16string() : Utf8::ToUtf16(text);
}

std::string ZYLInsFile::ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  for (const char16_t* p = text; *p != 0; ++p) {
    const char16_t unit = *p;
    // Reading p[1] stays in bounds: *p is not the terminator, so p[1] is at worst the terminator,
    // which fails the range test.
    if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 gives U+1F600.
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (p[1] - 0xDC00));
      ++p;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

std::istream& ZYLInsFile::GetLine(std::istream& stream, std::string& line) {
  std::getline(stream, line);
  // A last line without LF sets only eofbit, so its CR is still dropped. After a failed read the
  // line is left alone.
  if (!stream.fail() && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return stream;
}

std::string ZYLInsFile::GetEnv(const std::string& name) {
  std::string value;
  platform::GetEnvironmentVariable(name, value);
  return value;
}

void ZYLInsFile::SetEnv(const std::string& name, const std::string& value) {
  platform::SetEnvironmentVariable(name, value);
}

std::vector<std::string> ZYLInsFile::Split(const std::string& text, const std::string& delimiter, bool keepEmpty) {
  std::vector<std::string> fields;
  if (text.empty()) {
    return fields;
  }
  if (delimiter.empty()) {
    fields.push_back(text);
    return fields;
  }
  size_t position = 0;
  // In "a,b,,c" the third search finds the comma at 4 with position also 4: an empty field, stored
  // only with keepEmpty.
  for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, position)) {
    if (found > position || keepEmpty) {
      fields.push_back(text.substr(position, found - position));
    }
    position = found + delimiter.size();
  }
  // For "a," position ends at 2, the text's size, so the empty last field also depends on
  // keepEmpty.
  if (position < text.size() || keepEmpty) {
    fields.push_back(text.substr(position));
  }
  return fields;
}

std::string ZYLInsFile::GetSystemErrorText(std::uint32_t code) {
  return ZYLInsSystemErrorText(platform::Error{code, 0});
}
