// The text functions of ZYLInsFile: UTF-8 and UTF-16 conversions, line
// reading, splitting, environment variables and error texts.
#include "launcher/foundation/zyl_ins_file.h"

#include "launcher/foundation/utf8.h"

#include "platform/environment.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) { Utf8::Append(out, cp); }

}  // namespace

std::u16string ZYLInsFile::ToUtf16(const char* text) {
  std::u16string out;
  if (text == nullptr) {
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(lead);
      ++p;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, so that
    // overlong forms, surrogates and values above U+10FFFF are refused.
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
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
    }
    if (length == 0) {
      out.push_back(kReplacement);
      ++p;
      continue;
    }
    char32_t cp = lead & (0x7F >> length);
    int taken = 1;
    bool valid = true;
    for (; taken < length; ++taken) {
      const unsigned char next = p[taken];
      const unsigned char min = taken == 1 ? low : 0x80;
      const unsigned char max = taken == 1 ? high : 0xBF;
      if (next < min || next > max) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    // An invalid sequence becomes one replacement for its valid beginning.
    if (valid) {
      AppendUtf16(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    p += taken;
  }
  return out;
}

std::string ZYLInsFile::ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  for (const char16_t* p = text; *p != 0; ++p) {
    const char16_t unit = *p;
    if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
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
  for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, position)) {
    if (found > position || keepEmpty) {
      fields.push_back(text.substr(position, found - position));
    }
    position = found + delimiter.size();
  }
  if (position < text.size() || keepEmpty) {
    fields.push_back(text.substr(position));
  }
  return fields;
}

std::string ZYLInsFile::GetSystemErrorText(std::uint32_t code) {
  return ZYLInsSystemErrorText(platform::Error{code, 0});
}
