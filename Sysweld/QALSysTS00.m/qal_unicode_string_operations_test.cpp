/*
 * Exercises the text algorithms twice, first as free functions on plain UTF-16 units and UTF-8
 * bytes, then through QALUnicodeString. Most tests walk a table of cases, and many string tests
 * run each row once on text stored narrow and once on text stored as UTF-16, since both must
 * answer with the same unit indexes. Case mapping depends on tables shared by the whole process,
 * so the case fixtures rebuild them for a known locale before each test. The last test needs a
 * process where no locale has been applied yet and therefore does its work in child processes.
 */
#include "Sysweld/QALSysTS00.m/qal_unicode_string_operations.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"
#include "Sysweld/QALSysTS00.m/qal_unicode_char_test_support.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_nls.h"
#include "platform/temp_dir.h"

namespace {

using namespace QALUnicodeText;

// The emoji U+1F600 takes two UTF-16 units.
const std::u16string kEmoji = u"\U0001F600";

// The text has six units: 'a' at 0, the emoji pair at 1 and 2, a lone high surrogate at 3, 'b' at
// 4 and a lone low surrogate at 5. Index 6 is the first one past the end and must give code 0 with
// 0 units, just like 100.
TEST(QALUnicodeTextTest, CodePointAtReadsPairsAndLoneSurrogates) {
  // The literals are split around "b" because a hex escape takes every hex digit that follows it,
  // and 'b' is one.
  const std::u16string text = u"a" + kEmoji + u"\xD800" u"b" u"\xDC00";
  const struct {
    std::size_t index;
    unsigned int code;
    int units;
  } cases[] = {
      {0, 'a', 1},     {1, 0x1F600, 2}, {2, 0xDE00, 1},  // the low half alone
      {3, 0xD800, 1},                                   // a high surrogate before 'b' stands alone
      {4, 'b', 1},     {5, 0xDC00, 1},  {6, 0, 0},      {100, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 because 0 is an expected count past the end, so a call that leaves the count
    // unset still fails the check.
    int units = -1;
    EXPECT_EQ(CodePointAt(text, c.index, &units), c.code) << c.index;
    EXPECT_EQ(units, c.units) << c.index;
  }
}

// Neither range check wraps: start + count past INT_MAX is out of range.
TEST(QALUnicodeTextTest, RangeChecksDoNotOverflow) {
  // With length INT_MAX, start INT_MAX and count 1 the sum is 2147483648, which exceeds the length
  // in 64 bits but would turn negative in 32 bits and pass. In the INT_MIN row the sum is -1,
  // which is below the length, so the test on start alone has to reject it.
  const struct {
    int length, start, count;
    bool splice, slice;
  } cases[] = {
      {4, 1, 2, true, true},
      {4, 3, 2, false, false},
      {4, 4, 0, true, false},  // splicing at the end inserts; a slice of nothing is empty
      {4, 0, 0, true, false},
      {4, -1, 1, false, false},
      {4, 1, -1, false, false},
      {4, 2, INT_MAX, false, false},
      {INT_MAX, INT_MAX, 1, false, false},
      {INT_MAX, 1, INT_MAX, false, false},
      {4, INT_MIN, INT_MAX, false, false},
      {0, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpliceRangeValid(c.length, c.start, c.count), c.splice) << c.length << " " << c.start << " " << c.count;
    EXPECT_EQ(SliceRangeValid(c.length, c.start, c.count), c.slice) << c.length << " " << c.start << " " << c.count;
  }
}

// A suppressed "%*s" needs no width and does not use up the one assignment, so "%*s %d" passes. In
// "%5[]a]" the first ']' belongs to the set and the second closes it. "%10ms" fails because 'm' is
// not among the skipped size modifiers and is then read as an unknown conversion. "%ld%s" already
// fails for the missing width, before the second assignment is counted.
TEST(QALUnicodeTextTest, ScanFormats) {
  const struct {
    const char* format;
    bool safe;
  } cases[] = {
      {"%d", true},        {"%i", true},       {"%u", true},      {"%lld", true},     {"%llx", true},
      {"%lf", true},       {"%g", true},       {"v=%d;", true},   {"%*s %d", true},   {"%15s", true},
      {"%3c", true},       {"%31[^,]", true},  {"%5[]a]", true},  {"%%%d", true},     {"", true},
      {"%s", false},       {"%c", false},      {"%[a-z]", false}, {"%ms", false},     {"%10ms", false},
      {"%n", false},       {"%p", false},      {"%d %d", false},  {"%0s", false},     {"%", false},
      {"%10[abc", false},  {"%ld%s", false},   {"%q", false},     {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanFormatIsSafe(c.format), c.safe) << (c.format ? c.format : "NULL");
  }
}

// The mapping tables belong to the process, not to a test object, so building them here keeps the
// results independent of the locale an earlier test chose.
class QALUnicodeTextCaseTest : public testing::Test {
 protected:
  void SetUp() override { ZYLStringCaseBuildTables("C.UTF-8"); }
};

TEST_F(QALUnicodeTextCaseTest, Utf8MappingGrowsAndKeepsWhatIsNotUtf8) {
  // U+023A (2 bytes) lower-cases to U+2C65 (3 bytes).
  std::string grown;
  std::string source;
  std::string expected;
  // The comma operator keeps both appends inside the loop, so 100 source bytes stand against 150
  // expected ones. That is the full half again that MapCase reserves beyond the source size.
  for (int i = 0; i < 50; ++i) source += "\xC8\xBA", expected += "\xE2\xB1\xA5";
  ASSERT_TRUE(MapCase(source, false, grown));
  EXPECT_EQ(grown, expected);
  EXPECT_EQ(grown.size(), 150u);

  // A false return covers two situations here: text already in the wanted case, and text whose
  // bytes do not decode and so have no case. In the cut sequence, 'x' changes first and the two
  // bytes after it are then copied one at a time. "a\xFF" and "B" are separate literals because
  // 'B' would otherwise join the hex escape.
  const struct {
    std::string text;
    bool upper;
    bool changes;
    std::string expected;
  } cases[] = {
      {"abc", false, false, ""},
      {"ABC", false, true, "abc"},
      {"a\xFF" "B", false, true, "a\xFF" "b"},  // the stray byte stays, not '?'
      {"\xFF", true, false, ""},
      {"\xC3\xA9t\xC3\xA9", true, true, "\xC3\x89T\xC3\x89"},
      {"x\xE2\x82", true, true, "X\xE2\x82"},  // a cut sequence at the end stays
      {"\xF0\x90\x90\x80", false, true, "\xF0\x90\x90\xA8"},
  };
  for (const auto& c : cases) {
    // The preset value shows whether a call that returns false has still written to its output.
    std::string out = "untouched";
    EXPECT_EQ(MapCase(c.text, c.upper, out), c.changes) << c.text;
    EXPECT_EQ(out, c.changes ? c.expected : "untouched") << c.text;
  }
}

// U+10400 and U+10428 are both pairs, so that mapping keeps the length. The lone 0xD801 is read as
// one unit and copied back as one, which leaves 'A' to be mapped by itself.
TEST_F(QALUnicodeTextCaseTest, Utf16MappingKeepsUnitsAndLoneSurrogates) {
  const struct {
    std::u16string text;
    bool upper;
    bool changes;
    std::u16string expected;
  } cases[] = {
      {u"abc", false, false, u""},
      {u"Hello", true, true, u"HELLO"},
      {u"\U00010400x", false, true, u"\U00010428x"},
      {u"\xD801" u"A", false, true, u"\xD801" u"a"},  // a lone high surrogate is not merged with 'A'
      {kEmoji + u"a", true, true, kEmoji + u"A"},
      {u"\xDF", true, false, u""},  // ß has no one-character upper case
  };
  for (const auto& c : cases) {
    std::u16string out = u"untouched";
    EXPECT_EQ(MapCase(c.text, c.upper, out), c.changes);
    EXPECT_EQ(out, c.changes ? c.expected : u"untouched");
  }
}

// The result starts at 2 and drops to 1 at the first pair of characters that differ only in case.
// "abc" against "abcd" matches for three characters but gives 0 because one side still has text
// left. The stray byte 0xFF compares as 0x1100FF, above every code point, so it cannot equal '?'.
TEST_F(QALUnicodeTextCaseTest, CompareNoCaseOnBothForms) {
  const struct {
    std::string a, b;
    int result;
  } cases[] = {
      {"ABC", "abc", 1},
      {"abc", "abc", 2},
      {"abc", "abcd", 0},
      {"", "", 2},
      {"", "a", 0},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 1},
      {"a\xFF", "a?", 0},  // a stray byte is not the '?' it would print as
      {"a\xFF", "a\xFF", 2},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", 1},
      {"a", "b", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareNoCase(c.a, c.b), c.result) << c.a << " / " << c.b;
  }
  EXPECT_EQ(CompareNoCase(u"ABC", u"abc"), 1);
  EXPECT_EQ(CompareNoCase(u"a" + kEmoji, u"A" + kEmoji), 1);
  EXPECT_EQ(CompareNoCase(u"\U00010400", u"\U00010428"), 1);
  EXPECT_EQ(CompareNoCase(u"ab", u"abc"), 0);
  EXPECT_EQ(CompareNoCase(u"", u""), 2);
}

}  // namespace

