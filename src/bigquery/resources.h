// What the query editor asks a BigQuery data source through resource
// calls: the default project, projects, datasets, tables, columns, a
// table's schema and a dry-run validation. This file holds the request and
// response records, their JSON forms, and the answer and error helpers the
// routes share; the routes themselves are registered by the data source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "bigquery/rest/client.h"
#include "model/model.h"
#include "resource/response_writer.h"
#include "sql/query.h"

namespace vbq::bigquery {

// ---- Requests --------------------------------------------------------------

struct DatasetsArgs {
  std::string project;
  std::string location;
};

struct TableSchemaArgs {
  std::string project;
  std::string location;
  std::string dataset;
  std::string table;
};

struct ValidateQueryArgs {
  std::string project;
  std::string location;
  sql::Query query;
  model::TimeRange range;
};

struct ProjectsArgs {
  std::string datasource_uid;
};

// Each decodes a whole request body (keys matched ignoring case, texts only
// where texts are expected).
Error UnmarshalBody(const std::optional<std::string>& body, DatasetsArgs* out);
Error UnmarshalBody(const std::optional<std::string>& body, TableSchemaArgs* out);
Error UnmarshalBody(const std::optional<std::string>& body, ValidateQueryArgs* out);
Error UnmarshalBody(const std::optional<std::string>& body, ProjectsArgs* out);

// ---- Responses -------------------------------------------------------------

struct Project {
  std::string project_id;
  std::string display_name;
  bool operator==(const Project&) const = default;
};

struct TableFieldSchema {
  std::string name;
  std::string description;
  std::string type;
  bool repeated = false;
  std::vector<TableFieldSchema> schema;
};

struct TimePartitioning {
  std::string type;
  int64_t expiration_ns = 0;
  std::string field;
  bool require_partition_filter = false;
};

struct RangePartitioning {
  std::string field;
  struct Range {
    int64_t start = 0, end = 0, interval = 0;
  };
  std::optional<Range> range;
};

struct TableMetadataResponse {
  std::vector<TableFieldSchema> schema;
  TimePartitioning time_partitioning;
  RangePartitioning range_partitioning;
  bool require_partition_filter = false;
};

struct ValidateQueryResponse {
  bool is_valid = false;
  bool is_error = false;
  std::string error;
  std::string query;
  // The dry run's job: answered as "statistics" (null without one), and
  // what the dataset check reads.
  std::optional<rest::Job> job;
};

struct ErrorResponse {
  std::string error;
  std::string message;
  int code = 0;
  std::string source;
};

json::Json ToJSON(const Project& p);
json::Json ToJSON(const std::vector<Project>& projects);
json::Json ToJSON(const TableFieldSchema& f);
json::Json ToJSON(const TableMetadataResponse& t);
json::Json ToJSON(const ValidateQueryResponse& v);
json::Json ToJSON(const ErrorResponse& e);
json::Json ToJSON(const std::vector<std::string>& names);

// The editor's view of a table: schema, partitioning and the filter flag.
TableMetadataResponse TableMetadataFrom(const rest::TableMetadata& md);

// A job's statistics the way validation answers them: "CreationTime",
// "StartTime", "EndTime" (RFC 3339, null when unset), "TotalBytesProcessed"
// and "Details" (the query statistics, null when the job has none); null
// when the job reported no statistics.
json::Json StatisticsJSON(const rest::JobStatistics& stats);

// Column names of a table for the editor. Nested fields are listed as
// "parent.child" after their parent. With orderable, only names that ORDER
// BY accepts are kept: GEOGRAPHY and RECORD leaves are left out, and a
// record's own name too (BigQuery cannot order by a STRUCT), while the
// scalar leaves of a non-repeated record are listed; nothing below a
// repeated record is (its leaves are array elements).
std::vector<std::string> ColumnsFromTableSchema(const rest::Schema& fields, bool orderable);

// ---- Answers and errors ----------------------------------------------------

// The pieces of an error answer.
struct HandledError {
  std::string error;
  std::string message;
  int code = 0;
  std::string source;
  int status = 0;
};

// Google API errors (found anywhere in the chain) keep their status; the
// status codes that point at this plugin's own request are marked
// "plugin", the rest "downstream". Anything else is a 500 without source.
HandledError HandleError(const Context& ctx, const Error& err, std::string_view context_text);

// 200 with the JSON of value, or 400 with the error (a Google API error as
// its JSON envelope, anything else as its text).
void SendResponse(const Context& ctx, const Result<json::Json>& value, resource::ResponseWriter& w);

// The ErrorResponse of HandleError under its status; nothing for no error.
void SendErrorResponse(const Context& ctx, const Error& err, std::string_view context_text,
                       resource::ResponseWriter& w);

void WriteResponse(const Context& ctx, resource::ResponseWriter& w, std::string_view bytes);

// The JSON text of the ErrorResponse that HandleError makes of err, as an
// error (how table and column listing report their failures).
Error ErrorAsResponse(const Context& ctx, const Error& err, std::string_view context_text);

}  // namespace vbq::bigquery
