#include "launcher/foundation/json_value.h"

#include "launcher/foundation/utf8.h"

#include <array>
#include <functional>
#include <ostream>
#include <stdexcept>

namespace JSON {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// For each byte, 0 when it is written as it is, otherwise the letter that
// follows the backslash ('u' for the \u00XX form of other control bytes).
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[c] = 'u';
  }
  table['"'] = '"';
  table['\\'] = '\\';
  table[0x08] = 'b';
  table[0x0C] = 'f';
  table[0x0A] = 'n';
  table[0x0D] = 'r';
  table[0x09] = 't';
  return table;
}();

void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    const char letter = kEscapeLetter[byte];
    if (letter == 0) {
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    const char escape[6] = {'\\', letter, '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
    out.append(escape, letter == 'u' ? 6 : 2);
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at text[at], or -1.
int HexUnitAt(std::string_view text, std::size_t at) {
  if (text.size() < at + 4) {
    return -1;
  }
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

void AppendUtf8(std::string& out, std::uint32_t code) { Utf8::Append(out, code); }

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Collects the compact or indented text; with a stream attached, hands it over
// in slices so writing a large tree to a stream needs no copy of its whole text.
class Sink {
 public:
  explicit Sink(std::string& text, std::ostream* stream = nullptr) : text_(text), stream_(stream) {}
  std::string& Text() { return text_; }
  void Pass() {
    if (stream_ != nullptr && text_.size() >= kSlice) {
      Flush();
    }
  }
  void Flush() {
    if (stream_ != nullptr) {
      stream_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
      text_.clear();
    }
  }

 private:
  static constexpr std::size_t kSlice = 64 * 1024;
  std::string& text_;
  std::ostream* stream_;
};

void AppendIndent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth > 0 ? depth : 0) * 4, ' ');
}

// Trees nest this deep before their release stops recursing and takes the
// rest apart with an explicit stack; a long chain of nested containers must
// not exhaust the thread's stack.
constexpr int kRecursiveReleaseDepth = 64;
thread_local int releaseDepth = 0;

bool IsContainer(const Value& value) { return value.IsObject() || value.IsArray(); }

}  // namespace

class Access {
 public:
  static const std::string& Text(const Value& value) { return static_cast<const Literal&>(value).text_; }
  static const ElementList& Elements(const Value& value) { return static_cast<const Array&>(value).elements_; }
  static const MemberList& Members(const Value& value) { return static_cast<const Object&>(value).members_; }

  // The compact form (indented false) or the display form at `depth`. The
  // display form writes strings and keys raw and breaks lines.
  static void WriteValue(const Value& value, Sink& sink, bool indented, int depth) {
    std::string& out = sink.Text();
    const bool isObject = value.IsObject();
    if (!isObject && !value.IsArray()) {
      WriteLiteral(value, out, indented);
      return;
    }
    out += isObject ? '{' : '[';
    bool first = true;
    const auto startItem = [&] {
      if (indented) {
        out.append(first ? "\n" : ",\n");
        AppendIndent(out, depth + 1);
      } else if (!first) {
        out.append(", ", 2);
      }
      first = false;
    };
    if (isObject) {
      for (const auto& [key, child] : Members(value)) {
        startItem();
        WriteString(key, out, indented);
        out.append(": ", 2);
        WriteValue(*child, sink, indented, depth + 1);
        sink.Pass();
      }
    } else {
      for (const auto& child : Elements(value)) {
        startItem();
        WriteValue(*child, sink, indented, depth + 1);
        sink.Pass();
      }
    }
    if (indented && !first) {
      out += '\n';
      AppendIndent(out, depth);
    }
    out += isObject ? '}' : ']';
  }

  static void WriteString(std::string_view text, std::string& out, bool raw) {
    if (raw) {
      out += '"';
      out += text;
      out += '"';
    } else {
      AppendEscaped(out, text);
    }
  }

  static void WriteLiteral(const Value& value, std::string& out, bool indented) {
    switch (value.GetType()) {
      case Type::Number:
        out += Text(value);
        break;
      case Type::String:
        WriteString(Text(value), out, indented);
        break;
      case Type::True:
        out.append("true", 4);
        break;
      case Type::False:
        out.append("false", 5);
        break;
      default:
        out.append("null", 4);
        break;
    }
  }

