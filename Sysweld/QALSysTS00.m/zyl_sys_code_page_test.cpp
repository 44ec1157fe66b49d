/*
 * Checks the code-page object against fixed strings, against the output of iconv and against
 * buffers arranged so that an access outside them shows. The codec tests build their own page
 * through Page. They convert with Decode and Encode, which expect success themselves, or call the
 * page directly where a short capacity, a chunk or a single character matters. Only the last test
 * works on the process-wide object, and it puts a UTF-8 object back before it ends.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_code_page.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Sysweld/QALSysTS00.m/qal_sys_utf_test_support.h"

namespace {

using text_testing::BytesOf;
using text_testing::RunIconv;
using text_testing::UnitsOf;

// The default of 2 differs from the 4 that a UTF-8 page must report, so a test can tell whether
// Init replaced the set-up's value or kept it.
std::unique_ptr<ZYLSysCodePage> Page(const char* codePage, std::int32_t maxBytes = 2) {
  ZYLSysCodePageSetup setup;
  setup.codePage = codePage;
  setup.maxBytesPerChar = maxBytes;
  return ZYLSysCodePage::Build(setup);
}

// Exactly-sized heap copy, so that AddressSanitizer sees any read past the end.
std::unique_ptr<char[]> Exact(const std::string& bytes) {
  // Empty input still gets one byte of storage; every other size is exact, with no room for a NUL.
  auto copy = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

std::u16string Decode(const ZYLSysCodePage& page, const std::string& bytes) {
  const auto exact = Exact(bytes);
  // A byte never makes more than one unit (a four-byte UTF-8 character makes two), so the byte
  // count plus one for the NUL is enough.
  std::u16string out(bytes.size() + 1, u'\0');
  std::int32_t units = -1;
  EXPECT_EQ(page.ToUTF16(exact.get(), static_cast<std::int32_t>(bytes.size()), out.data(),
                         static_cast<std::int32_t>(out.size()), &units),
            0);
  // After a failed conversion the count can still be -1; without the clamp the cast would ask
  // resize for an enormous length.
  out.resize(static_cast<std::size_t>(std::max(units, 0)));
  return out;
}

std::string Encode(const ZYLSysCodePage& page, const std::u16string& units) {
  // A single unit needs at most three bytes in UTF-8 and a surrogate pair four, so four per unit
  // leaves room to spare; the extra byte holds the NUL checked below.
  std::string out(units.size() * 4 + 1, '\0');
  std::int32_t bytes = -1;
  EXPECT_EQ(page.FromUTF16(units.data(), static_cast<std::int32_t>(units.size()), out.data(),
                           static_cast<std::int32_t>(out.size()), &bytes),
            0);
  EXPECT_EQ(out[static_cast<std::size_t>(std::max(bytes, 0))], '\0');
  out.resize(static_cast<std::size_t>(std::max(bytes, 0)));
  return out;
}

// Page passes a maximum of 2 for every row, so the 4 in the UTF-8 rows must come from Init, while
// the other rows keep the set-up's value. Matching is by exact text: "65001" selects UTF-8 but
// stays the name, and lower-case "utf-8" falls back to Identity.
TEST(ZYLSysCodePage, InitChoosesTheCodecPairByTheCodePageString) {
  struct Case {
    const char* codePage;
    const char* name;
    std::int32_t number;
    bool utf8;
    std::int32_t maxBytes;
  } cases[] = {
      {"UTF-8", "UTF-8", 65001, true, 4},
      {"65001", "65001", 65001, true, 4},
      {"1252", "1252", 1252, false, 2},
      {"932", "932", 932, false, 2},
      {"99999", "Identity", 0, false, 2},
      {"", "Identity", 0, false, 2},
      {"utf-8", "Identity", 0, false, 2},
  };
  for (const Case& c : cases) {
    const auto page = Page(c.codePage);
    EXPECT_EQ(page->Name(), c.name) << c.codePage;
    EXPECT_EQ(page->Number(), c.number) << c.codePage;
    EXPECT_EQ(page->IsUTF8(), c.utf8) << c.codePage;
    EXPECT_EQ(page->MaxBytesPerChar(), c.maxBytes) << c.codePage;
  }
  ZYLSysCodePage identity;
  identity.Init(nullptr, nullptr);
  EXPECT_EQ(identity.Name(), "Identity");
  EXPECT_STREQ(identity.RuntimeLocaleName(), "C");
}

TEST(ZYLSysCodePage, IdentityMapsBytesToUnitsAndLacksEverythingAboveFF) {
  const auto page = Page("99999");
  // The literal is split because a hex escape swallows every hex digit after it, and 'a' is one.
  // Identity turns 0x80 into U+0080, where page 1252 reads the same byte as the euro sign.
  EXPECT_EQ(Decode(*page, "\xE9" "a\x80"), u"\x00E9" u"a\x0080");
  EXPECT_EQ(Encode(*page, u"\x00E9\x20AC" u"a"), "\xE9?a");
}

TEST(ZYLSysCodePage, Page1252AgreesWithIconv) {
  const auto page = Page("1252");
  std::string every;
  // Starting at 1 leaves out the NUL, so 250 bytes remain after the five exclusions.
  for (int b = 1; b < 256; ++b) {
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) {  // bytes the page leaves out
      every.push_back(static_cast<char>(b));
    }
  }
  const std::u16string units = Decode(*page, every);
  EXPECT_EQ(BytesOf(units), RunIconv("CP1252", "UTF-16LE", every));
  EXPECT_EQ(Encode(*page, units), every);
  EXPECT_EQ(Encode(*page, units), RunIconv("UTF-16LE", "CP1252", BytesOf(units)));
  // What the page lacks becomes '?', never a look-alike: no 'l' for U+0142,
  // no 'A' for U+0100; a lone surrogate is not a character either.
  EXPECT_EQ(Encode(*page, u"\x0142\x0100\x20AC\xD83D" u"x"), "??\x80?x");
  // 0x81 is one of the five bytes skipped above. It costs one U+FFFD, and decoding resumes at the
  // very next byte.
  EXPECT_EQ(Decode(*page, "a\x81" "b"), u"a\xFFFD" u"b");
}

TEST(ZYLSysCodePage, DoubleBytePageAgreesWithIconvAndStopsAtTheSourcesEnd) {
  const auto page = Page("932");
  const std::string utf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E abc \xEF\xBD\xB1";  // 日本語 abc ｱ
  const std::string sjis = RunIconv("UTF-8", "CP932", utf8);
  const std::u16string units = Decode(*page, sjis);
  EXPECT_EQ(BytesOf(units), RunIconv("CP932", "UTF-16LE", sjis));
  EXPECT_EQ(Encode(*page, units), sjis);

  // A source that ends inside a character: the lead byte is the last byte of
  // an exactly-sized block, and nothing after it is read.
  const std::string cut = sjis.substr(0, 3);  // one whole character and a lead byte
  EXPECT_EQ(Decode(*page, cut), std::u16string(u"\x65E5\xFFFD"));

  const auto exact = Exact(cut);
  const char* source = exact.get();
  std::int32_t left = 3;
  char16_t chunk[8];
  // The two units are U+65E5 and the U+FFFD for the cut character. The lone lead byte counts as
  // consumed, which is why the source pointer becomes null.
  EXPECT_EQ(page->ToUTF16Chunk(&source, &left, chunk, 8), 2);
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(left, 0);

  const char* single = exact.get();
  std::int32_t singleLeft = 3;
  char32_t code = 0;
  // The first call takes two of the three bytes, leaving only the lead byte for the second.
  EXPECT_EQ(page->DecodeChar(&code, &single, &singleLeft), 1);
  EXPECT_EQ(code, 0x65E5u);
  EXPECT_EQ(page->DecodeChar(&code, &single, &singleLeft), 0);  // the cut character is refused
  EXPECT_EQ(singleLeft, 0);
}

TEST(ZYLSysCodePage, ChunksStopAtANulByteAndAtTheCapacity) {
  const auto page = Page("1252");
  // The explicit length keeps the NUL and the "cd" behind it; without it the string would end at
  // "ab".
  const std::string text("ab\0cd", 5);
  const auto exact = Exact(text);
  const char* source = exact.get();
  std::int32_t left = 5;
  char16_t out[4] = {};
  testing::internal::CaptureStdout();
  // There is room for three units but only two come back, so the NUL ends the chunk and not the
  // capacity. The pointer is left on the NUL itself, with 3 of the 5 bytes unread.
  EXPECT_EQ(page->ToUTF16Chunk(&source, &left, out, 3), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: ZYLSysCodePage::_CPtoUC2 SrcSize parameter is invalid (a null character has been "
            "encountered in between the string).\n");
  EXPECT_EQ(std::u16string(out, 2), u"ab");
  EXPECT_EQ(left, 3);
  EXPECT_EQ(source, exact.get() + 2);

  const std::string word = "\xE9t\xE9";
  const auto wordBytes = Exact(word);
  const char* cursor = wordBytes.get();
  std::int32_t count = 3;
  std::u16string pieces;
  // Three bytes through a two-unit buffer take two rounds, 2 units and then 1, after which the
  // pointer is null. The assertion on n ends the test if a round makes no progress, since the loop
  // would otherwise never finish.
  while (cursor != nullptr) {
    const std::int32_t n = page->ToUTF16Chunk(&cursor, &count, out, 2);
    ASSERT_GT(n, 0);
    pieces.append(out, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(pieces, u"\x00E9t\x00E9");
}

TEST(ZYLSysCodePage, ConversionsFailInsteadOfWritingPastTheirCapacity) {
  for (const char* codePage : {"UTF-8", "1252", "99999", "932"}) {
    const auto page = Page(codePage);
    const std::u16string units = u"\x00E9\x00E9\x00E9\x00E9";
    char out[8];
    // The fill makes a stray write visible: whatever the failed call leaves in the first three
    // bytes, the five after them must still be 'G'.
    std::memset(out, 'G', sizeof out);
    std::int32_t bytes = 0;
    // Even at one byte per character the result needs 4 bytes and a NUL, so a capacity of 3 is
    // short on every page in the list.
    EXPECT_EQ(page->FromUTF16(units.data(), 4, out, 3, &bytes), -1) << codePage;
    EXPECT_EQ(std::string(out + 3, 5), "GGGGG") << codePage;

    char16_t wide[8];
    std::fill(std::begin(wide), std::end(wide), u'G');
    std::int32_t unitCount = 0;
    EXPECT_EQ(page->ToUTF16("abcdef", 6, wide, 4, &unitCount), -1) << codePage;
    EXPECT_EQ(std::u16string(wide + 4, 4), u"GGGG") << codePage;
  }
}

TEST(ZYLSysCodePage, UTF8PairConvertsAsTheFrameworkCodecs) {
  const auto page = Page("UTF-8");
  // A byte that is not valid UTF-8 comes out as the unit of the same value, 0xFF as U+00FF, and
  // not as U+FFFD as on the iconv pages.
  EXPECT_EQ(Decode(*page, "\x41\xFF\x42\x43\x44"), u"\x0041\x00FF\x0042\x0043\x0044");
  // The pair becomes one four-byte character, and the lone surrogate after it becomes U+FFFD,
  // written as EF BF BD.
  EXPECT_EQ(Encode(*page, u"\xD83D\xDE00\xD83D"), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  const char* source = "\xF0\x9F\x98\x80";
  std::int32_t left = 4;
  char32_t code = 0;
  EXPECT_EQ(page->DecodeChar(&code, &source, &left), 2);
  EXPECT_EQ(code, 0x1F600u);
  char16_t pair[2];
  const char* again = "\xC3\xA9";
  std::int32_t all = -1;
  EXPECT_EQ(page->DecodeCharToUTF16(pair, &again, &all), 1);
  EXPECT_EQ(pair[0], 0xE9);
}

TEST(ZYLSysCodePage, TheProcessObjectIsPublishedOnceAndReplacedSafely) {
  ZYLSysCodePage* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own slot, so the array needs no lock; the joins below make the
    // writes visible before they are compared.
    threads.emplace_back([&seen, i] { seen[i] = ZYLSysCodePage::Get(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (ZYLSysCodePage* page : seen) {
    EXPECT_EQ(page, seen[0]);
  }
  ZYLSysCodePage* first = ZYLSysCodePage::Get();
  EXPECT_TRUE(first->IsUTF8());
  EXPECT_EQ(first->Number(), 65001);
  EXPECT_EQ(first->MaxBytesPerChar(), 4);

  ZYLSysCodePageSetup setup;
  setup.codePage = "1252";
  setup.lang = "de_DE.1252";
  ZYLSysCodePage::OnNLSReady(setup);
  ZYLSysCodePage* second = ZYLSysCodePage::Get();
  // The addresses must differ because the first object is still alive, so its storage cannot have
  // been reused for the second.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Name(), "1252");
  EXPECT_STREQ(second->RuntimeLocaleName(), "de_DE.UTF-8");
  // The replaced object still works for whoever held it.
  EXPECT_EQ(first->Name(), "UTF-8");
  char out[8];
  std::int32_t bytes = 0;
  EXPECT_EQ(first->FromUTF16(u"\x00E9", 1, out, sizeof out, &bytes), 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(bytes)), "\xC3\xA9");

  // Restores UTF-8 mode, so that code running later in the same process does not find page 1252;
  // the free function below must then use the new object.
  ZYLSysCodePage::OnNLSReady(ZYLSysCodePageBootstrap());
  EXPECT_TRUE(ZYLSysCodePage::Get()->IsUTF8());
  EXPECT_EQ(ZYLSysUTF16ToCodePage(u"\x00E9", 1, out, sizeof out, &bytes), 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(bytes)), "\xC3\xA9");
}

}  // namespace
