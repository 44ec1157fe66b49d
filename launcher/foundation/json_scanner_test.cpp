/*
 * Checks the JSON scanner by draining it to its end and comparing one rendered line of tokens, and
 * the bytes sent to the stray stream, with what is expected. A table of short inputs goes through
 * scanners built on text in memory and on a stream, and through both ways of asking for a token.
 * The later tests compare the two kinds of input on one nested document and drive tokens longer
 * than a slice through a stream.
 */
#include "launcher/foundation/json_scanner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Renders the tokens of `text` as one line, e.g. `[ N(1) , S(a) ] $`, and
// collects the stray bytes. With `expected` (',' or ':'), every token is
// asked for as that punctuation first, as the reader does between values.
std::string Tokens(JSON::Scanner& scanner, char expected = 0) {
  std::string out;
  for (;;) {
    // NextExpecting falls back to Next when another token comes, so all three branches must render
    // the same line.
    const JSON::Token token = expected == 0     ? scanner.Next()
                              : expected == ',' ? scanner.NextExpecting(',', JSON::Token::Comma)
                                                : scanner.NextExpecting(':', JSON::Token::Colon);
    switch (token) {
      case JSON::Token::End:
        // Every other token leaves a blank behind it, so an input without tokens renders as a bare
        // "$".
        return out + "$";
      case JSON::Token::BeginObject:
        out += "{ ";
        break;
      case JSON::Token::EndObject:
        out += "} ";
        break;
      case JSON::Token::BeginArray:
        out += "[ ";
        break;
      case JSON::Token::EndArray:
        out += "] ";
        break;
      case JSON::Token::Comma:
        out += ", ";
        break;
      case JSON::Token::Colon:
        out += ": ";
        break;
      case JSON::Token::True:
        out += "T ";
        break;
      case JSON::Token::False:
        out += "F ";
        break;
      case JSON::Token::Null:
        out += "0 ";
        break;
      case JSON::Token::Number:
        // Text is a view valid only until the next token is asked for, so its bytes are copied
        // here.
        out += "N(" + std::string(scanner.Text()) + ") ";
        break;
      case JSON::Token::String:
        out += std::string(scanner.TextHasEscape() ? "E(" : "S(") + std::string(scanner.Text()) + ") ";
        break;
    }
  }
}

struct TokenCase {
  std::string text;
  std::string tokens;
  std::string stray;
};

TEST(JsonScanner, TokenRules) {
  // Strays are listed in input order: "1.e5" gives N(1), strays "." and "e", then N(5). An
  // unterminated string gives no token, and its plain bytes are not stray. The s suffix keeps the
  // bytes after a NUL, where a plain literal would end.
  const std::vector<TokenCase> cases = {
      {"{}[],:", "{ } [ ] , : $", ""},
      {" , \t:\n,:", ", : , : $", ""},
      {"x, y:", ", : $", "xy"},
      {" \t\n", "$", ""},
      {"\r\x01\x7f\xc3\xa9"s, "$", "\r\x01\x7f\xc3\xa9"},
      {"\0"s, "$", "\0"s},
      {"true false null", "T F 0 $", ""},
      {"truefalsenull", "T F 0 $", ""},
      {"tru", "$", "tru"},
      {"True NULL", "$", "TrueNULL"},
      {"nul l", "$", "null"},
      {"0 -1 007 -01 1.5 1.50E+02 2e3 2E-3 1e+0", "N(0) N(-1) N(007) N(-01) N(1.5) N(1.50E+02) N(2e3) N(2E-3) N(1e+0) $", ""},
      {"1.", "N(1) $", "."},
      {"1.e5", "N(1) N(5) $", ".e"},
      {"1e", "N(1) $", "e"},
      {"1e+", "N(1) $", "e+"},
      {"1E-x", "N(1) $", "E-x"},
      {"-", "$", "-"},
      {"--1", "N(-1) $", "-"},
      {"+1", "N(1) $", "+"},
      {".5", "N(5) $", "."},
      {"1.2.3", "N(1.2) N(3) $", "."},
      {R"("")", "S() $", ""},
      {R"("abc")", "S(abc) $", ""},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"(E(a\"b\\c\/d\b\f\n\r\t) $)", ""},
      {R"("\u00e9\uABCD")", R"(E(\u00e9\uABCD) $)", ""},
      {R"("\u00g9")", R"(S(u00g9) $)", "\\"},
      {R"("a\qb")", "S(aqb) $", "\\"},
      {"\"a\\", "$", "\\"},
      {R"("a\nb\qc")", R"(E(a\nbqc) $)", "\\"},
      {R"("\n\u00")", R"(E(\nu00) $)", "\\"},
      {"\"a\\n\\", "$", "\\"},
      {"\"a\\n", "$", ""},
      {"\"open", "$", ""},
      {"\"raw\t\n\r\0\xff\"x"s, "S(raw\t\n\r\0\xff) $"s, "x"},
      {"\"{[,:]}\"", "S({[,:]}) $", ""},
  };
  for (const auto& c : cases) {
    // Asking for the punctuation the reader expects changes nothing.
    for (const char expected : {'\0', ',', ':'}) {
      const std::string how = expected == 0 ? "" : " expecting "s + expected;
      std::ostringstream stray;
      JSON::Scanner scanner(c.text, stray);
      // The scanner must be drained first, since the stray stream fills only as tokens are asked
      // for.
      EXPECT_EQ(Tokens(scanner, expected), c.tokens) << c.text << how;
      EXPECT_EQ(stray.str(), c.stray) << c.text << how;
      // A stream gives the same, read slice by slice.
      std::ostringstream streamStray;
      std::istringstream input(c.text);
      JSON::Scanner fromStream(input, streamStray);
      EXPECT_EQ(Tokens(fromStream, expected), c.tokens) << "stream: " << c.text << how;
      EXPECT_EQ(streamStray.str(), c.stray) << "stream: " << c.text << how;
    }
  }
}

TEST(JsonScanner, StreamGivesTheSameTokensAsText) {
  const std::string text = R"({"a": [1, -2.5e+3, true, "x\u0041\n"], "b": null})";
  std::ostringstream stray;
  JSON::Scanner fromText(text, stray);
  std::istringstream input(text);
  JSON::Scanner fromStream(input, stray);
  EXPECT_EQ(Tokens(fromStream), Tokens(fromText));
  // Reaching the end of a stream sets its eof and fail bits but not its bad bit, so it is no read
  // failure.
  EXPECT_FALSE(fromStream.ReadFailed());
}

TEST(JsonScanner, LongTokensCrossSlices) {
  // With slices of 65536 bytes, the number starts in the first and ends in the fourth, so its
  // length must survive the buffer being refilled and moved.
  const std::string digits(200000, '7');
  const std::string letters(150000, 'z');
  // The escape comes after all the letters, so the scanner meets it only once it has joined the
  // string's pieces from several slices.
  const std::string text = "[" + digits + ".5, \"" + letters + "\\n\"]";
  std::ostringstream stray;
  std::istringstream input(text);
  JSON::Scanner scanner(input, stray);
  EXPECT_EQ(Tokens(scanner), "[ N(" + digits + ".5) , E(" + letters + "\\n) ] $");
  EXPECT_EQ(stray.str(), "");
}

}  // namespace