// ---- The operations on QALUnicodeString --------------------------------------

namespace {

QALUnicodeString Narrow(const std::string& utf8) {
  return QALUnicodeString(utf8.data(), static_cast<std::int32_t>(utf8.size()));
}
// The count is in UTF-16 units, so a surrogate pair counts as two, while Narrow passes a count of
// bytes.
QALUnicodeString Wide(const std::u16string& units) {
  return QALUnicodeString(units.data(), static_cast<std::int32_t>(units.size()));
}
// Returns an owned copy, so the result stays valid after the string it came from changes or goes
// away.
std::u16string Units(const QALUnicodeString& s) { return std::u16string(s.UTF16View()); }

// Both storages of the same text: every index is in UTF-16 units in either.
struct Storage {
  const char* name;
  // A plain function pointer, so the lambdas stored here cannot capture anything.
  QALUnicodeString (*make)(const std::u16string&);
};
// The narrow maker goes from UTF-16 to UTF-8 and back into a string, which lets one table of
// UTF-16 literals serve both storages. A lone surrogate has no strict UTF-8 form, so source texts
// passed through here need to be well formed.
const Storage kStorages[] = {
    {"narrow", [](const std::u16string& u) { return Narrow(Wide(u).ToStdString()); }},
    {"UTF-16", [](const std::u16string& u) { return Wide(u); }},
};

const std::u16string kSmile = u"\U0001F600";  // two UTF-16 units

// Backward, start counts positions skipped at the end: for "b" in "abcb" with start 1 the last
// allowed index is 4 - 1 - 1 = 2, and searching back from 2 finds 1. With "cb" and start 3 it is 4
// - 2 - 3 = -1, so there is no match. In the smile text of six units the last pair begins at 4.
TEST(QALUnicodeStringOperationsTest, Search) {
  const struct {
    std::u16string text, pattern;
    std::int32_t start, direction, expected;
  } cases[] = {
      {u"abcb", u"b", 0, 1, 1},
      {u"abcb", u"b", 2, 1, 3},
      {u"abcb", u"b", 0, 0, 3},
      {u"abcb", u"b", 1, 0, 1},
      {u"abcb", u"b", 4, 1, -1},
      {u"abcb", u"b", -1, 1, -1},
      {u"abcb", u"", 0, 1, -1},
      {u"abcb", u"abcbx", 0, 1, -1},
      {u"abcb", u"cb", 3, 0, -1},  // n - m - start below 0
      {u"abcb", u"x", 0, 1, -1},
      {u"a" + kSmile + u"b" + kSmile, kSmile, 0, 1, 1},
      {u"a" + kSmile + u"b" + kSmile, u"b", 0, 1, 3},
      {u"a" + kSmile + u"b" + kSmile, kSmile, 0, -1, 4},
      {u"a" + kSmile + u"b" + kSmile, kSmile, 2, 1, 4},
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : cases) {
      const QALUnicodeString text = storage.make(c.text);
      EXPECT_EQ(text.Search(storage.make(c.pattern), c.start, c.direction), c.expected)
          << storage.name << " start " << c.start << " direction " << c.direction;
      // Find searches forward, so it shares the expected value with direction 1 alone. When text
      // and pattern are both narrow it takes the byte search first, which Search does not use.
      if (c.direction == 1) {
        EXPECT_EQ(text.Find(storage.make(c.pattern), c.start), c.expected);
      }
    }
  }
  const QALUnicodeString null(QALUnicodeString::NullTag::Null);
  EXPECT_EQ(null.Search("a", 0, 1), -1);
  EXPECT_EQ(null.Find("a"), -1);
}

