// A lap timer: the wall time on the monotonic clock and the CPU time of the
// thread that built it. Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>

class ZYLSysStopwatch {
 public:
  // Starts a lap.
  ZYLSysStopwatch();

  // The wall and CPU microseconds since the previous lap (each output may be
  // null), then starts a new lap. When the thread's CPU time cannot be read
  // the previous value stands, so the lap shows no CPU time.
  void Elapsed(std::int64_t* wallMicroseconds, std::int64_t* cpuMicroseconds);

 private:
  // Microseconds per tick of the monotonic clock.
  static constexpr double kPeriod =
      1000000.0 * std::chrono::steady_clock::period::num / std::chrono::steady_clock::period::den;

  std::chrono::steady_clock::rep lastTick_;
  std::int64_t lastCpu_ = 0;  // microseconds
  std::int64_t lapWall_ = 0;
  std::int64_t lapCpu_ = 0;
};
