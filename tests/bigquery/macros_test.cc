/*
 * Tests BigQuery macro expansion. Interpolate takes a sql::Query built by MakeQuery, which fixes
 * the time range, interval, table and column, and returns the expanded text together with an
 * error. RunCases checks the expansion, or on error checks the error text and that the SQL comes
 * back unchanged. The cases cover time bounds and filters, grouping by fixed and calendar
 * intervals, interval formatting, the refused table and column macros, macros in comments and
 * quotes, UTC output, far-off instants, the error sources set by the InterpolateMacros hook, and
 * the shared macro table.
 */
#include "bigquery/macros.h"

#include <gtest/gtest.h>

#include "model/error_source.h"
#include "sql/interpolator.h"
#include "sql/legacy_macros.h"

namespace vbq::bigquery {
namespace {

using namespace std::chrono_literals;

// Builds a UTC instant from calendar parts; h, mi and s default to midnight.
model::TimePoint At(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return model::TimePoint(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

sql::Query MakeQuery(std::string raw, std::chrono::nanoseconds interval = 90s) {
  sql::Query q;
  q.raw_sql = std::move(raw);
  // The from bound carries 789ms, and the expected texts such as '2024-01-02T03:04:05Z' show the
  // fraction is dropped.
  q.time_range = {At(2024, 1, 2, 3, 4, 5) + 789ms, At(2024, 1, 3)};
  q.interval = interval;
  q.table = "events";  // named by the editor: still refused by $__table
  q.column = "ts";
  return q;
}

// {0} appears twice, so one bucket size in milliseconds fills both places; kMillis goes through
// fmt::runtime because it is a pointer and not a literal at the call.
constexpr const char* kMillis = "TIMESTAMP_MILLIS(DIV(UNIX_MILLIS(ts), {0}) * {0})";
// Expected one-month grouping, which truncates ts to the first day of its month.
constexpr const char* kOneMonth =
    "TIMESTAMP((PARSE_DATE(\"%Y-%m-%d\",CONCAT( CAST((EXTRACT(YEAR FROM ts)) AS STRING),'-',CAST((EXTRACT(MONTH "
    "FROM ts)) AS STRING),'-','01'))))";

std::string Millis(int64_t ms) { return fmt::format(fmt::runtime(kMillis), ms); }
std::string Spaces(size_t n) { return std::string(n, ' '); }

struct Case {
  std::string sql;
  std::string want;  // expansion, or the error text when err is set
  bool err = false;
};

// On error the returned text must be the input SQL unchanged.
void RunCases(const std::vector<Case>& cases, std::chrono::nanoseconds interval = 90s) {
  for (const auto& c : cases) {
    auto [out, err] = Interpolate(MakeQuery(c.sql, interval));
    if (c.err) {
      ASSERT_FALSE(err.ok()) << c.sql << " gave " << out;
      EXPECT_EQ(err.str(), c.want) << c.sql;
      EXPECT_EQ(out, c.sql);
    } else {
      ASSERT_TRUE(err.ok()) << c.sql << ": " << err.str();
      EXPECT_EQ(out, c.want) << c.sql;
    }
  }
}

TEST(BigQueryMacrosTest, TimeBoundsAndFilter) {
  RunCases({
      {"$__timeFrom", "TIMESTAMP('2024-01-02T03:04:05Z')"},
      {"$__timeFrom()", "TIMESTAMP('2024-01-02T03:04:05Z')"},
      {"$__timeFrom(ts)", "ts >= '2024-01-02T03:04:05Z'"},
      {"$__timeTo()", "TIMESTAMP('2024-01-03T00:00:00Z')"},
      {"$__timeTo(t.ts)", "t.ts <= '2024-01-03T00:00:00Z'"},
      {"WHERE $__timeFilter(ts)", "WHERE ts >= '2024-01-02T03:04:05Z' AND ts <= '2024-01-03T00:00:00Z'"},
      {"$__timeTo(a, b)",
       "macro $__timeTo(a, b): unexpected number of arguments: $__timeTo accepts at most 1 argument (column "
       "name), received 2",
       true},
      {"$__timeFrom(a,b,c)",
       "macro $__timeFrom(a, b, c): unexpected number of arguments: $__timeFrom accepts at most 1 argument "
       "(column name), received 3",
       true},
      {"$__timeFilter()", "macro $__timeFilter(): $__timeFilter requires exactly 1 argument (column name), got 0",
       true},
  });
}

TEST(BigQueryMacrosTest, TimeGroup) {
  // 1h30m sums to 5,400,000 ms; sub-millisecond parts are truncated, so 1500us gives 1 and 500us
  // gives 0; M alone, 1M and '01M' give the month form, 3M groups into quarters, and 0M, -1M or a
  // non-numeric count fail to parse.
  RunCases({
      {"$__timeGroup(ts, 5m)", Millis(300'000)},
      {"$__timeGroup(ts, '1h')", Millis(3'600'000)},
      {"$__timeGroup(ts, \"1h\")", Millis(3'600'000)},
      {"$__timeGroup(ts,1h30m)", Millis(5'400'000)},
      {"$__timeGroup(ts, 1w)", Millis(604'800'000)},
      {"$__timeGroup(ts, 1d)", Millis(86'400'000)},
      {"$__timeGroup(ts, 1h, 0)", Millis(3'600'000)},  // extra arguments ignored
      {"$__timeGroup(ts, 1500us)", Millis(1)},         // whole milliseconds, truncated
      {"$__timeGroup(ts, 500us)", Millis(0)},          // BigQuery refuses the division by zero
      {"$__timeGroup(ts, 1M)", kOneMonth},
      {"$__timeGroup(ts, M)", kOneMonth},
      {"$__timeGroup(ts, '01M')", kOneMonth},
      {"$__timeGroup(ts, 3M)",
       "TIMESTAMP(DATE(EXTRACT(YEAR FROM ts), CAST(FLOOR((EXTRACT(MONTH FROM ts) - 1) / 3) * 3 + 1 AS INT64), 1))"},
      {"$__timeGroup(ts, 0M)", "macro $__timeGroup(ts, 0M): error parsing interval 0M", true},
      {"$__timeGroup(ts, xM)", "macro $__timeGroup(ts, xM): error parsing interval xM", true},
      {"$__timeGroup(ts, -1M)", "macro $__timeGroup(ts, -1M): error parsing interval -1M", true},
      {"$__timeGroup(ts, 5x)", "macro $__timeGroup(ts, 5x): error parsing interval 5x", true},
      {"$__timeGroup(ts, 1m)", Millis(60'000)},  // lower-case m is minutes
      {"$__timeGroup(ts)",
       "macro $__timeGroup(ts): macro $__timeGroup needs time column and interval: expected 2 arguments, "
       "received 1",
       true},
      {"$__timeGroup",
       "macro $__timeGroup(): macro $__timeGroup needs time column and interval: expected 2 arguments, "
       "received 0",
       true},
      {"$__timeGroup(, 5m)",
       "macro $__timeGroup(, 5m): the first parameter(time column) for $__timeGroup macro cannot be empty", true},
      {"$__timeGroup(ts, '')",
       "macro $__timeGroup(ts, ''): the second parameter(interval) for $__timeGroup macro cannot be empty", true},
      {"$__timeGroup(ts, )",
       "macro $__timeGroup(ts, ): the second parameter(interval) for $__timeGroup macro cannot be empty", true},
  });
}

// A year counted from the current date lasts 365 or 366 days, so either bucket is accepted.
TEST(BigQueryMacrosTest, TimeGroupCalendarUnitsCountFromNow) {
  auto [out, err] = Interpolate(MakeQuery("$__timeGroup(ts, 1y)"));
  ASSERT_TRUE(err.ok()) << err.str();
  EXPECT_TRUE(out == Millis(365 * 86'400'000LL) || out == Millis(366 * 86'400'000LL)) << out;
}

TEST(BigQueryMacrosTest, IntervalsTableAndColumn) {
  // With a 90s interval, $__interval shows 1m while $__interval_ms keeps 90000, and arguments to
  // $__interval are ignored.
  RunCases({{"$__interval", "1m"}, {"$__interval(ignored)", "1m"}, {"$__interval_ms", "90000"}}, 90s);
  RunCases({{"$__interval", "1y"}}, std::chrono::days(400));
  // Below a millisecond $__interval shows 1ms while $__interval_ms truncates to 0; 1999us
  // truncates to 1.
  RunCases({{"$__interval $__interval_ms", "1ms 0"}}, 500us);
  RunCases({{"$__interval_ms", "1"}}, 1999us);
  RunCases({
      {"SELECT $__column", "macro $__column(): $__column macro is not supported", true},
      {"SELECT * FROM $__table", "macro $__table(): $__table macro is not supported", true},
  });
}

TEST(BigQueryMacrosTest, CommentsQuotesAndAnnotations) {
  RunCases({
      {"SELECT 1 -- keep\n# and this\n/* too */", "SELECT 1 -- keep\n# and this\n/* too */"},
      {"SELECT 1 -- only $__timeFilter(x)\n# here\n/* too */",
       "SELECT 1 " + Spaces(24) + "\n" + Spaces(6) + "\n" + Spaces(9)},
      {"SELECT $__interval -- $__timeFilter(x)\nFROM t # $__column\n",
       "SELECT 1m " + Spaces(19) + "\nFROM t " + Spaces(11) + "\n"},
      {"SELECT * FROM `p.d.t--x` WHERE $__timeFilter(ts)",
       "SELECT * FROM `p.d.t--x` WHERE ts >= '2024-01-02T03:04:05Z' AND ts <= '2024-01-03T00:00:00Z'"},
      {"WHERE s = 'it\\'s -- $__interval' AND x = $__interval_ms # c",
       "WHERE s = 'it\\'s -- 1m' AND x = 90000" + Spaces(4)},
      {"SELECT $__timeFrom() /*controller='q',route='%2Fapi'*/;\n",
       "SELECT TIMESTAMP('2024-01-02T03:04:05Z') /*controller='q',route='%2Fapi'*/;\n"},
      {"SELECT $__interval // not a comment here", "SELECT 1m // not a comment here"},
      {"SELECT $__interval $$ -- x $$", "SELECT 1m $$" + Spaces(8)},
  });
}

TEST(BigQueryMacrosTest, RangeInAnotherZoneIsWrittenInUTC) {
  // 05:04:05 at +02:00 is 03:04:05 UTC; instants carry no zone once parsed.
  const auto local = std::chrono::local_days(std::chrono::year(2024) / 1 / 2) + 5h + 4min + 5s;
  // Subtracting the 2h offset from the local reading gives the UTC instant 03:04:05.
  const model::TimePoint from(local.time_since_epoch() - 2h);
  sql::Query q = MakeQuery("$__timeFrom(ts)");
  q.time_range.from = from;
  auto [out, err] = Interpolate(q);
  ASSERT_TRUE(err.ok()) << err.str();
  EXPECT_EQ(out, "ts >= '2024-01-02T03:04:05Z'");
}

TEST(BigQueryMacrosTest, RangesFarFromNowKeepTheirInstants) {
  // As the host sends them: epoch milliseconds, here from 1753 to 3000 and
  // the last instant BigQuery accepts.
  struct Case {
    int64_t from_ms, to_ms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-6'847'804'800'000, 32'503'680'000'000, "ts >= '1753-01-01T00:00:00Z' AND ts <= '3000-01-01T00:00:00Z'"},
      {-62'135'596'800'000, 253'402'300'799'999, "ts >= '0001-01-01T00:00:00Z' AND ts <= '9999-12-31T23:59:59Z'"},
  };
  for (const auto& c : cases) {
    sql::Query q = MakeQuery("$__timeFilter(ts)");
    // Negative epoch milliseconds reach back before 1970; the 23:59:59.999 bound loses its
    // milliseconds in the output.
    q.time_range = {model::FromEpochMillis(c.from_ms), model::FromEpochMillis(c.to_ms)};
    auto [out, err] = Interpolate(q);
    ASSERT_TRUE(err.ok()) << err.str();
    EXPECT_EQ(out, c.want);
  }
  // Beyond any time BigQuery accepts, the text still says so (BigQuery then
  // refuses it) instead of wrapping around to a plausible date.
  sql::Query q = MakeQuery("$__timeTo(ts)");
  q.time_range.to = model::FromEpochMillis(std::numeric_limits<int64_t>::max());
  auto [out, err] = Interpolate(q);
  ASSERT_TRUE(err.ok()) << err.str();
  // Only the start of the text is checked for the largest millisecond count.
  EXPECT_TRUE(out.starts_with("ts <= '21")) << out;
}

TEST(BigQueryMacrosTest, InterpolateMacrosMarksFailuresDownstream) {
  const sql::Query bad = MakeQuery("SELECT $__timeGroup(ts)");
  // On failure the raw SQL comes back unchanged, with an error marked downstream that still
  // matches kErrTimeGroupArguments.
  auto [text, err] = InterpolateMacros(Context::Background(), bad, "{}");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(text, bad.raw_sql);
  EXPECT_TRUE(model::HasSource(err, model::kSourceDownstream));
  EXPECT_TRUE(Is(err, kErrTimeGroupArguments));

  auto [bounds, bounds_err] = InterpolateMacros(Context::Background(), MakeQuery("$__timeTo(a, b)"), "");
  // Argument-count errors keep the identity of the shared sql error.
  EXPECT_TRUE(Is(bounds_err, sql::kErrUnexpectedNumberOfArguments));

  auto [ok, ok_err] = InterpolateMacros(Context::Background(), MakeQuery("SELECT $__interval"), "");
  EXPECT_TRUE(ok_err.ok());
  EXPECT_EQ(ok, "SELECT 1m");

  // Assigning to sql::Interpolator checks at compile time that the signature fits.
  const sql::Interpolator hook = InterpolateMacros;  // fits the framework's hook
  EXPECT_EQ(hook(Context::Background(), MakeQuery("$__interval_ms"), "").first, "90000");
}

TEST(BigQueryMacrosTest, TableIsBuiltOnceFromTheDefaults) {
  // Macros() hands back the same object on each call.
  EXPECT_EQ(&Macros(), &Macros());
  for (const char* name :
       {"interval", "interval_ms", "timeFrom", "timeTo", "timeFilter", "timeGroup", "table", "column"}) {
    EXPECT_TRUE(Macros().contains(name)) << name;
  }
  // The table holds exactly the eight names above and no others.
  EXPECT_EQ(Macros().size(), 8u);
}

}  // namespace
}  // namespace vbq::bigquery
