#include "launcher/foundation/json_value.h"

#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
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

// The three bytes of U+FFFD, written in place of each invalid UTF-8 sequence
// of a text (Utf8::Decode), so every text we write is UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x80) {
      const Utf8::Decoded decoded = Utf8::Decode(p, end);
      if (!decoded.valid) {
        out.append(run, static_cast<std::size_t>(p - run));
        out.append(kReplacement, 3);
        run = p + decoded.length;
      }
      p += decoded.length - 1;
      continue;
    }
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

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Writes the UTF-8 form of a code point (no surrogate half) at `to`; returns
// the end of what it wrote.
char* PutUtf8(char* to, std::uint32_t code) {
  if (code < 0x80) {
    *to++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *to++ = static_cast<char>(0xC0 | (code >> 6));
    *to++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *to++ = static_cast<char>(0xE0 | (code >> 12));
    *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *to++ = static_cast<char>(0xF0 | (code >> 18));
    *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return to;
}

// The byte each two-byte escape stands for, by its letter; 0 for the others.
constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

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

// The indented form (for display only) stops indenting further below this
// many levels: a tree thousands of levels deep would otherwise give a text
// quadratic in its depth.
constexpr int kDeepestIndent = 64;
constexpr std::string_view kIndentBlanks =
    "                                                                "
    "                                                                "
    "                                                                "
    "                                                                ";
static_assert(kIndentBlanks.size() == kDeepestIndent * 4);

void AppendIndent(std::string& out, int depth) {
  out.append(kIndentBlanks.substr(0, static_cast<std::size_t>(std::clamp(depth, 0, kDeepestIndent)) * 4));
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
  static std::string_view Text(const Value& value) {
    return static_cast<const Literal&>(value).Text();
  }
  static const ElementList& Elements(const Value& value) { return static_cast<const Array&>(value).elements_; }
  static const MemberList& Members(const Value& value) { return static_cast<const Object&>(value).members_; }

  // The child after `next` in `container` (skipping the slots that keys set
  // again left empty), with its key for an Object; null at the end.
  static const Value* NextChild(const Value& container, std::size_t& next, const std::string*& key) {
    if (container.IsObject()) {
      const auto& slots = Members(container).slots_;
      while (next < slots.size() && !slots[next].second) {
        ++next;
      }
      if (next == slots.size()) {
        return nullptr;
      }
      key = &slots[next].first;
      return slots[next++].second.get();
    }
    const auto& elements = Elements(container);
    return next < elements.size() ? elements[next++].get() : nullptr;
  }

  // The compact form (indented false) or the display form at `depth`. The
  // display form writes strings and keys raw and breaks lines. The walk keeps
  // its own stack, so a tree of any depth is written.
  static void WriteValue(const Value& value, Sink& sink, bool indented, int depth) {
    std::string& out = sink.Text();
    if (!IsContainer(value)) {
      WriteLiteral(value, out, indented);
      return;
    }
    struct Frame {
      const Value* container;
      std::size_t next;
      bool first;
    };
    std::vector<Frame> stack;
    const auto open = [&](const Value& container) {
      out += container.IsObject() ? '{' : '[';
      stack.push_back({&container, 0, true});
    };
    open(value);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const int level = depth + static_cast<int>(stack.size()) - 1;
      const std::string* key = nullptr;
      const Value* child = NextChild(*frame.container, frame.next, key);
      if (child == nullptr) {
        if (indented && !frame.first) {
          out += '\n';
          AppendIndent(out, level);
        }
        out += frame.container->IsObject() ? '}' : ']';
        stack.pop_back();
        sink.Pass();
        continue;
      }
      if (indented) {
        out.append(frame.first ? "\n" : ",\n");
        AppendIndent(out, level + 1);
      } else if (!frame.first) {
        out.append(", ", 2);
      }
      frame.first = false;
      if (key != nullptr) {
        WriteString(*key, out, indented);
        out.append(": ", 2);
      }
      if (IsContainer(*child)) {
        open(*child);
      } else {
        WriteLiteral(*child, out, indented);
        sink.Pass();
      }
    }
  }

  // A deep copy, walked with its own stack like the writers.
  static ValuePtr Clone(const Value& value) {
    const auto copyOf = [](const Value& source) -> ValuePtr {
      if (source.IsObject()) {
        auto copy = std::make_shared<Object>();
        copy->members_.slots_.reserve(source.Size());
        return copy;
      }
      if (source.IsArray()) {
        auto copy = std::make_shared<Array>();
        copy->elements_.reserve(source.Size());
        return copy;
      }
      return std::make_shared<Literal>(source.GetType(), Text(source));
    };
    ValuePtr root = copyOf(value);
    if (!IsContainer(value)) {
      return root;
    }
    struct Frame {
      const Value* source;
      Value* copy;
      std::size_t next;
    };
    std::vector<Frame> stack{{&value, root.get(), 0}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::string* key = nullptr;
      const Value* child = NextChild(*frame.source, frame.next, key);
      if (child == nullptr) {
        if (frame.copy->IsObject() && frame.copy->Size() >= Object::kIndexedSize) {
          static_cast<Object&>(*frame.copy).RebuildIndex();
        }
        stack.pop_back();
        continue;
      }
      ValuePtr copy = copyOf(*child);
      Value* const made = copy.get();
      if (key != nullptr) {
        // Keys are taken exactly as stored, not unescaped again.
        static_cast<Object&>(*frame.copy).members_.slots_.emplace_back(*key, std::move(copy));
      } else {
        static_cast<Array&>(*frame.copy).elements_.push_back(std::move(copy));
      }
      if (IsContainer(*child)) {
        stack.push_back({child, made, 0});
      }
    }
    return root;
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
      for (auto& member : static_cast<Object&>(value).members_.slots_) {
        if (member.second && IsContainer(*member.second)) {
          pending.push_back(std::move(member.second));
        }
      }
    }
  }

  // Releases the values of `list` front to back. A large tree is mostly out
  // of the cache by the time it goes, and each release reads its value's
  // reference counts: the values a few places ahead are fetched meanwhile.
  template <typename List, typename ValueOf>
  static void ReleaseInOrder(List& list, ValueOf valueOf) {
    constexpr std::size_t kAhead = 4;
    const std::size_t count = list.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        __builtin_prefetch(valueOf(list[i + kAhead]).get());
      }
      valueOf(list[i]).reset();
    }
  }

  // Called by a container's destructor before its lists are destroyed.
  static void Release(Value& container) {
    const Arena::ReleaseBatch batch;
    if (releaseDepth < kRecursiveReleaseDepth) {
      ++releaseDepth;
      if (container.IsArray()) {
        auto& elements = static_cast<Array&>(container).elements_;
        ReleaseInOrder(elements, [](ValuePtr& element) -> ValuePtr& { return element; });
        elements.clear();
      } else {
        auto& slots = static_cast<Object&>(container).members_.slots_;
        ReleaseInOrder(slots, [](Member& member) -> ValuePtr& { return member.second; });
        slots.clear();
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
    return std::string(Access::Text(*this));
  }
  return std::string();
}

int Value::GetInt() const {
  if (!IsNumber()) {
    return -1;
  }
  return std::stoi(std::string(Access::Text(*this)));
}

std::int64_t Value::GetInt64() const {
  if (!IsNumber()) {
    return -1;
  }
  return std::stoll(std::string(Access::Text(*this)));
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

Literal::Literal(Type type, std::string_view text) : Value(type) {
  const std::size_t size = text.size();
  if (size > kInlineText) {
    char* data = static_cast<char*>(ValueMemory::Allocate(size, 1));
    CopyText(data, text);
    block_ = Block{data, size};
    inlineSize_ = kOutOfLine;
    return;
  }
  inlineSize_ = static_cast<std::uint8_t>(size);
  CopyText(inline_, text);
}

Literal::~Literal() {
  if (inlineSize_ == kOutOfLine) {
    ValueMemory::Release(block_.data);
  }
}

ValuePtr Literal::Clone() const { return Access::Clone(*this); }

// --- Array ---------------------------------------------------------------------

Array::Array() : Value(Type::Array) {}

Array::~Array() { Access::Release(*this); }

ValuePtr Array::Clone() const { return Access::Clone(*this); }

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

ValuePtr Object::Clone() const { return Access::Clone(*this); }

void Object::Set(std::string key, ValuePtr value) {
  if (!value) {
    return;
  }
  auto& slots = members_.slots_;
  if (index_.empty()) {
    const std::ptrdiff_t found = Find(key);
    if (found < 0) {
      slots.emplace_back(std::move(key), std::move(value));
      if (slots.size() >= kIndexedSize) {
        RebuildIndex();
      }
    } else if (static_cast<std::size_t>(found) + 1 == slots.size()) {
      slots.back().second = std::move(value);
    } else {
      // A small object moves the member by erasing it; the old value is
      // released once the list is consistent again.
      Member moved(std::move(slots[static_cast<std::size_t>(found)].first), std::move(value));
      ValuePtr old = std::move(slots[static_cast<std::size_t>(found)].second);
      slots.erase(slots.begin() + found);
      slots.push_back(std::move(moved));
    }
    return;
  }
  const std::size_t slot = IndexSlot(key);
  const std::uint32_t entry = index_[slot];
  if (entry == 0) {
    slots.emplace_back(std::move(key), std::move(value));
    IndexInsert(slots.size() - 1);
    return;
  }
  const std::size_t position = entry - 1;
  if (position + 1 == slots.size()) {
    slots.back().second = std::move(value);
    return;
  }
  // The member moves to a new slot at the end and its old slot stays empty;
  // the index entry follows it. The old value is released last.
  ValuePtr old = std::move(slots[position].second);
  slots.emplace_back(std::move(slots[position].first), std::move(value));
  index_[slot] = static_cast<std::uint32_t>(slots.size());
  if (++members_.empty_ > members_.size()) {
    Compact();
  }
}

ValuePtr Object::Get(std::string_view key) const {
  const std::ptrdiff_t found = Find(key);
  return found < 0 ? nullptr : members_.slots_[static_cast<std::size_t>(found)].second;
}

std::size_t Object::IndexSlot(std::string_view key) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = index_[slot];
    if (entry == 0 || members_.slots_[entry - 1].first == key) {
      return slot;
    }
  }
}

