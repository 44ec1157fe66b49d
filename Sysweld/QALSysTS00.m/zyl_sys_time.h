// The framework's clocks and its calendar date-time value. Seconds are 64-bit
// throughout, so no value wraps in 2038.
#pragma once

#include <cstdint>

#include "Sysweld/QALSysTS00.m/zyl_sys_result.h"

// A UTC calendar date and time of day: a day number (days since 1900-01-01,
// which is day 0; years 1900 to 9999, so days 0 to 2958463) and nanoseconds
// since midnight. Day numbers past 9999-12-31 would name years the value
// refuses everywhere else, so they are refused too. Gregorian leap years: divisible by 4 and not by 100, or by
// 400.
class ZYLSysDateTime {
 public:
  static constexpr int kLastDayNumber = 2958463;  // 9999-12-31

  // Whether the year is 1900 to 9999, the month 1 to 12 and the day within
  // the month.
  static bool IsValidDate(int year, int month, int day);
  // The day number of a valid date; E_INVALIDARG (output untouched) for an
  // invalid one.
  static ZYLSysResult DayNumberFromDate(int year, int month, int day, int& dayNumber);
  // The date of a day number 0 to kLastDayNumber; E_INVALIDARG (outputs untouched)
  // otherwise.
  static ZYLSysResult DateFromDayNumber(int dayNumber, int& year, int& month, int& day);

  // UTC now, to the millisecond. 0 or E_INVALIDARG (the clock is outside the
  // valid years).
  ZYLSysResult SetToNow();
  // A given UTC date and time; 0 or E_INVALIDARG (the value unchanged) for an
  // invalid date or time.
  ZYLSysResult Set(int year, int month, int day, int hour, int minute, int second, int millisecond);

  // The fields; each output may be null. 0, or E_INVALIDARG (outputs
  // untouched) when the day number is invalid. The third field is 0 as set
  // here.
  ZYLSysResult GetFields(int* third, int* year, int* month, int* day, int* hour, int* minute, int* second,
                         int* millisecond, int* microsecond, int* nanosecond) const;

  int GetDayNumber() const { return dayNumber_; }
  std::int64_t GetNanoseconds() const { return nanoseconds_; }

 private:
  int dayNumber_ = 0;
  std::int64_t nanoseconds_ = 0;
  int third_ = 0;
};

// Milliseconds since 1970-01-01 UTC and the local offset from UTC in whole
// hours (truncated toward 0: 5:30 ahead gives 5, 3:30 behind gives -3), each
// optional. The offset is read on the first call and holds for the process
// lifetime. Result 0.
ZYLSysResult ZYLSysGetTimeMillis(std::int64_t* milliseconds, int* offsetHours);

struct ZYLSysTimeOfDay {
  std::int64_t seconds;       // since 1970-01-01 UTC
  std::int64_t microseconds;  // 0 to 999999
};

// Now as seconds and microseconds since 1970; -1 only for a null pair, else 0.
int ZYLSysGetTimeOfDay(ZYLSysTimeOfDay* now);
