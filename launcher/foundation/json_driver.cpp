#include "launcher/foundation/json_driver.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "launcher/foundation/json_arena.h"
#include "launcher/foundation/json_scanner.h"
#include "platform/utf8.h"

namespace JSON {

namespace {

bool IsEmptyContainer(const Value& value) { return (value.IsObject() || value.IsArray()) && value.Size() == 0; }

}  // namespace

// A recursive-descent reader of the grammar: a document is one object or one
// array followed by the end of the input; the parse ends at the first error.
// The root is handed to the driver when its opening bracket is read. The
// content of each open container is collected on the parser's own stacks and
// moved into the container at its closing bracket, so each container's list
// is allocated once at its final size. An object whose keys repeat takes its
// members one by one through Object::Set, so a key that occurs twice keeps its
// last value at the place of its last occurrence. The values are made in an
// arena sized after the input (`sizeHint` bytes, 0 when unknown).
class Parser {
 public:
  Parser(Scanner& scanner, Driver& driver, std::size_t sizeHint)
      : scanner_(scanner), driver_(driver), arena_(sizeHint * 4) {
    members_.reserve(64);
    elements_.reserve(64);
  }

  bool Run() {
    const Token first = scanner_.Next();
    bool ok = false;
    if (first == Token::BeginObject || first == Token::BeginArray) {
      ok = ParseContainer(first) && scanner_.Next() == Token::End;
    }
    if (!ok) {
      driver_.Clear();
    }
    return ok;
  }

 private:
  // A member read for an open object: its key's bytes in keys_, its value.
  struct PendingMember {
    std::size_t keyAt;
    std::size_t keySize;
    ValuePtr value;
  };
  static constexpr std::size_t kShortKey = 15;  // the longest key kept inside a std::string

  // Reads a container whose opening bracket is `open`, up to its closing one.
  bool ParseContainer(Token open) {
    if (depth_ == Driver::kMaxDepth) {
      return false;
    }
    const bool isObject = open == Token::BeginObject;
    ValuePtr container;
    if (isObject) {
      container = arena_.Make<Object>();
    } else {
      container = arena_.Make<Array>();
    }
    if (depth_ == 0) {
      driver_.Add(container);
    } else {
      Store(container);
    }
    inObject_[++depth_] = isObject;
    const std::size_t start = isObject ? members_.size() : elements_.size();
    const Token close = isObject ? Token::EndObject : Token::EndArray;
    Token token = scanner_.Next();
    if (token != close) {
      for (;;) {
        if (isObject) {
          if (token != Token::String) {
            return false;
          }
          // Taken before the next token: the key's bytes last only until then.
          AddKey(scanner_.Text(), scanner_.TextHasEscape());
          if (scanner_.NextExpecting(':', Token::Colon) != Token::Colon) {
            return false;
          }
          token = scanner_.Next();
        }
        if (!ParseValue(token)) {
          return false;
        }
        token = scanner_.NextExpecting(',', Token::Comma);
        if (token == close) {
          break;
        }
        if (token != Token::Comma) {
          return false;
        }
        token = scanner_.Next();
      }
    }
    if (isObject) {
      Fill(static_cast<Object&>(*container), start);
    } else {
      Fill(static_cast<Array&>(*container), start);
    }
    if (--depth_ == 0) {
      driver_.CloseContainer();
    }
    return true;
  }

  bool ParseValue(Token token) {
    switch (token) {
      case Token::BeginObject:
      case Token::BeginArray:
        return ParseContainer(token);
      case Token::Number:
        Store(Shared(Type::Number, scanner_.Text(), false));
        return true;
      case Token::String: {
        // An empty string is read as Null.
        const std::string_view text = scanner_.Text();
        if (text.empty()) {
          Store(Shared(Type::Null, {}, false));
        } else {
          Store(Shared(Type::String, text, scanner_.TextHasEscape()));
        }
        return true;
      }
      case Token::True:
        Store(Shared(Type::True, {}, false));
        return true;
      case Token::False:
        Store(Shared(Type::False, {}, false));
        return true;
      case Token::Null:
        Store(Shared(Type::Null, {}, false));
        return true;
      default:
        return false;
    }
  }