  // Moves the children that are containers out of `value` into `pending`.
  static void TakeContainers(Value& value, std::vector<ValuePtr>& pending) {
    if (value.IsArray()) {
      for (auto& child : static_cast<Array&>(value).elements_) {
        if (child && IsContainer(*child)) {
          pending.push_back(std::move(child));
        }
      }
    } else if (value.IsObject()) {
      for (auto& member : static_cast<Object&>(value).members_) {
        if (member.second && IsContainer(*member.second)) {
          pending.push_back(std::move(member.second));
        }
      }
    }
  }

  // Called by a container's destructor before its lists are destroyed.
  static void Release(Value& container) {
    if (releaseDepth < kRecursiveReleaseDepth) {
      ++releaseDepth;
      if (container.IsArray()) {
        static_cast<Array&>(container).elements_.clear();
      } else {
        static_cast<Object&>(container).members_.clear();
      }
      --releaseDepth;
      return;
    }
    // Deep down: containers held only here are emptied before they go, so no
    // destructor below this one recurses.
    std::vector<ValuePtr> pending;
    TakeContainers(container, pending);
    while (!pending.empty()) {
      ValuePtr next = std::move(pending.back());
      pending.pop_back();
      if (next.use_count() == 1) {
        TakeContainers(*next, pending);
      }
    }
  }
};

// --- Value ---------------------------------------------------------------------

Value::~Value() = default;

void Value::Write(std::ostream& out) const {
  std::string text;
  Sink sink(text, &out);
  Access::WriteValue(*this, sink, false, 0);
  sink.Flush();
}

std::size_t Value::Size() const { return 0; }

void Value::WritePretty(std::ostream& out, int depth) const {
  std::string text;
  Sink sink(text, &out);
  Access::WriteValue(*this, sink, true, depth);
  sink.Flush();
}

std::string Value::GetTypeName() const {
  switch (type_) {
    case Type::Object:
      return "Object";
    case Type::Array:
      return "Array";
    case Type::Number:
      return "Number";
    case Type::String:
      return "String";
    case Type::True:
      return "True";
    case Type::False:
      return "False";
    case Type::Null:
      return "Null";
  }
  return "";
}

std::string Value::GetString() const {
  if (IsNumber() || IsString()) {
    return Access::Text(*this);
  }
  return std::string();
}

int Value::GetInt() const {
  if (!IsNumber()) {
    return -1;
  }
  return std::stoi(Access::Text(*this));
}

std::int64_t Value::GetInt64() const {
  if (!IsNumber()) {
    return -1;
  }
  return std::stoll(Access::Text(*this));
}

ValuePtr Value::GetMember(std::string_view key) const {
  if (!IsObject()) {
    return nullptr;
  }
  return static_cast<const Object&>(*this).Get(key);
}

ValuePtr Value::GetElement(int index) const {
  if (!IsArray()) {
    return nullptr;
  }
  return static_cast<const Array&>(*this).Get(index);
}

const MemberList& Value::GetObjectValues() const {
  if (!IsObject()) {
    throw std::runtime_error("JSON::Value::GetObjectValues - Value is not an Object. Actual type: " + GetTypeName());
  }
  return Access::Members(*this);
}

const ElementList& Value::GetArrayValues() const {
  if (!IsArray()) {
    throw std::runtime_error("JSON::Value::GetArrayValues - Value is not an Array. Actual type: " + GetTypeName());
  }
  return Access::Elements(*this);
}

std::string Value::ToString() const {
  std::string text;
  Sink sink(text);
  Access::WriteValue(*this, sink, false, 0);
  return text;
}

// --- Literal -------------------------------------------------------------------

Literal::Literal(Type type, std::string text) : Value(type), text_(std::move(text)) {}

ValuePtr Literal::Clone() const { return std::make_shared<Literal>(GetType(), text_); }

// --- Array ---------------------------------------------------------------------

Array::Array() : Value(Type::Array) {}

Array::~Array() { Access::Release(*this); }

ValuePtr Array::Clone() const {
  auto copy = std::make_shared<Array>();
  copy->elements_.reserve(elements_.size());
  for (const auto& element : elements_) {
    copy->elements_.push_back(element->Clone());
  }
  return copy;
}

void Array::Append(ValuePtr value) {
  if (value) {
    elements_.push_back(std::move(value));
  }
}

ValuePtr Array::Get(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= elements_.size()) {
    return nullptr;
  }
  return elements_[static_cast<std::size_t>(index)];
}

// --- Object --------------------------------------------------------------------

Object::Object() : Value(Type::Object) {}