std::ptrdiff_t Object::Find(std::string_view key) const {
  const auto& slots = members_.slots_;
  if (index_.empty()) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].first == key) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  const std::uint32_t entry = index_[IndexSlot(key)];
  return static_cast<std::ptrdiff_t>(entry) - 1;
}

void Object::IndexInsert(std::size_t position) {
  // The table stays at most half full, counting the empty slots' old entries
  // out: only live members have index entries.
  if (members_.size() * 2 > index_.size()) {
    RebuildIndex();
    return;
  }
  index_[IndexSlot(members_.slots_[position].first)] = static_cast<std::uint32_t>(position + 1);
}

void Object::RebuildIndex() {
  const auto& slots = members_.slots_;
  std::size_t capacity = 16;
  while (capacity < members_.size() * 4) {
    capacity *= 2;
  }
  index_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].second) {
      continue;
    }
    std::size_t slot = std::hash<std::string_view>{}(slots[i].first) & mask;
    while (index_[slot] != 0) {
      slot = (slot + 1) & mask;
    }
    index_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

void Object::Compact() {
  auto& slots = members_.slots_;
  slots.erase(std::remove_if(slots.begin(), slots.end(), [](const Member& member) { return !member.second; }),
              slots.end());
  members_.empty_ = 0;
  RebuildIndex();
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
  AppendUnescaped(out, text);
  return out;
}

