// The pattern-based macro expansion behind the framework's built-in
// interpolator: "$__name" with optional parenthesised arguments, replaced
// by the handler of the merged macro table (defaults overlaid by the
// driver's).
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "sql/driver.h"
#include "sql/query.h"

namespace vbq::sql {

extern const Error kErrUnexpectedNumberOfArguments;  // "unexpected number of arguments"
extern const Error kErrMissingCloseBracket;          // "failed to parse macro arguments (missing close bracket?)"

// interval, interval_ms, timeFilter, timeFrom, timeTo, timeGroup, table, column.
const sql::Macros& DefaultLegacyMacros();

// The expanded text; on failure the text expanded so far and the error.
std::pair<std::string, Error> Interpolate(const Query& query, const sql::Macros& macros);

}  // namespace vbq::sql
