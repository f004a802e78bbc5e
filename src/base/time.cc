/*
 * Converts between RFC 3339 text and instants: sscanf reads the date and time, the fraction and
 * zone are parsed by hand, and timegm yields seconds since the epoch.
 */
#include "base/time.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

namespace vbq {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::chrono::sys_time<std::chrono::microseconds>> ParseRFC3339(std::string_view s) {
  std::tm tm{};
  int consumed = 0;
  std::string text(s);
  // %n stores how many characters the six fields used, so the fraction and zone are read from that
  // point.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = s.substr(static_cast<size_t>(consumed));
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    // Each digit adds digit times scale nanoseconds: ".25" adds 250,000,000; from the tenth digit
    // scale is 0, so extra digits add nothing.
    int64_t scale = 100'000'000;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      frac += std::chrono::nanoseconds((rest[0] - '0') * scale);
      scale /= 10;
      rest.remove_prefix(1);
    }
  }
  int offset_s = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && IsDigit(rest[1]) &&
             IsDigit(rest[2]) && IsDigit(rest[4]) && IsDigit(rest[5])) {
    int h = (rest[1] - '0') * 10 + (rest[2] - '0'), m = (rest[4] - '0') * 10 + (rest[5] - '0');
    // Subtracting the offset gives UTC: "+02:00" is 7200 s, so 03:04:05+02:00 becomes 01:04:05Z.
    offset_s = (h * 3600 + m * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // timegm reads tm as UTC, unaffected by the process's time zone.
  time_t t = timegm(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(t - offset_s)) +
         std::chrono::duration_cast<std::chrono::microseconds>(frac);
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  // The fraction is written by hand: the library prints whole seconds only.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  // frac runs from 0 to 999: 500 prints ".500", which is trimmed to ".5"; 0 adds nothing.
  if (const int64_t frac = (ms - secs).count(); frac != 0) {
    std::string digits = fmt::format(".{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  return out + "Z";
}

}  // namespace vbq
