/*
 * Checks the UTF codecs in two ways: against short lists of byte sequences with known results, and
 * against Python's codecs over every code point and over thousands of generated texts. For the
 * generated texts, Records packs them into one input, PythonOverEach converts them in a single
 * Python run, and SplitRecords takes the answers apart in the same order, so results are compared
 * by index. Inputs to the UTF-8 readers are mostly copied into blocks of their exact size, and
 * outputs are given their worst-case size and then cut to the returned end.
 */
#include "Sysweld/QALSysTS00.m/qal_sys_utf.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/qal_sys_utf_test_support.h"

namespace {

using text_testing::BytesOf;
using text_testing::RunPython;
using text_testing::UnitsOf;

// One unit per byte is enough room: a four-byte sequence gives two units, and an ill-formed one
// gives no more U+FFFD than the bytes it takes.
std::u16string ToUTF16(const std::string& bytes) {
  std::u16string out(bytes.size(), u'\0');
  char16_t* end = ZYLSysUTF8ToUTF16(bytes.data(), bytes.data() + bytes.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Three bytes per unit is the worst case, as for U+20AC; a surrogate pair has room for six and
// uses four.
std::string ToUTF8(const std::u16string& units) {
  std::string out(units.size() * 3, '\0');
  char* end = ZYLSysUTF16ToUTF8(units.data(), units.data() + units.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Exactly-sized heap copy, so that AddressSanitizer sees any read past the end.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
  // There is no spare byte after a text, not even the NUL that std::string keeps, which would hide
  // a read one past the end. An empty text gets a block of one byte.
  auto copy = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// Length-prefixed records, for handing many texts to a reference in one run.
std::string Records(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    // The length goes out in the machine's own byte order, and the script reads it as '<I', so the
    // two agree on a little-endian machine.
    const auto n = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    out += text;
  }
  return out;
}

// A record "ab" takes six bytes, 02 00 00 00 61 62, so the next one starts at 6. An empty text
// still gives an empty entry, which keeps the indexes in step with the input.
std::vector<std::string> SplitRecords(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    std::uint32_t n;
    std::memcpy(&n, bytes.data() + at, 4);
    out.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

// Python's UTF-8 decoding with errors="replace", except where our reading
// keeps a byte that cannot start a sequence and follows no lead in the body
// as its own value, and drops ill-formed bytes in the last three.
const char* const kReferenceHandler = R"(
import codecs
def framework(e):
    data, s, n = e.object, e.start, len(e.object)
    # A continuation byte that a failed lead of the body announced.
    j = s - 1
    while j >= 0 and s - j <= 3 and (data[j] & 0xC0) == 0x80:
        j -= 1
    if j >= 0 and 0xC0 <= data[j] <= 0xF7 and n - j >= 4 and (data[s] & 0xC0) == 0x80:
        if s < j + (2 if data[j] < 0xE0 else 3 if data[j] < 0xF0 else 4):
            return ('\ufffd', s + 1)
    if n - s < 4:
        return ('', e.end)
    b = data[s]
    if (b & 0xC0) == 0x80 or b >= 0xF8:
        return (chr(b), s + 1)
    return ('\ufffd', e.end)
codecs.register_error('framework', framework)
)";

// Runs Python over each text: `prelude`, then `convert`, an expression that
// maps the bytes `item` to bytes. Answers the results in order.
std::vector<std::string> PythonOverEach(const std::string& prelude, const std::string& convert,
                                        const std::vector<std::string>& texts) {
  // `prelude` lands at the top level of the script and `convert` to the right of an assignment
  // inside the loop, so `convert` has to be a single expression. Its result must be bytes, because
  // len(text) is written as the record's byte count.
  const std::string script = prelude + R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
out = bytearray()
at = 0
while at < len(data):
    n = struct.unpack_from('<I', data, at)[0]
    item = data[at + 4:at + 4 + n]
    text = )" + convert + R"(
    out += struct.pack('<I', len(text)) + text
    at += 4 + n
open(sys.argv[2], 'wb').write(out)
)";
  return SplitRecords(RunPython(script, Records(texts)));
}

// Random byte texts rich in UTF-8 fragments, cut sequences, overlong forms,
// surrogates and stray bytes.
std::vector<std::string> RandomTexts(std::uint32_t seed, int count) {
  static const std::vector<std::string> pieces = {
      "a", "/", ".", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC0\xAF", "\xC0\xAE", "\xE0\x80\xAF",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xBF", "\xFF", "\xF8\x88\x80\x80\x80", "\xC3", "\xE2\x82",
      "\xF0\x9F\x98", "\xC1\xBF", "\xF5\x80\x80\x80", "\xEF\xBF\xBD", "\x00", "\xE9"};
  // The standard fixes the numbers mt19937 gives for a seed, and plain remainders are used on
  // them, so "text 17" in a failure message names the same text in the next run.
  std::mt19937 random(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text;
    // From 0 to 11 pieces, so empty texts and texts that lie wholly in the last three bytes occur
    // too.
    const int n = static_cast<int>(random() % 12);
    for (int j = 0; j < n; ++j) {
      // About one piece in five is a random byte. Neighbours may also join into something new:
      // "\xC3" followed by "\x80" is a well-formed U+00C0.
      text += random() % 5 == 0 ? std::string(1, static_cast<char>(random() & 0xFF))
                                : pieces[random() % pieces.size()];
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(QALSysUTF, StrictDecoderGivesTheResultCodesAndMovesOnlyOnSuccess) {
  // C0 AF carries the value 0x2F, which needs one byte and not two, hence 4. ED A0 80 gives 0xD800
  // and F4 90 80 80 gives 0x110000, hence 5. E2 41 answers 3 and not 1, because the second byte is
  // examined before the missing third is noticed; E2 82 runs into the end and answers 1.
  struct Case {
    std::string bytes;
    int result;
    char32_t code;
    std::size_t taken;
  } cases[] = {
      {"A", 0, 0x41, 1},
      {"\xC3\xA9", 0, 0xE9, 2},
      {"\xE2\x82\xAC", 0, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xC0\x80", 4, 0, 0},
      {"\xC0\xAF", 4, 0, 0},
      {"\xE0\x80\xAE", 4, 0, 0},
      {"\xED\xA0\x80", 5, 0, 0},
      {"\xF4\x90\x80\x80", 5, 0, 0},
      {"\x80", 2, 0, 0},
      {"\xF8\x88\x80\x80", 2, 0, 0},
      {"\xE2\x82", 1, 0, 0},
      {"\xE2\x41", 3, 0, 0},
  };
  for (const Case& c : cases) {
    const auto bytes = Exact(c.bytes);
    const char* cursor = bytes.get();
    char32_t code = 0;
    EXPECT_EQ(ZYLSysUTF8DecodeStrict(&cursor, bytes.get() + c.bytes.size(), &code), c.result) << c.bytes;
    // `taken` is 0 in the failing cases: the cursor must still be at the first byte.
    EXPECT_EQ(cursor, bytes.get() + c.taken) << c.bytes;
    // The decoder stores a code point only on success.
    if (c.result == 0) {
      EXPECT_EQ(code, c.code) << c.bytes;
    }
  }
}

TEST(QALSysUTF, GuardedDecoderSkipsTheScalarTestsButNeverPassesAnOverlongForm) {
  // 0x110000 passes because the length test asks four bytes for anything from 0x10000 up, and four
  // were used. The overlong forms fail that same test.
  struct Case {
    std::string bytes;
    int result;
    char32_t code;
  } cases[] = {
      {"\xED\xA0\x80", 0, 0xD800},      // surrogate: not tested here
      {"\xF4\x90\x80\x80", 0, 0x110000},  // beyond the range: not tested here
      {"\xC0\xAF", 4, 0},                 // would be '/'
      {"\xE0\x80\xAE", 4, 0},             // would be '.'
      {"\xE2\x82", 1, 0},
      {"\xBF", 2, 0},
      {"\xC3\x28", 3, 0},
  };
  for (const Case& c : cases) {
    const auto bytes = Exact(c.bytes);
    const char* cursor = bytes.get();
    char32_t code = 0;
    EXPECT_EQ(ZYLSysUTF8DecodeGuarded(&cursor, bytes.get() + c.bytes.size(), &code), c.result) << c.bytes;
    if (c.result == 0) {
      EXPECT_EQ(code, c.code);
      // Each successful case is one sequence, so the cursor ends at the end of the text.
      EXPECT_EQ(cursor, bytes.get() + c.bytes.size());
    } else {
      EXPECT_EQ(cursor, bytes.get());
    }
  }
}

TEST(QALSysUTF, UTF8ToUTF16FollowsTheListedCases) {
  // The number of U+FFFD follows from the lead. E0 announces three bytes, and 80 is too low after
  // it, so the valid beginning is one byte and the two continuation bytes add one each: three in
  // all. In E2 82 41 the valid beginning is two bytes and 41 is no continuation, so there is one.
  // The literals are split before "abc" and "AB" because a hex escape would take those letters as
  // further digits.
  struct Case {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"\x41\xFF\x42\x43\x44", u"\x0041\x00FF\x0042\x0043\x0044"},  // stray byte in the body stands for itself
      {"\x41\x42\xFF", u"AB"},                                      // in the last three bytes it is dropped
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xC0\xAF\x61\x62\x63", u"\xFFFD\xFFFD" u"abc"},  // an overlong '/' is no '/'
      {"\xE0\x80\xAE\x61\x62", u"\xFFFD\xFFFD\xFFFD" u"ab"},
      {"\xE2\x82\x41\x42\x43\x44", u"\xFFFD" u"ABCD"},  // a cut sequence swallows nothing
      {"\xED\xA0\x80\x41\x42", u"\xFFFD\xFFFD\xFFFD" u"AB"},
      {"", u""},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    const auto bytes = Exact(c.bytes);
    std::u16string out(c.bytes.size(), u'\0');
    char16_t* end = ZYLSysUTF8ToUTF16(bytes.get(), bytes.get() + c.bytes.size(), out.data());
    out.resize(static_cast<std::size_t>(end - out.data()));
    EXPECT_EQ(out, c.units) << c.bytes;
  }
}

TEST(QALSysUTF, UTF16ToUTF8PairsOnlyRealSurrogatePairs) {
  // A pair in the wrong order is two lone surrogates and gives two U+FFFD, six bytes.
  struct Case {
    std::u16string units;
    std::string bytes;
  } cases[] = {
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xD83D", "\xEF\xBF\xBD"},             // lone high surrogate at the end
      {u"\xD83D" u"A", "\xEF\xBF\xBD" "A"},    // the next character is not swallowed
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {u"\x00E9\x20AC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUTF8(c.units), c.bytes);
    // Starts at 7 to show that the length is added to the count and does not replace it: a pair
    // brings it to 11.
    std::size_t count = 7;
    ZYLSysUTF8LengthOfUTF16(c.units.data(), c.units.data() + c.units.size(), &count);
    EXPECT_EQ(count, 7 + c.bytes.size());
  }
}

TEST(QALSysUTF, CodePointReadersPairRealPairsAndHandLoneUnitsOut) {
  // Seven units that read as six code points: one real pair, then a low surrogate alone, a high
  // one before a letter and a high one at the end.
  const std::u16string units = u"a\xD83D\xDE00\xDE00\xD83D" u"b\xD83D";
  std::vector<char32_t> points(units.size());
  char32_t* end = ZYLSysUTF16ToUTF32(units.data(), units.data() + units.size(), points.data());
  points.resize(static_cast<std::size_t>(end - points.data()));
  const std::vector<char32_t> expected = {U'a', 0x1F600, 0xDE00, 0xD83D, U'b', 0xD83D};
  EXPECT_EQ(points, expected);

  const char16_t* cursor = units.data();
  std::vector<char32_t> read;
  // A 0 ends the loop, and a U+0000 in the text would read the same, so the text has none.
  while (char32_t c = ZYLSysUTF16NextCodePoint(&cursor, units.data() + units.size())) {
    read.push_back(c);
  }
  EXPECT_EQ(read, expected);

  // A code point takes at most two units. Lone surrogates are written back as they stand, which
  // makes the round trip exact.
  std::u16string back(points.size() * 2, u'\0');
  char16_t* backEnd = ZYLSysUTF32ToUTF16(points.data(), points.data() + points.size(), back.data());
  back.resize(static_cast<std::size_t>(backEnd - back.data()));
  EXPECT_EQ(back, units);
}

TEST(QALSysUTF, EveryCodePointRoundTripsAsPythonEncodesIt) {
  // The surrogates are left out because they have no UTF-8 form; 1,112,064 code points remain.
  std::vector<char32_t> points;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) {
      points.push_back(c);
    }
  }
  std::u16string units(points.size() * 2, u'\0');
  units.resize(static_cast<std::size_t>(ZYLSysUTF32ToUTF16(points.data(), points.data() + points.size(), units.data()) -
                                        units.data()));
  const std::string python = RunPython(R"(
import sys
text = ''.join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
open(sys.argv[2], 'wb').write(text.encode('utf-16-le') + b'\0\0\0\0' + text.encode('utf-8'))
)",
                                       "");
  // The script writes the UTF-16 text, four zero bytes and the UTF-8 text. The search starts at
  // the last UTF-16 unit, 0xDFFF from U+10FFFF, which holds no zero byte, so the first match lies
  // at units.size() * 2 exactly when both lengths agree. The UTF-8 text begins with a zero byte of
  // its own, for U+0000, so a search from the back would land one byte late.
  const std::size_t split = python.find(std::string("\0\0\0\0", 4), units.size() * 2 - 2);
  ASSERT_EQ(split, units.size() * 2);
  const std::u16string pythonUnits = UnitsOf(python.substr(0, split));
  const std::string pythonBytes = python.substr(split + 4);
  ASSERT_EQ(units, pythonUnits);

  const std::string bytes = ToUTF8(units);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of over four million
  // bytes.
  EXPECT_TRUE(bytes == pythonBytes);
  const auto exact = Exact(bytes);
  std::u16string decoded(bytes.size(), u'\0');
  decoded.resize(static_cast<std::size_t>(ZYLSysUTF8ToUTF16(exact.get(), exact.get() + bytes.size(), decoded.data()) -
                                          decoded.data()));
  EXPECT_TRUE(decoded == units);
  EXPECT_EQ(ZYLSysUTF8Validate(bytes.data(), bytes.size()), 0);
  std::size_t length = 0;
  ZYLSysUTF8LengthOfUTF16(units.data(), units.data() + units.size(), &length);
  EXPECT_EQ(length, bytes.size());
}

TEST(QALSysUTF, IllFormedUTF8IsReplacedWherePythonReplacesIt) {
  std::vector<std::string> texts = RandomTexts(27, 3000);
  // Each listed case in the body and in the tail.
  for (const char* piece : {"\xC0\xAF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF", "\xC3"}) {
    texts.push_back(std::string("abcd") + piece + "efgh");
    // At the end of the text a piece of up to three bytes falls under the tail rule and is
    // dropped. F4 90 80 80 still has four bytes left, so it is read as body and gives four U+FFFD.
    texts.push_back(std::string("abcd") + piece);
  }
  const std::vector<std::string> expected =
      PythonOverEach(kReferenceHandler, "item.decode('utf-8', 'framework').encode('utf-16-le')", texts);
  // Guards the indexing of `expected` in the loop below.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto bytes = Exact(texts[i]);
    std::u16string out(texts[i].size(), u'\0');
    out.resize(static_cast<std::size_t>(
        ZYLSysUTF8ToUTF16(bytes.get(), bytes.get() + texts[i].size(), out.data()) - out.data()));
    EXPECT_EQ(BytesOf(out), expected[i]) << "text " << i;
  }
}

TEST(QALSysUTF, UTF16ToUTF8ReplacesLoneSurrogatesAsPythonDoes) {
  std::mt19937 random(8);
  // The values sit on the borders: 0x7FF and 0x800 between two and three bytes, 0xFFFF as the last
  // single unit, 0xDBFF and 0xDC00 where high surrogates end and low ones begin. Pairs arise when
  // a high one happens to be drawn before a low one.
  const char16_t pool[] = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDBFF, 0xDC00, 0xFFFF, 0x7FF, 0x800};
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    std::u16string units;
    const int n = static_cast<int>(random() % 10);
    for (int j = 0; j < n; ++j) {
      units.push_back(pool[random() % std::size(pool)]);
    }
    texts.push_back(BytesOf(units));
  }
  const std::vector<std::string> expected =
      PythonOverEach("", "item.decode('utf-16-le', 'replace').encode('utf-8')", texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ToUTF8(UnitsOf(texts[i])), expected[i]) << "text " << i;
  }
}

