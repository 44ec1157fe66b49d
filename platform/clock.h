// The local calendar time, with the system's time zone and daylight-saving
// rules.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Converts seconds since 1970-01-01 UTC to the local calendar time
// (localtime_r). The zone rules are read once and again only when they may
// have changed: at the first call after TZ changed (however it was changed),
// and, with TZ unset, at most once a minute for a change of the system's zone
// file. Logging threads convert time stamps side by side; reading the rules on
// every call would serialise them. tm_isdst tells daylight saving (positive),
// standard time (0) or unknown (negative); tm_gmtoff holds the offset from
// UTC. False when the time cannot be converted.
bool ToLocalTime(std::int64_t seconds, std::tm& out);

// How many times the zone rules were read so far (tests, diagnostics).
std::uint64_t ZoneReads();

}  // namespace platform