Object::~Object() { Access::Release(*this); }

ValuePtr Object::Clone() const {
  auto copy = std::make_shared<Object>();
  copy->members_.reserve(members_.size());
  for (const auto& [key, value] : members_) {
    copy->members_.emplace_back(key, value->Clone());
  }
  copy->index_ = index_;
  return copy;
}

void Object::Set(std::string key, ValuePtr value) {
  if (!value) {
    return;
  }
  const std::ptrdiff_t found = Find(key);
  if (found < 0) {
    members_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty()) {
      IndexInsert(members_.size() - 1);
    } else if (members_.size() >= kIndexedSize) {
      RebuildIndex();
    }
    return;
  }
  const auto position = static_cast<std::size_t>(found);
  if (position + 1 == members_.size()) {
    members_[position].second = std::move(value);
    return;
  }
  // The member moves behind all others; the old value is released once the
  // list is consistent again.
  Member moved(std::move(members_[position].first), std::move(value));
  ValuePtr old = std::move(members_[position].second);
  members_.erase(members_.begin() + found);
  members_.push_back(std::move(moved));
  if (!index_.empty()) {
    RebuildIndex();
  }
}

ValuePtr Object::Get(std::string_view key) const {
  const std::ptrdiff_t found = Find(key);
  return found < 0 ? nullptr : members_[static_cast<std::size_t>(found)].second;
}

std::ptrdiff_t Object::Find(std::string_view key) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0) {
      return -1;
    }
    if (members_[entry - 1].first == key) {
      return static_cast<std::ptrdiff_t>(entry - 1);
    }
  }
}

void Object::IndexInsert(std::size_t position) {
  // The table stays at most half full.
  if ((members_.size()) * 2 > index_.size()) {
    RebuildIndex();
    return;
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(members_[position].first) & mask;
  while (index_[slot] != 0) {
    slot = (slot + 1) & mask;
  }
  index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void Object::RebuildIndex() {
  std::size_t capacity = 16;
  while (capacity < members_.size() * 4) {
    capacity *= 2;
  }
  index_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t slot = std::hash<std::string_view>{}(members_[i].first) & mask;
    while (index_[slot] != 0) {
      slot = (slot + 1) & mask;
    }
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// --- Factories and free functions ---------------------------------------------

ObjectPtr MakeObject() { return std::make_shared<Object>(); }

ArrayPtr MakeArray() { return std::make_shared<Array>(); }

LiteralPtr MakeNumber(std::string text) { return std::make_shared<Literal>(Type::Number, std::move(text)); }

LiteralPtr MakeString(std::string text, bool nullIfEmpty) {
  if (text.empty() && nullIfEmpty) {
    return MakeNull();
  }
  return std::make_shared<Literal>(Type::String, std::move(text));
}

LiteralPtr MakeString(const char* text, bool nullIfEmpty) {
  return MakeString(std::string(text != nullptr ? text : ""), nullIfEmpty);
}

LiteralPtr MakeTrue() { return std::make_shared<Literal>(Type::True, std::string()); }

LiteralPtr MakeFalse() { return std::make_shared<Literal>(Type::False, std::string()); }

LiteralPtr MakeNull() { return std::make_shared<Literal>(Type::Null, std::string()); }

LiteralPtr MakeBool(bool flag) { return flag ? MakeTrue() : MakeFalse(); }

ValuePtr GetMember(const ValuePtr& value, std::string_view key) {
  return value ? value->GetMember(key) : nullptr;
}

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendEscaped(out, text);
  return out;
}

std::string UnescapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t backslash = text.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, backslash - i));
    i = backslash + 1;
    if (i == text.size()) {
      break;  // a final backslash is dropped
    }
    const char letter = text[i++];
    switch (letter) {
      case '"':
      case '\\':
      case '/':
        out += letter;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const int unit = HexUnitAt(text, i);
        if (unit < 0) {
          out += '\\';
          out += 'u';
          break;
        }
        i += 4;
        std::uint32_t code = static_cast<std::uint32_t>(unit);
        if (code >= 0xD800 && code <= 0xDBFF) {
          // A high surrogate joins the low surrogate escaped right after it.
          const int low = (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u') ? HexUnitAt(text, i + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            code = kReplacementCharacter;
          }
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          code = kReplacementCharacter;
        }
        AppendUtf8(out, code);
        break;
      }
      default:
        out += '\\';
        out += letter;
        break;
    }
  }
  return out;
}

}  // namespace JSON
