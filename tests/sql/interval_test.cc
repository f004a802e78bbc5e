/*
 * Exercises the duration helpers in sql/interval.h: FormatDuration and FormatInterval render a
 * duration by its largest whole unit, and ParseDuration reads either a short count-and-unit form
 * or the conventional chained syntax. The short form gives weeks, days, months and years fixed
 * lengths. ParseInterval accepts the same input but measures months and years on the calendar from
 * a given instant, and its errors must carry the downstream source. Each test is table-driven, and
 * the input is echoed on failure.
 */
#include "sql/interval.h"

#include <gtest/gtest.h>

#include "model/error_source.h"

namespace vbq::sql {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::nanoseconds;

// Builds midnight of the given civil date plus h hours, so At(2024, 1, 31, 12) is noon on Jan 31
// 2024.
IntervalTime At(int y, unsigned m, unsigned d, int h = 0) {
  return IntervalTime(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(h);
}

TEST(FormatDurationTest, FirstUnitReachedByIntegerDivision) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "1ms"},        {999us, "1ms"},    {-5s, "1ms"},      {1ms, "1ms"},      {1500us, "1ms"}, {999ms, "999ms"},
      {1900ms, "1s"},      {59s, "59s"},      {90s, "1m"},       {3599s, "59m"},    {1h, "1h"},      {25h, "1d"},
      {days(364), "364d"}, {days(365), "1y"}, {days(400), "1y"}, {days(730), "2y"},
  };
  // Both formatters must agree on every case. Anything under a millisecond, including zero and
  // negatives, prints as 1ms, and each unit is truncated rather than rounded: 1900ms gives 1s and
  // 400 days gives 1y.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
    EXPECT_EQ(FormatInterval(c.in), c.want) << c.in.count();
  }
}

TEST(ParseDurationTest, ShortUnitsAndConventionalSyntax) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"2w", days(14)},
      {"1d", days(1)},
      {"3M", 3 * 2'629'800s},  // fixed 30.4375-day months
      {"1y", 31'557'600s},     // fixed 365.25-day years
      {"0d", 0ns},
      {"90s", 90s},    // digits + s: conventional
      {"10m", 10min},  // lower-case m is minutes
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1.5h", -90min},
      {"+5ms", 5ms},
      {"0", 0ns},
      {"5\xC2\xB5s", 5us},
      {"5us", 5us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  // The two int64 bounds must parse exactly, with no intermediate overflow on the way to
  // INT64_MIN.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().str();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, Failures) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"5", "missing unit in duration \"5\""},  // a lone digit
      {"h", "invalid duration \"h\""},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"-1d", "unknown unit \"d\" in duration \"-1d\""},  // signs only in the conventional syntax
      {"1.5d", "unknown unit \"d\" in duration \"1.5d\""},
      {"300000w", "duration \"300000w\" overflows"},
      {"99999999999999999999d", "invalid duration \"99999999999999999999d\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"1e3s", "unknown unit \"e\" in duration \"1e3s\""},
      {"1h-1m", "unknown unit \"h-\" in duration \"1h-1m\""},
      {"..s", "invalid duration \"..s\""},
  };
  // A count too big for int64 reports "invalid duration", while a count whose product with its
  // unit overflows reports "overflows": 300000 weeks is about 1.8e20ns, beyond INT64_MAX. The unit
  // text runs over non-digits, so "1h-1m" names "h-" as its unit.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().str(), c.want) << c.in;
  }
}

TEST(ParseIntervalTest, CalendarUnitsCountFromNow) {
  struct Case {
    IntervalTime now;
    const char* in;
    nanoseconds want;
  } cases[] = {
      {At(2024, 1, 31, 12), "1d", days(1)},   {At(2024, 1, 31, 12), "2w", days(14)},
      {At(2024, 1, 31, 12), "1M", days(31)},  // Feb 31 runs on to Mar 2 in a leap year
      {At(2023, 1, 31, 12), "1M", days(31)},  // ... and to Mar 3 otherwise
      {At(2024, 2, 10), "1M", days(29)},      {At(2023, 2, 10), "1M", days(28)},
      {At(2024, 4, 10), "1M", days(30)},      {At(2024, 1, 31, 12), "12M", days(366)},
      {At(2024, 1, 31, 12), "1y", days(366)}, {At(2024, 3, 1), "1y", days(365)},
      {At(2023, 3, 1), "1y", days(366)},      {At(2024, 1, 1), "0M", 0ns},
      {At(2024, 1, 1), "90s", 90s},           {At(2024, 1, 1), "1h30m", 90min},
      {At(2024, 1, 1), "10m", 10min},
  };
  // The expected value is the distance from now to now plus the interval. From Mar 1 2024, one
  // year ends on Mar 1 2025, which is 365 days. From Mar 1 2023 it spans Feb 29 2024, which is 366
  // days. Twelve months from Jan 31 2024 reach Jan 31 2025, also 366 days.
  for (const auto& c : cases) {
    auto got = ParseInterval(c.in, c.now);
    ASSERT_TRUE(got) << c.in << ": " << got.error().str();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
  // With no instant given, the current time is used, so only the 28 to 31 day range of any month
  // can be checked.
  auto month = ParseInterval("1M");  // the real clock
  ASSERT_TRUE(month);
  EXPECT_GE(*month, days(28));
  EXPECT_LE(*month, days(31));
}

TEST(ParseIntervalTest, FailuresAreDownstream) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "empty input"},
      {"5x", "unknown unit \"x\" in duration \"5x\""},
      {"-1d", "unknown unit \"d\" in duration \"-1d\""},
      {"M", "invalid duration \"M\""},
      {"99999999999999999999d", "invalid interval \"99999999999999999999d\""},
      {"1000000y", "invalid interval \"1000000y\""},  // past any instant
      {"2000000M", "invalid interval \"2000000M\""},
  };
  // Every failure must be tagged with the downstream source. The messages differ from
  // ParseDuration's: empty input has its own text, and huge counts are reported as an invalid
  // interval, including counts such as 1000000y that parse but push the resulting instant out of
  // range.
  for (const auto& c : cases) {
    auto got = ParseInterval(c.in, At(2024, 1, 1));
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().str(), c.want) << c.in;
    EXPECT_TRUE(model::HasSource(got.error(), model::kSourceDownstream)) << c.in;
  }
}

}  // namespace
}  // namespace vbq::sql