void AppendUnescaped(std::string& out, std::string_view text) {
  // The text never grows: every escape takes at least as many bytes as its
  // UTF-8 form, so the bytes are written straight into room made once.
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  const char* from = text.data();
  const char* const end = from + text.size();
  while (from < end) {
    if (*from != '\\') {
      const void* found = std::memchr(from, '\\', static_cast<std::size_t>(end - from));
      const char* backslash = found != nullptr ? static_cast<const char*>(found) : end;
      std::memcpy(to, from, static_cast<std::size_t>(backslash - from));
      to += backslash - from;
      from = backslash;
      continue;
    }
    if (++from == end) {
      break;  // a final backslash is dropped
    }
    const char letter = *from++;
    const char simple = kUnescaped[static_cast<unsigned char>(letter)];
    if (simple != 0) {
      *to++ = simple;
      continue;
    }
    if (letter != 'u') {
      *to++ = '\\';
      *to++ = letter;
      continue;
    }
    const auto at = static_cast<std::size_t>(from - text.data());
    const int unit = HexUnitAt(text, at);
    if (unit < 0) {
      *to++ = '\\';
      *to++ = 'u';
      continue;
    }
    from += 4;
    std::uint32_t code = static_cast<std::uint32_t>(unit);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate joins the low surrogate escaped right after it.
      const int low = (end - from >= 2 && from[0] == '\\' && from[1] == 'u') ? HexUnitAt(text, at + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        from += 6;
      } else {
        code = kReplacementCharacter;
      }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      code = kReplacementCharacter;
    }
    to = PutUtf8(to, code);
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

}  // namespace JSON