TEST(QALSysUTF, BoundedConversionStopsBeforeACharacterThatDoesNotFit) {
  const std::string smiley = "\xF0\x9F\x98\x80";
  const auto bytes = Exact(smiley);
  const char* cursor = bytes.get();
  std::int32_t count = 4;
  char16_t out[2] = {u'x', u'x'};
  // The character needs two units and there is room for one, so nothing is written and the same
  // cursor and count serve the next call.
  EXPECT_EQ(ZYLSysUTF8ToUTF16Bounded(&cursor, &count, out, 1), 0);
  EXPECT_EQ(cursor, bytes.get());
  EXPECT_EQ(count, 4);
  EXPECT_EQ(out[0], u'x');

  EXPECT_EQ(ZYLSysUTF8ToUTF16Bounded(&cursor, &count, out, 2), 2);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out[0], 0xD83D);
  EXPECT_EQ(out[1], 0xDE00);

  const char* none = nullptr;
  std::int32_t negative = -1;
  EXPECT_EQ(ZYLSysUTF8ToUTF16Bounded(&none, &count, out, 2), -1);
  // The successful conversion left the cursor null; without this line the -1 would come from the
  // null cursor and not from the negative count.
  cursor = bytes.get();
  EXPECT_EQ(ZYLSysUTF8ToUTF16Bounded(&cursor, &negative, out, 2), -1);
}

