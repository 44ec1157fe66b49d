/*
 * Turns values into printable text and does the string work behind log lines and answers. UTF-16
 * conversion and splitting on a delimiter are handed to ZYLInsFile, while masking, decoding,
 * trimming and number parsing are done here. UrlDecode checks the digits itself before it calls
 * HexToChar, and both report refused input through Logger::RawError. No state is kept between
 * calls.
 */
#include "launcher/foundation/toolbox_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "launcher/core/logger.h"
#include "launcher/foundation/zyl_ins_file.h"
#include "launcher/install/cygnet_install.h"

namespace ToolBox {

namespace {

// The cast matters: isalnum is undefined for a negative char, which bytes from 0x80 up become
// where char is signed.
bool IsTicketCharacter(char c) { return c == '-' || std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string ToString(const std::string& text) { return text; }

std::string ToString(const std::exception& exception) { return exception.what(); }

std::string ToString(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return text;
}

std::string ToString(bool value) { return value ? "true" : "false"; }

std::string ToString(const std::u16string& text) { return ZYLInsFile::ToUtf8(text); }

// Null gives "" here but "NULL" in the non-const overload below, so adding or dropping const at a
// call changes the text.
std::string ToString(const char16_t* text) { return text == nullptr ? std::string() : ZYLInsFile::ToUtf8(text); }

std::string ToString(char16_t* text) { return text == nullptr ? std::string("NULL") : ZYLInsFile::ToUtf8(text); }

// Without this overload a literal would print as an address, since converting to const void* ranks
// above building a std::string.
std::string ToString(const char* text) { return text == nullptr ? std::string("NULL") : std::string(text); }

// The cast is what reaches the const overload; without it this function would call itself
// endlessly.
std::string ToString(char* text) { return ToString(static_cast<const char*>(text)); }

std::u16string ToWString(const std::string& text) { return ZYLInsFile::ToUtf16(text); }

std::u16string ToWString(const char* text) { return ZYLInsFile::ToUtf16(text); }

std::u16string ToLowerW(const std::u16string& text) {
  std::u16string result = text;
  for (char16_t& c : result) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return result;
}

std::string Replace(const std::string& text, const std::string& search, const std::string& replacement, bool all) {
  // An empty search text matches at every position, so the loop below would never end.
  if (text.empty() || search.empty()) {
    return text;
  }
  std::string result = text;
  size_t position = 0;
  while ((position = result.find(search, position)) != std::string::npos) {
    result.replace(position, search.size(), replacement);
    // Stepping over the inserted text keeps it from being matched again: "aaa" with "a" replaced
    // by "aa" ends as "aaaaaa" instead of growing forever.
    position += replacement.size();
    if (!all) {
      break;
    }
  }
  return result;
}

void Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& items) {
  // The list is emptied before the text is read, so neither text nor delimiter may refer to an
  // element of it.
  items.clear();
  if (delimiter.empty()) {
    items.push_back(text);
    return;
  }
  items = ZYLInsFile::Split(text, delimiter, true);
}

std::string Trim(const std::string& text) {
  static const char* const kWhiteSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string::npos) {
    return std::string();
  }
  // One other character is known to exist by now, so this search cannot fail. For " a b " first is
  // 1, last is 3 and three characters are kept.
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string ToLower(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

// The ticket pattern is "(TGT|tgt)-[\-0-9a-zA-Z]+-(cas|CAS)", greedy. It is
// matched by hand rather than with std::regex, whose recursive matcher can
// exhaust the stack on a long run of letters in a large logged text. A match
// starts at "TGT-" or "tgt-" and ends with the last "-cas" or "-CAS" that the
// run of letters, digits and hyphens behind it reaches, leaving at least one
// character between.
std::string MaskTickets(const std::string& text) {
  std::string result;
  // Everything before `copied` is already in the result, either as it stood or as "*". It never
  // passes `position`.
  size_t copied = 0;
  size_t position = 0;
  // A start needs four bytes, and this bound also keeps the unsigned length given to memchr at 1
  // or more.
  while (position + 4 <= text.size()) {
    // Every start has its "-" three bytes in: the scan jumps from one "-"
    // to the next (memchr) instead of comparing at every byte, since most
    // logged texts hold few of them.
    const void* dash = std::memchr(text.data() + position + 3, '-', text.size() - position - 3);
    if (dash == nullptr) break;
    const size_t candidate = static_cast<size_t>(static_cast<const char*>(dash) - text.data()) - 3;
    if (text.compare(candidate, 3, "TGT") != 0 && text.compare(candidate, 3, "tgt") != 0) {
      // The next search begins three bytes further on, which is just behind the "-" that was
      // refused.
      position = candidate + 1;
      continue;
    }
    position = candidate;
    const size_t runStart = position + 4;
    size_t runEnd = runStart;
    while (runEnd < text.size() && IsTicketCharacter(text[runEnd])) {
      ++runEnd;
    }
    size_t matchEnd = std::string::npos;
    // Going backwards finds the last suffix first. A run needs five characters, one plus the four
    // of "-cas", so "TGT--cas" never enters the loop. In "TGT-1-abc-casx" the run ends at 14,
    // suffix 10 fails, 9 fits, and the result is "*x".
    for (size_t suffix = runEnd >= runStart + 5 ? runEnd - 4 : runStart; suffix > runStart; --suffix) {
      if (text.compare(suffix, 4, "-cas") == 0 || text.compare(suffix, 4, "-CAS") == 0) {
        matchEnd = suffix + 4;
        break;
      }
    }
    if (matchEnd == std::string::npos) {
      // No later start inside this run can match either: its run is a suffix
      // of this one.
      position = runEnd;
      continue;
    }
    result.append(text, copied, position - copied);
    result += '*';
    copied = matchEnd;
    position = matchEnd;
  }
  result.append(text, copied, std::string::npos);
  return result;
}

char HexToChar(const std::string& text) {
  // strtol gives 0 when it finds no digits, so "zz" is reported just like "100", whose low 8 bits
  // are 0.
  const char value = static_cast<char>(std::strtol(text.c_str(), nullptr, 16) & 0xFF);
  if (value == 0) {
    Logger::RawError("[ToolBox::HexToChar] Failed to convert this hex string [" + text + "]", false);
  }
  return value;
}

std::string UrlDecode(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    // With "%" as the last character, i + 1 equals the size, for which substr returns an empty
    // text instead of throwing.
    const std::string digits = text.substr(i + 1, 2);
    const bool wellFormed = (digits.size() == 2 && IsHexDigit(digits[0]) && IsHexDigit(digits[1])) ||
                            (digits.size() == 1 && IsHexDigit(digits[0]));
    const char value = wellFormed ? HexToChar(digits) : 0;
    if (value == 0) {
      // HexToChar has already logged a well-formed "00", so only malformed digits are logged here
      // and each refusal gives one line.
      if (!wellFormed) {
        Logger::RawError("[ToolBox::HexToChar] Failed to convert this hex string [" + digits + "]", false);
      }
      result += '%';
      continue;
    }
    result += value;
    // Skips the digits, and the loop's own step passes the "%". After a refusal only the "%" is
    // passed, so "%%41" gives "%A".
    i += digits.size();
  }
  return result;
}

bool IsMd5Label(const std::string& label, bool& isMd5) {
  isMd5 = ToLower(label) == "md5";
  return isMd5;
}

bool StringToInt(const std::string& text, int& value, int base) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, base);
  // Where long has 64 bits, 2147483648 parses without ERANGE and only the INT_MAX test refuses it.
  // An `end` still at the start means no digits, as for "-". Leading white space is accepted by
  // strtol, trailing is not.
  if (errno == ERANGE || end == text.c_str() || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) {
    return false;
  }
  value = static_cast<int>(parsed);
  return true;
}

std::string JoinKeyValues(const std::map<std::string, std::string>& values, const std::string& separator) {
  std::string result;
  for (const auto& [key, value] : values) {
    // Each entry adds at least "=", so a non-empty result reliably means that an entry came
    // before.
    if (!result.empty()) {
      result += separator;
    }
    result += key + "=" + value;
  }
  return result;
}

std::string JoinMultiMap(const std::map<std::string, std::vector<std::string>>& values,
                         const std::string& separator) {
  std::string result;
  for (const auto& [key, texts] : values) {
    if (!result.empty()) {
      result += separator;
    }
    std::string joined;
    for (const std::string& text : texts) {
      // Empty texts at the front leave no ", " behind: {"", "z"} gives "z", while {"x", ""} gives
      // "x, ".
      if (!joined.empty()) {
        joined += ", ";
      }
      joined += text;
    }
    result += key + "=" + joined;
  }
  return result;
}

std::string JoinVector(const std::vector<CygnetInstall>& installs, const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < installs.size(); ++i) {
    // Goes by index rather than by an empty result, so a record with an empty text still gets its
    // separator.
    if (i > 0) {
      result += separator;
    }
    result += ToString(installs[i]);
  }
  return result;
}

}  // namespace ToolBox
