// The framework's JSON document model: a text is cut into tokens (a jsmn-style
// scanner, lenient: every unquoted run is a primitive, wherever it stands),
// then a walk over the tokens builds a tree of values that callers query by
// member name and array position. Every node writes itself back as JSON.
//
// Reading rules callers rely on:
//  - exactly one top-level value, which may be a scalar;
//  - duplicate keys all stay, in document order; look-ups find the first;
//  - a container whose tokens do not add up fails the parse with E_FAIL,
//    at any depth: an unquoted key, a key without its value in the middle
//    of a text, a value without its key, a key where a value belongs (a
//    key followed directly by the end of the text is E_POINTER, as any
//    structure that does not close);
//  - "true", "false" and "null" are exact and case-sensitive; any other
//    primitive is a number: with '.', 'e' or 'E' a double, otherwise a 64-bit
//    integer (leading digits only; no digits give 0; too large saturates).
//    Numbers are read in the C locale whatever the process locale is.
//    Primitives longer than 63 characters become null.
//  - strings and keys are stored decoded (escapes resolved, UTF-16 surrogate
//    pairs joined, invalid UTF-8 and lone surrogates replaced by U+FFFD), and
//    written back escaped as RFC 8259 requires;
//  - nesting deeper than 256 containers is refused, so neither the walk nor
//    the writers can run out of stack on hostile input.
//
// All text in and out is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

class QALUnicodeString;
class ZYLSysJSONValue;
class ZYLSysJSONPair;

// Base of every node: writes itself as JSON text.
class ZYLSysJSONNode {
 public:
  virtual ~ZYLSysJSONNode() = default;

  // Appends the node's JSON text to `output`. Compact: children separated by
  // ",". Otherwise every child on its own line, indented with one tab more
  // than `indent`. 0, or E_FAIL for a value of unknown kind.
  virtual ZYLSysResult Serialize(std::string& output, bool compact, std::string_view indent) const = 0;
  ZYLSysResult ToText(std::string& output, bool compact, std::string_view indent) const {
    return Serialize(output, compact, indent);
  }
};

class ZYLSysJSONArray : public ZYLSysJSONNode {
 public:
  ZYLSysJSONArray();
  ~ZYLSysJSONArray() override;
  ZYLSysJSONArray(const ZYLSysJSONArray& other);
  ZYLSysJSONArray(ZYLSysJSONArray&& other) noexcept;
  ZYLSysJSONArray& operator=(const ZYLSysJSONArray& other);
  ZYLSysJSONArray& operator=(ZYLSysJSONArray&& other) noexcept;

  // The first element and one past the last.
  const ZYLSysJSONValue* Begin() const;
  const ZYLSysJSONValue* End() const;
  ZYLSysJSONValue* Begin();
  ZYLSysJSONValue* End();
  std::size_t Size() const;
  // The element at that position; the shared null value past the end.
  const ZYLSysJSONValue& At(std::size_t index) const;

  void Append(ZYLSysJSONValue value);
  void Clear();

  ZYLSysResult Serialize(std::string& output, bool compact, std::string_view indent) const override;

 private:
  friend class ZYLSysJSON;

  std::vector<ZYLSysJSONValue> elements_;
};

class ZYLSysJSONObject : public ZYLSysJSONNode {
 public:
  ZYLSysJSONObject();
  ~ZYLSysJSONObject() override;
  ZYLSysJSONObject(const ZYLSysJSONObject& other);
  ZYLSysJSONObject(ZYLSysJSONObject&& other) noexcept;
  ZYLSysJSONObject& operator=(const ZYLSysJSONObject& other);
  ZYLSysJSONObject& operator=(ZYLSysJSONObject&& other) noexcept;

  // The value of the first pair whose key equals `name` byte for byte
  // (case-sensitive); otherwise the shared null value, which is read-only
  // and the same object for every miss.
  const ZYLSysJSONValue& GetMember(std::string_view name) const;

  const std::vector<ZYLSysJSONPair>& Pairs() const { return pairs_; }
  // Appends a pair (a duplicate key is kept, as the reader keeps it).
  void Add(ZYLSysJSONPair pair);
  void Clear();

  ZYLSysResult Serialize(std::string& output, bool compact, std::string_view indent) const override;

 private:
  friend class ZYLSysJSON;

  std::vector<ZYLSysJSONPair> pairs_;
};

enum class ZYLSysJSONKind : std::int32_t {
  kNull = 0,
  kBoolean = 1,
  kInteger = 2,
  kDouble = 3,
  kString = 4,
  kObject = 5,
  kArray = 6,
};

