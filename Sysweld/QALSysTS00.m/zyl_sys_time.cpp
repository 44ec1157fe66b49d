/*
 * Converts between Gregorian dates and day numbers counted from 1900-01-01, and reads the system
 * clock in several units. A date-time value is a day number plus nanoseconds since midnight: Set
 * and SetToNow fill it, and GetFields splits it again through DateFromDayNumber. Both directions
 * of the conversion share one month table and one leap-year rule. Input is checked before a member
 * or output is written, so a refused call changes nothing.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_time.h"

#include <chrono>
#include <ctime>

#include "platform/clock.h"

namespace {

constexpr int kFirstYear = 1900;
constexpr int kLastYear = 9999;
// Days from 0001-01-01 (counted as day 1) to 1900-01-01.
constexpr int kDaysBefore1900 = 693596;
// Days from 1900-01-01 to 1970-01-01.
constexpr std::int64_t kDaysBefore1970 = 25567;
constexpr std::int64_t kMillisecondsPerDay = 86400000;
constexpr std::int64_t kNanosecondsPerDay = kMillisecondsPerDay * 1000000;

// Entry m - 1 holds the days before month m and entry 12 the length of the year, so neighbours
// differ by a month's length: February of a leap year is 60 - 31 = 29.
constexpr int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t MicrosecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ZYLSysDateTime::IsValidDate(int year, int month, int day) {
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12 || day < 1) return false;
  const int* before = kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0];
  return day <= before[month] - before[month - 1];
}

ZYLSysResult ZYLSysDateTime::DayNumberFromDate(int year, int month, int day, int& dayNumber) {
  if (!IsValidDate(year, month, day)) return E_INVALIDARG;
  const int y = year - 1;
  // Counts the days of the y full years before this one in cycles of 400, 100, 4 and 1 years. For
  // 1900-03-01 y is 1899: 584388 + 73048 + 35064 + 1095 = 693595, then 59 days before March and
  // day 1 give 693655, and less 693596 that is day 59.
  dayNumber = 146097 * (y / 400) + 36524 * ((y % 400) / 100) + 1461 * ((y % 100) / 4) + 365 * (y % 4) +
              kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month - 1] + day - kDaysBefore1900;
  return S_OK;
}

ZYLSysResult ZYLSysDateTime::DateFromDayNumber(int dayNumber, int& year, int& month, int& day) {
  if (dayNumber < 0 || dayNumber > kLastDayNumber) return E_INVALIDARG;
  // Days since 0001-01-01 (day 0 here), split over 400-, 100-, 4- and 1-year
  // cycles; the last day of a long cycle belongs to its last short cycle.
  int rest = dayNumber + kDaysBefore1900 - 1;
  const int cycles400 = rest / 146097;
  rest %= 146097;
  int cycles100 = rest / 36524;
  // On 2000-12-31 the rest is 146096, exactly 4 * 36524; without the cap the date would fall in
  // the next year.
  if (cycles100 == 4) cycles100 = 3;
  rest -= cycles100 * 36524;
  const int cycles4 = rest / 1461;
  rest %= 1461;
  int years = rest / 365;
  // The same for day 366 of a leap year: 1460 / 365 is 4.
  if (years == 4) years = 3;
  rest -= years * 365;
  const int foundYear = 400 * cycles400 + 100 * cycles100 + 4 * cycles4 + years + 1;
  const int* before = kDaysBeforeMonth[IsLeapYear(foundYear) ? 1 : 0];
  int foundMonth = 1;
  while (rest >= before[foundMonth]) ++foundMonth;
  year = foundYear;
  month = foundMonth;
  day = rest - before[foundMonth - 1] + 1;
  return S_OK;
}

ZYLSysResult ZYLSysDateTime::Set(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    return E_INVALIDARG;
  }
  int dayNumber = 0;
  if (DayNumberFromDate(year, month, day, dayNumber) != S_OK) return E_INVALIDARG;
  dayNumber_ = dayNumber;
  // Widening the hour first makes the whole sum 64-bit; 23:59:59.999 is 86399999000000 ns, far
  // beyond an int.
  nanoseconds_ = ((static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * 1000 + millisecond) * 1000000;
  third_ = 0;
  return S_OK;
}

ZYLSysResult ZYLSysDateTime::SetToNow() {
  std::int64_t milliseconds = 0;
  ZYLSysGetTimeMillis(&milliseconds, nullptr);
  std::int64_t days = milliseconds / kMillisecondsPerDay;
  std::int64_t ofDay = milliseconds % kMillisecondsPerDay;
  // Division truncates toward 0, so -1 ms gives day 0 and rest -1; this turns it into day -1 and
  // 86399999 ms.
  if (ofDay < 0) {  // before 1970
    ofDay += kMillisecondsPerDay;
    --days;
  }
  const std::int64_t dayNumber = days + kDaysBefore1970;
  if (dayNumber < 0 || dayNumber > kLastDayNumber) return E_INVALIDARG;
  dayNumber_ = static_cast<int>(dayNumber);
  nanoseconds_ = ofDay * 1000000;
  third_ = 0;
  return S_OK;
}

ZYLSysResult ZYLSysDateTime::GetFields(int* third, int* year, int* month, int* day, int* hour, int* minute,
                                       int* second, int* millisecond, int* microsecond, int* nanosecond) const {
  int y = 0, m = 0, d = 0;
  if (DateFromDayNumber(dayNumber_, y, m, d) != S_OK || nanoseconds_ < 0 || nanoseconds_ >= kNanosecondsPerDay) {
    return E_INVALIDARG;
  }
  const std::int64_t n = nanoseconds_;
  // Each finer part is taken off before dividing: 1234567 ns gives nano 567, micro 234 and milli
  // 1.
  const std::int64_t nano = n % 1000;
  const std::int64_t micro = (n % 1000000 - nano) / 1000;
  const std::int64_t milli = (n % 1000000000 - 1000 * micro - nano) / 1000000;
  const std::int64_t s = n / 1000000000;
  if (third) *third = third_;
  if (year) *year = y;
  if (month) *month = m;
  if (day) *day = d;
  if (hour) *hour = static_cast<int>(s / 3600);
  if (minute) *minute = static_cast<int>((s % 3600) / 60);
  if (second) *second = static_cast<int>(s % 60);
  if (millisecond) *millisecond = static_cast<int>(milli);
  if (microsecond) *microsecond = static_cast<int>(micro);
  if (nanosecond) *nanosecond = static_cast<int>(nano);
  return S_OK;
}

namespace {

// The local offset in whole hours at the first call; 0 when the local time
// cannot be worked out.
int LocalOffsetHours() {
  // The static initialiser runs once, even when several threads arrive together, and a 0 from a
  // failed conversion is kept as well.
  static const int offset = [] {
    std::tm local{};
    const std::int64_t seconds = MicrosecondsSince1970() / 1000000;
    if (!platform::ToLocalTime(seconds, local)) return 0;
    // Minutes first, then hours, each truncated toward 0 as the zone's bias
    // in minutes is divided.
    return static_cast<int>(local.tm_gmtoff / 60 / 60);
  }();
  return offset;
}

}  // namespace

ZYLSysResult ZYLSysGetTimeMillis(std::int64_t* milliseconds, int* offsetHours) {
  if (milliseconds) *milliseconds = MicrosecondsSince1970() / 1000;
  if (offsetHours) *offsetHours = LocalOffsetHours();
  return S_OK;
}

int ZYLSysGetTimeOfDay(ZYLSysTimeOfDay* now) {
  if (now == nullptr) return -1;
  // Both fields come from one reading, so they cannot straddle a change of second.
  const std::int64_t microseconds = MicrosecondsSince1970();
  now->seconds = microseconds / 1000000;
  now->microseconds = microseconds % 1000000;
  return 0;
}
