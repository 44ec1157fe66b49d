#include "platform/clock.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/environment.h"

namespace platform {

namespace {

std::atomic<std::uint64_t> zoneReads{0};

// The TZ text the rules were last read for; guarded by the environment lock.
struct ZoneState {
  bool read = false;
  bool set = false;  // TZ was set
  std::string text;
  std::chrono::steady_clock::time_point nextCheck;
};

ZoneState& Zone() {
  static ZoneState state;
  return state;
}

constexpr std::chrono::seconds kSystemZoneCheck{60};

}  // namespace

std::uint64_t ZoneReads() { return zoneReads.load(); }

bool ToLocalTime(std::int64_t seconds, std::tm& out) {
  const time_t value = static_cast<time_t>(seconds);
  {
    // tzset reads TZ from the environment: not while another thread sets it.
    // The check itself is a look-up and a comparison, no system call.
    const auto lock = LockEnvironment();
    ZoneState& zone = Zone();
    const char* tz = ::getenv("TZ");
    const auto now = std::chrono::steady_clock::now();
    const bool changed = !zone.read || (tz != nullptr) != zone.set || (tz != nullptr && zone.text != tz);
    if (changed || (tz == nullptr && now >= zone.nextCheck)) {
      ::tzset();
      zone.read = true;
      zone.set = tz != nullptr;
      zone.text = tz != nullptr ? tz : "";
      zone.nextCheck = now + kSystemZoneCheck;
      zoneReads.fetch_add(1);
    }
  }
  // localtime_r uses the rules read by tzset and does not read them again.
  return ::localtime_r(&value, &out) != nullptr;
}

}  // namespace platform