// A value: 16 bytes, so that a document of many small values (an array of
// numbers) costs little more than its text. The kind and the scalar sit in
// the node; a string, an array or an object is one owned block beside it.
// A value is not a ZYLSysJSONNode (a table pointer would make it half as
// large again) but writes itself the same way.
class ZYLSysJSONValue {
 public:
  ZYLSysJSONValue() noexcept {}  // null
  ~ZYLSysJSONValue();
  ZYLSysJSONValue(const ZYLSysJSONValue& other);
  // Takes the source's content; the source becomes null.
  ZYLSysJSONValue(ZYLSysJSONValue&& other) noexcept;
  ZYLSysJSONValue& operator=(const ZYLSysJSONValue& other);
  ZYLSysJSONValue& operator=(ZYLSysJSONValue&& other) noexcept;

  // Builders, for documents such as {"pid": 12, "port": 5000}.
  static ZYLSysJSONValue Null();
  static ZYLSysJSONValue Boolean(bool value);
  static ZYLSysJSONValue Integer(std::int64_t value);
  static ZYLSysJSONValue Double(double value);
  static ZYLSysJSONValue String(std::string value);
  static ZYLSysJSONValue Object(std::initializer_list<ZYLSysJSONPair> pairs = {});
  static ZYLSysJSONValue Array(std::initializer_list<ZYLSysJSONValue> elements = {});

  // Back to null: number 0, string and containers empty.
  void Reset() noexcept;

  ZYLSysJSONKind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == ZYLSysJSONKind::kNull; }
  // The content of the kind asked for; false, 0 or empty for another kind.
  bool GetBoolean() const { return kind_ == ZYLSysJSONKind::kBoolean && boolean_; }
  std::int64_t GetInteger() const { return kind_ == ZYLSysJSONKind::kInteger ? integer_ : 0; }
  double GetDouble() const { return kind_ == ZYLSysJSONKind::kDouble ? double_ : 0.0; }
  const std::string& GetString() const;
  const ZYLSysJSONObject& GetObject() const;
  const ZYLSysJSONArray& GetArray() const;
  // Mutable containers, for building: valid for a value of that kind (on
  // another kind an empty stand-in whose changes are dropped).
  ZYLSysJSONObject& GetObject();
  ZYLSysJSONArray& GetArray();

  // The member of an object value; on any other kind the shared null value.
  const ZYLSysJSONValue& GetMember(std::string_view name) const;

  // Appends the value's JSON text, as ZYLSysJSONNode::Serialize does.
  ZYLSysResult Serialize(std::string& output, bool compact, std::string_view indent) const;
  ZYLSysResult ToText(std::string& output, bool compact, std::string_view indent) const {
    return Serialize(output, compact, indent);
  }

 private:
  friend class ZYLSysJSON;

  void CopyFrom(const ZYLSysJSONValue& other);
  void TakeFrom(ZYLSysJSONValue& other) noexcept;

  ZYLSysJSONKind kind_ = ZYLSysJSONKind::kNull;
  union {
    bool boolean_;
    std::int64_t integer_ = 0;
    double double_;
    std::string* string_;
    ZYLSysJSONArray* array_;
    ZYLSysJSONObject* object_;
  };
};

class ZYLSysJSONPair : public ZYLSysJSONNode {
 public:
  ZYLSysJSONPair();
  ZYLSysJSONPair(std::string key, ZYLSysJSONValue value);
  ~ZYLSysJSONPair() override;
  ZYLSysJSONPair(const ZYLSysJSONPair& other);
  ZYLSysJSONPair(ZYLSysJSONPair&& other) noexcept;
  ZYLSysJSONPair& operator=(const ZYLSysJSONPair& other);
  ZYLSysJSONPair& operator=(ZYLSysJSONPair&& other) noexcept;

  const std::string& Key() const { return key_; }
  const ZYLSysJSONValue& Value() const { return value_; }
  ZYLSysJSONValue& Value() { return value_; }

  ZYLSysResult Serialize(std::string& output, bool compact, std::string_view indent) const override;

 private:
  std::string key_;
  ZYLSysJSONValue value_;
};

// One token of the scanner: its type, the byte range (strings without their
// quotes; end exclusive), the number of direct children (keys of an object,
// elements of an array, 1 for a key that has its value) and the parent's
// index (-1 at top level).
// 16 bytes: the type shares a word with the child count, so the token
// array of a large text costs no more than its values.
struct ZYLSysJSONToken {
  enum Type : std::uint32_t { kUndefined = 0, kObject = 1, kArray = 2, kString = 3, kPrimitive = 4 };
  std::uint32_t type : 3 = kUndefined;
  std::uint32_t size : 29 = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t parent = 0;
};

