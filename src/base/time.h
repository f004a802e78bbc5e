// RFC 3339 instants, as Google's JSON APIs and the host write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vbq {

// "2024-01-02T03:04:05Z", "…05.123456Z" or "…05+02:00" (digits below a
// microsecond are dropped); nullopt for anything else. Microseconds hold
// every year from 1 to 9999.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> ParseRFC3339(std::string_view s);

// UTC with milliseconds: "2024-01-02T03:04:05.123Z", "…05.5Z"; as the
// host writes instants, trailing zeros of the fraction are left out (all of
// it for a whole second).
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);

}  // namespace vbq