TEST(QALSysUTF, BoundedConversionInPiecesGivesThePlainConversion) {
  const std::vector<std::string> texts = RandomTexts(5, 500);
  for (const std::string& text : texts) {
    const std::u16string whole = ToUTF16(text);
    // Four is the largest number of units one step can give, so 4, 5 and 7 always move on, with
    // differing remainders. A capacity of 1 stops for good at the first step that needs more.
    for (std::int32_t capacity : {1, 4, 5, 7}) {
      const auto bytes = Exact(text);
      const char* cursor = bytes.get();
      std::int32_t left = static_cast<std::int32_t>(text.size());
      // The counting call gets copies, so the conversion below starts from the beginning whatever
      // that call does.
      const char* counting = cursor;
      std::int32_t countingLeft = left;
      EXPECT_EQ(ZYLSysUTF8ToUTF16Bounded(&counting, &countingLeft, nullptr, 0),
                static_cast<std::int32_t>(whole.size()));
      EXPECT_EQ(counting, cursor);  // counting moves nothing
      std::u16string pieces;
      // The cursor turns null once the last byte is used; an empty text never enters the loop
      // because `left` is 0.
      while (cursor != nullptr && left > 0) {
        char16_t chunk[8];
        const std::int32_t n = ZYLSysUTF8ToUTF16Bounded(&cursor, &left, chunk, capacity);
        ASSERT_GE(n, 0);
        // No units with a null cursor is a normal end, when the remaining bytes were an ill-formed
        // tail that is dropped. With the cursor still set, the next step did not fit.
        if (n == 0 && cursor != nullptr) {
          ASSERT_EQ(capacity, 1) << "four units always take a step";
          break;
        }
        pieces.append(chunk, static_cast<std::size_t>(n));
      }
      if (capacity > 1) {
        EXPECT_EQ(pieces, whole) << text;
      } else {
        // Where the conversion stopped early, the pieces must still be a beginning of the whole.
        EXPECT_EQ(pieces, whole.substr(0, pieces.size())) << text;
      }
    }
  }
}