  // A literal of this kind and text. Literals never change, so one value may
  // stand for every repeat of a short one in the document: True, False and
  // Null are made once, and a Number or String of up to kSharedText bytes is
  // taken from a small table of the latest ones when it is there. A hostile
  // document of one repeated literal then costs a pointer per element.
  LiteralPtr Shared(Type type, std::string_view raw, bool escaped) {
    if (type == Type::True || type == Type::False || type == Type::Null) {
      LiteralPtr& made = type == Type::True ? true_ : type == Type::False ? false_ : null_;
      if (!made) {
        made = MakeLiteral(type, {});
      }
      return made;
    }
    if (escaped) {
      unescaped_.clear();
      AppendUnescaped(unescaped_, raw);
      raw = unescaped_;
    }
    // Small documents (most messages) never pay for the table.
    if (raw.size() > kSharedText || ++literals_ < kLiteralsBeforeTable) {
      return MakeLiteral(type, raw);
    }
    if (recent_.empty()) {
      recent_.resize(kRecentSlots);
    }
    const TextKey key = KeyOf(type, raw);
    const std::uint64_t mixed =
        key.words[0] * 0x9E3779B97F4A7C15ull ^ (key.words[1] + key.sizeAndType) * 0xC2B2AE3D27D4EB4Full;
    RecentLiteral& slot = recent_[(mixed >> 40) % kRecentSlots];
    if (slot.value && slot.key == key) {
      return slot.value;
    }
    LiteralPtr made = MakeLiteral(type, raw);
    slot.key = key;
    LiteralPtr dropped = std::exchange(slot.value, made);
    if (dropped) {
      // The dropped literal was made far back in the document and is mostly
      // out of the cache by now: its count is fetched at once and given back
      // kDroppedDelay misses later, instead of waiting for it here.
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(dropped.get()) - 8), 1);
      dropped.swap(dropped_[droppedNext_++ % kDroppedDelay]);
    }
    return made;
  }

  // Up to two words and the length that tell a text of at most 16 bytes from
  // every other, read without a loop or a call: the first and last eight
  // bytes (four for shorter texts, single bytes below four) cover all of it.
  struct TextKey {
    std::uint64_t words[2];
    std::uint64_t sizeAndType;
    bool operator==(const TextKey&) const = default;
  };
  static TextKey KeyOf(Type type, std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    TextKey key{{0, 0}, n * 8 + static_cast<std::uint64_t>(type)};
    if (n >= 8) {
      std::memcpy(&key.words[0], p, 8);
      std::memcpy(&key.words[1], p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t first;
      std::uint32_t last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      key.words[0] = first;
      key.words[1] = last;
    } else if (n > 0) {
      key.words[0] = static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
                     static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    }
    return key;
  }

  LiteralPtr MakeLiteral(Type type, std::string_view text) { return arena_.Make<Literal>(type, text); }

  // A member waits on the stack for its value, its key's bytes in keys_.
  // Bytes that are not UTF-8 become U+FFFD here, as the writer shows them, so
  // two keys that differ only in such bytes are one key.
  void AddKey(std::string_view raw, bool escaped) {
    if (escaped) {
      unescaped_.clear();
      AppendUnescaped(unescaped_, raw);
      raw = unescaped_;
    }
    std::string replaced;
    if (!Utf8::IsValid(raw)) {
      replaced = Utf8::ReplaceInvalid(raw);
      raw = replaced;
    }
    const std::size_t at = keysUsed_;
    // Room for the key and kShortKey bytes more: a short key is read back
    // with a copy of fixed size (MakeKey).
    if (keys_.size() < at + raw.size() + kShortKey) {
      keys_.resize(std::max(at + raw.size() + kShortKey, keys_.size() * 2));
    }
    CopyText(keys_.data() + at, raw);
    keysUsed_ = at + raw.size();
    members_.push_back(PendingMember{at, raw.size(), nullptr});
  }

  std::string_view KeyOf(const PendingMember& member) const {
    return std::string_view(keys_.data() + member.keyAt, member.keySize);
  }

  // Makes the key of `member` in the list of its object with `value`. Keys
  // of up to kShortKey bytes (nearly all) are made from a copy of fixed size,
  // without a call: the string is made from kShortKey bytes and cut to size.
  void MakeMember(MemberList::Slots& slots, const PendingMember& member, ValuePtr value) {
    const char* bytes = keys_.data() + member.keyAt;
    if (member.keySize > kShortKey) {
      slots.emplace_back(std::piecewise_construct, std::forward_as_tuple(bytes, member.keySize),
                         std::forward_as_tuple(std::move(value)));
      return;
    }
    // The size as a type, so that it stays a constant where the list's
    // emplace is not inlined.
    constexpr std::integral_constant<std::size_t, kShortKey> kShortKeySize;
    std::string& key = slots.emplace_back(std::piecewise_construct, std::forward_as_tuple(bytes, kShortKeySize),
                                          std::forward_as_tuple(std::move(value)))
                           .first;
    key.resize(member.keySize);
  }

  // Collects a value for the innermost open container.
  void Store(ValuePtr value) {
    if (inObject_[depth_]) {
      members_.back().value = std::move(value);
    } else {
      elements_.push_back(std::move(value));
    }
  }

  // The lists of the containers are made in the document's arena; the
  // parser's own stacks, which grow and shrink, stay on the heap.
  void Fill(Object& object, std::size_t start) {
    const ValueMemory::Scope inArena(arena_.Get());
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(start);
    auto& slots = object.members_.slots_;
    slots.reserve(members_.size() - start);
    if (members_.size() - start < Object::kIndexedSize && !HasDuplicateKey(first, members_.end())) {
      for (auto member = first; member != members_.end(); ++member) {
        MakeMember(slots, *member, std::move(member->value));
      }
    } else {
      for (auto member = first; member != members_.end(); ++member) {
        object.Set(std::string(KeyOf(*member)), std::move(member->value));
      }
    }
    if (start < members_.size()) {
      keysUsed_ = members_[start].keyAt;
    }
    members_.resize(start);
  }

  bool HasDuplicateKey(std::vector<PendingMember>::const_iterator first,
                       std::vector<PendingMember>::const_iterator last) const {
    for (auto member = first; member != last; ++member) {
      const std::string_view key = KeyOf(*member);
      for (auto earlier = first; earlier != member; ++earlier) {
        // Length and first byte settle most pairs without a call.
        const std::string_view other = KeyOf(*earlier);
        if (other.size() == key.size() && (key.empty() || (other[0] == key[0] && other == key))) {
          return true;
        }
      }
    }
    return false;
  }

  void Fill(Array& array, std::size_t start) {
    if (start == 0) {
      // The only array with elements waiting (a large one, often): it takes
      // the list over instead of a copy, so its elements are held once.
      array.elements_.swap(elements_);
      elements_.clear();
      elements_.reserve(64);
      return;
    }
    const ValueMemory::Scope inArena(arena_.Get());
    array.elements_.assign(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(elements_.end()));
    elements_.resize(start);
  }

  Scanner& scanner_;
  Driver& driver_;
  ArenaHold arena_;
  int depth_ = 0;
  // The kind of the open container at each depth (true: Object).
  bool inObject_[Driver::kMaxDepth + 1] = {};
  static constexpr std::size_t kSharedText = 15;  // at most 16: kept inline by Literal, keyed by TextKey
  static constexpr std::size_t kRecentSlots = 256;
  struct RecentLiteral {
    TextKey key{};
    LiteralPtr value;
  };
  static constexpr std::size_t kDroppedDelay = 8;
  LiteralPtr dropped_[kDroppedDelay];
  std::size_t droppedNext_ = 0;
  LiteralPtr true_;
  LiteralPtr false_;
  LiteralPtr null_;
  static constexpr std::size_t kLiteralsBeforeTable = 64;
  std::size_t literals_ = 0;  // Numbers and Strings read so far
  std::string unescaped_;  // the text of the latest string with escapes
  std::vector<RecentLiteral> recent_;  // empty until kLiteralsBeforeTable
  std::vector<PendingMember> members_;  // members read for the open objects, innermost last
  std::vector<char> keys_;  // the bytes of their keys, one after another
  std::size_t keysUsed_ = 0;
  ElementList elements_;  // elements read for the open arrays, innermost last
};


