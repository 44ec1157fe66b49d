#include "launcher/foundation/json_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>

namespace JSON {

namespace {

constexpr std::size_t kSlice = 64 * 1024;

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The length of each escape by the letter after its backslash: 2, 6 for
// \uXXXX (its digits still to check), 0 for a letter that begins none.
constexpr std::array<unsigned char, 256> kEscapeLength = [] {
  std::array<unsigned char, 256> table{};
  for (const char letter : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) {
    table[static_cast<unsigned char>(letter)] = 2;
  }
  table['u'] = 6;
  return table;
}();

constexpr std::array<bool, 256> kHexDigit = [] {
  std::array<bool, 256> table{};
  for (const char* digits : {"0123456789", "abcdef", "ABCDEF"}) {
    for (const char* digit = digits; *digit != 0; ++digit) {
      table[static_cast<unsigned char>(*digit)] = true;
    }
  }
  return table;
}();

bool IsHexDigit(int c) { return kHexDigit[static_cast<unsigned char>(c)]; }

// The first double quote or backslash in [from, end), or end. Eight bytes at
// a time: a byte of the word equals the sought one when its XOR with it is
// zero, and the lowest flagged byte is the first such byte.
const char* FindQuoteOrBackslash(const char* from, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  constexpr std::uint64_t kQuotes = kOnes * '"';
  constexpr std::uint64_t kBackslashes = kOnes * '\\';
  while (end - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, from, 8);
    const std::uint64_t quotes = word ^ kQuotes;
    const std::uint64_t backslashes = word ^ kBackslashes;
    const std::uint64_t found =
        (((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes)) & kHighs;
    if (found != 0) {
      return from + (std::countr_zero(found) >> 3);
    }
    from += 8;
  }
  while (from < end && *from != '"' && *from != '\\') {
    ++from;
  }
  return from;
}

// The length of the valid escape at `at` (a backslash) within [at, end): 2,
// 6 for \uXXXX, or 0 when it is not one.
inline std::size_t EscapeLength(const char* at, const char* end) {
  if (end - at < 2) {
    return 0;
  }
  const std::size_t length = kEscapeLength[static_cast<unsigned char>(at[1])];
  if (length != 6) {
    return length;
  }
  return end - at >= 6 && IsHexDigit(at[2]) && IsHexDigit(at[3]) && IsHexDigit(at[4]) && IsHexDigit(at[5]) ? 6 : 0;
}

}  // namespace

Scanner::Scanner(std::string_view text, std::ostream& stray)
    : next_(text.data()), end_(text.data() + text.size()), stray_(stray) {}

Scanner::Scanner(std::istream& input, std::ostream& stray)
    : next_(nullptr), end_(nullptr), input_(input.good() ? &input : nullptr), stray_(stray) {}

bool Scanner::Fill(std::size_t count) {
  const auto kept = static_cast<std::size_t>(end_ - next_);
  if (input_ == nullptr) {
    return kept >= count;
  }
  if (kept > 0 && next_ != buffer_.data()) {
    std::memmove(buffer_.data(), next_, kept);
  }
  std::size_t have = kept;
  while (have < count && input_ != nullptr) {
    const std::size_t want = std::max(kSlice, count - have);
    if (buffer_.size() < have + want) {
      buffer_.resize(have + want);
    }
    std::streamsize got = 0;
    try {
      input_->read(buffer_.data() + have, static_cast<std::streamsize>(want));
      got = input_->gcount();
    } catch (const std::ios_base::failure&) {
      // The stream was told to throw; its end is no error, a bad stream is.
      got = input_->gcount();
    } catch (...) {
      readFailed_ = true;
    }
    if (input_->bad()) {
      readFailed_ = true;
    }
    have += static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
    if (readFailed_ || static_cast<std::size_t>(got) < want) {
      input_ = nullptr;  // the input ends here
    }
  }
  next_ = buffer_.data();
  end_ = next_ + have;
  return have >= count;
}

void Scanner::Stray(char byte) { stray_.put(byte); }

bool Scanner::MatchWord(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (Peek(i) != static_cast<unsigned char>(word[i])) {
      return false;
    }
  }
  next_ += word.size();
  return true;
}