// Find on narrow text answers what the search over the text's UTF-16 form
// answers, at every start: ASCII runs longer than a word, characters of two,
// three and four bytes, bytes that are not UTF-8 (which the UTF-16 form
// shows otherwise) and a pattern that is not whole characters.
TEST(QALUnicodeStringOperationsTest, NarrowFindAgreesWithTheUTF16Search) {
  const std::vector<std::string> texts = {
      "abcdefghijklmnopqrstuvwxyz abcdefghij needle end",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 needle \xf0\x9f\x98\x80needle\xc3\xa9",
      "bad \xff needle \xc3 needle \xed\xa0\x80 needle",
      "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
      "",
  };
  // "\x80" is not a whole character and "\xef\xbf\xbd" is U+FFFD, so SearchNarrow turns both down
  // at once and Find falls back to the UTF-16 search.
  const std::vector<std::string> patterns = {"needle", "\xf0\x9f\x98\x80", "\xc3\xa9", "e", "\x80", "\xef\xbf\xbd",
                                             "\xf0\x9f\x98\x80needle", "not there"};
  for (const std::string& text : texts) {
    const QALUnicodeString narrow(text.c_str());
    const std::u16string units(narrow.UTF16View());
    for (const std::string& pattern : patterns) {
      const QALUnicodeString narrowPattern(pattern.c_str());
      const std::u16string patternUnits(narrowPattern.UTF16View());
      // The range goes one step outside the text at both ends and also starts inside surrogate
      // pairs. In the text of three emoji, start 1 falls within the first pair: the byte search
      // moves on to byte 4, which is unit 2, and the UTF-16 search from unit 1 finds 2 as well.
      for (int start = -1; start <= static_cast<int>(units.size()) + 1; ++start) {
        // A fresh narrow text each time: no UTF-16 form of it exists yet.
        const QALUnicodeString fresh(text.c_str());
        EXPECT_EQ(fresh.Find(QALUnicodeString(pattern.c_str()), start),
                  QALUnicodeText::Search(units, patternUnits, start, 1))
            << text << " / " << pattern << " from " << start;
      }
    }
  }
}

TEST(QALUnicodeStringOperationsTest, SubstituteFirstAndAll) {
  QALUnicodeString first("abcb");
  EXPECT_EQ(first.SubstituteFirst("b", "XY"), 1);
  EXPECT_EQ(first, "aXYcb");
  // A successful SubstituteFirst goes through Splice, which builds its result as UTF-16 units, so
  // even narrow operands leave a wide string. Without a match nothing is spliced and the storage
  // stays as it was.
  EXPECT_TRUE(first.IsWideStorage());
  QALUnicodeString absent("abc");
  EXPECT_EQ(absent.SubstituteFirst("x", "y"), -1);
  EXPECT_EQ(absent, "abc");
  EXPECT_FALSE(absent.IsWideStorage());

  // The search resumes after the whole match. In "aaa" the match at 0 moves it to 2, where a
  // single 'a' is left over, giving "ba" instead of a second, overlapping match.
  const struct {
    std::u16string text, pattern, replacement, expected;
  } cases[] = {
      {u"aaaa", u"aa", u"b", u"bb"},
      {u"aaa", u"aa", u"b", u"ba"},
      {u"xxx", u"x", u"", u""},
      {u"abc", u"", u"z", u"abc"},
      {u"abc", u"d", u"z", u"abc"},
      {u"a.b.c", u".", u"::", u"a::b::c"},
      {kSmile + u"a" + kSmile, kSmile, u"e", u"eae"},
      {u"\xE9t\xE9", u"\xE9", kSmile, kSmile + u"t" + kSmile},
  };
  for (const auto& text : kStorages) {
    // The storage of the text varies separately from that of pattern and replacement, because the
    // byte path needs all three narrow and any other mix goes through UTF-16.
    for (const auto& other : kStorages) {
      for (const auto& c : cases) {
        QALUnicodeString s = text.make(c.text);
        s.SubstituteAll(other.make(c.pattern), other.make(c.replacement));
        EXPECT_EQ(Units(s), c.expected) << text.name << "/" << other.name;
        if (c.expected.empty()) {
          EXPECT_TRUE(s.IsEmpty());
        }
      }
    }
  }
  // Stays narrow only when all three are.
  QALUnicodeString narrow("a-b");
  narrow.SubstituteAll("-", "+");
  EXPECT_FALSE(narrow.IsWideStorage());
  EXPECT_STREQ(narrow.CharPtr(), "a+b");
  QALUnicodeString mixed("a-b");
  // One wide operand is enough to change the storage of the result, even when it is just the
  // replacement.
  mixed.SubstituteAll("-", Wide(u"+"));
  EXPECT_TRUE(mixed.IsWideStorage());
  EXPECT_EQ(mixed, "a+b");
}

