// Clock readings, their text form and a stopwatch for log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ToolBox {

// A stopwatch on the monotonic clock, in nanoseconds. It belongs to one thread.
class Timer {
 public:
  // All zero and stopped; with start set, it runs from now.
  explicit Timer(bool start = false);

  // Adds the current run (when running) and stops; returns the accumulated
  // nanoseconds.
  std::int64_t Stop();
  // "[duration: " + milliseconds as "%f" + " ms]"; the timer is not changed.
  std::string ToString() const;
  // When the timer was started (set once, never changed afterwards).
  std::int64_t GetStartTime() const { return startTime_; }

 private:
  std::int64_t startTime_ = 0;
  std::int64_t runStart_ = 0;
  std::int64_t lastStop_ = 0;
  std::int64_t accumulated_ = 0;
  bool running_ = false;
};

// The current time in whole seconds since 1970-01-01 UTC.
std::int64_t GetTimestamp();

// The local time of `seconds` (now when absent), formatted with the strftime
// format, then ".mmm" when withMilliseconds is set. No time-zone mark.
std::string FormatTime(std::optional<std::int64_t> seconds, bool withMilliseconds, const std::string& format);

// The local time of `ticks` (100-ns units since 1970-01-01 UTC; now when
// absent), formatted with the strftime format, then ".mmm" when
// withMilliseconds is set, then with timeZoneMark the offset from UTC ("%z")
// and "d" (daylight saving), "s" (standard time) or "i" (unknown).
std::string FormatTime(std::optional<std::int64_t> ticks, bool timeZoneMark, bool withMilliseconds,
                       const std::string& format);

// Blocks the calling thread for at least that many milliseconds.
void Sleep(std::uint32_t milliseconds);

}  // namespace ToolBox
