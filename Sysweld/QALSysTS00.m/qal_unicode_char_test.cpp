/*
 * Tests the character type's decoding of narrow text and the mapping of code points to lower and
 * upper case. Expected case values come from small tables of code points and, for the whole BMP,
 * from a table that Python prints. The case locale is shared by the whole process, so the tests
 * that need a particular one apply it through a scope object that puts the previous one back. The
 * environment switch is read once per process, so both of its settings are tried in child
 * processes that report through their exit code.
 */
#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <sstream>
#include <string>
#include <vector>

#include "Sysweld/QALSysTS00.m/qal_unicode_char_test_support.h"

namespace {

// Applies a case locale for one scope. The name of the earlier locale is copied in the initializer
// list, before the constructor body replaces that locale. A locale missing on the machine makes
// ZYLStringCaseBuildTables return false, which fails the test with its name.
struct CaseLocaleScope {
  explicit CaseLocaleScope(const char* name) : previous(ZYLStringCaseLocaleName()) {
    EXPECT_TRUE(ZYLStringCaseBuildTables(name)) << name;
  }
  // Before any set-up the saved name is "", which names no locale, so C.UTF-8 is applied instead;
  // the state without a locale does not come back.
  ~CaseLocaleScope() { ZYLStringCaseBuildTables(previous.empty() ? "C.UTF-8" : previous.c_str()); }
  std::string previous;
};

TEST(QALUnicodeCharTest, Constructors) {
  const QALUnicodeChar none;
  EXPECT_EQ(none.GetCode(), 0u);
  EXPECT_STREQ(none.GetNarrow(), "");

  const QALUnicodeChar ascii('A');
  EXPECT_EQ(ascii.GetCode(), 65u);
  EXPECT_STREQ(ascii.GetNarrow(), "A");

  // In UTF-8 a lone byte of 0x80 or above is never a whole character.
  const QALUnicodeChar lone(static_cast<char>(0xE9));
  // The byte 0xE9 goes through BuildFromChars with length 1 and fails to decode, so both the code
  // and the narrow form become '?'.
  EXPECT_EQ(lone.GetCode(), static_cast<unsigned>('?'));
  EXPECT_STREQ(lone.GetNarrow(), "?");

  const QALUnicodeChar emoji(0x1F600u);
  EXPECT_EQ(emoji.GetCode(), 0x1F600u);
  EXPECT_STREQ(emoji.GetNarrow(), "");

  EXPECT_TRUE(QALUnicodeChar('a') == QALUnicodeChar(97u));  // codes only
  EXPECT_FALSE(QALUnicodeChar('a') == QALUnicodeChar('b'));
}

TEST(QALUnicodeCharTest, BuildFromChars) {
  struct Case {
    const char* bytes;
    int length;
    unsigned int code;
    int result;
    std::string narrow;
  };
  const Case cases[] = {
      {"abc", -1, 'a', 0, "a"},
      {"\xC3\xA9x", -1, 0xE9, 0, "\xC3\xA9"},
      {"\xE2\x82\xAC", 3, 0x20AC, 0, "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", -1, 0x1F600, 0, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC", 2, '?', 1, "?"},  // cut by the length
      {"\xE2\x82", -1, '?', 1, "?"},     // cut by the NUL
      {"\xC0\x80", 2, '?', 1, "?"},      // overlong
      {"\xED\xA0\x80", 3, '?', 1, "?"},  // surrogate
      {"\xF4\x90\x80\x80", 4, '?', 1, "?"},
      {"\x80", 1, '?', 1, "?"},
      {"\xE2\x41", 2, '?', 1, "?"},
      {"?", -1, '?', 1, "?"},  // the text '?' itself reads as the replacement
      {"", 0, '?', 1, "?"},
      {nullptr, 5, '?', 1, "?"},
  };
  for (const auto& c : cases) {
    // Starts as 'A', which no row expects, so a call that left the object unchanged would fail the
    // comparisons below.
    QALUnicodeChar ch(0x41u);
    SCOPED_TRACE(c.bytes == nullptr ? "NULL" : c.bytes);
    EXPECT_EQ(ch.BuildFromChars(c.bytes, c.length), c.result);
    EXPECT_EQ(ch.GetCode(), c.code);
    EXPECT_EQ(std::string(ch.GetNarrow()), c.narrow);
  }
  // A NUL counted by the length is a character of its own.
  QALUnicodeChar nul('x');
  EXPECT_EQ(nul.BuildFromChars("\0a", 2), 0);
  EXPECT_EQ(nul.GetCode(), 0u);
}

TEST(QALUnicodeCharTest, WholeBmpMatchesPythonUnderCUtf8) {
  CaseLocaleScope scope("C.UTF-8");
  const std::vector<PythonCase> cases = PythonCaseTable();
  unsigned int mismatches = 0;
  for (const auto& [cp, lower, upper] : cases) {
    const unsigned int ourLower = ZYLStringCaseToLower(cp);
    const unsigned int ourUpper = ZYLStringCaseToUpper(cp);
    if (ourLower != lower || ourUpper != upper) {
      // Prints the first 20 mismatches in full and just counts the others, so a wrong locale does
      // not flood the log.
      if (++mismatches <= 20) {
        ADD_FAILURE() << std::hex << "U+" << cp << ": lower " << ourLower << " (Python " << lower << "), upper "
                      << ourUpper << " (Python " << upper << ")";
      }
    }
  }
  // Without this check an empty table, as when python3 cannot be started, would give no mismatches
  // and pass.
  EXPECT_EQ(cases.size(), 0x10000u) << "python3 must print one line per BMP code point";
  EXPECT_EQ(mismatches, 0u);
}

// The last row lies above U+10FFFF, where MapThroughLocale returns the code unchanged without
// asking the locale.
TEST(QALUnicodeCharTest, AboveTheBmp) {
  CaseLocaleScope scope("C.UTF-8");
  const struct {
    unsigned int code, lower, upper;
  } cases[] = {
      {0x10400, 0x10428, 0x10400},  // Deseret
      {0x10428, 0x10428, 0x10400},
      {0x1E900, 0x1E922, 0x1E900},  // Adlam
      {0x1F600, 0x1F600, 0x1F600},  // no case
      {0x110000, 0x110000, 0x110000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZYLStringCaseToLower(c.code), c.lower) << std::hex << c.code;
    EXPECT_EQ(ZYLStringCaseToUpper(c.code), c.upper) << std::hex << c.code;
    // Above 0xFFFF the string operations always take the locale's mapping.
    EXPECT_EQ(ZYLStringCaseMapLower(c.code), c.lower) << std::hex << c.code;
  }
}

// The table flags follow the result's range: Turkish 'I' lowers to U+0131, which is not ASCII, so
// its lower bit is clear, while its upper case is itself and that bit is set. U+0130 lowers to
// ASCII 'i' but is itself above 127, so neither table covers it.
TEST(QALUnicodeCharTest, TurkishAndEnglishLocales) {
  const struct {
    const char* locale;
    unsigned int code, lower, upper;
    bool lowerByTable, upperByTable;
  } cases[] = {
      {"tr_TR.UTF-8", 'I', 0x131, 'I', false, true},
      {"tr_TR.UTF-8", 'i', 'i', 0x130, true, false},
      {"tr_TR.UTF-8", 0x130, 'i', 0x130, false, false},
      {"tr_TR.UTF-8", 0x131, 0x131, 'I', false, false},
      {"tr_TR.UTF-8", 'A', 'a', 'A', true, true},
      {"en_US.UTF-8", 'I', 'i', 'I', true, true},
      {"en_US.UTF-8", 'i', 'i', 'I', true, true},
      {"de_DE.UTF-8", 0xDF, 0xDF, 0xDF, false, false},
      {"de_DE.UTF-8", 0xC4, 0xE4, 0xC4, false, false},
  };
  for (const auto& c : cases) {
    CaseLocaleScope scope(c.locale);
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.code));
    EXPECT_STREQ(ZYLStringCaseLocaleName(), c.locale);
    EXPECT_EQ(ZYLStringCaseToLower(c.code), c.lower);
    EXPECT_EQ(ZYLStringCaseToUpper(c.code), c.upper);
    EXPECT_EQ(ZYLStringCaseMapLower(c.code), c.lower);
    EXPECT_EQ(ZYLStringCaseMapUpper(c.code), c.upper);
    EXPECT_EQ(ZYLStringCaseAsciiLowerByTable(c.code), c.lowerByTable);
    EXPECT_EQ(ZYLStringCaseAsciiUpperByTable(c.code), c.upperByTable);
  }
}