std::size_t Scanner::NumberLength() {
  std::size_t length = Peek(0) == '-' ? 1 : 0;
  if (!IsDigit(Peek(length))) {
    return 0;
  }
  while (IsDigit(Peek(length))) {
    ++length;
  }
  if (Peek(length) == '.' && IsDigit(Peek(length + 1))) {
    length += 2;
    while (IsDigit(Peek(length))) {
      ++length;
    }
  }
  const int e = Peek(length);
  if (e == 'e' || e == 'E') {
    std::size_t exponent = length + 1;
    const int sign = Peek(exponent);
    if (sign == '+' || sign == '-') {
      ++exponent;
    }
    if (IsDigit(Peek(exponent))) {
      length = exponent + 1;
      while (IsDigit(Peek(length))) {
        ++length;
      }
    }
  }
  return length;
}

Token Scanner::Next() {
  for (;;) {
    switch (Peek(0)) {
      case -1:
        return Token::End;
      case ' ':
      case '\t':
      case '\n':
        ++next_;
        continue;
      case '{':
        ++next_;
        return Token::BeginObject;
      case '}':
        ++next_;
        return Token::EndObject;
      case '[':
        ++next_;
        return Token::BeginArray;
      case ']':
        ++next_;
        return Token::EndArray;
      case ',':
        ++next_;
        return Token::Comma;
      case ':':
        ++next_;
        return Token::Colon;
      case '"':
        ++next_;
        return ScanString();
      case 't':
        if (MatchWord("true")) {
          return Token::True;
        }
        break;
      case 'f':
        if (MatchWord("false")) {
          return Token::False;
        }
        break;
      case 'n':
        if (MatchWord("null")) {
          return Token::Null;
        }
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        const std::size_t length = NumberLength();
        if (length > 0) {
          token_ = std::string_view(next_, length);
          next_ += length;
          return Token::Number;
        }
        break;
      }
      default:
        break;
    }
    Stray(*next_);
    ++next_;
  }
}

Token Scanner::ScanString() {
  hasEscape_ = false;
  // Most strings hold no escape and end inside the bytes at hand: their
  // token is seen in place.
  const char* stop = FindQuoteOrBackslash(next_, end_);
  if (stop < end_ && *stop == '"') {
    token_ = std::string_view(next_, static_cast<std::size_t>(stop - next_));
    next_ = stop + 1;
    return Token::String;
  }
  // A whole text in memory holds the string with its escapes in place too:
  // its token is seen there, escapes and all, unless an escape is invalid
  // (that backslash is left out of the text, below).
  if (input_ == nullptr) {
    const char* at = stop;
    while (at < end_ && *at == '\\') {
      const std::size_t escape = EscapeLength(at, end_);
      if (escape == 0) {
        break;
      }
      at += escape;
      // Escapes often come in runs: look further only past plain bytes.
      if (at < end_ && *at != '\\' && *at != '"') {
        at = FindQuoteOrBackslash(at, end_);
      }
    }
    if (at < end_ && *at == '"') {
      token_ = std::string_view(next_, static_cast<std::size_t>(at - next_));
      next_ = at + 1;
      hasEscape_ = true;
      return Token::String;
    }
  }
  text_.assign(next_, static_cast<std::size_t>(stop - next_));
  next_ = stop;
  for (;;) {
    if (next_ == end_) {
      if (!Fill(1)) {
        return Token::End;  // unterminated string
      }
    }
    if (*next_ == '"') {
      ++next_;
      token_ = text_;
      return Token::String;
    }
    if (*next_ != '\\') {
      const char* plain = FindQuoteOrBackslash(next_, end_);
      text_.append(next_, static_cast<std::size_t>(plain - next_));
      next_ = plain;
      continue;
    }
    Fill(6);  // the longest escape, as far as the input goes
    const std::size_t escape = EscapeLength(next_, end_);
    if (escape == 0) {
      Stray('\\');
      ++next_;
      continue;
    }
    text_.append(next_, escape);
    next_ += escape;
    hasEscape_ = true;
  }
}

}  // namespace JSON
