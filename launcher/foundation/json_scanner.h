// The tokenizer of the JSON reader. Outside strings it gives punctuation, the
// three literals, numbers (optional minus, digits, optional fraction and
// exponent; leading zeros accepted) and skips blanks, tabs and line feeds;
// every other byte is a stray byte, copied to the stray stream and skipped.
// Inside a string it keeps the escapes as they are written; a backslash that
// begins no escape is a stray byte and is dropped.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace JSON {

enum class Token {
  End,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Comma,
  Colon,
  True,
  False,
  Null,
  Number,
  String,
};

class Scanner {
 public:
  // Reads the bytes of `text`, which must outlive the scanner.
  Scanner(std::string_view text, std::ostream& stray);
  // Reads `input` from its current position in slices. A stream that is
  // already at its end or failed gives an empty input.
  Scanner(std::istream& input, std::ostream& stray);

  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  Token Next();
  // Next, sooner when the next token is the punctuation `byte` (the token
  // `token`), which the reader mostly knows will come: after blanks, that
  // byte is taken without the dispatch of Next.
  Token NextExpecting(char byte, Token token) {
    while (next_ < end_ && (*next_ == ' ' || *next_ == '\n' || *next_ == '\t')) {
      ++next_;
    }
    if (next_ < end_ && *next_ == byte) {
      ++next_;
      return token;
    }
    return Next();
  }
  // The bytes of the last Number or String token (a String's escapes kept),
  // valid until the next call of Next.
  std::string_view Text() const { return token_; }
  // Whether the last String token holds an escape.
  bool TextHasEscape() const { return hasEscape_; }
  // Whether reading the stream failed (a bad stream or a thrown read error);
  // the input then ends where the failure happened.
  bool ReadFailed() const { return readFailed_; }

 private:
  // The byte `ahead` positions from the current one, or -1 past the input.
  int Peek(std::size_t ahead) {
    if (ahead < static_cast<std::size_t>(end_ - next_)) {
      return static_cast<unsigned char>(next_[ahead]);
    }
    return Fill(ahead + 1) ? static_cast<unsigned char>(next_[ahead]) : -1;
  }
  // Makes at least `count` bytes available from the current one; false when
  // the input ends first.
  bool Fill(std::size_t count);
  void Stray(char byte);
  bool MatchWord(std::string_view word);
  std::size_t NumberLength();
  Token ScanString();

  const char* next_;
  const char* end_;
  std::istream* input_ = nullptr;
  std::string buffer_;  // the slices read from input_
  std::ostream& stray_;
  std::string text_;        // a token that could not be seen in place
  std::string_view token_;  // the last token's bytes, in place or in text_
  bool hasEscape_ = false;
  bool readFailed_ = false;
};

}  // namespace JSON
