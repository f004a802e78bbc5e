// Interval texts of macros: short forms such as "5m", "1d", "2w", "3M".
//
// FormatDuration/ParseDuration measure months and years as fixed lengths
// (30.4375 and 365.25 days); ParseInterval measures d, w, M and y on the
// calendar, forward from now in UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vbq::sql {

using IntervalTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The first unit the duration reaches, by integer division: "1y" (365
// days), "3d", "2h", "5m", "10s", "250ms"; below one millisecond (zero and
// negative included) "1ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// A whole number with M, d, w or y (fixed lengths), else the conventional
// syntax ("1h30m", "1.5s", "-2ms"; units ns, us, µs, ms, s, m, h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The conventional syntax alone.
Result<std::chrono::nanoseconds> ParseConventionalDuration(std::string_view text);

// Same texts as FormatDuration.
std::string FormatInterval(std::chrono::nanoseconds d);

// A whole number with d, w, M or y, counted on the calendar from now in UTC
// (1M is 28 to 31 days), else the conventional syntax. Failures are
// downstream errors.
Result<std::chrono::nanoseconds> ParseInterval(std::string_view text);
// The same against a given "now" (for tests and callers with their own clock).
Result<std::chrono::nanoseconds> ParseInterval(std::string_view text, IntervalTime now);

}  // namespace vbq::sql
