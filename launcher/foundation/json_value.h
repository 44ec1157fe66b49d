// The in-memory form of every JSON document of the launcher programs: seven
// kinds of value held by shared pointers, objects that keep their members in
// insertion order, numbers that keep their text exactly as written, and the
// compact writer (the form of every text that is stored or exchanged) beside
// an indented writer for display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/foundation/json_arena.h"

namespace JSON {

// Kind ids; the numbers are part of the model (stored in every value).
enum class Type : int {
  Object = 0,
  Array = 1,
  Number = 2,
  String = 3,
  True = 4,
  False = 5,
  Null = 6,
};

class Value;
class Access;  // the writers and the tree release, inside the implementation
class Parser;  // the JSON reader
class Object;
class Array;
class Literal;

using ValuePtr = std::shared_ptr<Value>;
using ObjectPtr = std::shared_ptr<Object>;
using ArrayPtr = std::shared_ptr<Array>;
using LiteralPtr = std::shared_ptr<Literal>;

// One member of an Object: its key as stored and its value.
using Member = std::pair<std::string, ValuePtr>;
using ElementList = std::vector<ValuePtr, ValueAllocator<ValuePtr>>;

// The order list of an Object: its members in order, for reading. A key that
// is set again leaves an empty slot behind it (its value pointer is null) and
// moves to a new slot at the end, so moving costs constant time; iteration
// skips the empty slots, and the Object compacts the list once they outnumber
// the members.
class MemberList {
 public:
  using Slots = std::vector<Member, ValueAllocator<Member>>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = const Member*;
    using reference = const Member&;

    const_iterator() = default;
    reference operator*() const { return *at_; }
    pointer operator->() const { return &*at_; }
    const_iterator& operator++() {
      ++at_;
      SkipEmpty();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class MemberList;
    const_iterator(Slots::const_iterator at, Slots::const_iterator end) : at_(at), end_(end) { SkipEmpty(); }
    void SkipEmpty() {
      while (at_ != end_ && !at_->second) {
        ++at_;
      }
    }
    Slots::const_iterator at_;
    Slots::const_iterator end_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(slots_.begin(), slots_.end()); }
  const_iterator end() const { return const_iterator(slots_.end(), slots_.end()); }
  std::size_t size() const { return slots_.size() - empty_; }
  bool empty() const { return size() == 0; }

 private:
  friend class Object;
  friend class Access;
  friend class Parser;
  Slots slots_;
  std::size_t empty_ = 0;  // slots left behind by keys set again
};

// A container never holds a null pointer; the writers and Clone rely on it.
// A value is never added to itself or to one of its descendants.
class Value {
 public:
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  virtual ~Value();
  // A deep copy that shares nothing with this value.
  virtual ValuePtr Clone() const = 0;
  // The compact text, appended to `out`.
  virtual void Write(std::ostream& out) const;
  // Members of an Object, elements of an Array, 0 otherwise.
  virtual std::size_t Size() const;
  // The indented text at nesting `depth` (0 for a value on its own), for
  // display only: strings and keys are written raw, without escapes.
  virtual void WritePretty(std::ostream& out, int depth) const;

  Type GetType() const { return type_; }
  std::string GetTypeName() const;
  bool IsObject() const { return type_ == Type::Object; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsTrue() const { return type_ == Type::True; }
  bool IsBool() const { return type_ == Type::True || type_ == Type::False; }

  // Number or String: a copy of the text; other kinds: empty.
  std::string GetString() const;
  // Number: its text converted as std::stoi / std::stoll convert it (their
  // out_of_range and invalid_argument exceptions pass through); other kinds: -1.
  int GetInt() const;
  std::int64_t GetInt64() const;
  // Object: the value stored under exactly these bytes, or null; other kinds: null.
  ValuePtr GetMember(std::string_view key) const;
  // Array: the element at `index`, or null when out of range; other kinds: null.
  ValuePtr GetElement(int index) const;
  // Object: the members in order; throws std::runtime_error for other kinds.
  // The reference stays valid until the Object is changed.
  const MemberList& GetObjectValues() const;
  // Array: the elements in order; throws std::runtime_error for other kinds.
  const ElementList& GetArrayValues() const;
  // The compact text, as Write produces it.
  std::string ToString() const;

 protected:
  explicit Value(Type type) : type_(type) {}

 private:
  const Type type_;
};

// Number, String, True, False and Null. A Number's text is kept exactly as it
// was written or given; a String's text is its content after unescaping.
class Literal final : public Value {
 public:
  Literal(Type type, std::string_view text);
  ~Literal() override;