// A narrow pattern that is not whole UTF-8 characters (a lone byte of "€")
// never replaces bytes inside a character: the text stays valid UTF-8 and
// is matched as UTF-16, where such a pattern is not a piece of "€".
TEST(QALUnicodeStringOperationsTest, SubstituteAllNeverSplitsACharacter) {
  // A byte-wise replacement of "\xe2\x82" would turn the euro sign into "EUR" followed by a stray
  // 0xAC. The strict UTF-8 check on the pattern sends the first three rows to the UTF-16 path,
  // while the last row is a whole character and is replaced on the bytes.
  const struct {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"price 10\xe2\x82\xac", "\xac", "x", "price 10\xe2\x82\xac"},
      {"price 10\xe2\x82\xac", "\xe2\x82", "EUR", "price 10\xe2\x82\xac"},
      {"\xc3\xa9t\xc3\xa9", "\xa9", "e", "\xc3\xa9t\xc3\xa9"},
      {"price 10\xe2\x82\xac", "\xe2\x82\xac", "EUR", "price 10EUR"},  // a whole character still matches
  };
  for (const auto& c : cases) {
    QALUnicodeString s(c.text);
    s.SubstituteAll(QALUnicodeString(c.pattern), QALUnicodeString(c.replacement));
    EXPECT_STREQ(s.CharPtr(), c.expected) << c.pattern;
  }
}

TEST(QALUnicodeStringOperationsTest, SpliceAndInsert) {
  // A range that does not fit leaves the text unchanged and is not shortened to fit: start 3 with
  // count 2 reaches 5 in a text of 4. Start 4 with count 0 is valid and appends.
  const struct {
    std::u16string text;
    std::int32_t start, count;
    std::u16string replacement, expected;
  } splices[] = {
      {u"abcd", 1, 2, u"XYZ", u"aXYZd"},
      {u"abcd", 3, 2, u"XYZ", u"abcd"},
      {u"abcd", 4, 0, u"e", u"abcde"},
      {u"abcd", 0, 4, u"", u""},
      {u"abcd", -1, 1, u"X", u"abcd"},
      {u"abcd", 1, -1, u"X", u"abcd"},
      {u"abcd", 2, INT_MAX, u"X", u"abcd"},  // start + count past INT_MAX
      {u"abcd", INT_MAX, 1, u"X", u"abcd"},
      {u"a" + kSmile + u"b", 1, 2, u"x", u"axb"},
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : splices) {
      QALUnicodeString s = storage.make(c.text);
      s.Splice(c.start, c.count, Wide(c.replacement));
      EXPECT_EQ(Units(s), c.expected) << storage.name << " " << c.start << "," << c.count;
    }
  }
  QALUnicodeString spliced("abcd");
  spliced.Splice(1, 1, "");
  // Splice stores UTF-16 units even when the text and the replacement are both narrow.
  EXPECT_TRUE(spliced.IsWideStorage());
  QALUnicodeString self("ab");
  // The inserted text is a view of the string being changed, so the result has to be complete
  // before it is stored: "a", then "ab", then "b".
  self.Splice(1, 0, self);
  EXPECT_EQ(self, "aabb");

  // An index equal to the length appends. Index 5 and index -1 lie outside and change nothing.
  const struct {
    std::int32_t index;
    std::u16string expected;
  } inserts[] = {
      {0, u"Xabcd"}, {2, u"abXcd"}, {4, u"abcdX"}, {5, u"abcd"}, {-1, u"abcd"},
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : inserts) {
      QALUnicodeString s = storage.make(u"abcd");
      s.Insert(c.index, "X");
      EXPECT_EQ(Units(s), c.expected) << storage.name << " " << c.index;
    }
  }
  QALUnicodeString kept("abcd");
  kept.Insert(1, QALUnicodeString(QALUnicodeString::NullTag::Null));
  EXPECT_EQ(kept, "abcd");
  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  null.Splice(0, 0, "x");
  null.Insert(0, "x");
  EXPECT_TRUE(null.IsNull());
}

