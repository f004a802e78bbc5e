// The SQL engine behind the local endpoint's BigQuery routes: an in-memory
// SQLite database holding a sample dataset, a light rewrite of GoogleSQL
// into SQLite (table paths, string literals, EXTRACT, CAST type names,
// timestamp literals in comparisons), user functions for the BigQuery
// functions dashboards use, and the mapping of result values back to the
// BigQuery schema and REST cell encoding.
//
// User SQL runs read-only under an authorizer: no ATTACH, PRAGMA, writes or
// extension loading, and a step budget stops runaway queries.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

struct sqlite3;

namespace vbq::google_endpoint::bq {

// An error as BigQuery reports it: HTTP code, reason and message.
struct QueryError {
  int code = 400;
  std::string reason = "invalidQuery";
  std::string message;
};

struct TableRef {
  std::string project, dataset, table;
  bool operator==(const TableRef&) const = default;
};

struct TableInfo {
  std::string project;
  std::string dataset;
  std::string table;
  std::string description;
  json::Json schema;                        // TableSchema: {"fields": [...]}
  json::Json extra = json::Json::object();  // timePartitioning, rangePartitioning, clustering, requirePartitionFilter
  int64_t num_rows = 0;
  int64_t creation_ms = 1700000000000;
};

struct DatasetInfo {
  std::string project;
  std::string dataset;
  std::string description;
  json::Json labels = json::Json::object();
};

// A finished query: schema and rows in REST encoding, TIMESTAMP cells as
// int64 microseconds (the caller converts for the float form).
struct QueryResult {
  json::Json schema = json::Json::object();
  std::vector<json::Json> rows;  // each {"f": [...]}
  std::vector<TableRef> referenced;
  std::string statement_type = "SELECT";
  int64_t bytes_processed = 0;
  // As a dry run reports them: persistent functions, procedures and table
  // functions called (TableRef::table holds the routine id), and the
  // object a DDL statement creates, alters or drops (a dataset target has
  // no table).
  std::vector<TableRef> referenced_routines;
  std::optional<TableRef> ddl_target_table;
  std::optional<TableRef> ddl_target_dataset;
  std::optional<TableRef> ddl_target_routine;
  // A dry run that answers statistics without a result schema (statements
  // the SQLite engine does not run).
  bool no_schema = false;
};

// The statement type BigQuery reports for the text ("SELECT" for WITH,
// "SCRIPT" for BEGIN, DECLARE or more than one statement; CREATE_TABLE,
// DROP_SCHEMA, INSERT, LOAD_DATA, EXPORT_DATA, CALL and the rest of the
// documented types).
std::string StatementTypeOf(std::string_view sql);

// REST encodings shared with the routes.
std::string FormatFloat(double d);
// Seconds since the epoch the way BigQuery writes a TIMESTAMP cell without
// int64 mode ("1.7040672E9").
std::string FormatTimestampSeconds(int64_t micros);
// Rewrites every TIMESTAMP cell of the row (nested ones too) from int64
// microseconds to the float seconds form.
void TimestampCellsToFloat(const json::Json& fields, json::Json& row);

// The second project of the sample data.
inline constexpr std::string_view kPartnerProject = "partner-proj";

class Engine {
 public:
  // project: the project that owns the sample datasets. The sample data
  // also holds another project's datasets (kPartnerProject), readable by
  // their table paths as a shared dataset would be.
  static Result<std::unique_ptr<Engine>> Create(std::string project, bool sample_data);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& project() const { return project_; }

  // Runs sql (GoogleSQL) and returns the whole result. default_dataset
  // resolves unqualified table names. A dry run checks the statement and
  // derives the schema and statistics.
  std::expected<QueryResult, QueryError> Run(std::string_view sql, std::optional<TableRef> default_dataset,
                                             bool dry_run);

  // Catalogue lookups, per project.
  std::vector<DatasetInfo> Datasets(std::string_view project) const;
  std::vector<TableInfo> Tables(std::string_view project, std::string_view dataset) const;
  std::optional<TableInfo> Table(std::string_view project, std::string_view dataset, std::string_view table) const;
  bool HasDataset(std::string_view project, std::string_view dataset) const;

 private:
  explicit Engine(std::string project);
  Error LoadSampleData();
  Error Exec(std::string_view sql);
  // The SQLite table holding a BigQuery table.
  std::string SqliteTable(std::string_view project, std::string_view dataset, std::string_view table) const;
  const TableInfo* FindTable(std::string_view project, std::string_view dataset, std::string_view table) const;
  bool FindDataset(std::string_view project, std::string_view dataset) const;

  std::string project_;
  sqlite3* db_ = nullptr;
  bool authorize_ = false;  // user statements are being prepared
  mutable std::mutex mu_;
  std::vector<DatasetInfo> datasets_;
  std::vector<TableInfo> tables_;
};

}  // namespace vbq::google_endpoint::bq
