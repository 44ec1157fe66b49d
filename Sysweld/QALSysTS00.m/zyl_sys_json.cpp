/*
 * Turns JSON text into a tree of values and back. Parsing runs the scanner twice over the same
 * text, once to count tokens and once to fill them, and then a recursive walk over the flat token
 * array builds the tree. The tokens hold offsets into the text, so the text must stay alive until
 * the walk ends; the finished tree owns its own strings and containers. Writing goes the other
 * way, each value, pair and container appending itself to one output string. The last functions
 * resolve escapes in text that is not being parsed.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "platform/utf8.h"

namespace {

// Lookups that find nothing return a reference to this one null, so callers can chain them without
// a check. It lives until the process ends, and a caller cannot tell it from a null that was
// really stored.
const ZYLSysJSONValue& SharedNull() {
  static const ZYLSysJSONValue null;
  return null;
}

// ---- Scanner ----------------------------------------------------------------

struct Scanner {
  // Byte index into the text. The two scan helpers put it back to the start of their token when
  // they fail.
  std::size_t position = 0;
  // Stays 0 in the counting pass, where no token is taken; that also keeps super at -1 there,
  // since a colon sets super to next - 1.
  int next = 0;          // next token to fill
  int super = -1;        // the token new tokens belong to
  int depth = 0;         // open containers
};

// Takes the next slot of the array, or null when all are used. Start and end of -1 mean unset; a
// container gets its start at once and its end at its closing bracket, so a start with an end of
// -1 marks one still open. A parent of -1 means the top level.
ZYLSysJSONToken* NewToken(Scanner& scanner, ZYLSysJSONToken* tokens, std::size_t capacity) {
  if (static_cast<std::size_t>(scanner.next) >= capacity) return nullptr;
  ZYLSysJSONToken& token = tokens[scanner.next++];
  token.type = ZYLSysJSONToken::kUndefined;
  token.start = token.end = -1;
  token.size = 0;
  token.parent = -1;
  return &token;
}

bool IsHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a run of printable ASCII up to white space, a comma, a colon or a closing bracket. The
// spelling is not judged here: "True" and "1[2" each pass as one primitive, and BuildValue decides
// what they mean. The end of the text also ends a primitive, so a bare 12 is a whole document.
int ScanPrimitive(Scanner& scanner, std::string_view text, ZYLSysJSONToken* tokens, std::size_t capacity) {
  const std::size_t start = scanner.position;
  for (; scanner.position < text.size(); ++scanner.position) {
    const unsigned char c = static_cast<unsigned char>(text[scanner.position]);
    if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ':' || c == ']' || c == '}') break;
    // Control characters and bytes above 0x7E, such as those of a UTF-8 letter, are refused
    // outside strings.
    if (c < 0x20 || c > 0x7E) {
      scanner.position = start;
      return kZYLSysJSONErrorInvalid;
    }
  }
  if (tokens != nullptr) {
    ZYLSysJSONToken* token = NewToken(scanner, tokens, capacity);
    if (token == nullptr) {
      scanner.position = start;
      return kZYLSysJSONErrorNoMemory;
    }
    token->type = ZYLSysJSONToken::kPrimitive;
    token->start = static_cast<std::int32_t>(start);
    token->end = static_cast<std::int32_t>(scanner.position);
    token->parent = scanner.super;
  }
  // The caller has already ruled out delimiters as the first character, so at least one was
  // consumed and this cannot go below start.
  --scanner.position;  // the loop of the caller steps over the last character
  return 0;
}

// Expects the position on the opening quote and leaves it on the closing one, which the caller's
// loop then steps over. The token covers the text between the quotes, still escaped. A text that
// ends before the closing quote gives the partial-text error.
int ScanString(Scanner& scanner, std::string_view text, ZYLSysJSONToken* tokens, std::size_t capacity) {
  const std::size_t start = scanner.position;
  for (++scanner.position; scanner.position < text.size(); ++scanner.position) {
    const char c = text[scanner.position];
    if (c == '"') {
      if (tokens == nullptr) return 0;
      ZYLSysJSONToken* token = NewToken(scanner, tokens, capacity);
      if (token == nullptr) {
        scanner.position = start;
        return kZYLSysJSONErrorNoMemory;
      }
      token->type = ZYLSysJSONToken::kString;
      token->start = static_cast<std::int32_t>(start + 1);
      token->end = static_cast<std::int32_t>(scanner.position);
      token->parent = scanner.super;
      return 0;
    }
    // The character after a backslash is consumed here, so an escaped quote does not end the
    // string. A backslash that is the last character falls through and ends in the partial-text
    // error.
    if (c == '\\' && scanner.position + 1 < text.size()) {
      ++scanner.position;
      switch (text[scanner.position]) {
        case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
          break;
        case 'u':
          ++scanner.position;
          for (int i = 0; i < 4 && scanner.position < text.size(); ++i, ++scanner.position) {
            if (!IsHexDigit(static_cast<unsigned char>(text[scanner.position]))) {
              scanner.position = start;
              return kZYLSysJSONErrorInvalid;
            }
          }
          --scanner.position;
          break;
        default:
          scanner.position = start;
          return kZYLSysJSONErrorInvalid;
      }
    }
  }
  scanner.position = start;
  return kZYLSysJSONErrorPart;
}

// ---- Text helpers --------------------------------------------------------------

// The raw text between a string token's quotes, decoded: escapes resolved,
// surrogate pairs joined; invalid UTF-8 and lone surrogates become U+FFFD.
// The scanner has already checked every escape.
std::string DecodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  const char* at = raw.data();
  const char* const end = raw.data() + raw.size();
  // Reads four hex digits of either case. Setting bit 0x20 makes a letter lower case, so 'A' and
  // 'a' both become 10. The caller makes sure that four characters are there.
  const auto hex4 = [](const char* p) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = p[i];
      value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  };
  while (at < end) {
    if (*at != '\\') {
      // Unescaped bytes are checked one sequence at a time. The loop advances by the decoded
      // length even for an invalid sequence, so it relies on that length being more than zero.
      const Utf8::Decoded decoded = Utf8::Decode(at, end);
      if (decoded.valid) {
        out.append(at, decoded.length);
      } else {
        Utf8::Append(out, 0xFFFD);
      }
      at += decoded.length;
      continue;
    }
    if (end - at < 2) break;  // cannot happen after the scanner
    const char kind = at[1];
    at += 2;
    switch (kind) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        if (end - at < 4) return out;
        std::uint32_t code = hex4(at);
        at += 4;
        if (code >= 0xD800 && code <= 0xDBFF && end - at >= 6 && at[0] == '\\' && at[1] == 'u') {
          const std::uint32_t low = hex4(at + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
        }
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        Utf8::Append(out, code);
        break;
      }
      default: out.push_back(kind); break;  // " / and backslash
    }
  }
  return out;
}

// Writes `text` as a JSON string: quoted, with the quote, the backslash and
// every control character escaped.
void AppendQuoted(std::string& output, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  output.push_back('"');
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': output += "\\\""; break;
      case '\\': output += "\\\\"; break;
      case '\b': output += "\\b"; break;
      case '\f': output += "\\f"; break;
      case '\n': output += "\\n"; break;
      case '\r': output += "\\r"; break;
      case '\t': output += "\\t"; break;
      default:
        if (byte < 0x20) {
          output += "\\u00";
          output.push_back(kHex[byte >> 4]);
          output.push_back(kHex[byte & 0xF]);
        } else {
          output.push_back(c);
        }
    }
  }
  output.push_back('"');
}

// A double as JSON: 17 significant digits (so that it reads back exactly),
// in the C locale, with ".0" added to an integral value so that it reads back
// as a double. Infinities, which JSON cannot name, are written as numbers
// too large for a double (readers give back the infinity); NaN as null.
void AppendDouble(std::string& output, double value) {
  if (std::isnan(value)) {
    output += "null";
    return;
  }
  if (std::isinf(value)) {
    output += value > 0 ? "1e999" : "-1e999";
    return;
  }
  char buffer[64];
  // The general format picks fixed or exponent notation by size: 0.1 gives 0.10000000000000001 and
  // 1e20 gives 1e+20. The value 3 gives just "3", which would read back as an integer without the
  // ".0" added below.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  output += text;
  if (text.find_first_of(".e") == std::string_view::npos) output += ".0";
}

// A primitive that is not a keyword, read in the C locale.
void ReadNumber(std::string_view text, bool& isDouble, std::int64_t& integer, double& real) {
  // Reads the number at the front of the text and ignores what follows it, so 12abc is 12. A '.',
  // 'e' or 'E' anywhere in the text selects the double, otherwise the result is an integer. Only
  // the output that matches isDouble is set.
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool negative = !digits.empty() && digits.front() == '-';
  const std::size_t firstDigit = negative ? 1 : 0;
  const auto isDigit = [&digits](std::size_t i) { return i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; };
  const bool hasDigit =
      isDigit(firstDigit) || (firstDigit < digits.size() && digits[firstDigit] == '.' && isDigit(firstDigit + 1));
  // A text that does not begin like a number ("True", "NULL") is the
  // integer 0, whatever letters it holds.
  isDouble = hasDigit && text.find_first_of(".eE") != std::string_view::npos;
  const char* const first = digits.data();
  const char* const last = digits.data() + digits.size();
  if (isDouble) {
    real = 0.0;
    if (!hasDigit) return;
    const auto result = std::from_chars(first, last, real, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large is an infinity, too small a zero, as strtod gives them.
      const char* exponent = std::find_if(first, last, [](char c) { return c == 'e' || c == 'E'; });
      // The sign of the exponent tells the two range errors apart: 1e-400 becomes 0 and -1e400
      // becomes minus infinity. That is enough because BuildValue passes at most 63 characters,
      // too few for the digits alone to leave the range of a double.
      const bool tiny = exponent != last && exponent + 1 != last && exponent[1] == '-';
      real = tiny ? (negative ? -0.0 : 0.0)
                  : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    } else if (result.ec != std::errc()) {
      real = 0.0;
    }
    return;
  }
  integer = 0;
  if (!hasDigit) return;
  const auto result = std::from_chars(first, last, integer, 10);
  if (result.ec == std::errc::result_out_of_range) {
    // Integers outside 64 bits are clamped rather than wrapped: 9223372036854775808 reads as
    // 9223372036854775807.
    integer = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  } else if (result.ec != std::errc()) {
    integer = 0;
  }
}

// The children of a container, compact or one per line.
template <typename Child>
ZYLSysResult SerializeChildren(std::string& output, bool compact, std::string_view indent, char open, char close,
                               const std::vector<Child>& children) {
  // A child that fails does not stop the loop: its siblings and the closing bracket are still
  // written, and the failure is reported at the end. The output may therefore have grown even when
  // the result is E_FAIL.
  bool failed = false;
  output.push_back(open);
  if (compact) {
    bool first = true;
    for (const Child& child : children) {
      if (!first) output.push_back(',');
      first = false;
      failed |= ZYLSysFailed(child.Serialize(output, true, indent));
    }
  } else {
    // Each level adds one tab to its parent's indent, so [1,2] at the top becomes "[", a line with
    // tab and "1,", a line with tab and "2", then "]". The children get a view of this string,
    // which therefore has to live through the loop. An empty container still writes its line
    // breaks in this form.
    std::string deeper(indent);
    deeper.push_back('\t');
    output.push_back('\n');
    output += deeper;
    bool first = true;
    for (const Child& child : children) {
      if (!first) {
        output += ",\n";
        output += deeper;
      }
      first = false;
      failed |= ZYLSysFailed(child.Serialize(output, false, deeper));
    }
    output.push_back('\n');
    output += indent;
  }
  output.push_back(close);
  return failed ? E_FAIL : S_OK;
}

}  // namespace

// Returns the number of tokens or a negative error. With a null array it only counts, checking
// depth, strings and primitives but not how brackets match: "[}" counts as 1 and is refused only
// when tokens are filled. Tokens are stored in text order, so a parent comes before its children.
int ZYLSysJSONTokenize(std::string_view text, ZYLSysJSONToken* tokens, std::size_t capacity) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  // Token offsets are cast to 32 bits without a further check, so they depend on this cap.
  if (text.size() > kZYLSysJSONMaxText) return kZYLSysJSONErrorNoMemory;
  Scanner scanner;
  int count = 0;
  for (; scanner.position < text.size(); ++scanner.position) {
    const char c = text[scanner.position];
    switch (c) {
      case '{':
      case '[': {
        ++count;
        if (++scanner.depth > kZYLSysJSONMaxDepth) return kZYLSysJSONErrorInvalid;
        if (tokens == nullptr) break;
        ZYLSysJSONToken* token = NewToken(scanner, tokens, capacity);
        if (token == nullptr) return kZYLSysJSONErrorNoMemory;
        // The enclosing token counts its direct children in size, and BuildValue uses that count
        // to drive its loops.
        if (scanner.super != -1) {
          ++tokens[scanner.super].size;
          token->parent = scanner.super;
        }
        token->type = c == '{' ? ZYLSysJSONToken::kObject : ZYLSysJSONToken::kArray;
        token->start = static_cast<std::int32_t>(scanner.position);
        scanner.super = scanner.next - 1;
        break;
      }
      case '}':
      case ']': {
        if (scanner.depth > 0) --scanner.depth;
        if (tokens == nullptr) break;
        const std::uint32_t type = c == '}' ? ZYLSysJSONToken::kObject : ZYLSysJSONToken::kArray;
        if (scanner.next < 1) return kZYLSysJSONErrorInvalid;
        // Walks from the newest token up the parent links to the nearest container still open,
        // which is the one this bracket must close. Its type has to match, so "[1}" is refused.
        // The container's own parent then becomes super again.
        ZYLSysJSONToken* token = &tokens[scanner.next - 1];
        for (;;) {
          if (token->start != -1 && token->end == -1) {
            if (token->type != type) return kZYLSysJSONErrorInvalid;
            token->end = static_cast<std::int32_t>(scanner.position + 1);
            scanner.super = token->parent;
            break;
          }
          if (token->parent == -1) {
            if (token->type != type || scanner.super == -1) return kZYLSysJSONErrorInvalid;
            break;
          }
          token = &tokens[token->parent];
        }
        break;
      }
      case '"': {
        const int result = ScanString(scanner, text, tokens, capacity);
        if (result < 0) return result;
        ++count;
        if (scanner.super != -1 && tokens != nullptr) ++tokens[scanner.super].size;
        break;
      }
      case '\t':
      case '\r':
      case '\n':
      case ' ':
        break;
      case ':':
        // After a colon the newest token, normally the key, becomes the parent of what follows. In
        // {"a":1} the object is token 0, "a" is token 1 with parent 0, and 1 is token 2 with
        // parent 1.
        scanner.super = scanner.next - 1;
        break;
      case ',':
        // A comma ends the value of a key, so super moves from the key back to its object. Without
        // this, "b" in {"a":1,"b":2} would become a second child of "a". Between array elements
        // super is already the array and stays as it is.
        if (tokens != nullptr && scanner.super != -1 && tokens[scanner.super].type != ZYLSysJSONToken::kArray &&
            tokens[scanner.super].type != ZYLSysJSONToken::kObject) {
          scanner.super = tokens[scanner.super].parent;
        }
        break;
      default: {
        const int result = ScanPrimitive(scanner, text, tokens, capacity);
        if (result < 0) return result;
        ++count;
        if (scanner.super != -1 && tokens != nullptr) ++tokens[scanner.super].size;
        break;
      }
    }
  }
  if (tokens != nullptr) {
    // A container whose end is still -1 was not closed before the text ran out.
    for (int i = scanner.next - 1; i >= 0; --i) {
      if (tokens[i].start != -1 && tokens[i].end == -1) return kZYLSysJSONErrorPart;
    }
  }
  return count;
}

// ---- Array -------------------------------------------------------------------

ZYLSysJSONArray::ZYLSysJSONArray() = default;
ZYLSysJSONArray::~ZYLSysJSONArray() = default;
ZYLSysJSONArray::ZYLSysJSONArray(const ZYLSysJSONArray& other) = default;
ZYLSysJSONArray::ZYLSysJSONArray(ZYLSysJSONArray&& other) noexcept : elements_(std::move(other.elements_)) {
  // The language leaves a moved-from vector valid but not always empty, so it is cleared to make
  // the source a usable empty array.
  other.elements_.clear();
}
ZYLSysJSONArray& ZYLSysJSONArray::operator=(const ZYLSysJSONArray& other) = default;
ZYLSysJSONArray& ZYLSysJSONArray::operator=(ZYLSysJSONArray&& other) noexcept {
  if (this != &other) {
    elements_ = std::move(other.elements_);
    other.elements_.clear();
  }
  return *this;
}

// For an empty array Begin and End are equal, possibly both null, so a loop between them does
// nothing. Append and Clear make earlier pointers invalid.
const ZYLSysJSONValue* ZYLSysJSONArray::Begin() const { return elements_.data(); }
const ZYLSysJSONValue* ZYLSysJSONArray::End() const { return elements_.data() + elements_.size(); }
ZYLSysJSONValue* ZYLSysJSONArray::Begin() { return elements_.data(); }
ZYLSysJSONValue* ZYLSysJSONArray::End() { return elements_.data() + elements_.size(); }
std::size_t ZYLSysJSONArray::Size() const { return elements_.size(); }
const ZYLSysJSONValue& ZYLSysJSONArray::At(std::size_t index) const {
  return index < elements_.size() ? elements_[index] : SharedNull();
}
// The value comes in as a separate object, so an element of this same array can be passed even
// though the vector may move its storage while growing.
void ZYLSysJSONArray::Append(ZYLSysJSONValue value) { elements_.push_back(std::move(value)); }
void ZYLSysJSONArray::Clear() { elements_.clear(); }

ZYLSysResult ZYLSysJSONArray::Serialize(std::string& output, bool compact, std::string_view indent) const {
  return SerializeChildren(output, compact, indent, '[', ']', elements_);
}

// ---- Object ------------------------------------------------------------------

ZYLSysJSONObject::ZYLSysJSONObject() = default;
ZYLSysJSONObject::~ZYLSysJSONObject() = default;
ZYLSysJSONObject::ZYLSysJSONObject(const ZYLSysJSONObject& other) = default;
ZYLSysJSONObject::ZYLSysJSONObject(ZYLSysJSONObject&& other) noexcept : pairs_(std::move(other.pairs_)) {
  other.pairs_.clear();
}
ZYLSysJSONObject& ZYLSysJSONObject::operator=(const ZYLSysJSONObject& other) = default;
ZYLSysJSONObject& ZYLSysJSONObject::operator=(ZYLSysJSONObject&& other) noexcept {
  if (this != &other) {
    pairs_ = std::move(other.pairs_);
    other.pairs_.clear();
  }
  return *this;
}

// Searches in insertion order and returns the first match. Add does not look for duplicates, so
// {"a":1,"a":2} keeps both pairs and writes both back, but this answers 1.
const ZYLSysJSONValue& ZYLSysJSONObject::GetMember(std::string_view name) const {
  for (const ZYLSysJSONPair& pair : pairs_) {
    if (pair.Key() == name) return pair.Value();
  }
  return SharedNull();
}

void ZYLSysJSONObject::Add(ZYLSysJSONPair pair) { pairs_.push_back(std::move(pair)); }
void ZYLSysJSONObject::Clear() { pairs_.clear(); }

ZYLSysResult ZYLSysJSONObject::Serialize(std::string& output, bool compact, std::string_view indent) const {
  return SerializeChildren(output, compact, indent, '{', '}', pairs_);
}

// ---- Pair --------------------------------------------------------------------

ZYLSysJSONPair::ZYLSysJSONPair() = default;
ZYLSysJSONPair::ZYLSysJSONPair(std::string key, ZYLSysJSONValue value)
    : key_(std::move(key)), value_(std::move(value)) {}
ZYLSysJSONPair::~ZYLSysJSONPair() = default;
ZYLSysJSONPair::ZYLSysJSONPair(const ZYLSysJSONPair& other) = default;
ZYLSysJSONPair::ZYLSysJSONPair(ZYLSysJSONPair&& other) noexcept
    : key_(std::move(other.key_)), value_(std::move(other.value_)) {
  other.key_.clear();
}
ZYLSysJSONPair& ZYLSysJSONPair::operator=(const ZYLSysJSONPair& other) = default;
ZYLSysJSONPair& ZYLSysJSONPair::operator=(ZYLSysJSONPair&& other) noexcept {
  if (this != &other) {
    // The key has to move before the value. Assigning the value frees the old one, and `other` may
    // live inside it; its key would then be gone.
    key_ = std::move(other.key_);
    other.key_.clear();
    value_ = std::move(other.value_);
  }
  return *this;
}

ZYLSysResult ZYLSysJSONPair::Serialize(std::string& output, bool compact, std::string_view indent) const {
  AppendQuoted(output, key_);
  output.push_back(':');
  return value_.Serialize(output, compact, indent);
}

// ---- Value -------------------------------------------------------------------

namespace {

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
const ZYLSysJSONArray& EmptyArray() {
  static const ZYLSysJSONArray empty;
  return empty;
}
const ZYLSysJSONObject& EmptyObject() {
  static const ZYLSysJSONObject empty;
  return empty;
}

}  // namespace

ZYLSysJSONValue::~ZYLSysJSONValue() { Reset(); }

ZYLSysJSONValue::ZYLSysJSONValue(const ZYLSysJSONValue& other) { CopyFrom(other); }

ZYLSysJSONValue::ZYLSysJSONValue(ZYLSysJSONValue&& other) noexcept { TakeFrom(other); }

ZYLSysJSONValue& ZYLSysJSONValue::operator=(const ZYLSysJSONValue& other) {
  if (this != &other) {
    // Built aside first: `other` may live inside this value.
    ZYLSysJSONValue copy(other);
    Reset();
    TakeFrom(copy);
  }
  return *this;
}

ZYLSysJSONValue& ZYLSysJSONValue::operator=(ZYLSysJSONValue&& other) noexcept {
  if (this != &other) {
    // Taken aside first: `other` may live inside this value.
    ZYLSysJSONValue taken(std::move(other));
    Reset();
    TakeFrom(taken);
  }
  return *this;
}

// Makes a deep copy. It overwrites the union without freeing anything, so this value must own no
// block when it is called. The kind is set last, after the allocation that can throw.
void ZYLSysJSONValue::CopyFrom(const ZYLSysJSONValue& other) {
  switch (other.kind_) {
    case ZYLSysJSONKind::kString: string_ = new std::string(*other.string_); break;
    case ZYLSysJSONKind::kArray: array_ = new ZYLSysJSONArray(*other.array_); break;
    case ZYLSysJSONKind::kObject: object_ = new ZYLSysJSONObject(*other.object_); break;
    default: integer_ = other.integer_; break;  // the whole scalar word
  }
  kind_ = other.kind_;
}

// Moves ownership by copying the word and making the source null, so the block has one owner and
// is deleted once. This value must own nothing beforehand, or its old block would leak.
void ZYLSysJSONValue::TakeFrom(ZYLSysJSONValue& other) noexcept {
  kind_ = other.kind_;
  integer_ = other.integer_;  // the scalar or the block pointer
  other.kind_ = ZYLSysJSONKind::kNull;
  other.integer_ = 0;
}

ZYLSysJSONValue ZYLSysJSONValue::Null() { return {}; }
ZYLSysJSONValue ZYLSysJSONValue::Boolean(bool value) {
  ZYLSysJSONValue result;
  result.kind_ = ZYLSysJSONKind::kBoolean;
  result.boolean_ = value;
  return result;
}
ZYLSysJSONValue ZYLSysJSONValue::Integer(std::int64_t value) {
  ZYLSysJSONValue result;
  result.kind_ = ZYLSysJSONKind::kInteger;
  result.integer_ = value;
  return result;
}
ZYLSysJSONValue ZYLSysJSONValue::Double(double value) {
  ZYLSysJSONValue result;
  result.kind_ = ZYLSysJSONKind::kDouble;
  result.double_ = value;
  return result;
}
ZYLSysJSONValue ZYLSysJSONValue::String(std::string value) {
  ZYLSysJSONValue result;
  // The block is made before the kind is set: if the allocation throws, the destructor of `result`
  // still sees a null value and deletes nothing.
  result.string_ = new std::string(std::move(value));
  result.kind_ = ZYLSysJSONKind::kString;
  return result;
}
ZYLSysJSONValue ZYLSysJSONValue::Object(std::initializer_list<ZYLSysJSONPair> pairs) {
  ZYLSysJSONValue result;
  result.object_ = new ZYLSysJSONObject();
  result.kind_ = ZYLSysJSONKind::kObject;
  // Elements of an initializer list are const, so they are copied, not moved. Their order and any
  // duplicate keys are kept.
  for (const ZYLSysJSONPair& pair : pairs) result.object_->Add(pair);
  return result;
}
ZYLSysJSONValue ZYLSysJSONValue::Array(std::initializer_list<ZYLSysJSONValue> elements) {
  ZYLSysJSONValue result;
  result.array_ = new ZYLSysJSONArray();
  result.kind_ = ZYLSysJSONKind::kArray;
  for (const ZYLSysJSONValue& element : elements) result.array_->Append(element);
  return result;
}

// Deleting a container destroys its children, which run Reset in turn, so this recurses as deep as
// the tree. Afterwards the value is a plain null and can be reset again or filled.
void ZYLSysJSONValue::Reset() noexcept {
  switch (kind_) {
    case ZYLSysJSONKind::kString: delete string_; break;
    case ZYLSysJSONKind::kArray: delete array_; break;
    case ZYLSysJSONKind::kObject: delete object_; break;
    default: break;
  }
  kind_ = ZYLSysJSONKind::kNull;
  integer_ = 0;
}

const std::string& ZYLSysJSONValue::GetString() const {
  return kind_ == ZYLSysJSONKind::kString ? *string_ : EmptyString();
}
const ZYLSysJSONObject& ZYLSysJSONValue::GetObject() const {
  return kind_ == ZYLSysJSONKind::kObject ? *object_ : EmptyObject();
}
const ZYLSysJSONArray& ZYLSysJSONValue::GetArray() const {
  return kind_ == ZYLSysJSONKind::kArray ? *array_ : EmptyArray();
}
// On a value of another kind this returns an empty object kept per thread, so the call does not
// fail but what is written there does not reach the value. The next such call on the thread clears
// the same object, so the reference should not be kept.
ZYLSysJSONObject& ZYLSysJSONValue::GetObject() {
  if (kind_ == ZYLSysJSONKind::kObject) return *object_;
  thread_local ZYLSysJSONObject standIn;
  standIn.Clear();
  return standIn;
}
ZYLSysJSONArray& ZYLSysJSONValue::GetArray() {
  if (kind_ == ZYLSysJSONKind::kArray) return *array_;
  thread_local ZYLSysJSONArray standIn;
  standIn.Clear();
  return standIn;
}

const ZYLSysJSONValue& ZYLSysJSONValue::GetMember(std::string_view name) const {
  return kind_ == ZYLSysJSONKind::kObject ? object_->GetMember(name) : SharedNull();
}

ZYLSysResult ZYLSysJSONValue::Serialize(std::string& output, bool compact, std::string_view indent) const {
  switch (kind_) {
    case ZYLSysJSONKind::kNull: output += "null"; return S_OK;
    case ZYLSysJSONKind::kBoolean: output += boolean_ ? "true" : "false"; return S_OK;
    case ZYLSysJSONKind::kInteger: {
      // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
      // cannot run out of room.
      char buffer[24];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, integer_);
      output.append(buffer, result.ptr);
      return S_OK;
    }
    case ZYLSysJSONKind::kDouble: AppendDouble(output, double_); return S_OK;
    case ZYLSysJSONKind::kString: AppendQuoted(output, *string_); return S_OK;
    case ZYLSysJSONKind::kObject: return object_->Serialize(output, compact, indent);
    case ZYLSysJSONKind::kArray: return array_->Serialize(output, compact, indent);
  }
  return E_FAIL;
}

// ---- Document ----------------------------------------------------------------

ZYLSysJSON::ZYLSysJSON() = default;
ZYLSysJSON::~ZYLSysJSON() = default;

ZYLSysResult ZYLSysJSON::Parse(ZYLSysJSONValue& target, const char* text) {
  target.Reset();
  if (text == nullptr) return E_POINTER;
  return Parse(target, std::string_view(text));
}

// On return the target holds the new tree or, for most errors, null. The text must not point into
// a string that the target owns, because Reset frees that string before anything is scanned.
ZYLSysResult ZYLSysJSON::Parse(ZYLSysJSONValue& target, std::string_view text) {
  target.Reset();
  // The cap holds for what the scanner reads: the text up to its first NUL.
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (text.size() > maxText_) return E_OUTOFMEMORY;
  // The first pass counts the tokens so that the second fills an array
  // allocated once. Either pass refusing the text is the scanner's error.
  const int count = ZYLSysJSONTokenize(text, nullptr, 0);
  if (count < 0) return E_FAIL;
  // Text without a token, such as an empty or blank one, is reported apart from text that the
  // scanner refuses.
  if (count == 0) return E_POINTER;
  // One spare token, left zeroed, marks the end of the walk.
  const std::size_t needed = static_cast<std::size_t>(count) + 1;
  // The array is kept between parses and only grows. Clearing the part in use matters because a
  // longer earlier parse may have left tokens where the spare one must be. For "[1,2]" the count
  // is 3, so four entries are cleared and index 3 stays zero.
  if (tokens_.size() < needed) tokens_.resize(needed);
  std::fill(tokens_.begin(), tokens_.begin() + static_cast<std::ptrdiff_t>(needed), ZYLSysJSONToken{});
  const int filled = ZYLSysJSONTokenize(text, tokens_.data(), needed);
  if (filled < 0) return E_FAIL;
  const int after = BuildValue(text, 0, target, 0);
  if (after == kWalkMismatch) {
    target.Reset();
    return E_FAIL;
  }
  // A filled token ends at 1 or later, so an end of 0 identifies the spare one and shows that the
  // walk used every token. For "1 2" the walk stops at the second number: the answer is E_POINTER
  // while the target keeps the value 1.
  if (after < 0 || tokens_[static_cast<std::size_t>(after)].end != 0) return E_POINTER;
  return S_OK;
}

ZYLSysResult ZYLSysJSON::ParseString(std::string_view text) { return Parse(root_, text); }

ZYLSysResult ZYLSysJSON::ParseString(const QALUnicodeString& text) {
  if (text.IsNull()) {
    root_.Reset();
    return E_POINTER;
  }
  // The converter owns the UTF-8 bytes, so it has to live until Parse returns.
  QALUnicodeStringToUTF8 utf8(text);
  const char* bytes = utf8.Get();
  return Parse(root_, std::string_view(bytes != nullptr ? bytes : "", static_cast<std::size_t>(utf8.Length())));
}

void ZYLSysJSON::GetRootMember(ZYLSysJSONValue& out, const char* name) const {
  out.Reset();
  if (name == nullptr || root_.GetKind() != ZYLSysJSONKind::kObject) return;
  // This is a deep copy, independent of later parses. A null result can mean no name, a root that
  // is not an object, a missing member or a stored null.
  out = root_.GetMember(name);
}

// Builds the value at token `at` and returns the index just after its whole subtree, or a negative
// code. In {"a":[1,2],"b":3} the array is token 2 and returns 5, where the key "b" stands. A
// container is built aside and handed to the target only when complete, so an early return frees
// the partial one.
int ZYLSysJSON::BuildValue(std::string_view text, int at, ZYLSysJSONValue& target, int depth) {
  // The walk only follows tokens the scanner filled; index `at` is at most
  // the spare token, which has type kUndefined and ends every walk.
  const ZYLSysJSONToken token = tokens_[static_cast<std::size_t>(at)];
  const auto next = [this](int index) -> const ZYLSysJSONToken& { return tokens_[static_cast<std::size_t>(index)]; };
  // The children of a container are exactly the `size` tokens whose parent
  // it is, in order; a key has exactly one child, its value. Anything else
  // (a key without its value, a value without its key, a token that the
  // scanner hung under another one) means the tokens do not add up, and the
  // text is refused rather than read with a hole in it.
  const auto ended = [&next](int index) { return next(index).type == ZYLSysJSONToken::kUndefined; };
  // The scanner caps the nesting of brackets, but a colon after a closed
  // container hangs what follows under it: "[]:[]:[]" is a tree three deep
  // whose brackets never nest. The cap is held here too, on the tree itself,
  // so that no text builds a tree deeper than any text it can be written as
  // (nor a walk deep enough to exhaust the stack).
  if ((token.type == ZYLSysJSONToken::kObject || token.type == ZYLSysJSONToken::kArray) &&
      ++depth > kZYLSysJSONMaxDepth) {
    return kWalkMismatch;
  }
  switch (token.type) {
    case ZYLSysJSONToken::kObject: {
      auto object = std::make_unique<ZYLSysJSONObject>();
      object->pairs_.reserve(token.size);
      int cursor = at + 1;
      for (int pair = 0; pair < static_cast<int>(token.size); ++pair) {
        if (ended(cursor)) return kWalkUnfinished;
        const ZYLSysJSONToken& key = next(cursor);
        if (key.type != ZYLSysJSONToken::kString || key.parent != at) return kWalkMismatch;
        // The two codes differ in what comes next. In {"a"} the tokens run out after the key,
        // which is unfinished; in {"a","b":1} another token follows a key without a value, which
        // is a mismatch.
        if (key.size != 1 || ended(cursor + 1)) return ended(cursor + 1) ? kWalkUnfinished : kWalkMismatch;
        if (next(cursor + 1).parent != cursor) return kWalkMismatch;
        std::string name = DecodeString(
            text.substr(static_cast<std::size_t>(key.start), static_cast<std::size_t>(key.end - key.start)));
        // The pair is added with a null value first, so that the recursion can build the value in
        // its final place.
        ZYLSysJSONPair& added = object->pairs_.emplace_back(std::move(name), ZYLSysJSONValue());
        cursor = BuildValue(text, cursor + 1, added.Value(), depth);
        if (cursor < 0) return cursor;
      }
      target.Reset();
      target.object_ = object.release();
      target.kind_ = ZYLSysJSONKind::kObject;
      return cursor;
    }
    case ZYLSysJSONToken::kArray: {
      // The elements are built in place in a vector of the right size: no
      // value is moved while it grows.
      auto array = std::make_unique<ZYLSysJSONArray>();
      array->elements_.reserve(token.size);
      int cursor = at + 1;
      // An element that carries a child is caught one level down: in ["a":1] the string has size
      // 1, and its own case refuses it.
      for (int element = 0; element < static_cast<int>(token.size); ++element) {
        if (ended(cursor)) return kWalkUnfinished;
        if (next(cursor).parent != at) return kWalkMismatch;
        cursor = BuildValue(text, cursor, array->elements_.emplace_back(), depth);
        if (cursor < 0) return cursor;
      }
      target.Reset();
      target.array_ = array.release();
      target.kind_ = ZYLSysJSONKind::kArray;
      return cursor;
    }
    case ZYLSysJSONToken::kString:
      // A string with a child is a key standing where a value belongs.
      if (token.size != 0) return kWalkMismatch;
      target.Reset();
      target.string_ = new std::string(DecodeString(
          text.substr(static_cast<std::size_t>(token.start), static_cast<std::size_t>(token.end - token.start))));
      target.kind_ = ZYLSysJSONKind::kString;
      return at + 1;
    case ZYLSysJSONToken::kPrimitive: {
      if (token.size != 0) return kWalkMismatch;
      const std::string_view primitive =
          text.substr(static_cast<std::size_t>(token.start), static_cast<std::size_t>(token.end - token.start));
      target.Reset();
      // The keywords are matched exactly and in lower case. Other spellings go to ReadNumber,
      // which gives the integer 0 for text that does not begin like a number.
      if (primitive == "true" || primitive == "false") {
        target.kind_ = ZYLSysJSONKind::kBoolean;
        target.boolean_ = primitive == "true";
      } else if (primitive == "null" || primitive.size() > 63) {
        // null; an over-long primitive is null too, and the walk goes on
      } else {
        bool isDouble = false;
        std::int64_t integer = 0;
        double real = 0.0;
        ReadNumber(primitive, isDouble, integer, real);
        if (isDouble) {
          target.double_ = real;
          target.kind_ = ZYLSysJSONKind::kDouble;
        } else {
          target.integer_ = integer;
          target.kind_ = ZYLSysJSONKind::kInteger;
        }
      }
      return at + 1;
    }
    default:
      return kWalkUnfinished;
  }
}

// ---- Escapes -----------------------------------------------------------------

ZYLSysResult ZYLSysJSONUnescapeUTF16(char16_t* buffer, std::size_t& length) {
  if (buffer == nullptr) return E_INVALIDARG;
  // Works in place: length is the number of units on entry and the number kept on return, with no
  // terminator added. Every escape shrinks, from two or six units to one, so the write index does
  // not pass the read index and unread input is not overwritten.
  const std::size_t size = length;
  std::size_t read = 0;
  std::size_t written = 0;
  const auto hexValue = [](char16_t unit, std::uint32_t& value) {
    const unsigned char c = static_cast<unsigned char>(unit & 0xFF);
    if (!IsHexDigit(c)) return false;
    value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return true;
  };
  ZYLSysResult result = S_OK;
  while (read < size) {
    const char16_t unit = buffer[read];
    if (unit != u'\\') {
      buffer[written++] = unit;
      ++read;
      continue;
    }
    // A lone backslash at the end is an error, but what was decoded before it is kept and counted
    // in length.
    if (read + 1 >= size) {
      result = E_UNEXPECTED;
      break;
    }
    const char16_t kind = buffer[read + 1];
    char16_t decoded = 0;
    switch (kind) {
      case u'"': case u'/': case u'\\': decoded = kind; break;
      case u'b': decoded = u'\b'; break;
      case u'f': decoded = u'\f'; break;
      case u'n': decoded = u'\n'; break;
      case u'r': decoded = u'\r'; break;
      case u't': decoded = u'\t'; break;
      case u'u': {
        if (size - read - 2 < 4) {
          // Too short for an escape: drop the backslash, keep the rest.
          for (std::size_t i = read + 1; i < size; ++i) buffer[written++] = buffer[i];
          read = size;
          continue;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          if (!hexValue(buffer[read + 2 + i], value)) {
            length = written;
            return E_UNEXPECTED;
          }
        }
        // Surrogates are stored as they come; UnescapeString joins them afterwards.
        buffer[written++] = static_cast<char16_t>(value);
        read += 6;
        continue;
      }
      default:
        result = E_UNEXPECTED;
        break;
    }
    // The break in the default case leaves only the switch, so the loop has to be left here.
    if (result != S_OK) break;
    buffer[written++] = decoded;
    read += 2;
  }
  length = written;
  return result;
}

ZYLSysResult ZYLSysJSON::UnescapeString(std::string& text) {
  // UTF-8 to UTF-16 and back; what is not valid UTF-8, and a surrogate the
  // escapes leave unpaired, becomes U+FFFD.
  std::u16string units = Utf8::ToUtf16(text);
  std::size_t length = units.size();
  // The result is kept and returned at the end, after the conversion back. On an error the text is
  // therefore still replaced, by the part decoded before the bad escape.
  const ZYLSysResult result = ZYLSysJSONUnescapeUTF16(units.data(), length);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t code = units[i];
    // A pair is joined whether its halves came from escapes or from the original text, and the
    // second half is skipped by the extra increment.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    Utf8::Append(out, code);
  }
  text = std::move(out);
  return result;
}