  ValuePtr Clone() const override;
  std::string GetText() const { return std::string(Text()); }

 private:
  friend class Access;
  // A text of up to kInlineText bytes (most numbers, names and words) is kept
  // in the value itself; a longer one in a block of its own (ValueMemory).
  static constexpr std::size_t kInlineText = 16;
  static constexpr std::uint8_t kOutOfLine = 0xFF;
  struct Block {
    char* data;
    std::size_t size;
  };

  std::string_view Text() const {
    return inlineSize_ != kOutOfLine ? std::string_view(inline_, inlineSize_) : std::string_view(block_.data, block_.size);
  }

  std::uint8_t inlineSize_;  // the size of an inline text, or kOutOfLine
  union {
    char inline_[kInlineText];
    Block block_;
  };
};

class Array final : public Value {
 public:
  Array();
  ~Array() override;

  ValuePtr Clone() const override;
  std::size_t Size() const override { return elements_.size(); }

  // Appends `value`; a null pointer is not stored.
  void Append(ValuePtr value);
  ValuePtr Get(int index) const;

 private:
  friend class Access;
  friend class Parser;  // fills a container once, at its closing bracket
  ElementList elements_;
};

// Members keep their insertion order; a key that is set again moves behind all
// others, in amortised constant time. A key occurs at most once. Small objects
// are searched in order; from kIndexedSize members on, a hash index of
// positions serves look-ups.
class Object final : public Value {
 public:
  Object();
  ~Object() override;

  ValuePtr Clone() const override;
  std::size_t Size() const override { return members_.size(); }

  // Stores `value` under `key` exactly as given. A null pointer is not stored.
  void Set(std::string key, ValuePtr value);
  // The value under exactly these bytes, or null.
  ValuePtr Get(std::string_view key) const;

 private:
  friend class Access;
  friend class Parser;  // fills a container once, at its closing bracket
  static constexpr std::size_t kIndexedSize = 12;

  // The slot of `key` in index_, or of the empty index entry where it would go.
  std::size_t IndexSlot(std::string_view key) const;
  std::ptrdiff_t Find(std::string_view key) const;
  void IndexInsert(std::size_t position);
  void RebuildIndex();
  // Drops the slots left behind by keys set again.
  void Compact();

  MemberList members_;
  // Open addressing over positions in members_.slots_ (position + 1, 0 is
  // empty); empty while the object is small. A small object has no empty slots.
  std::vector<std::uint32_t> index_;
};

ObjectPtr MakeObject();
ArrayPtr MakeArray();
// The text is taken unchanged and not validated.
LiteralPtr MakeNumber(std::string text);
// A String; when `text` is empty and `nullIfEmpty` is set, a Null.
LiteralPtr MakeString(std::string text, bool nullIfEmpty);
LiteralPtr MakeString(const char* text, bool nullIfEmpty);
LiteralPtr MakeTrue();
LiteralPtr MakeFalse();
LiteralPtr MakeNull();
LiteralPtr MakeBool(bool flag);

// The member look-up on a pointer that may be null.
ValuePtr GetMember(const ValuePtr& value, std::string_view key);

// The quoted, escaped form of a byte string: the two-letter escapes for quote,
// backslash, b, f, n, r, t, and \u00XX for the other bytes below 0x20, so the
// result is always valid JSON. Well-formed UTF-8 sequences and the slash stay
// as they are; each invalid sequence (each stray byte from 0x80 up, or the
// valid beginning of a sequence) is written as U+FFFD, so the result is UTF-8.
std::string EscapeString(std::string_view text);
// The content of an escaped string (the text between the quotes). \uXXXX is
// decoded to UTF-8, a surrogate pair to one character, a lone surrogate to
// U+FFFD. A backslash before any other byte stays; a final backslash is dropped.
std::string UnescapeString(std::string_view text);
// The same, appended to `out`: a reader that unescapes many strings reuses
// one buffer.
void AppendUnescaped(std::string& out, std::string_view text);

// Copies the bytes of `text` to `to`. A text of up to 16 bytes (most keys,
// numbers and names) takes at most two moves of fixed size that may overlap,
// instead of a call: the first and last eight (four, one) bytes cover it.
inline void CopyText(char* to, std::string_view text) {
  const char* from = text.data();
  const std::size_t size = text.size();
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

}  // namespace JSON
