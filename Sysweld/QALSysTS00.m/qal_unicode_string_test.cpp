/*
 * Exercises a string class whose text may be stored as narrow bytes or as UTF-16 units, checking
 * that both storages behave as the same text. Most tests build the same content in each storage
 * and compare lengths, bytes, equality and hashes. Others pin down ownership: copies share one
 * text until one is changed, also when several threads hold it. The narrow expectations are UTF-8,
 * so they depend on the process code page being UTF-8; the one test that changes it restores it
 * through a scoped object. Tests of warnings capture standard output, because that is where the
 * warnings are printed.
 */
#include "Sysweld/QALSysTS00.m/qal_unicode_string.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/qal_unicode_char.h"
#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"

namespace {

// Gives the case tables a string in wide storage; the text ends at the first zero unit.
QALUnicodeString Wide(const char16_t* units) { return QALUnicodeString(units); }

// Switches the process code page for one test and back to UTF-8 after it.
class ProcessCodePage {
 public:
  // The setting is process-wide, so it reaches every string used while this object lives. Declare
  // it first in a test: locals are destroyed in reverse order, so the strings made after it are
  // gone before the page changes back.
  explicit ProcessCodePage(const char* codePage) {
    ZYLSysCodePageSetup setup;
    setup.codePage = codePage;
    setup.maxBytesPerChar = 2;
    ZYLSysCodePage::OnNLSReady(setup);
  }
  ~ProcessCodePage() { ZYLSysCodePage::OnNLSReady(ZYLSysCodePageBootstrap()); }
};

// Null is sticky here: append, assignment and SetFromUTF8 leave it null, and SetFromUTF8 still
// returns 0, so its result does not tell whether text was stored.
TEST(QALUnicodeString, NullReadsAsEmptyAndStaysNull) {
  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  EXPECT_TRUE(null.IsNull());
  EXPECT_TRUE(null.IsEmpty());
  EXPECT_STREQ(null.CharPtr(), "");
  // The two accessors differ for null: the narrow one gives a readable empty text, the wide one a
  // null pointer that callers have to test before reading.
  EXPECT_EQ(null.WCharPtr(), nullptr);
  EXPECT_EQ(null.GetLength(), 0);
  EXPECT_EQ(null.GetNarrowLength(), 0);
  EXPECT_EQ(null.GetHash(), 0);
  null += QALUnicodeString("more");
  null = "text";
  EXPECT_EQ(null.SetFromUTF8("abc", 3), 0);
  EXPECT_TRUE(null.IsNull());
  EXPECT_TRUE(null == "");
  EXPECT_TRUE(null == nullptr);
  // Null equals an empty literal and nullptr, but not an empty string object. Comparing two string
  // objects therefore keeps null and empty apart.
  EXPECT_FALSE(null == QALUnicodeString());
  const QALUnicodeString copy(null);
  EXPECT_TRUE(copy.IsNull());
}

TEST(QALUnicodeString, EmptyStringsShareOneTextAndAppendingLeavesItEmpty) {
  const QALUnicodeString fromEmpty("");
  // A null char pointer makes an empty string, not a null one; only the NullTag constructor gives
  // null.
  const QALUnicodeString fromNull(static_cast<const char*>(nullptr));
  const QALUnicodeString byDefault;
  EXPECT_EQ(fromEmpty.CharPtr(), fromNull.CharPtr());
  EXPECT_EQ(fromEmpty.CharPtr(), byDefault.CharPtr());
  EXPECT_FALSE(fromEmpty.IsNull());
  EXPECT_TRUE(fromEmpty == fromNull);

  // This copy starts on the text that all empty strings share. Appending has to move it to a text
  // of its own first, or byDefault would read "x" as well.
  QALUnicodeString grown(fromEmpty);
  grown += QALUnicodeString("x");
  EXPECT_STREQ(grown.CharPtr(), "x");
  EXPECT_NE(grown.CharPtr(), byDefault.CharPtr());
  EXPECT_STREQ(byDefault.CharPtr(), "");
  EXPECT_EQ(byDefault.GetLength(), 0);
  EXPECT_EQ(byDefault.WCharPtr()[0], u'\0');
}

TEST(QALUnicodeString, CopiesShareUntilOneChanges) {
  QALUnicodeString first("shared text");
  QALUnicodeString second(first);
  EXPECT_EQ(first.CharPtr(), second.CharPtr());

  second = "changed";
  EXPECT_STREQ(first.CharPtr(), "shared text");
  EXPECT_STREQ(second.CharPtr(), "changed");

  QALUnicodeString third(first);
  third += QALUnicodeString("!");
  EXPECT_STREQ(first.CharPtr(), "shared text");
  EXPECT_STREQ(third.CharPtr(), "shared text!");

  // Held alone, the text is written in place.
  QALUnicodeString alone("abcdef");
  // The address is kept to show that assigning a shorter text to a sole owner reuses its storage.
  // A caller's old pointer then reads the new text, "abc" in place of "abcdef".
  const char* before = alone.CharPtr();
  alone = "abc";
  EXPECT_EQ(alone.CharPtr(), before);
  EXPECT_STREQ(alone.CharPtr(), "abc");

  QALUnicodeString moved(std::move(alone));
  EXPECT_STREQ(moved.CharPtr(), "abc");
  // The moved-from string is left empty rather than null, so it can be assigned to again, whereas
  // a null string would ignore the assignment.
  EXPECT_TRUE(alone.IsEmpty());
  EXPECT_FALSE(alone.IsNull());
}

TEST(QALUnicodeString, AppendingAStringToItselfDoublesItInBothStorages) {
  struct Case {
    QALUnicodeString text;
    std::u16string doubled;
    bool wide;
  } cases[] = {
      {QALUnicodeString("ab\xC3\xA9"), u"ab\x00E9" u"ab\x00E9", false},
      {Wide(u"ab\x00E9"), u"ab\x00E9" u"ab\x00E9", true},
  };
  // Source and destination are the same object, so the append must not lose its source while it
  // makes room. Each text has 3 units, giving 6 after the first append and 12 after the second.
  // The expected literals are split because a \x escape takes in every hex digit after it, and the
  // "a" and "b" that follow E9 are hex digits.
  for (Case& c : cases) {
    QALUnicodeString& s = c.text;
    s += s;
    EXPECT_EQ(std::u16string(s.UTF16View()), c.doubled);
    EXPECT_EQ(s.IsWideStorage(), c.wide);
    s += s;
    EXPECT_EQ(s.GetLength(), 12);
  }
}

TEST(QALUnicodeString, ConcatenationIsWideWheneverEitherSideIs) {
  struct Case {
    QALUnicodeString left;
    QALUnicodeString right;
    bool wide;
  } cases[] = {
      {QALUnicodeString("ab"), QALUnicodeString("cd"), false},
      {QALUnicodeString("ab"), Wide(u"cd"), true},
      {Wide(u"ab"), QALUnicodeString("cd"), true},
      {Wide(u"ab"), Wide(u"cd"), true},
  };
  for (const Case& c : cases) {
    const QALUnicodeString sum = c.left + c.right;
    EXPECT_TRUE(sum == "abcd");
    EXPECT_EQ(sum.IsWideStorage(), c.wide);
    EXPECT_TRUE(c.left == "ab");  // + leaves its operands alone
  }
  EXPECT_STREQ(QALUnicodeString::Concat("x-", QALUnicodeString("y")).CharPtr(), "x-y");
  EXPECT_STREQ(QALUnicodeString::Concat(QALUnicodeString("y"), "-x").CharPtr(), "y-x");

  // Many appends keep the whole text.
  QALUnicodeString grown;
  std::string expected;
  // 300 appends of 10 bytes end at 3000 bytes, so the text has to outgrow its storage without
  // dropping earlier parts.
  for (int i = 0; i < 300; ++i) {
    grown += QALUnicodeString("0123456789");
    expected += "0123456789";
  }
  EXPECT_EQ(grown.ToStdString(), expected);
}

TEST(QALUnicodeString, LengthsCountUnitsAndBytes) {
  struct Case {
    QALUnicodeString text;
    std::int32_t units;
    std::int32_t bytes;
  } cases[] = {
      {QALUnicodeString("\xC3\xA9"), 1, 2},
      {Wide(u"\x00E9"), 1, 2},
      {QALUnicodeString("\xF0\x9F\x98\x80"), 2, 4},
      {Wide(u"\xD83D\xDE00"), 2, 4},
      {QALUnicodeString("a\0b", 3), 3, 3},
      {QALUnicodeString("plain"), 5, 5},
  };
  // Both counts depend on the text, not on its storage. U+1F600 is a surrogate pair, so 2 units,
  // and 4 bytes in UTF-8. The text "a\0b" counts 3 because its length was passed in; a search for
  // the terminator would have stopped after 1.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.GetLength(), c.units);
    EXPECT_EQ(c.text.GetNarrowLength(), c.bytes);
  }
}

