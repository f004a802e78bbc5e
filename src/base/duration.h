// Texts of durations as operators read them in log lines: "1h2m3.5s",
// "3.001s", "12.345ms", "1.5µs", "42ns", "0s".
#pragma once

#include <chrono>
#include <string>

namespace vbq {

std::string DurationString(std::chrono::nanoseconds d);

}  // namespace vbq