TEST(QALUnicodeStringOperationsTest, Slice) {
  // Rows that expect an empty text are ranges Slice rejects, and it answers them with a default
  // string. In the last row units 2 and 3 are the low half of the pair and 'b', so the slice
  // begins with a lone surrogate.
  const struct {
    std::u16string text;
    std::int32_t start, count;
    std::u16string expected;
  } cases[] = {
      {u"abcd", 1, 2, u"bc"},
      {u"abcd", 0, 4, u"abcd"},
      {u"abcd", 2, 3, u""},
      {u"abcd", 0, 0, u""},
      {u"abcd", 1, -1, u""},  // a negative count selects nothing
      {u"abcd", 2, -5, u""},
      {u"abcd", -1, 2, u""},
      {u"abcd", 1, INT_MAX, u""},
      {u"abcd", INT_MAX, 1, u""},
      {u"", 0, 1, u""},
      {u"a" + kSmile + u"b", 1, 2, kSmile},
      {u"a" + kSmile + u"b", 2, 2, u"\xDE00" u"b"},  // cuts are in units, even inside a pair
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : cases) {
      const QALUnicodeString source = storage.make(c.text);
      const QALUnicodeString slice = source.Slice(c.start, c.count);
      EXPECT_EQ(Units(slice), c.expected) << storage.name << " " << c.start << "," << c.count;
      EXPECT_EQ(Units(source), c.text);
      // The storage is checked just for slices that hold text, since a rejected range returns a
      // default string that was not built from units.
      if (!c.expected.empty()) {
        EXPECT_TRUE(slice.IsWideStorage());
      }
    }
  }
}

TEST(QALUnicodeStringOperationsTest, Trim) {
  // Modes 1 and 2 are bits, so 3 trims both ends, whereas 4 is compared as a whole value and also
  // removes matches inside the text. Mode 0 and code 0 remove nothing and return the string
  // itself. The smile rows show the trailing cut stepping back a whole pair at a time.
  const struct {
    std::u16string text;
    std::int32_t mode;
    unsigned int code;
    std::u16string expected;
  } cases[] = {
      {u"//a/b//", 3, '/', u"a/b"},
      {u"//a/b//", 4, '/', u"ab"},
      {u"//a/b//", 1, '/', u"a/b//"},
      {u"//a/b//", 2, '/', u"//a/b"},
      {u"//a/b//", 0, '/', u"//a/b//"},
      {u"//a/b//", 3, 0, u"//a/b//"},
      {u"///", 3, '/', u""},
      {u"///", 4, '/', u""},
      {u"abc", 3, '/', u"abc"},
      {kSmile + kSmile + u"a" + kSmile, 3, 0x1F600, u"a"},
      {kSmile + u"a" + kSmile, 4, 0x1F600, u"a"},
      {u"\xE9\xE9x\xE9", 1, 0xE9, u"x\xE9"},
      {u"  a b  ", 3, ' ', u"a b"},
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : cases) {
      const QALUnicodeString source = storage.make(c.text);
      const QALUnicodeString trimmed = source.Trim(c.mode, QALUnicodeChar(c.code));
      EXPECT_EQ(Units(trimmed), c.expected) << storage.name << " mode " << c.mode << " code " << c.code;
      EXPECT_EQ(Units(source), c.text);
    }
  }
  // A narrow string trimmed of an ASCII character stays narrow; a wide one or
  // a character above 126 gives UTF-16.
  EXPECT_FALSE(QALUnicodeString("//a//").Trim(3, '/').IsWideStorage());
  EXPECT_TRUE(Wide(u"//a//").Trim(3, '/').IsWideStorage());
  // 0xE9 is above 126, so it cannot be compared as a single byte of UTF-8 and the trim works on
  // the UTF-16 form.
  EXPECT_TRUE(Narrow("\xC3\xA9" "a").Trim(1, QALUnicodeChar(0xE9u)).IsWideStorage());
  EXPECT_EQ(QALUnicodeString("  a  ").TrimSpaces(1), "a  ");
  EXPECT_TRUE(QALUnicodeString(QALUnicodeString::NullTag::Null).Trim(3, '/').IsNull());
}

TEST(QALUnicodeStringOperationsTest, CharactersAndClear) {
  for (const auto& storage : kStorages) {
    const QALUnicodeString s = storage.make(u"a" + kSmile + u"b");
    const struct {
      std::int32_t index;
      unsigned int code;
    } cases[] = {{0, 'a'}, {1, 0x1F600}, {2, 0xDE00}, {3, 'b'}, {4, 0}, {-1, 0}, {INT_MAX, 0}};
    for (const auto& c : cases) {
      const QALUnicodeChar ch = s[c.index];
      EXPECT_EQ(ch.GetCode(), c.code) << storage.name << " " << c.index;
      EXPECT_STREQ(ch.GetNarrow(), "");
    }
  }
  EXPECT_EQ(QALUnicodeString(QALUnicodeString::NullTag::Null)[0].GetCode(), 0u);

  QALUnicodeString appended("a");
  appended.AppendChar(QALUnicodeChar(0x1F600u));
  appended.AppendChar('b');
  // UnitsOf gives no units for 0 or for a value above U+10FFFF, so these two calls append nothing
  // and the length stays 1 + 2 + 1 = 4.
  appended.AppendChar(QALUnicodeChar(0u));
  appended.AppendChar(QALUnicodeChar(0x110000u));
  EXPECT_EQ(Units(appended), u"a" + kSmile + u"b");
  EXPECT_EQ(appended.GetLength(), 4);
  EXPECT_TRUE(appended.IsWideStorage());

  // A count of 0 or less, or code 0, gives an empty string that is not null. Two smiles take four
  // units.
  const struct {
    unsigned int code;
    std::int32_t count;
    std::u16string expected;
  } repeats[] = {{'x', 3, u"xxx"}, {0x1F600, 2, kSmile + kSmile}, {'x', 0, u""}, {'x', -1, u""}, {0, 3, u""}};
  for (const auto& c : repeats) {
    const QALUnicodeString s(QALUnicodeChar(c.code), c.count);
    EXPECT_EQ(Units(s), c.expected);
    EXPECT_FALSE(s.IsNull());
  }

  QALUnicodeString cleared("abc");
  const QALUnicodeString other = cleared;
  // Clear assigns a new default string instead of emptying the current representation, so a copy
  // made earlier keeps its text.
  cleared.Clear();
  EXPECT_TRUE(cleared.IsEmpty());
  EXPECT_FALSE(cleared.IsNull());
  EXPECT_EQ(other, "abc");
  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  null.Clear();
  null.AppendChar('a');
  EXPECT_TRUE(null.IsNull());
}

