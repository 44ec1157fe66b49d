#include "platform/clock.h"

#include <time.h>

#include "platform/environment.h"

namespace platform {

bool ToLocalTime(std::int64_t seconds, std::tm& out) {
  const time_t value = static_cast<time_t>(seconds);
  // tzset reads TZ from the environment: not while another thread sets it.
  const auto lock = LockEnvironment();
  ::tzset();
  return ::localtime_r(&value, &out) != nullptr;
}

}  // namespace platform
