#include "launcher/foundation/json_driver.h"

#include <iostream>

#include "launcher/foundation/json_scanner.h"

namespace JSON {

namespace {

bool IsEmptyContainer(const Value& value) { return (value.IsObject() || value.IsArray()) && value.Size() == 0; }

// A recursive-descent reader of the grammar: a document is one object or one
// array followed by the end of the input. Each container is handed to the
// driver when its opening bracket is read and closed at its closing bracket;
// every other value is handed over when it is complete.
class Parser {
 public:
  Parser(Scanner& scanner, Driver& driver) : scanner_(scanner), driver_(driver) {}

  bool Run() {
    const Token first = scanner_.Next();
    bool ok = false;
    if (first == Token::BeginObject) {
      ok = ParseObject();
    } else if (first == Token::BeginArray) {
      ok = ParseArray();
    }
    ok = ok && scanner_.Next() == Token::End;
    if (!ok) {
      driver_.Clear();  // no recovery: the parse ends at the first error
    }
    return ok;
  }

 private:
  bool Open(ValuePtr container) {
    if (++depth_ > Driver::kMaxDepth) {
      return false;
    }
    driver_.Add(std::move(container));
    return true;
  }

  void Close() {
    driver_.CloseContainer();
    --depth_;
  }

  bool ParseObject() {
    if (!Open(MakeObject())) {
      return false;
    }
    Token token = scanner_.Next();
    if (token == Token::EndObject) {
      Close();
      return true;
    }
    for (;;) {
      if (token != Token::String || scanner_.Next() != Token::Colon) {
        return false;
      }
      driver_.SetKey(std::move(scanner_.Text()));
      if (!ParseValue(scanner_.Next())) {
        return false;
      }
      token = scanner_.Next();
      if (token == Token::EndObject) {
        Close();
        return true;
      }
      if (token != Token::Comma) {
        return false;
      }
      token = scanner_.Next();
    }
  }

  bool ParseArray() {
    if (!Open(MakeArray())) {
      return false;
    }
    Token token = scanner_.Next();
    if (token == Token::EndArray) {
      Close();
      return true;
    }
    for (;;) {
      if (!ParseValue(token)) {
        return false;
      }
      token = scanner_.Next();
      if (token == Token::EndArray) {
        Close();
        return true;
      }
      if (token != Token::Comma) {
        return false;
      }
      token = scanner_.Next();
    }
  }

  bool ParseValue(Token token) {
    switch (token) {
      case Token::BeginObject:
        return ParseObject();
      case Token::BeginArray:
        return ParseArray();
      case Token::Number:
        driver_.Add(MakeNumber(std::move(scanner_.Text())));
        return true;
      case Token::String: {
        std::string& text = scanner_.Text();
        driver_.Add(MakeString(scanner_.TextHasEscape() ? UnescapeString(text) : std::move(text), true));
        return true;
      }
      case Token::True:
        driver_.Add(MakeTrue());
        return true;
      case Token::False:
        driver_.Add(MakeFalse());
        return true;
      case Token::Null:
        driver_.Add(MakeNull());
        return true;
      default:
        return false;
    }
  }

  Scanner& scanner_;
  Driver& driver_;
  int depth_ = 0;
};

}  // namespace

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

void Driver::Clear() {
  open_.clear();
  root_.reset();
  pendingKey_.clear();
}

bool Driver::ParseWith(Scanner& scanner) {
  Clear();
  try {
    if (!Parser(scanner, *this).Run()) {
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
  return ParseWith(scanner);
}

bool Driver::Parse(std::istream& input) {
  Scanner scanner(input, std::cout);
  return ParseWith(scanner);
}

}  // namespace JSON
