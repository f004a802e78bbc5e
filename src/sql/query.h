// The SQL query model: the query editor's JSON decoded into one record,
// completed with the timing of the host's query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "frame/timeseries.h"
#include "model/model.h"

namespace vbq::sql {

// The shape of a query's result.
enum class FormatQueryOption : uint32_t {
  kTimeSeries = 0,
  kTable = 1,
  kLogs = 2,
  kTrace = 3,
  kMulti = 4,
};

// A number 0..4 (null is 0), or one of the names after trimming and
// lower-casing: "timeseries" or "", "table", "logs", "traces", "multi".
Result<FormatQueryOption> ParseFormatQueryOption(const json::Json& value);

struct Query {
  std::string raw_sql;                                        // "rawSql"
  FormatQueryOption format = FormatQueryOption::kTimeSeries;  // "format"
  std::optional<std::string> connection_args;                 // "connectionArgs", raw JSON
  std::string ref_id;
  std::chrono::nanoseconds interval{};
  model::TimeRange time_range;
  int64_t max_data_points = 0;
  std::optional<frame::FillMissing> fill_missing;  // "fillMode"
  std::string schema;                              // "schema"
  std::string table;                               // "table"
  std::string column;                              // "column"

  // A copy with RawSQL replaced.
  Query WithSQL(std::string sql) const;
  // The query's JSON form (format as its number; empty members left out).
  Result<std::string> ToJSON() const;
};

// The sentinel of query decoding failures.
extern const Error kErrUnmarshalQuery;

// Decodes the query JSON of a host query; failures are downstream.
Result<Query> GetQuery(const model::DataQuery& query);

// The framework flavour: failures are wrapped again as plugin errors; with
// forward_headers the request's headers are folded into the connection
// arguments under "vantora-http-headers".
Result<Query> GetQuery(const model::DataQuery& query, const model::HTTPHeader& headers, bool forward_headers);

// Adds the encoded headers to connection arguments: appended in place when
// the arguments are an object without the key, else decoded, set and
// encoded again. Leaves them unchanged (with a warning) when that fails.
void ApplyHeaders(Query& query, const model::HTTPHeader& headers);

// Connection arguments without the headers ApplyHeaders folds in (unchanged
// when they hold none or are not an object).
std::string WithoutForwardedHeaders(const std::string& args);

// The forwarded headers of the request whose query runs under ctx (set by
// the framework when it forwards headers). Drivers read them when a
// statement runs, so that one handle serves requests with any headers.
Context WithQueryHeaders(const Context& ctx, model::HTTPHeader headers);
const model::HTTPHeader* QueryHeadersFromContext(const Context& ctx);

}  // namespace vbq::sql