TEST(QALSysUTF, NextCharAndValidateReadAsTheConvertersDo) {
  // C0 AF gives one U+FFFD here, where the converter writes two. The validator refuses it, and
  // also the stray 0x80 that the reader keeps as a character.
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
    int valid;
  } cases[] = {
      {"a\xC3\xA9\xF0\x9F\x98\x80z", {U'a', 0xE9, 0x1F600, U'z'}, 0},
      {"\xC0\xAF" "abcd", {0xFFFD, U'a', U'b', U'c', U'd'}, -1},
      {"ab\xE2\x82", {U'a', U'b'}, -1},
      {"\x80" "abc", {0x80, U'a', U'b', U'c'}, -1},
  };
  for (const Case& c : cases) {
    const auto bytes = Exact(c.bytes);
    const char* cursor = bytes.get();
    const char* end = bytes.get() + c.bytes.size();
    std::vector<char32_t> read;
    // Runs on the cursor and not on the result, since 0 is also the answer for dropped bytes, as
    // for E2 82 at the end of the third case.
    while (cursor < end) {
      const char32_t code = ZYLSysUTF8NextChar(&cursor, end);
      if (code != 0) {
        read.push_back(code);
      }
    }
    EXPECT_EQ(read, c.chars) << c.bytes;
    EXPECT_EQ(ZYLSysUTF8Validate(bytes.get(), c.bytes.size()), c.valid) << c.bytes;
  }
}

