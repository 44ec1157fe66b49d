// Reads JSON text into a tree of values, and builds documents step by step:
// open an object or an array, add members or elements, open a nested
// container, close it. A document is exactly one object or one array.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation/json_value.h"

namespace JSON {

class Scanner;

class Driver {
 public:
  // Text nested deeper than this many containers is refused by Parse, so
  // hostile input cannot exhaust the stack of the reader or the writers.
  static constexpr int kMaxDepth = 512;

  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Clears the driver, makes a new empty Object (Array) the root and opens it.
  void NewObject();
  void NewArray();
  // Stores `value` under `key` (exactly as given) in the current container;
  // an empty Object or Array added this way is opened and becomes current.
  // False, with nothing changed, when nothing is open, the value is null or
  // the current container is not an Object.
  bool AddMember(std::string key, ValuePtr value);
  // Appends `value` to the current container, opening it when it is an empty
  // Object or Array. False when nothing is open, the value is null or the
  // current container is not an Array.
  bool AddElement(ValuePtr value);
  // The container opened before the current one becomes current.
  void CloseContainer();
  // False, with nothing changed, unless `value` is an Object or an Array;
  // otherwise clears the driver and makes it the open root.
  bool SetRoot(ValuePtr value);
  ValuePtr GetRoot() const { return root_; }
  // The compact text of the root, or empty without a root.
  std::string ToString() const;

  // The member `key` of the Object `value`, which must be an Array or an
  // Object (first overload) or a String (second, its text). Throws
  // std::runtime_error: "JSON::Driver::GetAttribute - Value is null" for a
  // null `value`; "... - Empty field: <key>" when `value` is no Object or has
  // no such member; "... - <key> is neither an Array nor an Object. Actual
  // type: <type>" or "... - <key> is not a String. Actual type: <type>".
  static void GetAttribute(const ValuePtr& value, const std::string& key, ValuePtr& out);
  static void GetAttribute(const ValuePtr& value, const std::string& key, std::string& out);
  void Clear();

  // Reads one document. On success the root is the one open container; on
  // failure (syntax error, nesting deeper than kMaxDepth, read error of the
  // stream) the driver is empty and the result is false. Stray bytes outside
  // strings, and backslashes that begin no escape, go to standard output.
  bool Parse(std::string_view text);
  bool Parse(std::istream& input);
  // The same for text from outside (another account's message, a helper's
  // reply): its stray bytes are dropped, never written to the console.
  bool ParseUntrusted(std::string_view text);

  // The grammar's actions, for building from tokens: SetKey takes the raw
  // text of a member key, escapes still in it. Add, with nothing open, makes
  // an Object or an Array the open root (any other value is refused); in an
  // Object it stores the value under the pending key, unescaped, and empties
  // the key; in an Array it appends the value. Parse itself collects each
  // container's content and hands the driver the finished root.
  void SetKey(std::string text) { pendingKey_ = std::move(text); }
  bool Add(ValuePtr value);

 private:
  bool ParseWith(Scanner& scanner, std::size_t sizeHint);
  // Stores `value` in the current container (an Object when `key` is given).
  void Store(std::string* key, ValuePtr value);

  ValuePtr root_;
  // Containers opened and not yet closed, outermost first.
  std::vector<ValuePtr> open_;
  std::string pendingKey_;
};

}  // namespace JSON
