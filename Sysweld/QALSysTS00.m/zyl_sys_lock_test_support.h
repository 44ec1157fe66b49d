// Helpers of the lock, event and queue tests: waiting for a condition another
// thread makes true, with a deadline generous enough for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace zyl_sys_test {

// Polls the condition until it holds or 30 s have passed; its last value.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives other threads a chance to run far past what they need to reach a
// blocking call. Used only before checking that something did NOT happen,
// which a slow machine can make pass wrongly but never fail wrongly.
inline void LetOthersRun() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace zyl_sys_test
