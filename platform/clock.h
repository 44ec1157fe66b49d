// The local calendar time, with the system's time zone and daylight-saving
// rules.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Converts seconds since 1970-01-01 UTC to the local calendar time
// (localtime_r). The time zone is read again from TZ on each call, so a change
// of TZ in the process takes effect at once. tm_isdst tells daylight saving
// (positive), standard time (0) or unknown (negative); tm_gmtoff holds the
// offset from UTC. False when the time cannot be converted.
bool ToLocalTime(std::int64_t seconds, std::tm& out);

}  // namespace platform
