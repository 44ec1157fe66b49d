/*
 * Compares the calendar arithmetic with Python's datetime for every day of the valid years, then
 * checks the limits, the time fields, the clocks and the local offset. The month table comes from
 * a python3 child process, so the first test needs python3 on the path. Clock checks bracket one
 * reading between two others, and each time zone runs in a child process of its own.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_time.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace {

// Python's datetime lists, for every month of 1900..9999, the day number of
// its first day (days since 1900-01-01) and its length.
std::string PythonMonthTable() {
  // Python's dates end with year 9999, so the month after 9999-12 cannot be built, and the script
  // gives that month its 31 days directly.
  const char* script =
      "python3 -c 'import datetime, sys\n"
      "base = datetime.date(1900, 1, 1).toordinal()\n"
      "out = []\n"
      "for y in range(1900, 10000):\n"
      "    for m in range(1, 13):\n"
      "        first = datetime.date(y, m, 1).toordinal()\n"
      "        nxt = datetime.date(y + (m == 12), m % 12 + 1, 1).toordinal() if y < 9999 or m < 12 else first + 31\n"
      "        out.append(\"%d %d %d %d\\n\" % (y, m, first - base, nxt - first))\n"
      "sys.stdout.write(\"\".join(out))\n'";
  std::string output;
  FILE* pipe = popen(script, "r");
  // An empty table is not skipped quietly: the caller's count of months then fails.
  if (pipe == nullptr) return output;
  char buffer[65536];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  pclose(pipe);
  return output;
}

}  // namespace

TEST(ZYLSysDateTime, EveryDayOfTheValidYearsConvertsBothWaysAsPythonsCalendarSays) {
  std::istringstream table(PythonMonthTable());
  int year, month, first, length;
  int months = 0;
  long days = 0;
  long mismatches = 0;
  int expectedFirst = 0;
  while (table >> year >> month >> first >> length) {
    ++months;
    // Each month must begin right after the previous one ends, so a gap or overlap in the table
    // shows up here.
    EXPECT_EQ(first, expectedFirst) << year << "-" << month;
    expectedFirst = first + length;
    for (int day = 1; day <= length; ++day) {
      ++days;
      int dayNumber = -1;
      int y = 0, m = 0, d = 0;
      if (ZYLSysDateTime::DayNumberFromDate(year, month, day, dayNumber) != S_OK || dayNumber != first + day - 1 ||
          ZYLSysDateTime::DateFromDayNumber(first + day - 1, y, m, d) != S_OK || y != year || m != month ||
          d != day) {
        // Prints just the first four mismatches; the total is checked at the end.
        if (++mismatches < 5) ADD_FAILURE() << year << "-" << month << "-" << day << " gave " << dayNumber;
      }
    }
    // The day after the month's end is not a date of that month.
    EXPECT_FALSE(ZYLSysDateTime::IsValidDate(year, month, length + 1)) << year << "-" << month;
  }
  // 8100 years of 12 months make 97200 rows, which also catches a table that is empty or cut
  // short.
  EXPECT_EQ(months, (9999 - 1900 + 1) * 12);
  // Day 0 counts too, so there is one more day than the last day number.
  EXPECT_EQ(days, ZYLSysDateTime::kLastDayNumber + 1);
  EXPECT_EQ(mismatches, 0);
}

TEST(ZYLSysDateTime, DatesAndDayNumbersOutsideTheRangeAreRefused) {
  struct Case {
    int year, month, day;
    bool valid;
    int dayNumber;
  } cases[] = {
      {1900, 1, 1, true, 0},      {1900, 3, 1, true, 59},     {2000, 2, 29, true, 36583},
      {2024, 2, 29, true, 45349}, {1900, 2, 29, false, 0},    {2100, 2, 29, false, 0},
      {9999, 12, 31, true, 2958463}, {1899, 12, 31, false, 0}, {10000, 1, 1, false, 0},
      {2024, 0, 1, false, 0},     {2024, 13, 1, false, 0},    {2024, 4, 31, false, 0},
      {2024, 1, 0, false, 0},
  };
  for (const auto& c : cases) {
    // A marker no valid date here produces, so an output written by a refused call would be
    // noticed.
    int dayNumber = -7;
    const ZYLSysResult result = ZYLSysDateTime::DayNumberFromDate(c.year, c.month, c.day, dayNumber);
    EXPECT_EQ(result, c.valid ? S_OK : E_INVALIDARG) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(dayNumber, c.valid ? c.dayNumber : -7) << c.year << "-" << c.month << "-" << c.day;
  }
  int first = 0, second = 0;
  ZYLSysDateTime::DayNumberFromDate(2000, 1, 1, first);
  ZYLSysDateTime::DayNumberFromDate(2000, 3, 1, second);
  // 31 days of January and 29 of February, as 2000 is divisible by 400.
  EXPECT_EQ(second - first, 60);
  for (int dayNumber : {-1, 2958464, 2964234, 2964235}) {
    int y = -7, m = -7, d = -7;
    EXPECT_EQ(ZYLSysDateTime::DateFromDayNumber(dayNumber, y, m, d), E_INVALIDARG);
    // Three outputs still at -7 add up to -21.
    EXPECT_EQ(y + m + d, -21);
  }
}

TEST(ZYLSysDateTime, TimeOfDayFieldsComeFromNanosecondsSinceMidnight) {
  ZYLSysDateTime value;
  ASSERT_EQ(value.Set(2024, 2, 29, 23, 59, 59, 999), S_OK);
  // 86399999 ms, the last millisecond of the day, times 1000000.
  EXPECT_EQ(value.GetNanoseconds(), 86399999000000LL);
  int third = -1, year, month, day, hour, minute, second, millisecond, microsecond, nanosecond;
  ASSERT_EQ(value.GetFields(&third, &year, &month, &day, &hour, &minute, &second, &millisecond, &microsecond,
                            &nanosecond),
            S_OK);
  EXPECT_EQ(third, 0);
  EXPECT_EQ((std::vector<int>{year, month, day, hour, minute, second, millisecond, microsecond, nanosecond}),
            (std::vector<int>{2024, 2, 29, 23, 59, 59, 999, 0, 0}));
  EXPECT_EQ(value.GetFields(nullptr, nullptr, nullptr, nullptr, &hour, nullptr, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(value.Set(2024, 2, 30, 0, 0, 0, 0), E_INVALIDARG);
  EXPECT_EQ(value.Set(2024, 2, 1, 24, 0, 0, 0), E_INVALIDARG);
  // 45349 is still 2024-02-29 from the first Set.
  EXPECT_EQ(value.GetDayNumber(), 45349) << "a refused Set leaves the value";
}

TEST(ZYLSysDateTime, NowAgreesWithTheMillisecondClock) {
  std::int64_t before = 0, after = 0;
  ZYLSysDateTime now;
  ZYLSysGetTimeMillis(&before, nullptr);
  ASSERT_EQ(now.SetToNow(), S_OK);
  ZYLSysGetTimeMillis(&after, nullptr);
  // Turns the value back into milliseconds since 1970; 25567 is the day number of 1970-01-01.
  const std::int64_t milliseconds = (static_cast<std::int64_t>(now.GetDayNumber()) - 25567) * 86400000 +
                                    now.GetNanoseconds() / 1000000;
  EXPECT_GE(milliseconds, before);
  EXPECT_LE(milliseconds, after);
  EXPECT_EQ(now.GetNanoseconds() % 1000000, 0);

  ZYLSysTimeOfDay pair{};
  EXPECT_EQ(ZYLSysGetTimeOfDay(&pair), 0);
  // The pair is read after the last millisecond reading, so it must not be earlier, given that the
  // clock is not set back meanwhile.
  EXPECT_GE(pair.seconds * 1000 + pair.microseconds / 1000, after);
  EXPECT_LT(pair.microseconds, 1000000);
  EXPECT_EQ(ZYLSysGetTimeOfDay(nullptr), -1);
  // 2038 is long past the 32-bit limit, and the seconds are 64-bit.
  static_assert(sizeof(pair.seconds) == 8);
}

// The offset is read once per process, so every zone runs in a child process.
TEST(ZYLSysGetTimeMillis, LocalOffsetIsInWholeHoursTruncatedTowardZero) {
  // In a POSIX zone text the sign is reversed: "IST-5:30" lies 5:30 ahead of UTC and "NST3:30"
  // 3:30 behind.
  struct Case {
    const char* zone;
    int expected;
  } cases[] = {
      {"UTC0", 0},       {"IST-5:30", 5},   {"NST3:30", -3},  {"NPT-5:45", 5},
      {"XST12", -12},    {"LINT-14", 14},   {"ACST-9:30", 9}, {"MART9:30", -9},
      {"Asia/Kolkata", 5},
  };
  for (const auto& c : cases) {
    // An exit status holds 0 to 255, so 100 is added to carry negative offsets: -12 leaves as 88
    // and 14 as 114. Status 1 reports that the two readings differ.
    EXPECT_EXIT(
        {
          platform::SetEnvironmentVariable("TZ", c.zone);
          int offset = 99;
          ZYLSysGetTimeMillis(nullptr, &offset);
          // Read once: a later change of zone is not seen.
          platform::SetEnvironmentVariable("TZ", "XST-7");
          int again = 98;
          ZYLSysGetTimeMillis(nullptr, &again);
          std::_Exit(offset == again ? offset + 100 : 1);
        },
        testing::ExitedWithCode(c.expected + 100), "")
        << c.zone;
  }
}
