/*
 * Parses and formats the short duration texts that macros use. ParseConventionalDuration reads a
 * sequence of number-and-unit terms. ParseDuration first tries a whole count with a fixed-length
 * M, d, w or y and otherwise falls back to it. ParseInterval does the same, but measures d, w, M
 * and y on the UTC calendar from the start of today, through DaysFromCivil. FormatDuration picks
 * the largest unit the value reaches.
 */
#include "sql/interval.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "base/strings.h"
#include "model/error_source.h"

namespace vbq::sql {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDay = 86'400 * kSecond;
// The magnitude limit is 2^63, so a negative total may reach INT64_MIN while a positive one must
// stay one below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A non-negative decimal that fits int64; false otherwise.
bool ParseCount(std::string_view s, int64_t& out) { return TryParseInt(s, &out) && out >= 0; }

// Days since 1970-01-01 of a proleptic Gregorian date; month 1..12, the day
// may run past the month's end (it is simply added).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day falls last in the year; an era is 400 years of
  // 146097 days, and 719468 is the day count from March 1 of year 0 to the Unix epoch. Trace for
  // 1970, 1, 1: y becomes 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080, so 4*146097 +
  // 135080 - 719468 + 0 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  const int64_t ns = d.count();
  constexpr int64_t kYear = 365 * kDay;
  constexpr int64_t kHour = 3600 * kSecond;
  constexpr int64_t kMinute = 60 * kSecond;
  constexpr int64_t kMilli = 1'000'000;
  // Integer division drops the remainder: 90 minutes is 5400 s, which reaches an hour, so the text
  // is 1h.
  if (ns >= kYear) return fmt::format("{}y", ns / kYear);
  if (ns >= kDay) return fmt::format("{}d", ns / kDay);
  if (ns >= kHour) return fmt::format("{}h", ns / kHour);
  if (ns >= kMinute) return fmt::format("{}m", ns / kMinute);
  if (ns >= kSecond) return fmt::format("{}s", ns / kSecond);
  if (ns < kMilli) return "1ms";
  return fmt::format("{}ms", ns / kMilli);
}

std::string FormatInterval(nanoseconds d) { return FormatDuration(d); }

Result<nanoseconds> ParseConventionalDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Failf("invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return nanoseconds(0);
  if (text.empty()) return invalid();
  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return invalid();
    // Whole part; an overflow here is a failure.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Both checks keep v at or below 2^63 before it is multiplied by the unit.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool whole = i > 0;
    text.remove_prefix(i);
    // Fraction; digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        if (overflow) continue;
        // Fraction digits past the 2^63 bound are dropped together with their scale, so precision
        // is lost but the parse does not fail.
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(text[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      fraction = j > 0;
      text.remove_prefix(j);
    }
    if (!whole && !fraction) return invalid();
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Failf("missing unit in duration {}", Quote(orig));
    const std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = kSecond;
    } else if (unit_text == "m") {
      unit = 60 * kSecond;
    } else if (unit_text == "h") {
      unit = 3600 * kSecond;
    } else {
      return Failf("unknown unit {} in duration {}", Quote(unit_text), Quote(orig));
    }
    // Traces: 1h30m adds 3600e9 and 1800e9 for 5400e9; 1.5s has v 1, f 5 and scale 10, so 1e9 + 5
    // * (1e9 / 10) = 1.5e9.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // The sign applies to the whole sum, so -1h30m is minus 90 minutes.
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  // Only a text of at least two characters whose all-but-last characters are digits tries the
  // fixed units; 5m passes this test but gets unit 0 and falls through.
  if (text.size() >= 2 && AllDigits(text.substr(0, text.size() - 1))) {
    int64_t n = 0;
    if (ParseCount(text.substr(0, text.size() - 1), n)) {
      int64_t unit = 0;
      switch (text.back()) {
        case 'M':
          unit = 2'629'800 * kSecond;
          break;
        case 'd':
          unit = kDay;
          break;
        case 'w':
          unit = 7 * kDay;
          break;
        case 'y':
          unit = 31'557'600 * kSecond;
          break;
        default:
          break;
      }
      if (unit != 0) {
        int64_t out = 0;
        // The product is checked: 292y fits in int64 nanoseconds, but 300y (about 9.47e18)
        // overflows and fails.
        if (__builtin_mul_overflow(n, unit, &out)) return Failf("duration {} overflows", Quote(text));
        return nanoseconds(out);
      }
    }
  }
  return ParseConventionalDuration(text);
}

Result<nanoseconds> ParseInterval(std::string_view text) {
  return ParseInterval(text, std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

Result<nanoseconds> ParseInterval(std::string_view text, IntervalTime now) {
  if (text.empty()) return Fail(model::DownstreamErrorf("empty input"));
  const char unit = text.back();
  const std::string_view number = text.substr(0, text.size() - 1);
  // The calendar path needs a digit-only count before the unit; anything else, such as 5m or 1.5d,
  // goes to the conventional parser, and its error is marked as downstream.
  const bool calendar = (unit == 'M' || unit == 'd' || unit == 'w' || unit == 'y') && AllDigits(number);
  if (!calendar) {
    auto d = ParseConventionalDuration(text);
    if (!d) return Fail(model::DownstreamError(d.error()));
    return *d;
  }
  auto invalid = [&] { return Fail(model::DownstreamErrorf("invalid interval {}", Quote(text))); };
  int64_t n = 0;
  // Counts beyond a million units are hundreds of years past what an
  // instant can hold; refusing them keeps the calendar arithmetic exact.
  if (!ParseCount(number, n) || n > 1'000'000) return invalid();

  // The result is the distance from today's UTC midnight to the target day's midnight, so it is a
  // whole number of days and ignores the time of day in now.
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const int64_t now_days = today.time_since_epoch().count();
  int64_t target_days = now_days;
  switch (unit) {
    case 'd':
      target_days += n;
      break;
    case 'w':
      target_days += 7 * n;
      break;
    default: {
      const std::chrono::year_month_day ymd{today};
      int64_t y = static_cast<int>(ymd.year());
      int64_t m0 = static_cast<int64_t>(static_cast<unsigned>(ymd.month())) - 1;
      if (unit == 'y') {
        y += n;
      } else {
        m0 += n;
      }
      // Month overflow carries into the year: month index 10 plus 14 months gives 24, so y grows
      // by 2 and m0 becomes 0.
      y += m0 / 12;
      m0 %= 12;
      // A day past the end of the target month runs into the next one
      // (Jan 31 + 1M is Mar 2 or 3), as calendar addition usually does.
      target_days = DaysFromCivil(y, m0 + 1, static_cast<unsigned>(ymd.day()));
      break;
    }
  }
  int64_t out = 0;
  if (__builtin_mul_overflow(target_days - now_days, kDay, &out)) return invalid();
  return nanoseconds(out);
}

}  // namespace vbq::sql
