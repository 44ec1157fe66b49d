// Bounds on what outside input can make the logger write: a logged piece of
// outside text is cut to a short prefix, and a line that any local user can
// provoke at will (a refused connection or message) is let through only a
// few times per while, with the count of the lines left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace LogLimits {

// How much of a piece of outside text a log line carries.
constexpr std::size_t kExcerptBytes = 512;

// `text` when it is short; otherwise its first `bytes` bytes (never half a
// UTF-8 character) followed by "...(" + its whole size + " bytes)".
std::string Excerpt(const std::string& text, std::size_t bytes = kExcerptBytes);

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
