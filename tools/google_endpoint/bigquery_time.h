// Civil time arithmetic for the local endpoint's BigQuery functions:
// timestamps are int64 microseconds since the epoch, in UTC.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vbq::google_endpoint::bq {

// A broken-down UTC time as ToCivil fills it: month 1–12, day 1–31, micros 0–999999.
struct Civil {
  int64_t year = 1970;
  int64_t month = 1, day = 1, hour = 0, minute = 0, second = 0, micros = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
inline int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts January and February in the previous year so the leap day falls at the end of a
  // March-based year; for example, 2024-02-29 is computed with y = 2023.
  y -= m <= 2;
  // Divides into 400-year eras with floor division, so negative years land in the era below rather
  // than rounding toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Gives the day of a year that starts on March 1: March 1 gives (153*0+2)/5 = 0, and February 1
  // gives (153*11+2)/5 = 337.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097 + 135080 =
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

inline Civil ToCivil(int64_t micros) {
  // Splits the value into whole days and a remainder; the fix-up below makes this floor division,
  // so -1 µs gives day -1, remainder 86399999999, which is 1969-12-31 23:59:59.999999.
  int64_t days = micros / 86'400'000'000;
  int64_t rem = micros % 86'400'000'000;
  if (rem < 0) {
    rem += 86'400'000'000;
    --days;
  }
  // Inverts DaysFromCivil: the shift and era split match it, and yoe strips the leap days inside
  // the era before dividing by 365.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into a January-based one; January and February belong to the
  // following civil year, hence the +1.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = rem / 3'600'000'000;
  c.minute = rem / 60'000'000 % 60;
  c.second = rem / 1'000'000 % 60;
  c.micros = rem % 1'000'000;
  return c;
}

// Accepts years 1–9999 only and uses the Gregorian leap rule: 2000-02-29 is valid and 1900-02-29
// is not.
inline bool ValidDate(int64_t y, int64_t m, int64_t d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

inline std::string FormatDate(int64_t y, int64_t m, int64_t d) { return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d); }

namespace detail {
// Reads up to max_digits digits (at least one) at s[i].
inline std::optional<int64_t> Digits(std::string_view s, size_t& i, size_t min_digits, size_t max_digits) {
  // Takes digits greedily up to max_digits and stops at the first non-digit; i stays past any
  // digits read, even when too few were found and nullopt is returned.
  int64_t v = 0;
  size_t n = 0;
  while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    ++n;
  }
  if (n < min_digits) return std::nullopt;
  return v;
}
}  // namespace detail

// "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM[:SS[.ffffff]]",
// and a zone: "Z", "UTC", "+HH[:MM]" or "-HH[:MM]" (none means UTC).
inline std::optional<int64_t> ParseTimestamp(std::string_view s) {
  using detail::Digits;
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Trailing spaces were trimmed just above, so "2024-01-01 " still parses; the year must be
  // exactly four digits.
  size_t i = 0;
  auto y = Digits(s, i, 4, 4);
  if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto mo = Digits(s, i, 1, 2);
  if (!mo || i >= s.size() || s[i++] != '-') return std::nullopt;
  auto d = Digits(s, i, 1, 2);
  if (!d || !ValidDate(*y, *mo, *d)) return std::nullopt;
  int64_t micros = DaysFromCivil(*y, *mo, *d) * 86'400'000'000;
  // A bare date means midnight UTC.
  if (i == s.size()) return micros;
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
  ++i;
  auto h = Digits(s, i, 1, 2);
  if (!h || *h > 23 || i >= s.size() || s[i++] != ':') return std::nullopt;
  auto mi = Digits(s, i, 1, 2);
  if (!mi || *mi > 59) return std::nullopt;
  int64_t sec = 0, frac = 0;
  if (i < s.size() && s[i] == ':') {
    ++i;
    auto sc = Digits(s, i, 1, 2);
    if (!sc || *sc > 59) return std::nullopt;
    sec = *sc;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      // Scales the fraction to microseconds: ".5" becomes 500000, and nine digits ".123456789" are
      // cut to 123456.
      auto f = Digits(s, i, 1, 9);
      if (!f) return std::nullopt;
      frac = *f;
      for (size_t n = i - start; n < 6; ++n) frac *= 10;
      for (size_t n = i - start; n > 6; --n) frac /= 10;
    }
  }
  micros += ((*h * 60 + *mi) * 60 + sec) * 1'000'000 + frac;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size()) return micros;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z" || zone == "UTC") return micros;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  int sign = zone[0] == '-' ? -1 : 1;
  size_t j = 1;
  auto zh = Digits(zone, j, 1, 2);
  int64_t zm = 0;
  if (!zh) return std::nullopt;
  if (j < zone.size() && zone[j] == ':') {
    ++j;
    auto m = Digits(zone, j, 2, 2);
    if (!m) return std::nullopt;
    zm = *m;
  }
  // Anything left after the offset, such as "+05:00x", rejects the whole string.
  if (j != zone.size()) return std::nullopt;
  // Subtracts the offset to reach UTC: "10:00+02:00" gives 08:00Z, and for "-05" the sign adds
  // five hours.
  return micros - sign * (*zh * 60 + zm) * 60'000'000;
}

// PARSE_DATE with the elements %Y, %m, %d (and %F); numbers may lack
// leading zeros, as GoogleSQL accepts.
inline std::optional<std::string> ParseDateFormat(std::string_view format, std::string_view text) {
  using detail::Digits;
  // Fields the format does not name keep these defaults, so format "%Y" with text "2024" gives
  // "2024-01-01".
  int64_t y = 1970, m = 1, d = 1;
  size_t i = 0;
  for (size_t f = 0; f < format.size(); ++f) {
    if (format[f] == '%' && f + 1 < format.size()) {
      char e = format[++f];
      std::optional<int64_t> v;
      if (e == 'Y') {
        v = Digits(text, i, 1, 4);
        if (v) y = *v;
      } else if (e == 'm') {
        v = Digits(text, i, 1, 2);
        if (v) m = *v;
      } else if (e == 'd') {
        v = Digits(text, i, 1, 2);
        if (v) d = *v;
      } else if (e == 'F') {
        auto yy = Digits(text, i, 1, 4);
        if (!yy || i >= text.size() || text[i++] != '-') return std::nullopt;
        auto mm = Digits(text, i, 1, 2);
        if (!mm || i >= text.size() || text[i++] != '-') return std::nullopt;
        v = Digits(text, i, 1, 2);
        if (v) {
          y = *yy;
          m = *mm;
          d = *v;
        }
      }
      // An element letter other than Y, m, d or F leaves v empty, so it rejects the text.
      if (!v) return std::nullopt;
    } else {
      // Characters outside "%" elements, including a "%" that ends the format, must match the text
      // exactly.
      if (i >= text.size() || text[i] != format[f]) return std::nullopt;
      ++i;
    }
  }
  // All of the text must be consumed; format "%Y-%m-%d" with "2024-2-5" gives "2024-02-05".
  if (i != text.size() || !ValidDate(y, m, d)) return std::nullopt;
  return FormatDate(y, m, d);
}

}  // namespace vbq::google_endpoint::bq
