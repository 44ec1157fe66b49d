/*
 * Checks the two ways a record is filled, the fallback for a missing decimal point, and where long
 * texts are kept. Tests that install a per-thread locale do so on a short-lived thread, while the
 * global-mode test changes the process locale and puts it back. Locales that the system lacks are
 * skipped, so the results depend on which ones are installed.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_thread_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <thread>

namespace {

bool HaveLocale(const char* name) {
  // Making the locale is the test for its presence; the probe is never installed and is freed at
  // once.
  locale_t probe = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
  if (probe == nullptr) return false;
  freelocale(probe);
  return true;
}

std::string Printed(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Runs `body` on a thread of its own, so a per-thread locale never stays
// behind on the test's thread.
template <typename Body>
void OnOwnThread(Body body) {
  std::thread thread(body);
  // Joining before the return keeps whatever the body captured by reference alive while it runs.
  thread.join();
}

TEST(ZYLSysThreadLocale, PerThreadModeKeepsOnlyTheLocaleUntilTheDecimalPointIsAsked) {
  if (!HaveLocale("de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  OnOwnThread([] {
    EXPECT_FALSE(ZYLSysThreadLocaleIsPerThread());
    EXPECT_EQ(ZYLSysSetThreadLocale(true, "de_DE.UTF-8"), 2);  // was global
    // The mode is compared before the name is looked at, so this holds even where fr_FR is not
    // installed.
    EXPECT_EQ(ZYLSysSetThreadLocale(true, "fr_FR.UTF-8"), 0);  // nothing changes
    EXPECT_TRUE(ZYLSysThreadLocaleIsPerThread());
    EXPECT_EQ(Printed(1.5), "1,5");
    LConv record;
    ZYLSysCLocale::ThreadLC(record);
    EXPECT_TRUE(record.HasThreadLocale());
    EXPECT_EQ(record.GetField(LConv::kDecimalPoint), nullptr);
    EXPECT_EQ(record.ArenaUsed(), 0u);
    ASSERT_NE(record.GetDecimalPoint(), nullptr);
    EXPECT_EQ(std::u16string(record.GetDecimalPoint()), u",");
    // One unit for the comma and one for its terminator.
    EXPECT_EQ(record.ArenaUsed(), 2u);
    EXPECT_EQ(ZYLSysSetThreadLocale(false, nullptr), 1);  // was per-thread
    EXPECT_FALSE(ZYLSysThreadLocaleIsPerThread());
    EXPECT_EQ(Printed(1.5), "1.5");
  });
  // Another thread's locale never reached this one.
  EXPECT_EQ(Printed(1.5), "1.5");
  // newlocale fails before uselocale is reached, so the thread is still in global mode.
  OnOwnThread([] { EXPECT_EQ(ZYLSysSetThreadLocale(true, "no_SUCH.locale"), -1); EXPECT_FALSE(ZYLSysThreadLocaleIsPerThread()); });
}

TEST(ZYLSysThreadLocale, GlobalModeCopiesEveryConvention) {
  if (!HaveLocale("de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  // Copied into a string because the next setlocale call may overwrite the returned text.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  LConv record;
  ZYLSysCLocale::ThreadLC(record);
  // Restored before the checks, so a failing assertion cannot leave the process in the German
  // locale. It also shows that the record holds copies.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_FALSE(record.HasThreadLocale());
  struct Expected {
    LConv::Field field;
    std::u16string text;
  };
  // Grouping and digit counts are raw byte values, not digits: two fraction digits are stored as
  // the unit 2, not as the character "2".
  const Expected expected[] = {
      {LConv::kDecimalPoint, u","},
      {LConv::kThousandsSeparator, u"."},
      {LConv::kGrouping, u"\x03\x03"},
      {LConv::kInternationalCurrencySymbol, u"EUR "},
      {LConv::kCurrencySymbol, u"\u20ac"},
      {LConv::kMonetaryDecimalPoint, u","},
      {LConv::kNegativeSign, u"-"},
      {LConv::kFracDigits, u"\x02"},
  };
  for (const Expected& e : expected) {
    ASSERT_NE(record.GetField(e.field), nullptr) << e.field;
    EXPECT_EQ(std::u16string(record.GetField(e.field)), e.text) << e.field;
  }
  // Every one of the 18 slots is filled, all in the arena.
  for (int field = LConv::kDecimalPoint; field <= LConv::kNegativeSignPosition; ++field) {
    EXPECT_NE(record.GetField(static_cast<LConv::Field>(field)), nullptr) << field;
  }
  // Each filled slot takes at least its terminator, so 18 empty texts would use exactly 18 units.
  EXPECT_GT(record.ArenaUsed(), 18u);
  record.Reset();
  EXPECT_EQ(record.ArenaUsed(), 0u);
  EXPECT_EQ(record.GetField(LConv::kDecimalPoint), nullptr);
}

TEST(ZYLSysThreadLocale, MissingDecimalPointFallsBackToWhatTheLocalePrints) {
  struct Case {
    const char* locale;
    std::u16string point;
  };
  const Case cases[] = {{"C", u"."}, {"de_DE.UTF-8", u","}, {"en_US.UTF-8", u"."}};
  for (const Case& c : cases) {
    if (!HaveLocale(c.locale)) continue;
    OnOwnThread([&c] {
      ASSERT_NE(ZYLSysSetThreadLocale(true, c.locale), -1);
      struct lconv empty {};
      char nothing[] = "";
      empty.decimal_point = nothing;
      LConv record;
      // This record has no thread locale, so the point can come only from the fallback.
      record._ReInitDecimalPoint(empty);
      ASSERT_NE(record.GetDecimalPoint(), nullptr);
      EXPECT_EQ(std::u16string(record.GetDecimalPoint()), c.point) << c.locale;
      ZYLSysSetThreadLocale(false, nullptr);
    });
  }
}

TEST(ZYLSysThreadLocale, TextsLongerThanTheArenaGoToTheHeapUntilReset) {
  // With the terminator 301 units are needed, more than the 260 of the arena.
  std::string longPoint(300, ':');
  struct lconv conventions {};
  conventions.decimal_point = longPoint.data();
  LConv record;
  record._ReInitDecimalPoint(conventions);
  EXPECT_EQ(record.ArenaUsed(), 0u);
  ASSERT_NE(record.GetDecimalPoint(), nullptr);
  EXPECT_EQ(std::u16string(record.GetDecimalPoint()), std::u16string(300, u':'));
  record.Reset();  // frees the heap text (the sanitizer's leak check sees it)
  EXPECT_EQ(record.GetDecimalPoint(), nullptr);
}

}  // namespace
