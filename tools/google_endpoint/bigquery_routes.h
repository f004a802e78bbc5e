// The BigQuery REST v2 side of the local endpoint: query jobs (insert,
// query, get, getQueryResults, cancel, dry runs), datasets.list,
// datasets.get, tables.list and tables.get, in Google's wire format.
//
// Datasets and tables are listed per project: the data project's own and
// those of "partner-proj", whose tables any caller may read by path but
// which Resource Manager lists only when configured to.
//
// Queries run on the SQL engine's sample data (bigquery_sql.h), unless a
// test scripted an answer for the exact query text, or the text is the
// synthetic marker ("SYNTHETIC 1000000"), which generates that many rows of
// six columns page by page without holding them.
//
//   auto bq = RegisterBigQueryRoutes(server, {.job_delay = 300ms});
//   (*bq)->Script("SELECT 1", {.schema = ..., .rows = ...});
//   (*bq)->Jobs();  // what was asked, with labels and location
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "google_endpoint/bigquery_sql.h"
#include "google_endpoint/server.h"

namespace vbq::google_endpoint {

struct BigQueryConfig {
  bool sample_data = true;
  // The project that owns the sample datasets; empty: Config::project_id.
  std::string data_project;
  std::string default_location = "US";
  // A job completes this long after it was created; until then results
  // answer jobComplete false and jobs.get RUNNING.
  std::chrono::milliseconds job_delay{0};
  // The longest any call waits for a job (timeoutMs is honoured up to it).
  std::chrono::milliseconds max_wait{10000};
  // Byte budget of one result page; pages also stop at maxResults.
  size_t page_bytes = 10u << 20;
  // Page size of datasets.list and tables.list without maxResults.
  int list_page_size = 50;
  // "<marker> <rows>" generates a result of that many rows.
  std::string synthetic_marker = "SYNTHETIC";
};

// An answer for one exact query text (leading and trailing blanks ignored).
struct ScriptedResponse {
  json::Json schema = json::Json::object();        // TableSchema
  std::vector<json::Json> rows;                    // {"f": [...]}; TIMESTAMP cells as int64 microseconds
  std::optional<bq::QueryError> error;             // the query fails with this
  std::optional<std::chrono::milliseconds> delay;  // replaces job_delay
  std::string statement_type = "SELECT";
  std::vector<bq::TableRef> referenced;
  int64_t bytes_processed = 0;
  bool cache_hit = false;
  // Reported as totalRows instead of the real count: a service that lies.
  std::optional<int64_t> total_rows;
};

// Jobs whose query text holds match fail with this error result (after
// running their query, so their statistics stay), times jobs in all (0:
// until cleared).
struct JobFault {
  std::string match;
  int code = 500;
  std::string reason = "backendError";
  std::string message = "Backend error";
  int times = 0;
};

struct JobSnapshot {
  std::string project, location, job_id, query;
  // While the job ran: from its creation to its end or cancellation.
  std::chrono::steady_clock::time_point created, ended;
  json::Json labels = json::Json::object();
  json::Json configuration;  // as stored, with server defaults
  bool cancelled = false;
  bool done = false;
};

// A table as the Storage Read API reads it.
struct ReadableTable {
  std::string cache_key;  // equal keys: equal rows
  json::Json schema = json::Json::object();
  size_t num_rows = 0;
  // Row i ({"f": [...]}, TIMESTAMP cells as int64 microseconds), called in
  // order; it keeps what it reads alive.
  std::function<json::Json(size_t)> row_at;
};

class BigQueryService {
 public:
  BigQueryService(Server& server, BigQueryConfig cfg, std::unique_ptr<bq::Engine> engine);

  void Script(std::string query, ScriptedResponse response);
  void ClearScripts();
  // Jobs in creation order.
  std::vector<JobSnapshot> Jobs() const;
  void SetJobDelay(std::chrono::milliseconds delay);
  void AddJobFault(JobFault fault);
  void ClearJobFaults();
  // The most jobs that ran at one time.
  static int MaxRunning(const std::vector<JobSnapshot>& jobs);
  // A finished job's destination table (the latest such job), or else a
  // sample table; nullopt when neither exists.
  std::optional<ReadableTable> FindReadableTable(const bq::TableRef& ref) const;
  bq::Engine& engine() { return *engine_; }

  struct Impl;

 private:
  friend Result<std::shared_ptr<BigQueryService>> RegisterBigQueryRoutes(Server& server, BigQueryConfig cfg);
  Server& server_;
  std::unique_ptr<bq::Engine> engine_;
  std::shared_ptr<Impl> impl_;
};

// Registers the routes on server; the service lives as long as the server
// keeps the routes (and at least as long as the returned pointer).
Result<std::shared_ptr<BigQueryService>> RegisterBigQueryRoutes(Server& server, BigQueryConfig cfg = {});

}  // namespace vbq::google_endpoint