// Scanner results below zero.
constexpr int kZYLSysJSONErrorNoMemory = -1;  // not enough tokens
constexpr int kZYLSysJSONErrorInvalid = -2;   // invalid character, escape, bracket, or nesting too deep
constexpr int kZYLSysJSONErrorPart = -3;      // unterminated string, object or array

// Containers nested deeper than this are refused.
constexpr int kZYLSysJSONMaxDepth = 256;
// The longest text the scanner takes (the child count of a token has 29
// bits); a document's own cap (SetMaxTextSize) is usually far lower.
constexpr std::size_t kZYLSysJSONMaxText = (std::size_t{1} << 29) - 1;
// A document's cap until its owner sets another.
constexpr std::size_t kZYLSysJSONDefaultMaxText = std::size_t{64} << 20;

// Cuts `text` (up to its first NUL) into tokens: with `tokens` null only
// counts them (and checks strings, primitives and the nesting depth);
// otherwise fills at most `capacity` tokens. The token count, or one of the
// errors above.
int ZYLSysJSONTokenize(std::string_view text, ZYLSysJSONToken* tokens, std::size_t capacity);

// The document: reads texts into trees. The token array is reused across
// parses of the same document and only grows.
class ZYLSysJSON {
 public:
  ZYLSysJSON();
  ~ZYLSysJSON();
  ZYLSysJSON(const ZYLSysJSON&) = delete;
  ZYLSysJSON& operator=(const ZYLSysJSON&) = delete;

  // The longest text Parse reads (bytes up to the first NUL); a longer one
  // is refused with E_OUTOFMEMORY before anything is allocated for it. At
  // most kZYLSysJSONMaxText; kZYLSysJSONDefaultMaxText until set.
  void SetMaxTextSize(std::size_t bytes) { maxText_ = bytes < kZYLSysJSONMaxText ? bytes : kZYLSysJSONMaxText; }
  std::size_t MaxTextSize() const { return maxText_; }

  // Reads `text` into `target`, which is reset to null first. 0; E_FAIL when
  // the scanner refuses the text or its tokens do not add up (`target` stays
  // null); E_POINTER for a null, empty or blank text,
  // for tokens left over after the first top-level value (`target` then holds
  // that first value) and for a structure that does not close.
  ZYLSysResult Parse(ZYLSysJSONValue& target, const char* text);
  ZYLSysResult Parse(ZYLSysJSONValue& target, std::string_view text);
  // Reads `text` into the document's own root.
  ZYLSysResult ParseString(std::string_view text);
  ZYLSysResult ParseString(const char* text) { return Parse(root_, text); }
  // The same for a framework string, read as UTF-8; a null string gives
  // E_POINTER.
  ZYLSysResult ParseString(const QALUnicodeString& text);
  const ZYLSysJSONValue& GetRoot() const { return root_; }
  // A copy of the root's member of that name: null when the root is not an
  // object, the member is missing or the name is null.
  void GetRootMember(ZYLSysJSONValue& out, const char* name) const;

  // Decodes JSON escapes in a text given raw (as it stood between quotes).
  // 0, or E_UNEXPECTED for a malformed escape; the text then holds what was
  // decoded before it.
  static ZYLSysResult UnescapeString(std::string& text);

 private:
  // Builds the value of token `at`, whose containers stand `depth` deep,
  // into `target`; the index of the token after its subtree, kWalkUnfinished
  // when the tokens end inside it, or kWalkMismatch when its tokens do not add
  // up or its containers nest deeper than kZYLSysJSONMaxDepth.
  static constexpr int kWalkUnfinished = -1;
  static constexpr int kWalkMismatch = -2;
  int BuildValue(std::string_view text, int at, ZYLSysJSONValue& target, int depth);

  std::vector<ZYLSysJSONToken> tokens_;
  ZYLSysJSONValue root_;
  std::size_t maxText_ = kZYLSysJSONDefaultMaxText;
};

// Decodes JSON escapes in place in UTF-16 text: \" \/ \\ \b \f \n \r \t and
// \u with four hexadecimal digits (one unit each; a surrogate pair needs two
// escapes). A \u with fewer than four units left keeps the rest as it is.
// Any other escape, a bad digit or a final lone backslash stops with
// E_UNEXPECTED; `length` is set to the units written. E_INVALIDARG for a
// null buffer.
ZYLSysResult ZYLSysJSONUnescapeUTF16(char16_t* buffer, std::size_t& length);