TEST(QALUnicodeString, EqualTextsCompareAndHashAlikeInEitherStorage) {
  const char* const narrow[] = {"A", "abc", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80 smile", "x\xE2\x82\xAC"};
  const char16_t* const wide[] = {u"A", u"abc", u"\x00E9t\x00E9", u"\xD83D\xDE00 smile", u"x\x20AC"};
  for (std::size_t i = 0; i < std::size(narrow); ++i) {
    const QALUnicodeString n(narrow[i]);
    const QALUnicodeString w(wide[i]);
    EXPECT_TRUE(n == w) << i;
    EXPECT_TRUE(w == n) << i;
    EXPECT_TRUE(w == narrow[i]) << i;
    EXPECT_TRUE(n == narrow[i]) << i;
    // Strings that compare equal must hash equal, or a hashed container would miss one of them.
    // The hash therefore runs over UTF-16 units, whichever storage holds the text.
    EXPECT_EQ(n.GetHash(), w.GetHash()) << i;
    EXPECT_FALSE(n != w);
  }
  EXPECT_EQ(QALUnicodeString("A").GetHash(), 65);
  EXPECT_EQ(Wide(u"A").GetHash(), 65);
  // Each step multiplies the hash so far by 37 and adds the next unit: "ab" gives 97 * 37 + 98 =
  // 3687.
  EXPECT_EQ(QALUnicodeString("ab").GetHash(), 97 * 37 + 98);
  EXPECT_EQ(QALUnicodeString().GetHash(), 0);

  // Invalid UTF-8 hashes as its UTF-16 reading does.
  const QALUnicodeString broken("ab\xC0\xAF" "cdef\xFF");
  const QALUnicodeString reread(broken.WCharPtr());
  EXPECT_EQ(broken.GetHash(), reread.GetHash());

  EXPECT_FALSE(QALUnicodeString("abc") == "abd");
  // The next two lines try a prefix from each side, so a comparison that stops at the end of the
  // shorter text would fail one of them.
  EXPECT_FALSE(Wide(u"abc") == "ab");
  EXPECT_FALSE(Wide(u"ab") == "abc");
  EXPECT_FALSE(Wide(u"\x00E9") == "\xC3\xA8");
  EXPECT_FALSE(QALUnicodeString("abc") == Wide(u"abd"));
  EXPECT_TRUE(QALUnicodeString() == "");
}

TEST(QALUnicodeString, TheHashFollowsAChange) {
  QALUnicodeString s("A");
  // Asking for the hash before each change matters: a result remembered from the old text would
  // show up as 65 or 66 in the later checks.
  EXPECT_EQ(s.GetHash(), 65);
  s = "B";
  EXPECT_EQ(s.GetHash(), 66);
  s += QALUnicodeString("C");
  EXPECT_EQ(s.GetHash(), 66 * 37 + 67);
}

TEST(QALUnicodeString, TwoThreadsAskingForTheOtherEncodingGetOneCopy) {
  for (int round = 0; round < 200; ++round) {
    // New strings are made in every round because the other encoding is produced on request and
    // then kept. With reused strings only the first round could race.
    const QALUnicodeString narrow = QALUnicodeString::FromUTF8("caf\xC3\xA9 au lait, round " + std::to_string(round));
    const QALUnicodeString wide(u"caf\x00E9 au lait");
    std::atomic<int> ready{0};
    const char16_t* seen[2] = {};
    const char* seenNarrow[2] = {};
    auto ask = [&](int i) {
      const QALUnicodeString mine(i == 0 ? narrow : QALUnicodeString(narrow));
      const QALUnicodeString other(wide);
      ready.fetch_add(1);
      // Spinning until both threads have arrived makes them ask at nearly the same moment, which
      // is when two conversions could compete.
      while (ready.load() < 2) {
      }
      seen[i] = mine.WCharPtr();
      seenNarrow[i] = other.CharPtr();
    };
    std::thread first(ask, 0);
    std::thread second(ask, 1);
    first.join();
    second.join();
    // Equal addresses show that both threads got the same converted copy, held by the shared text.
    // The pointers outlive the threads' own strings because narrow and wide still hold that text.
    ASSERT_EQ(seen[0], seen[1]);
    ASSERT_EQ(seen[0], narrow.WCharPtr());
    ASSERT_EQ(seenNarrow[0], seenNarrow[1]);
    ASSERT_STREQ(seenNarrow[0], "caf\xC3\xA9 au lait");
  }
}

TEST(QALUnicodeString, SharedStringsAcrossThreadsCountTheirReferences) {
  const QALUnicodeString original("shared by many threads");
  std::vector<std::thread> threads;
  std::atomic<int> matches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        QALUnicodeString copy(original);
        QALUnicodeString other;
        other = copy;
        if (other == original) {
          matches.fetch_add(1);
        }
        // Appending detaches this copy while other threads use the same text. A lost reference
        // count could free that text early, and a missed detach would alter the original.
        copy += QALUnicodeString("!");
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(matches.load(), 4 * 2000);
  EXPECT_STREQ(original.CharPtr(), "shared by many threads");
}

TEST(QALUnicodeString, UTF8OutUsesTheStringsOwnBytesOrTheCallersBuffer) {
  QALSysGrowableBuffer buffer;
  const char* text = nullptr;
  std::int32_t length = 0;

  const QALUnicodeString narrow("na\xC3\xAFve");
  QALUnicodeString::ToUTF8(&text, &length, narrow, buffer);
  // Narrow text is handed out without copying, so the pointer is good only while the string lives
  // unchanged. For wide text the result lies in the caller's buffer, so read it before using the
  // buffer again, as the calls below do.
  EXPECT_EQ(text, narrow.CharPtr());
  EXPECT_EQ(length, 6);

  const QALUnicodeString seven(u"abcdefg");
  QALUnicodeString::ToUTF8(&text, &length, seven, buffer);
  EXPECT_STREQ(text, "abcdefg");
  EXPECT_TRUE(buffer.IsInline());

  const QALUnicodeString nine(u"abcdefghi");
  QALUnicodeString::ToUTF8(&text, &length, nine, buffer);
  EXPECT_STREQ(text, "abcdefghi");
  EXPECT_FALSE(buffer.IsInline());
  EXPECT_EQ(buffer.Size(), 37u);

  const QALUnicodeString smiley(u"\xD83D\xDE00");
  QALUnicodeStringToUTF8 view(smiley);
  EXPECT_STREQ(view.Get(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(view.Get(), view.Get());
  EXPECT_EQ(view.Length(), 4);

  // A high surrogate without its partner has no UTF-8 form and comes out as U+FFFD, the bytes EF
  // BF BD.
  EXPECT_EQ(Wide(u"\x00E9\xD83D").ToStdString(), "\xC3\xA9\xEF\xBF\xBD");
}

TEST(QALUnicodeString, CopyUTF8ReportsARoundedSizeWithoutADestination) {
  struct Case {
    QALUnicodeString text;
    std::int32_t reported;
    std::string bytes;
  } cases[] = {
      {QALUnicodeString("12345"), 7, "12345"},
      {QALUnicodeString("12345678"), 8, "12345678"},
      {QALUnicodeString(""), 0, ""},
      {Wide(u"\x00E9\x00E9"), 7, "\xC3\xA9\xC3\xA9"},
      {QALUnicodeString(QALUnicodeString::NullTag::Null), 0, ""},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that a call which leaves the length untouched is caught, even where 0 is
    // expected.
    std::int32_t length = -1;
    EXPECT_EQ(c.text.CopyUTF8(nullptr, &length), 0);
    EXPECT_EQ(length, c.reported);
    std::string out(static_cast<std::size_t>(std::max(length, 1)), '\0');
    // The first call gives a size to allocate, not the exact length; this one replaces it with the
    // bytes written. For "12345" the length goes from 7 to 5, and no terminator is counted.
    EXPECT_EQ(c.text.CopyUTF8(out.data(), &length), 0);
    EXPECT_EQ(out.substr(0, static_cast<std::size_t>(length)), c.bytes);
  }
}

TEST(QALUnicodeString, SetFromUTF8AndTheStandardViews) {
  QALUnicodeString s("old");
  EXPECT_EQ(s.SetFromUTF8("gr\xC3\xBC\xC3\x9F", 6), 0);
  EXPECT_EQ(s.NarrowView(), "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(s.UTF16View(), u"gr\x00FC\x00DF");
  // A null source empties the string whatever length is passed, and still returns 0.
  EXPECT_EQ(s.SetFromUTF8(nullptr, 3), 0);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_FALSE(s.IsNull());

  const QALUnicodeString fromStd = QALUnicodeString::FromUTF8(std::string("a\0b", 3));
  EXPECT_EQ(fromStd.GetNarrowLength(), 3);
  EXPECT_EQ(QALUnicodeString::FromUTF16(u"z\x00E9").ToStdString(), "z\xC3\xA9");

  const char16_t* units = nullptr;
  std::int32_t count = 0;
  const QALUnicodeString accented("\xC3\xA9!");
  QALUnicodeString::ToUTF16(&units, &count, accented);
  EXPECT_EQ(std::u16string(units, static_cast<std::size_t>(count)), u"\x00E9!");
}

TEST(QALUnicodeString, ToNarrowStorageKeepsTheText) {
  QALUnicodeString ascii(u"plain");
  // The conversion changes the string itself, not just the returned pointer: IsWideStorage is
  // false afterwards.
  EXPECT_STREQ(ascii.ToNarrowStorage(), "plain");
  EXPECT_FALSE(ascii.IsWideStorage());

  QALUnicodeString accented(u"d\x00E9j\x00E0");
  testing::internal::CaptureStdout();
  EXPECT_STREQ(accented.ToNarrowStorage(), "d\xC3\xA9j\xC3\xA0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // UTF-8 mode: nothing is at risk
  EXPECT_FALSE(accented.IsWideStorage());

  QALUnicodeString null(QALUnicodeString::NullTag::Null);
  EXPECT_STREQ(null.ToNarrowStorage(), "");
  // Unlike assignment and append, this call turns a null string into an ordinary empty one.
  EXPECT_FALSE(null.IsNull());
}

TEST(QALUnicodeString, OutsideUTF8ModeNarrowingWarnsAndKeepsThePagesBytes) {
  const ProcessCodePage page("1252");
  ASSERT_FALSE(ZYLSysCodePage::Get()->IsUTF8());
  QALUnicodeString s(u"\x00E9\x0100");
  testing::internal::CaptureStdout();
  const std::string narrow = s.ToNarrowStorage();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Under this page U+00E9 becomes the single byte E9. The '?' replaces U+0100 for good, as the
  // string now holds only the narrow bytes.
  EXPECT_EQ(narrow, "\xE9?");  // U+0100 is not in the page: '?', never a look-alike
  if (QALStringCheckArmed()) {
    EXPECT_NE(printed.find("* [QALString] Risk of data corruption detected:"), std::string::npos);
    EXPECT_NE(printed.find("* Non-ASCII Unicode data is being converted to MBCS (char *). *"), std::string::npos);
  }
  // The lone byte E9 is a whole character in this page, so it reads as one unit, U+00E9, and
  // hashes to that value. In UTF-8 it would be an incomplete sequence.
  EXPECT_EQ(QALUnicodeString("\xE9").GetLength(), 1);
  EXPECT_EQ(QALUnicodeString("\xE9").WCharPtr()[0], 0x00E9);
  EXPECT_EQ(QALUnicodeString("\xE9").GetHash(), 0xE9);
}

TEST(QALUnicodeString, TheCheckWarnsWithoutTheTextAndKeepsIt) {
  if (!QALStringCheckArmed()) {
    GTEST_SKIP() << "QALDevelopmentStage is FALSE in this environment";
  }
  struct Case {
    const char* text;
    const char* kept;
    const char* code;  // empty: no warning
  } cases[] = {
      {"plain\ttext\r\n", "plain\ttext\r\n", ""},
      {"se\x01" "cret", "se\x01" "cret", "'1'"},
      {"pass\x1Bword\xC0\xAF", "pass\x1Bword\xEF\xBF\xBD\xEF\xBF\xBD", "'27'"},
      {"caf\xC3\xA9", "caf\xC3\xA9", ""},
  };
  for (const Case& c : cases) {
    // Google Test allows one stdout capture at a time, so each pass ends its capture before it can
    // reach a continue.
    testing::internal::CaptureStdout();
    const QALUnicodeString built = QALUnicodeString::BuildFromCheckedChars(c.text);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A warning does not alter the text: control characters stay. Only invalid UTF-8 is replaced,
    // one U+FFFD for each of the bytes C0 and AF.
    EXPECT_STREQ(built.CharPtr(), c.kept);
    if (*c.code == '\0') {
      EXPECT_EQ(printed, "");
      continue;
    }
    // With this variable set the warning text is not checked, but the kept text already has been.
    // The code is expected in decimal, so 0x1B appears as '27'.
    if (std::getenv("QALStringWarningSuppress") != nullptr) {
      continue;
    }
    EXPECT_NE(printed.find(std::string("* [QALString][Warning] The code ") + c.code +
                           " does not map to a printable US ASCII character. *"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("cret"), std::string::npos) << "the text must not be printed";
    EXPECT_EQ(printed.find("word"), std::string::npos) << "the text must not be printed";
    EXPECT_EQ(printed.find(std::string(85, '*')), 0u);
  }
  EXPECT_EQ(QALStringCheck("ok\n", 3), -1);
  EXPECT_EQ(QALStringCheck("o\x7Fk", 3), -1);  // UTF-8 mode lets 0x7F and above pass
}

TEST(QALUnicodeString, RepeatedCharacterIsUTF16Text) {
  struct Case {
    unsigned int code;
    int count;
    std::u16string text;
  } cases[] = {
      {U'x', 3, u"xxx"},
      {0x1F600, 2, u"\xD83D\xDE00\xD83D\xDE00"},
      {0x00E9, 1, u"\x00E9"},
      {U'x', 0, u""},
      {U'x', -2, u""},
      {0, 5, u""},
  };
  for (const Case& c : cases) {
    const QALUnicodeString s(QALUnicodeChar(c.code), c.count);
    EXPECT_EQ(std::u16string(s.UTF16View()), c.text);
    // Non-empty results are wide, even for plain 'x'. A zero or negative count, or character code
    // 0, gives an empty string in narrow storage. U+1F600 repeated twice makes 4 units, as each
    // copy is a surrogate pair.
    EXPECT_EQ(s.IsWideStorage(), !c.text.empty());
  }
}

TEST(QALUnicodeString, RawStorageInitialisation) {
  // Raw bytes need the class's alignment and size before a string can be built in them. No
  // destructor runs by itself here, so each Init call is paired with an explicit one, and the
  // first string is destroyed before the storage is used again.
  alignas(QALUnicodeString) unsigned char storage[sizeof(QALUnicodeString)];
  QALUnicodeString::InitFromChars(storage, "raw");
  auto* s = reinterpret_cast<QALUnicodeString*>(storage);
  EXPECT_STREQ(s->CharPtr(), "raw");
  s->~QALUnicodeString();
  QALUnicodeString::InitEmpty(storage);
  EXPECT_TRUE(s->IsEmpty());
  s->~QALUnicodeString();
}

}  // namespace
