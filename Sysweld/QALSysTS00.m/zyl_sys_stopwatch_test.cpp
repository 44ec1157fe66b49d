#include "Sysweld/QALSysTS00.m/zyl_sys_stopwatch.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/cpu_time.h"

// Each lap is bounded by what is known for certain: a sleep lasts at least
// its time, a lap lies within an enclosing measurement of the monotonic
// clock, and a thread's CPU time cannot pass its wall time.
TEST(ZYLSysStopwatch, LapsMeasureWallAndThreadCpuTime) {
  using Clock = std::chrono::steady_clock;
  const auto micros = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  };
  const auto outerStart = Clock::now();
  ZYLSysStopwatch stopwatch;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The second lap starts inside the first Elapsed call.
  const auto beforeSecondLap = Clock::now();
  std::int64_t wall = -1, cpu = -1;
  stopwatch.Elapsed(&wall, &cpu);
  const auto afterFirstLap = Clock::now();
  EXPECT_GE(wall, 20000);
  EXPECT_LE(wall, micros(afterFirstLap - outerStart));
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, wall + 1000);

  // A busy lap: at least 5 ms of this thread's CPU time.
  std::int64_t cpuStart = 0, cpuNow = 0;
  ASSERT_TRUE(platform::ThreadCpuTime(cpuStart));
  volatile std::uint64_t sink = 0;
  for (cpuNow = cpuStart; cpuNow < cpuStart + 5000;) {
    for (int i = 0; i < 10000; ++i) sink = sink + i;
    ASSERT_TRUE(platform::ThreadCpuTime(cpuNow));
  }
  const auto beforeThirdLap = Clock::now();
  stopwatch.Elapsed(&wall, &cpu);
  EXPECT_GE(cpu, 5000);
  EXPECT_LE(wall, micros(Clock::now() - beforeSecondLap));
  EXPECT_LE(cpu, wall + 1000);

  // Outputs are optional; the lap starts again either way.
  stopwatch.Elapsed(nullptr, nullptr);
  stopwatch.Elapsed(&wall, nullptr);
  EXPECT_LE(wall, micros(Clock::now() - beforeThirdLap));
}
