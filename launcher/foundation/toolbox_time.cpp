/*
 * Measures durations, formats wall-clock times and sleeps. Durations and sleeping use the steady
 * clock, so setting the system time does not disturb them, while timestamps use the system clock.
 * Both FormatTime forms end in the one that takes ticks of 100 nanoseconds, which splits off the
 * fraction, converts to local time and hands the rest to StrFTime.
 */
#include "launcher/foundation/toolbox_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/clock.h"

namespace ToolBox {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;

std::int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// strftime into a growing buffer (an empty result is valid).
std::string StrFTime(const std::string& format, const std::tm& time) {
  // strftime returns 0 both for an empty result and for a buffer that is too small, so the empty
  // format is settled first.
  if (format.empty()) {
    return std::string();
  }
  // The sizes tried are 128, 512, 2048, 8192 and 32768; a result that fits none of them comes back
  // empty.
  for (size_t size = 128; size <= 65536; size *= 4) {
    std::string buffer(size, '\0');
    const size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &time);
    if (length > 0) {
      buffer.resize(length);
      return buffer;
    }
  }
  return std::string();
}

}  // namespace

Timer::Timer(bool start) {
  if (start) {
    startTime_ = MonotonicNanoseconds();
    runStart_ = startTime_;
    running_ = true;
  }
}

std::int64_t Timer::Stop() {
  // A second call adds nothing and returns the same total, in nanoseconds.
  if (running_) {
    const std::int64_t now = MonotonicNanoseconds();
    accumulated_ += now - runStart_;
    lastStop_ = now;
    running_ = false;
  }
  return accumulated_;
}

std::string Timer::ToString() const {
  // Includes the run in progress without stopping it. 1,500,000 ns prints as "[duration: 1.500000
  // ms]".
  const std::int64_t elapsed = running_ ? accumulated_ + (MonotonicNanoseconds() - runStart_) : accumulated_;
  const float milliseconds = static_cast<float>(elapsed) / 1000000.0f;
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(milliseconds));
  return std::string("[duration: ") + text + " ms]";
}

std::int64_t GetTimestamp() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatTime(std::optional<std::int64_t> seconds, bool withMilliseconds, const std::string& format) {
  // An absent time stays absent, so the other form reads the clock and has real milliseconds;
  // given seconds always show ".000".
  return FormatTime(seconds ? std::optional<std::int64_t>(*seconds * kTicksPerSecond) : std::nullopt, false,
                    withMilliseconds, format);
}

std::string FormatTime(std::optional<std::int64_t> ticks, bool timeZoneMark, bool withMilliseconds,
                       const std::string& format) {
  const std::int64_t value = ticks ? *ticks : NowTicks();
  // Floor division, so that times before 1970 keep a non-negative remainder.
  std::int64_t wholeSeconds = value / kTicksPerSecond;
  std::int64_t remainder = value % kTicksPerSecond;
  // For -1 tick the division gives 0 and remainder -1, which become second -1 and remainder
  // 9,999,999, shown as ".999".
  if (remainder < 0) {
    remainder += kTicksPerSecond;
    --wholeSeconds;
  }
  std::tm local{};
  if (!platform::ToLocalTime(wholeSeconds, local)) {
    return std::string();
  }
  std::string result = StrFTime(format, local);
  if (withMilliseconds) {
    char milliseconds[8];
    std::snprintf(milliseconds, sizeof milliseconds, ".%03d", static_cast<int>(remainder / 10000));
    result += milliseconds;
  }
  if (timeZoneMark) {
    result += StrFTime("%z", local);
    // The letter follows tm_isdst: "d" when daylight saving is in force, "s" when not, "i" when
    // unknown.
    result += local.tm_isdst > 0 ? "d" : (local.tm_isdst == 0 ? "s" : "i");
  }
  return result;
}

void Sleep(std::uint32_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Checks the clock again after each wake-up, so the function does not return before the
  // deadline; 0 returns at once.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_until(deadline);
  }
}

}  // namespace ToolBox