TEST(QALSysUTF, LengthFormsAnswerTheCounts) {
  const std::u16string units = u"h\x00E9\xD83D\xDE00";
  // The four units may need up to 12 bytes by the rule of three per unit; they take 1 + 2 + 4 = 7.
  char bytes[16];
  std::int32_t byteLength = 0;
  EXPECT_EQ(ZYLSysUTF16ToUTF8Len(units.data(), static_cast<std::int32_t>(units.size()), bytes, &byteLength), 0);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(byteLength)), "h\xC3\xA9\xF0\x9F\x98\x80");
  char16_t back[16];
  std::int32_t unitCount = 0;
  EXPECT_EQ(ZYLSysUTF8ToUTF16Len(bytes, byteLength, back, &unitCount), 0);
  EXPECT_EQ(std::u16string(back, static_cast<std::size_t>(unitCount)), units);
}

TEST(QALSysUTF, GrowableBufferUsesItsInlineAreaUpTo32Bytes) {
  QALSysGrowableBuffer buffer;
  EXPECT_EQ(buffer.Request(0), nullptr);
  char* small = buffer.Request(29);
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(buffer.IsInline());
  std::memset(small, 'x', 29);
  // 37 is above the inline 32, so the buffer moves to a heap block of exactly 37 bytes; filling it
  // whole lets AddressSanitizer catch one that is too short.
  char* large = buffer.Request(37);
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(buffer.IsInline());
  EXPECT_EQ(buffer.Size(), 37u);
  std::memset(large, 'y', 37);
  // Going back to 32, the largest inline request, must leave the heap block and use the inline
  // area again.
  EXPECT_TRUE(buffer.Request(32) != nullptr && buffer.IsInline());
}

}  // namespace
