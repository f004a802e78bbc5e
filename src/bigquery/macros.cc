/*
 * Builds BigQuery's macro table once, on top of the engine's defaults, and expands a query's raw
 * SQL with it. Macros() replaces timeFrom, timeTo, timeGroup and interval, and makes column and
 * table fail. MacroContext copies the query's time range, interval, table and column into what
 * each macro sees. Interpolate runs the engine with BigQuery's comment style, and
 * InterpolateMacros marks its failures downstream.
 */
#include "bigquery/macros.h"

#include <charconv>

#include "base/strings.h"
#include "model/error_source.h"
#include "sql/interval.h"
#include "sql/legacy_macros.h"  // kErrUnexpectedNumberOfArguments

namespace vbq::bigquery {

const Error kErrTimeGroupArguments = Error::New("macro $__timeGroup needs time column and interval");

namespace {

// Empty or all-whitespace input gives an empty view; otherwise the result is the span from the
// first to the last non-space character.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

sql::MacroMap BuildMacros() {
  sql::MacroMap m = sql::DefaultMacros();
  m["timeFrom"] = [](const sql::QueryContext& ctx, const std::vector<std::string>& args) {
    return TimeBoundary("$__timeFrom", ">=", ctx.time_range.from, args);
  };
  m["timeTo"] = [](const sql::QueryContext& ctx, const std::vector<std::string>& args) {
    return TimeBoundary("$__timeTo", "<=", ctx.time_range.to, args);
  };
  m["timeGroup"] = MacroTimeGroup;
  m["interval"] = [](const sql::QueryContext& ctx, const std::vector<std::string>&) -> Result<std::string> {
    return sql::FormatInterval(ctx.interval);
  };
  // Set here so these names fail instead of expanding through the default table's definition.
  m["column"] = [](const sql::QueryContext&, const std::vector<std::string>&) -> Result<std::string> {
    return Failf("$__column macro is not supported");
  };
  m["table"] = [](const sql::QueryContext&, const std::vector<std::string>&) -> Result<std::string> {
    return Failf("$__table macro is not supported");
  };
  return m;
}

}  // namespace

const sql::MacroMap& Macros() {
  // A function-local static built on first use; C++ makes that initialisation happen once, even
  // under concurrent calls.
  static const sql::MacroMap macros = BuildMacros();
  return macros;
}

sql::QueryContext MacroContext(const sql::Query& query) {
  sql::QueryContext ctx;
  ctx.time_range = query.time_range;
  ctx.interval = query.interval;
  // Fractions of a millisecond are truncated.
  ctx.interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(query.interval).count();
  ctx.table = query.table;
  ctx.column = query.column;
  return ctx;
}

Result<std::string> TimeBoundary(std::string_view name, std::string_view op, model::TimePoint instant,
                                 const std::vector<std::string>& args) {
  const std::string t = sql::FormatMacroTime(instant);
  // No argument, or the single empty one that "$__timeFrom()" gives, yields a bare TIMESTAMP
  // literal; with "ts" the result becomes ts >= '<time>'.
  if (args.empty() || (args.size() == 1 && args[0].empty())) return fmt::format("TIMESTAMP('{}')", t);
  if (args.size() == 1) return fmt::format("{} {} '{}'", args[0], op, t);
  return Failf("{}: {} accepts at most 1 argument (column name), received {}", sql::kErrUnexpectedNumberOfArguments,
               name, args.size());
}

Result<std::string> MacroTimeGroup(const sql::QueryContext&, const std::vector<std::string>& args) {
  // Arguments past the second are ignored.
  if (args.size() < 2) return Failf("{}: expected 2 arguments, received {}", kErrTimeGroupArguments, args.size());
  const std::string& column = args[0];
  if (column.empty()) return Failf("the first parameter(time column) for $__timeGroup macro cannot be empty");
  // Any run of quote characters is stripped from both ends, so '1h' and "1h" both read as 1h.
  std::string_view interval = args[1];
  while (!interval.empty() && (interval.front() == '\'' || interval.front() == '"')) interval.remove_prefix(1);
  while (!interval.empty() && (interval.back() == '\'' || interval.back() == '"')) interval.remove_suffix(1);
  if (interval.empty()) return Failf("the second parameter(interval) for $__timeGroup macro cannot be empty");

  // Only an upper-case M selects months. "M" alone means one month, and the count must be digits
  // only, so "-2M" and "0M" fail.
  if (interval.back() == 'M') {
    const std::string_view count = TrimSpace(interval.substr(0, interval.size() - 1));
    int64_t months = 1;
    if (!count.empty()) {
      const bool digits = count.find_first_not_of("0123456789") == std::string_view::npos;
      if (!digits || !TryParseInt(count, &months) || months <= 0) {
        return Failf("error parsing interval {}", interval);
      }
    }
    if (months == 1) {
      return fmt::format(
          "TIMESTAMP((PARSE_DATE(\"%Y-%m-%d\",CONCAT( CAST((EXTRACT(YEAR FROM {0})) AS STRING),'-',"
          "CAST((EXTRACT(MONTH FROM {0})) AS STRING),'-','01'))))",
          column);
    }
    // For 3M, a row in month 5 goes to FLOOR(4 / 3) * 3 + 1 = month 4, the first month of its
    // three-month group.
    return fmt::format(
        "TIMESTAMP(DATE(EXTRACT(YEAR FROM {0}), CAST(FLOOR((EXTRACT(MONTH FROM {0}) - 1) / {1}) * {1} + 1 AS INT64), "
        "1))",
        column, months);
  }

  auto d = sql::ParseInterval(interval);
  if (!d) return Failf("error parsing interval {}", interval);
  // Buckets are whole milliseconds from the Unix epoch; an interval read as five minutes gives
  // 300000, so each row is floored to a multiple of 300000 ms.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
  return fmt::format("TIMESTAMP_MILLIS(DIV(UNIX_MILLIS({0}), {1}) * {1})", column, ms);
}

std::pair<std::string, Error> Interpolate(const sql::Query& query) {
  static const sql::MacroOptions options = sql::WithComments(kCommentStyle);
  return sql::Interpolate(query.raw_sql, Macros(), options, MacroContext(query));
}

std::pair<std::string, Error> InterpolateMacros(const Context&, const sql::Query& query, std::string_view) {
  auto [sql, err] = Interpolate(query);
  // Interpolate hands back the input SQL along with its error; the SQL is kept, and the error is
  // only tagged downstream.
  if (!err.ok()) err = model::DownstreamError(std::move(err));
  return {std::move(sql), std::move(err)};
}

}  // namespace vbq::bigquery
