// Printable forms and string helpers of the launcher programs: the ToString
// family used in log lines and answers, replace, split, trim, lower case,
// ticket masking, URL decoding, number parsing and joins.
#pragma once

#include <map>
#include <string>
#include <vector>

class CygnetInstall;

namespace ToolBox {

// The text between two double quotes, as messages show paths and names.
inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The items with the separator between them.
template <typename Container>
std::string Join(const Container& items, const std::string& separator) {
  std::string joined;
  bool first = true;
  for (const std::string& item : items) {
    if (!first) {
      joined += separator;
    }
    joined += item;
    first = false;
  }
  return joined;
}

// Printable forms, by argument type.
std::string ToString(const std::string& text);
std::string ToString(const std::exception& exception);
// A pointer as sixteen upper-case hexadecimal digits with leading zeros.
std::string ToString(const void* pointer);
std::string ToString(bool value);
std::string ToString(const std::u16string& text);
// UTF-16 text; a null pointer gives "".
std::string ToString(const char16_t* text);
// UTF-16 text; a null pointer gives "NULL".
std::string ToString(char16_t* text);
// A copy; a null pointer gives "NULL".
std::string ToString(const char* text);
std::string ToString(char* text);

// UTF-8 to UTF-16.
std::u16string ToWString(const std::string& text);
std::u16string ToWString(const char* text);
// A copy with each UTF-16 unit A to Z mapped to lower case.
std::u16string ToLowerW(const std::u16string& text);

// Each occurrence (or the first, without `all`) of `search` replaced; the
// search goes on behind each inserted replacement.
std::string Replace(const std::string& text, const std::string& search, const std::string& replacement, bool all);
// Splits on the delimiter keeping empty items; an empty delimiter gives the
// whole text as the only item.
void Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& items);
// Without leading and trailing white space.
std::string Trim(const std::string& text);
// Each byte A to Z mapped to lower case.
std::string ToLower(const std::string& text);

// Every single-sign-on ticket ("TGT-...-cas", see the pattern in the source)
// replaced by "*".
std::string MaskTickets(const std::string& text);

// The character of a hexadecimal text (low 8 bits); 0, with an error line,
// when that is 0.
char HexToChar(const std::string& text);
// Percent-decoding: "%" and two hexadecimal digits give one byte ("%" and one
// digit at the very end give that byte); "+" stays "+". A "%" that is not
// followed by such digits, or that would give a NUL byte, is refused: it is
// kept as it stands, with an error line.
std::string UrlDecode(const std::string& text);
// True (also written to `isMd5`) when the label in lower case is "md5".
bool IsMd5Label(const std::string& label, bool& isMd5);
// Parses a whole text as an int in the base; false (value untouched) for an
// empty text, trailing characters or a value outside the int range.
bool StringToInt(const std::string& text, int& value, int base);

// "key=value" pairs in key order, separated by `separator`.
std::string JoinKeyValues(const std::map<std::string, std::string>& values, const std::string& separator);
// "key=text, text" entries in key order, separated by `separator`.
std::string JoinMultiMap(const std::map<std::string, std::vector<std::string>>& values, const std::string& separator);

// The installed-product records' text forms joined with `separator`.
std::string JoinVector(const std::vector<CygnetInstall>& installs, const std::string& separator);

}  // namespace ToolBox
