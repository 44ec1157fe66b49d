#include "platform/clock.h"

#include <time.h>

namespace platform {

bool ToLocalTime(std::int64_t seconds, std::tm& out) {
  const time_t value = static_cast<time_t>(seconds);
  ::tzset();
  return ::localtime_r(&value, &out) != nullptr;
}

}  // namespace platform