TEST(QALUnicodeStringOperationsTest, NumberSetters) {
  QALUnicodeString s("old");
  EXPECT_EQ(s.SetFromInt(42, "%d"), 2);
  EXPECT_STREQ(s.CharPtr(), "42");
  EXPECT_FALSE(s.IsWideStorage());
  // Longer than the stack buffer: the whole text is kept.
  EXPECT_EQ(s.SetFromInt(7, "%050d"), 50);
  // Fifty characters do not fit the 40-byte stack buffer, so the number is formatted a second time
  // into a heap buffer of 51 bytes, with room for the terminator.
  EXPECT_EQ(s.GetNarrowLength(), 50);
  EXPECT_EQ(std::string(s.CharPtr()), std::string(49, '0') + "7");
  EXPECT_EQ(s.SetFromInt64(INT64_MIN, "%lld"), 20);
  EXPECT_STREQ(s.CharPtr(), "-9223372036854775808");
  EXPECT_EQ(s.SetFromDouble(0.1, "%.17g"), 19);
  EXPECT_STREQ(s.CharPtr(), "0.10000000000000001");
  // The text has 301 digits, a point and 6 decimals, 308 in all, which fits the 400-byte stack
  // buffer used for doubles.
  EXPECT_EQ(s.SetFromDouble(1e300, "%f"), 308);
  EXPECT_EQ(s.GetNarrowLength(), 308);
  // A formatted length of 0 returns before anything is stored, so the 308 characters from the
  // previous call remain.
  EXPECT_EQ(s.SetFromInt(5, ""), 0);  // nothing formatted: unchanged
  EXPECT_EQ(s.GetNarrowLength(), 308);
  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  EXPECT_EQ(null.SetFromInt(1, "%d"), 0);
  EXPECT_TRUE(null.IsNull());
}

TEST(QALUnicodeStringOperationsTest, ScanRunsOnlyBoundedFormats) {
  int number = 0;
  EXPECT_EQ(QALUnicodeString(" 42x").Scan(&number, "%d"), 1);
  EXPECT_EQ(number, 42);
  long long big = 0;
  // A wide string can be scanned too, because Scan reads the text through CharPtr.
  EXPECT_EQ(Wide(u"-9000000000").Scan(&big, "%lld"), 1);
  EXPECT_EQ(big, -9000000000LL);
  double real = 0;
  EXPECT_EQ(QALUnicodeString("v=2.5").Scan(&real, "v=%lf"), 1);
  EXPECT_EQ(real, 2.5);

  // The buffer has room for exactly three characters and the terminator, which is what "%3s" may
  // write. The refused "%s" must leave the 'z' filling as it is.
  char word[4] = {'z', 'z', 'z', '\0'};
  EXPECT_EQ(QALUnicodeString("abcdefgh").Scan(word, "%s"), 0);  // would overflow: refused
  EXPECT_STREQ(word, "zzz");
  EXPECT_EQ(QALUnicodeString("abcdefgh").Scan(word, "%3s"), 1);
  EXPECT_STREQ(word, "abc");
  EXPECT_EQ(QALUnicodeString("1 2").Scan(&number, "%d %d"), 0);  // one output pointer only
  // This format is accepted but matches nothing, so 0 can mean either a refused call or a failed
  // conversion.
  EXPECT_EQ(QALUnicodeString("x").Scan(&number, "%d"), 0);
  EXPECT_EQ(QALUnicodeString().Scan(&number, "%d"), -1);  // sscanf's end of input
  EXPECT_EQ(QALUnicodeString("1").Scan(nullptr, "%d"), 0);
}

