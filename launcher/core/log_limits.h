// Bounds on what outside input can make the logger write: a logged piece of
// outside text is cut to a short prefix, and a line that any local user can
// provoke at will (a refused connection or message) is let through only a
// few times per while, with the count of the lines left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace LogLimits {

// How much of a piece of outside text a log line carries.
constexpr std::size_t kExcerptBytes = 512;

// `text` when it is short; otherwise its first `bytes` bytes (never half a
// UTF-8 character) followed by "...(" + its whole size + " bytes)".
std::string Excerpt(const std::string& text, std::size_t bytes = kExcerptBytes);

// What one caller (request_caller.h) can make the logger write. While a
// thread works for a caller, each line it logs is cut to kCallerLineBytes and
// drawn from that caller's budget: kCallerBytesPerSecond bytes per second,
// with up to kCallerBurstBytes saved up. A line beyond the budget is dropped
// and counted; the next line let through for that caller is preceded by one
// line that tells how many were left out, and that line is drawn from the
// same budget. Each line is charged with kLinePrefixBytes besides its text
// for the time stamp, ids and level written before it. The budget is a rate, so it holds
// whatever the speed of the build or the machine. Root and the daemon's own
// account, which could write the log file themselves, are not bounded.
constexpr std::size_t kCallerLineBytes = 1024;
constexpr std::size_t kCallerBytesPerSecond = 64 * 1024;
constexpr std::size_t kCallerBurstBytes = 256 * 1024;
constexpr std::size_t kLinePrefixBytes = 64;

// For the logger: false when the thread works for no caller. Otherwise a
// line longer than kCallerLineBytes is cut (`cut` gets what is left of it;
// it stays empty for a line that fits, which is taken as it is); `admitted`
// tells whether the caller's budget takes it, and `leftOut` is the line to
// write before it (empty when nothing was left out since the last one let
// through).
bool ForCaller(const std::string& line, std::string& cut, bool& admitted, std::string& leftOut);

// Budgets are kept only for accounts that logged lately: once more than
// kKeptBudgets are kept, at most once a second, the budgets that are full
// again and owe no report of left-out lines (as good as a fresh one) go.
constexpr std::size_t kKeptBudgets = 64;
// How many accounts' budgets are kept now.
std::size_t KeptBudgets();

}  // namespace LogLimits

// Lets through at most `burst` lines per `window`; the lines beyond are
// dropped and counted, and the first line let through after them ends with
// the number dropped. One limiter per kind of line.
class RepeatedLineLimiter {
 public:
  RepeatedLineLimiter(int burst, std::chrono::milliseconds window);

  // Logs `message` at `level` (Logger levels) unless this window's share is
  // used up; true when it was logged.
  bool Log(int level, const std::string& message);

 private:
  const int burst_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;  // guards the three fields below
  std::chrono::steady_clock::time_point windowStart_{};
  int inWindow_ = 0;
  long long dropped_ = 0;
};