// A false result still changes the locale: C.UTF-8 is applied, and it stays applied after this
// test, which uses no scope object.
TEST(QALUnicodeCharTest, UnknownLocaleFallsBackToCUtf8) {
  EXPECT_FALSE(ZYLStringCaseBuildTables("xx_NOWHERE.UTF-8"));
  EXPECT_STREQ(ZYLStringCaseLocaleName(), "C.UTF-8");
  EXPECT_EQ(ZYLStringCaseToLower('I'), static_cast<unsigned>('i'));
  EXPECT_FALSE(ZYLStringCaseBuildTables(nullptr));
  EXPECT_STREQ(ZYLStringCaseLocaleName(), "C.UTF-8");
}

// With ZYLStringCaseUnicode_NoCRTBugBypass set, characters up to 0xFFFF take
// the C library's own towlower/towupper (its global locale, here Turkish)
// instead of the case locale (C.UTF-8); without it they take the case locale.
// Each case runs in a freshly started child: the switch is read once per
// process.
TEST(QALUnicodeCharTest, SwitchChoosesTheStandardLibrary) {
  // The threadsafe style runs the test binary anew for each child, so the static that caches the
  // switch has not been set there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [](bool bypassOff) {
    if (bypassOff) setenv("ZYLStringCaseUnicode_NoCRTBugBypass", "1", 1);
    // The global locale and the case locale disagree about 'I' (U+0131 against 'i'), so the result
    // shows which of the two was asked.
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
    ZYLStringCaseBuildTables("C.UTF-8");
    const bool own = ZYLStringCaseUseOwnMapping();
    const unsigned lowerI = ZYLStringCaseMapLower('I');
    const unsigned upperI = ZYLStringCaseMapUpper('i');
    // U+10400 lies above 0xFFFF, so it takes the case locale under both settings.
    const unsigned emoji = ZYLStringCaseMapLower(0x10400);
    bool ok = emoji == 0x10428;
    if (bypassOff) {
      ok = ok && !own && lowerI == 0x131 && upperI == 0x130 && lowerI == std::towlower(L'I');
    } else {
      ok = ok && own && lowerI == 'i' && upperI == 'I';
    }
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(false), testing::ExitedWithCode(0), "");
}

}  // namespace