TEST(QALUnicodeStringOperationsTest, Utf16Setters) {
  // An empty text on a narrow string: the shared empty representation.
  QALUnicodeString narrow("abc");
  EXPECT_EQ(narrow.SetFromUTF16(u""), -1);
  EXPECT_TRUE(narrow.IsEmpty());
  // On a string holding its UTF-16 representation alone: written in place.
  QALUnicodeString wide = Wide(u"abc");
  EXPECT_EQ(wide.SetFromUTF16(u""), 1);
  EXPECT_TRUE(wide.IsEmpty());
  QALUnicodeString alone = Wide(u"abcdef");
  const char16_t* before = alone.WCharPtr();
  EXPECT_EQ(alone.SetFromUTF16(u"xy"), 1);
  // Equal pointers show that the shorter text went into the existing buffer, which no other string
  // was holding.
  EXPECT_EQ(alone.WCharPtr(), before);
  EXPECT_EQ(Units(alone), u"xy");
  // A shared one is not written in place.
  QALUnicodeString shared = Wide(u"abcdef");
  const QALUnicodeString holder = shared;
  EXPECT_EQ(shared.SetFromUTF16(u"xy"), 1);
  EXPECT_EQ(Units(holder), u"abcdef");
  EXPECT_EQ(Units(shared), u"xy");
  EXPECT_TRUE(shared.IsWideStorage());

  QALUnicodeString counted("x");
  // The explicit count keeps the zero unit inside the text. With count -1 the length comes from
  // the terminator instead.
  EXPECT_EQ(counted.SetFromUTF16Units(u"a\0b", 3), 1);
  EXPECT_EQ(counted.GetLength(), 3);
  EXPECT_EQ(counted.SetFromUTF16Units(u"ab" + 0, -1), 1);
  EXPECT_EQ(Units(counted), u"ab");
  EXPECT_EQ(counted.SetFromUTF16Units(u"zz", -2), -1);
  EXPECT_EQ(Units(counted), u"ab");
  // A null pointer empties the string, while the count of -2 above leaves the text alone, although
  // both calls return -1.
  EXPECT_EQ(counted.SetFromUTF16Units(nullptr, 3), -1);
  EXPECT_TRUE(counted.IsEmpty());
  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  EXPECT_EQ(null.SetFromUTF16(u"a"), -1);
  EXPECT_TRUE(null.IsNull());

  QALUnicodeString fromBstr("x");
  platform::BSTR bstr = platform::AllocBSTR(u"h\0i", 3);
  // SetFromBSTR reports success as 0, where the UTF-16 setters report 1. The length comes from the
  // BSTR itself, so the zero unit inside is kept.
  EXPECT_EQ(fromBstr.SetFromBSTR(bstr), 0);
  EXPECT_EQ(Units(fromBstr), std::u16string(u"h\0i", 3));
  platform::FreeBSTR(bstr);
  EXPECT_EQ(fromBstr.SetFromBSTR(nullptr), -1);
  EXPECT_TRUE(fromBstr.IsEmpty());
  // The null check on the string comes first, so a null string stays null and does not become
  // empty.
  EXPECT_EQ(null.SetFromBSTR(nullptr), -1);
  EXPECT_TRUE(null.IsNull());
}

class QALUnicodeStringCaseTest : public testing::Test {
 protected:
  void SetUp() override { ZYLStringCaseBuildTables("C.UTF-8"); }
  // Tests of this fixture may switch the tables to another locale, so they are set back for
  // whatever test runs next in the same process.
  void TearDown() override { ZYLStringCaseBuildTables("C.UTF-8"); }
};

TEST_F(QALUnicodeStringCaseTest, MakeLowerAndUpper) {
  // Each character is mapped without looking at its neighbours: the capital sigma at the end of
  // the word becomes U+03C3 like the first one, not the final form U+03C2.
  const struct {
    std::u16string text;
    bool upper;
    std::u16string expected;
  } cases[] = {
      {u"Hello World", false, u"hello world"},
      {u"Hello World", true, u"HELLO WORLD"},
      {u"\xC9t\xC9 " + kSmile, false, u"\xE9t\xE9 " + kSmile},
      {u"stra\xDF" u"e", true, u"STRA\xDF" u"E"},  // ß: one character to one
      {u"\U00010400\U00010401", false, u"\U00010428\U00010429"},
      {u"\x3A3\x391\x3A3", false, u"\x3C3\x3B1\x3C3"},
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : cases) {
      QALUnicodeString s = storage.make(c.text);
      c.upper ? s.MakeUpper() : s.MakeLower();
      EXPECT_EQ(Units(s), c.expected) << storage.name;
    }
  }
  // Narrow text may grow: U+023A (2 bytes) lower-cases to U+2C65 (3 bytes).
  std::string grows;
  for (int i = 0; i < 50; ++i) grows += "\xC8\xBA";
  QALUnicodeString narrow = Narrow(grows);
  narrow.MakeLower();
  EXPECT_EQ(narrow.GetNarrowLength(), 150);
  EXPECT_EQ(Units(narrow), std::u16string(50, u'\x2C65'));
  EXPECT_FALSE(narrow.IsWideStorage());
}

// The whole BMP (surrogates aside) in one string, in both storages, against
// Python's str character by character.
TEST_F(QALUnicodeStringCaseTest, WholeBmpStringMatchesPython) {
  const std::vector<PythonCase> table = PythonCaseTable();
  ASSERT_EQ(table.size(), 0x10000u);
  std::u16string text, lower, upper;
  for (const auto& c : table) {
    // Surrogate codes are left out because alone they have no strict UTF-8 form for the narrow
    // storage to hold.
    if (c.code == 0 || (c.code >= 0xD800 && c.code <= 0xDFFF)) continue;
    text += static_cast<char16_t>(c.code);
    lower += static_cast<char16_t>(c.lower);
    upper += static_cast<char16_t>(c.upper);
  }
  for (const auto& storage : kStorages) {
    QALUnicodeString s = storage.make(text);
    s.MakeLower();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of more than 63,000
    // characters.
    EXPECT_TRUE(Units(s) == lower) << storage.name;
    s = storage.make(text);
    s.MakeUpper();
    EXPECT_TRUE(Units(s) == upper) << storage.name;
    EXPECT_EQ(s.IsWideStorage(), storage.make(u"x").IsWideStorage());
  }
}

TEST_F(QALUnicodeStringCaseTest, ATextAlreadyInCaseIsNeitherCopiedNorChanged) {
  QALUnicodeString s("abc");
  const QALUnicodeString holder = s;
  s.MakeLower();
  // The holder keeps the first representation alive, so its address cannot be reused and equal
  // pointers prove that no copy was made.
  EXPECT_EQ(s.CharPtr(), holder.CharPtr());  // still the same representation
  QALUnicodeString w = Wide(u"ABC");
  const QALUnicodeString wideHolder = w;
  w.MakeUpper();
  EXPECT_EQ(w.WCharPtr(), wideHolder.WCharPtr());
  // A shared UTF-16 'a': the other holder keeps its 'a'.
  QALUnicodeString a = Wide(u"a");
  const QALUnicodeString other = a;
  a.MakeUpper();
  EXPECT_EQ(Units(a), u"A");
  EXPECT_EQ(Units(other), u"a");
  // Null and empty strings stay as they are.
  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  null.MakeUpper();
  EXPECT_TRUE(null.IsNull());
}