void Driver::NewObject() { SetRoot(MakeObject()); }

void Driver::NewArray() { SetRoot(MakeArray()); }

void Driver::Store(std::string* key, ValuePtr value) {
  Value& current = *open_.back();
  ValuePtr opened = IsEmptyContainer(*value) ? value : nullptr;
  if (key != nullptr) {
    static_cast<Object&>(current).Set(std::move(*key), std::move(value));
  } else {
    static_cast<Array&>(current).Append(std::move(value));
  }
  if (opened) {
    open_.push_back(std::move(opened));
  }
}

bool Driver::AddMember(std::string key, ValuePtr value) {
  if (open_.empty() || !value || !open_.back()->IsObject()) {
    return false;
  }
  Store(&key, std::move(value));
  return true;
}

bool Driver::AddElement(ValuePtr value) {
  if (open_.empty() || !value || !open_.back()->IsArray()) {
    return false;
  }
  Store(nullptr, std::move(value));
  return true;
}

bool Driver::Add(ValuePtr value) {
  if (!value) {
    return false;
  }
  if (open_.empty()) {
    if (!value->IsObject() && !value->IsArray()) {
      return false;
    }
    root_ = value;
    open_.push_back(std::move(value));
    return true;
  }
  if (open_.back()->IsArray()) {
    Store(nullptr, std::move(value));
    return true;
  }
  // Keys read from text are unescaped here; keys that code sets are not.
  std::string key = std::move(pendingKey_);
  pendingKey_.clear();
  if (key.find('\\') != std::string::npos) {
    key = UnescapeString(key);
  }
  Store(&key, std::move(value));
  return true;
}

