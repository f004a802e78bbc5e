// The BigQuery macros: the engine's default table overlaid by BigQuery's
// own timeFrom, timeTo, timeGroup and interval, with column and table
// refused, over BigQuery's comment and quoting rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sql/macro_engine.h"
#include "sql/query.h"

namespace vbq::bigquery {

// "--", "#" and /* */ comments, backtick identifiers, backslash escapes.
inline constexpr sql::CommentStyle kCommentStyle = sql::kDashComments | sql::kBlockComments | sql::kHashComments |
                                                   sql::kBacktickQuoting | sql::kBackslashEscapes;  // 0xa7

// Wrapped by "expected 2 arguments" failures of $__timeGroup.
extern const Error kErrTimeGroupArguments;

// The macro table, built once.
const sql::MacroMap& Macros();

// The context macros see for a query.
sql::QueryContext MacroContext(const sql::Query& query);

// "TIMESTAMP('<instant>')" without a column, "<column> <op> '<instant>'"
// with one.
Result<std::string> TimeBoundary(std::string_view name, std::string_view op, model::TimePoint instant,
                                 const std::vector<std::string>& args);

// $__timeGroup(column, interval): month buckets for "M" intervals, else
// millisecond buckets.
Result<std::string> MacroTimeGroup(const sql::QueryContext& ctx, const std::vector<std::string>& args);

// Expands the macros of the query's raw SQL (the input SQL comes back with
// any error).
std::pair<std::string, Error> Interpolate(const sql::Query& query);

// The framework's interpolator: Interpolate with failures marked downstream.
std::pair<std::string, Error> InterpolateMacros(const Context& ctx, const sql::Query& query,
                                                std::string_view connection_args);

}  // namespace vbq::bigquery
