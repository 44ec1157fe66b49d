/*
 * Measures laps by subtracting the stored clock readings from fresh ones, which then become the
 * next lap's start.
 */
#include "Sysweld/QALSysTS00.m/zyl_sys_stopwatch.h"

#include "platform/cpu_time.h"

ZYLSysStopwatch::ZYLSysStopwatch() : lastTick_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  platform::ThreadCpuTime(lastCpu_);
}

void ZYLSysStopwatch::Elapsed(std::int64_t* wallMicroseconds, std::int64_t* cpuMicroseconds) {
  const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t cpu = lastCpu_;
  platform::ThreadCpuTime(cpu);
  // Ticks are subtracted before scaling, and the fraction is dropped: 1.9 microseconds gives 1.
  lapWall_ = static_cast<std::int64_t>(static_cast<double>(tick - lastTick_) * kPeriod);
  lapCpu_ = cpu - lastCpu_;
  lastTick_ = tick;
  lastCpu_ = cpu;
  if (wallMicroseconds) *wallMicroseconds = lapWall_;
  if (cpuMicroseconds) *cpuMicroseconds = lapCpu_;
}