void Driver::CloseContainer() {
  if (!open_.empty()) {
    open_.pop_back();
  }
}

bool Driver::SetRoot(ValuePtr value) {
  if (!value || (!value->IsObject() && !value->IsArray())) {
    return false;
  }
  Clear();
  root_ = value;
  open_.push_back(std::move(value));
  return true;
}

std::string Driver::ToString() const { return root_ ? root_->ToString() : std::string(); }

namespace {

constexpr const char* kGetAttribute = "JSON::Driver::GetAttribute - ";

// The member `key` of `value`; throws the errors both overloads share.
ValuePtr AttributeOf(const ValuePtr& value, const std::string& key) {
  if (!value) throw std::runtime_error(std::string(kGetAttribute) + "Value is null");
  ValuePtr member = value->IsObject() ? value->GetMember(key) : nullptr;
  if (!member) throw std::runtime_error(std::string(kGetAttribute) + "Empty field: " + key);
  return member;
}

}  // namespace

void Driver::GetAttribute(const ValuePtr& value, const std::string& key, ValuePtr& out) {
  ValuePtr member = AttributeOf(value, key);
  if (!member->IsObject() && !member->IsArray()) {
    throw std::runtime_error(kGetAttribute + key + " is neither an Array nor an Object. Actual type: " +
                             member->GetTypeName());
  }
  out = std::move(member);
}

void Driver::GetAttribute(const ValuePtr& value, const std::string& key, std::string& out) {
  const ValuePtr member = AttributeOf(value, key);
  if (!member->IsString()) {
    throw std::runtime_error(kGetAttribute + key + " is not a String. Actual type: " + member->GetTypeName());
  }
  out = member->GetString();
}

void Driver::Clear() {
  open_.clear();
  root_.reset();
  pendingKey_.clear();
}

bool Driver::ParseWith(Scanner& scanner, std::size_t sizeHint) {
  Clear();
  try {
    if (!Parser(scanner, *this, sizeHint).Run()) {
      return false;
    }
  } catch (...) {
    Clear();  // exhausted memory: nothing half-built stays behind
    throw;
  }
  if (scanner.ReadFailed()) {
    Clear();
    return false;
  }
  // Every container was closed by its bracket; the root is open again so
  // that builder operations after the parse add to it.
  open_.assign(1, root_);
  return true;
}

bool Driver::Parse(std::string_view text) {
  Scanner scanner(text, std::cout);
  return ParseWith(scanner, text.size());
}

bool Driver::ParseUntrusted(std::string_view text) {
  // A stream without a buffer drops what it is given.
  std::ostream discard(nullptr);
  Scanner scanner(text, discard);
  return ParseWith(scanner, text.size());
}

bool Driver::Parse(std::istream& input) {
  Scanner scanner(input, std::cout);
  return ParseWith(scanner, 0);
}

}  // namespace JSON