TEST_F(QALUnicodeStringCaseTest, TurkishI) {
  // The Turkish rows also change the size of narrow text: 'I' goes from one byte to two as U+0131,
  // and U+0130 goes from two bytes to one as 'i'. The literal is split after \x79 because the 'a'
  // that follows is a hex digit.
  const struct {
    const char* locale;
    std::u16string text;
    bool upper;
    std::u16string expected;
  } cases[] = {
      {"tr_TR.UTF-8", u"I", false, u"\x131"},
      {"tr_TR.UTF-8", u"i", true, u"\x130"},
      {"tr_TR.UTF-8", u"\x130stanbul", false, u"istanbul"},
      {"tr_TR.UTF-8", u"D\x130YARBAKIR", false, u"di\x79" u"arbak\x131r"},
      {"en_US.UTF-8", u"I", false, u"i"},
      {"en_US.UTF-8", u"i", true, u"I"},
  };
  for (const auto& storage : kStorages) {
    for (const auto& c : cases) {
      // Rebuilt for each row, because the rows mix locales and the tables hold one at a time.
      ZYLStringCaseBuildTables(c.locale);
      QALUnicodeString s = storage.make(c.text);
      c.upper ? s.MakeUpper() : s.MakeLower();
      EXPECT_EQ(Units(s), c.expected) << storage.name << " " << c.locale;
    }
  }
}

TEST_F(QALUnicodeStringCaseTest, CompareNoCase) {
  const struct {
    std::u16string a, b;
    std::int32_t expected;
  } cases[] = {
      {u"ABC", u"abc", 1},
      {u"abc", u"abc", 2},
      {u"abc", u"abcd", 0},
      {u"", u"", 2},
      {u"", u"a", 0},
      {u"\xC9" + kSmile, u"\xE9" + kSmile, 1},
      {u"\U00010400", u"\U00010428", 1},
      {u"a", u"b", 0},
  };
  for (const auto& left : kStorages) {
    for (const auto& right : kStorages) {
      for (const auto& c : cases) {
        EXPECT_EQ(left.make(c.a).CompareNoCase(right.make(c.b)), c.expected) << left.name << "/" << right.name;
      }
    }
  }
  const QALUnicodeString s("abc");
  const QALUnicodeString same = s;
  const QALUnicodeString null(QALUnicodeString::NullTag::Null);
  EXPECT_EQ(s.CompareNoCase(same), 2);
  // Two null strings compare as identical because they share one representation, which is tested
  // before the null check. Null against empty gives 0, so the two states stay distinct.
  EXPECT_EQ(null.CompareNoCase(QALUnicodeString(QALUnicodeString::NullTag::Null)), 2);
  EXPECT_EQ(null.CompareNoCase(s), 0);
  EXPECT_EQ(s.CompareNoCase(null), 0);
  EXPECT_EQ(null.CompareNoCase(QALUnicodeString()), 0);
}

// Nothing applied a locale yet: the first case mapping sets the national
// language up, and its ready callback makes the locale of LANG the locale of
// case mapping. Each run is a freshly started child (the set-up is once per
// process).
TEST(QALUnicodeStringNationalLanguageTest, FirstUseAppliesTheSetUpsLocale) {
  // The threadsafe style starts the test program again for each EXPECT_EXIT, which gives every run
  // an untouched process-wide set-up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string folder;
  ASSERT_FALSE(platform::MakePrivateTemporaryFolder("qal-case-", folder));
  std::filesystem::create_directories(std::filesystem::path(folder) / "NLS");
  std::ofstream(std::filesystem::path(folder) / "NLS" / "SUPPLANG_Cygnet")
      << "*BEGIN*\nEnglish United_States en_US.UTF-8 UTF-8\nTurkish Turkey tr_TR.UTF-8 UTF-8\n*END*\n";
  // Runs in the child and ends it with exit code 0 or 1, since that code is what the parent
  // checks.
  const auto run = [&folder](const std::string& lang, const std::u16string& lowerI, const std::string& locale) {
    // The platform has to be replaced before the first case mapping, because that mapping triggers
    // the set-up that reads LANG and the folder path. The lambda may hold references to the
    // arguments, as the process exits before run returns.
    ZYLSysNLSCore::SetPlatformForTests(
        ZYLSysNLSPlatform::Real([&](const std::string& name) -> std::optional<std::string> {
          if (name == "LANG") return lang;
          if (name == "QALReffilesPath") return folder;
          return std::nullopt;
        }));
    QALUnicodeString s("Ia");
    s.MakeLower();
    // 'I' shows which locale is in force and 'a' must stay as it is in both. The locale name and
    // the ASCII table are checked as well, so the shortcut for ASCII has to agree with the full
    // mapping.
    const bool ok = s.UTF16View() == lowerI + u"a" && ZYLStringCaseLocaleName() == locale &&
                    ZYLStringCaseAsciiLowerByTable('I') == (lowerI == u"i");
    // The child runs the test from its start, so this folder is its own.
    std::filesystem::remove_all(folder);
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run("tr_TR.UTF-8", u"\x131", "tr_TR.UTF-8"), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run("en_US.UTF-8", u"i", "en_US.UTF-8"), testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(folder);
}

}  // namespace
