// Feeds arbitrary bytes as a scenario to the replay of a window without a
// display: the first bytes choose which named targets register, in which
// order and whether they are ready; the rest is the scenario file. Every run
// must end (used up, or a line needed and none left) or wait at a line whose
// target is missing or not ready, and never use a line twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "systray/toolkit/scenario.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Target : toolkit::ReplayTarget {
  bool ApplyRecordedValue(const std::string& value) override {
    if (!ready) return false;
    ++used;
    bytes += value.size();
    return true;
  }
  bool ready = true;
  std::size_t used = 0;
  std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPlan = 8;
  if (size < kPlan) return 0;
  static const char* const kNames[] = {"B", "E", "T", "SYNC_REPLAY0", "SYNC_REPLAY1", "", "B#", "x"};
  const std::string bytes(reinterpret_cast<const char*>(data) + kPlan, size - kPlan);
  std::istringstream in(bytes);
  std::size_t linesRead = 0;
  const auto readLine = [&](std::string& name, std::string& value) {
    const bool read = toolkit::ReadScenarioLine(in, name, value);
    linesRead += read ? 1 : 0;
    Check(!read || name.find('#') == std::string::npos);
    return read;
  };
  toolkit::ReplayState state;
  std::mutex lock;
  std::vector<std::shared_ptr<Target>> targets;
  // Each plan byte: which name (low 3 bits), a point or a target, ready or
  // not; a step of the replay after each registration.
  for (std::size_t step = 0; step < kPlan; ++step) {
    const std::uint8_t plan = data[step];
    const std::string name = kNames[plan & 7];
    if (plan & 0x08) {
      state.Register(name, nullptr);
    } else {
      auto target = std::make_shared<Target>();
      target->ready = (plan & 0x10) == 0;
      targets.push_back(target);
      state.Register(name, target);
    }
    if (plan & 0x20) {
      state.Unregister(kNames[(plan >> 6) & 7]);
    }
    const toolkit::ReplayOutcome outcome = toolkit::DriveReplaySteps(state, readLine, lock);
    if (outcome == toolkit::ReplayOutcome::kNoLine) return 0;  // the window closes with 111
    if (outcome == toolkit::ReplayOutcome::kFinished) {
      Check(state.finished);
      Check(toolkit::DriveReplaySteps(state, readLine, lock) == toolkit::ReplayOutcome::kFinished);
      break;
    }
    Check(!state.finished);
  }
  std::size_t used = 0;
  for (const auto& target : targets) used += target->used;
  Check(used <= linesRead);
  Check(linesRead <= bytes.size() + 1);
  return 0;
}
