// A BigQuery REST v2 client over our HTTP client (so the caller's token
// middleware, metrics, forwarded headers and response limit apply).
//
//   rest::Client bq("my-proj", http, {.endpoint = endpoint});
//   bq.SetLocation("EU");
//   auto res = bq.Query(ctx, {.query = "SELECT 1", .labels = labels});
//   for (uint64_t r = 0; r < res->num_rows(); ++r) ... res->At(r, 0) ...
//
// Failures are values: non-2xx answers become googleapi::GoogleAPIError (code, message,
// errors with reasons, details); a job that ends with an error result becomes
// a JobError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "bigquery/rest/result_table.h"
#include "bigquery/rest/schema.h"
#include "googleapi/errors.h"
#include "httpclient/client.h"

namespace vbq::bigquery::rest {

inline constexpr const char* kDefaultEndpoint = "https://bigquery.googleapis.com/bigquery/v2";

struct ClientOptions {
  // The REST root; empty means kDefaultEndpoint.
  std::string endpoint;
  // Attempts per call for retryable failures (5xx, 429, rateLimitExceeded,
  // transport errors), and the first pause between them (doubling).
  int max_attempts = 4;
  std::chrono::milliseconds retry_backoff{250};
  // Pauses between polls of an unfinished job: first, then doubling up to max.
  std::chrono::milliseconds poll_backoff{50};
  std::chrono::milliseconds max_poll_backoff{1000};
  // How long one jobs.query / getQueryResults call may wait on the server.
  std::chrono::milliseconds server_wait{10000};
  // A query's job carries jobTimeoutMs: the time left to its context's
  // deadline plus this, so the service stops a job whose caller died
  // before it could cancel it. No deadline: no time-out.
  std::chrono::milliseconds job_timeout_margin{5000};
  // Starts of a query refused or failed for a passing reason (rate
  // limits, backend errors), each with a new request id; the pause before
  // the first (doubling, with jitter). Never past the context's deadline.
  int max_query_retries = 4;
  std::chrono::milliseconds query_retry_backoff{200};
  // Pages after the first ask for about this many bytes (a row cap derived
  // from the first page's bytes per row): the parse of a page needs a few
  // times its size, so smaller pages lower the peak of a large read. 0: the
  // service's own page size.
  size_t page_bytes = size_t{4} << 20;
};

struct TableReference {
  std::string project_id;
  std::string dataset_id;
  std::string table_id;
  bool operator==(const TableReference&) const = default;
};

struct RoutineReference {
  std::string project_id;
  std::string dataset_id;
  std::string routine_id;
  bool operator==(const RoutineReference&) const = default;
};

struct QueryResult;

// Reads the rest of a large result elsewhere. Called once the first
// complete answer of a job says more pages follow, with the job and
// result.table holding the schema and the first page's rows. It either
// fills the whole result into result.table and result.tail (replacing those
// rows) and returns true, leaves result as it is and returns false to go on
// with result pages, or fails the query.
using ReadRestFunc = std::function<Result<bool>(const Context& ctx, const JobReference& job, QueryResult& result)>;

struct QueryConfig {
  std::string query;
  // Empty: the client's default location.
  std::string location;
  // configuration.labels of the job.
  std::map<std::string, std::string> labels;
  // Sent only when greater than zero.
  int64_t maximum_bytes_billed = 0;
  // Unset: every page comes through the REST result pages.
  ReadRestFunc read_rest;
  // Rows asked for in the first page of results (0: the service's page
  // size). A reader of the rest reads a large result's first rows again,
  // so their page is kept small.
  uint64_t first_page_rows = 0;
  // What jobTimeoutMs and the new starts count from; unset: the context's
  // deadline (a job run for several callers has none of its own).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Told of every new start of the query (reason of the failure, which
  // retry it is, the pause before it).
  std::function<void(const std::string& reason, int retry, std::chrono::milliseconds pause)> on_retry;
};

// One entry of status.errors / status.errorResult.
struct ErrorProto {
  std::string reason;
  std::string message;
  std::string location;
};

struct JobStatus {
  std::string state;  // PENDING, RUNNING, DONE
  std::optional<ErrorProto> error_result;
  std::vector<ErrorProto> errors;
};

struct JobStatistics {
  // The job reported statistics at all, and query statistics among them.
  bool present = false;
  bool has_query = false;
  // Milliseconds since the epoch; 0 when not yet reached.
  int64_t creation_time = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t total_bytes_processed = 0;
  int64_t total_bytes_billed = 0;
  bool cache_hit = false;
  // Which of the above the job reported.
  bool has_bytes_processed = false;
  bool has_bytes_billed = false;
  bool has_cache_hit = false;
  std::optional<int64_t> total_slot_ms;
  std::string statement_type;
  std::string total_bytes_processed_accuracy;
  std::vector<TableReference> referenced_tables;
  std::vector<RoutineReference> referenced_routines;
  // DDL only: the table, dataset (table_id empty) or routine the statement
  // creates, alters or drops.
  std::optional<TableReference> ddl_target_table;
  std::optional<TableReference> ddl_target_dataset;
  std::optional<RoutineReference> ddl_target_routine;
  // The first of those members (and statementType) that does not have its
  // documented shape: a wrong JSON type, or a reference without all its
  // ids. Empty when all do. Readers that must not guess check it.
  std::string unexpected_shape;
  std::optional<int64_t> num_dml_affected_rows;
  // Dry runs of Standard SQL only.
  std::optional<Schema> schema;
};

struct Job {
  JobReference reference;  // a dry run has no job id
  bool dry_run = false;
  std::map<std::string, std::string> labels;
  JobStatus status;
  JobStatistics statistics;
  std::string user_email;
  // configuration.query.destinationTable: where a query's result is stored.
  std::optional<TableReference> destination_table;
};

// A job that finished with status.errorResult.
class JobError final : public ErrorNode {
 public:
  JobError(ErrorProto result, std::vector<ErrorProto> errors);
  std::string_view message() const override { return text_; }
  const ErrorProto& result() const { return result_; }
  const std::vector<ErrorProto>& errors() const { return errors_; }

 private:
  ErrorProto result_;
  std::vector<ErrorProto> errors_;
  std::string text_;
};

// What the service reported of one query's run; a member it did not
// report stays absent.
struct QueryStats {
  JobReference job;      // empty job id: none was created (or none is known)
  std::string query_id;  // jobs.query's id when no job was created
  std::optional<int64_t> bytes_processed, bytes_billed, slot_ms, creation_time, end_time;
  std::optional<bool> cache_hit;
  std::optional<uint64_t> total_rows;
  // Set by a reader of the rest (ReadRestFunc) that read through the
  // Storage Read API: its streams and the bytes they sent.
  std::optional<int64_t> storage_streams, storage_bytes;
  int retries = 0;  // new starts after passing failures
};

// A failed query whose job is known: the statistics of that job, with the
// failure as its cause.
class QueryStatsError final : public ErrorNode {
 public:
  QueryStatsError(QueryStats stats, Error cause) : stats_(std::move(stats)), cause_{std::move(cause)} {}
  std::string_view message() const override { return cause_[0].message(); }
  const std::vector<Error>* causes() const override { return &cause_; }
  const QueryStats& stats() const { return stats_; }

 private:
  QueryStats stats_;
  std::vector<Error> cause_;
};

// The reason of a failure that is worth a new start of the query (rate
// limits, backend and internal errors, in an HTTP answer or a job's error
// result); empty for any other.
std::string RetryReason(const Error& err);

struct QueryResult {
  QueryStats stats;
  JobReference job;  // empty job id when the service ran it without a job
  ResultTable table;
  // Rows that follow table's, in order, held as separate tables of its
  // schema (the streams of a Storage Read, or the result pages after the
  // first, which joining would copy once more).
  std::vector<ResultTable> tail;
  std::optional<uint64_t> total_rows;
  int64_t total_bytes_processed = 0;
  bool cache_hit = false;
  std::optional<int64_t> num_dml_affected_rows;
  int pages = 0;

  // Rows in table and tail.
  uint64_t num_rows() const {
    uint64_t n = table.num_rows();
    for (const ResultTable& t : tail) n += t.num_rows();
    return n;
  }
  // Row row of table and tail, as one run (row < num_rows()).
  Cell At(uint64_t row, size_t col) const {
    if (row < table.num_rows()) return table.At(row, col);
    row -= table.num_rows();
    for (const ResultTable& t : tail) {
      if (row < t.num_rows()) return t.At(row, col);
      row -= t.num_rows();
    }
    return table.At(table.num_rows(), col);  // past the end: a caller bug
  }
};

// Bounds of one listing.
inline constexpr size_t kMaxListPages = 1000;
inline constexpr size_t kMaxListItems = 100000;
inline constexpr size_t kMaxListBytes = size_t{64} << 20;

struct DatasetListItem {
  std::string project_id;
  std::string dataset_id;
  std::string location;
  std::string friendly_name;
  std::map<std::string, std::string> labels;
};

struct TimePartitioning {
  std::string type;   // DAY, HOUR, MONTH, YEAR
  std::string field;  // empty: ingestion time (_PARTITIONTIME)
  int64_t expiration_ms = 0;
  bool require_partition_filter = false;
};

struct RangePartitioning {
  std::string field;
  bool has_range = false;  // start, end and interval were given
  int64_t start = 0;
  int64_t end = 0;
  int64_t interval = 0;
};

struct TableListItem {
  TableReference reference;
  std::string type;  // TABLE, VIEW, EXTERNAL, MATERIALIZED_VIEW, SNAPSHOT
  std::string friendly_name;
  std::optional<TimePartitioning> time_partitioning;
  std::optional<RangePartitioning> range_partitioning;
  bool require_partition_filter = false;
  int64_t creation_time = 0;
};

struct TableMetadata {
  TableReference reference;
  std::string type;
  std::string location;
  std::string description;
  std::string friendly_name;
  Schema schema;
  std::optional<TimePartitioning> time_partitioning;
  std::optional<RangePartitioning> range_partitioning;
  std::vector<std::string> clustering_fields;
  // The table-level flag, or the deprecated copy inside timePartitioning.
  bool require_partition_filter = false;
  int64_t num_rows = 0;
  int64_t num_bytes = 0;
  int64_t creation_time = 0;
  int64_t last_modified_time = 0;
  std::map<std::string, std::string> labels;
};

// Thread-safe: every method may be called concurrently, SetLocation too.
class Client {
 public:
  Client(std::string project_id, std::shared_ptr<const httpclient::Client> http, ClientOptions options = {});

  const std::string& project() const { return project_; }
  const std::string& endpoint() const { return options_.endpoint; }
  // The default job location (safe to call while queries run).
  void SetLocation(std::string location);
  std::string location() const;

  // Runs a Standard SQL query, waits for it and reads every result page.
  // When ctx is cancelled or its deadline passes while the job runs, the job
  // is cancelled before the context's error is returned.
  Result<QueryResult> Query(const Context& ctx, const QueryConfig& cfg) const;

  // Validates and estimates a query without running it (jobs.insert with
  // dryRun), returning the job's status and statistics.
  Result<Job> DryRun(const Context& ctx, const QueryConfig& cfg) const;

  Result<Job> GetJob(const Context& ctx, const JobReference& ref) const;
  // Asks the service to stop a job; returns at once.
  Error CancelJob(const Context& ctx, const JobReference& ref) const;

  // Every page of datasets.list / tables.list, up to kMaxListPages pages,
  // kMaxListItems items and kMaxListBytes of answers; a repeated page token
  // ends the listing with an error.
  Result<std::vector<DatasetListItem>> ListDatasets(const Context& ctx, const std::string& project_id) const;
  Result<std::vector<TableListItem>> ListTables(const Context& ctx, const std::string& project_id,
                                                const std::string& dataset_id) const;
  Result<TableMetadata> GetTable(const Context& ctx, const TableReference& ref) const;

  // One call: method and path below the endpoint (query already encoded),
  // retried as the options say. The answer's body on 2xx. reached, when
  // given, tells whether any attempt may have reached the service.
  // retry_refusals false: only transport failures are tried again. The
  // answer is received into buffer's memory when given (see
  // httpclient::Request::body_buffer).
  Result<std::string> Call(const Context& ctx, const std::string& method, const std::string& path_and_query,
                           const std::string& body, bool* reached = nullptr, bool retry_refusals = true,
                           std::string* buffer = nullptr) const;

 private:
  Result<QueryResult> QueryOnce(const Context& ctx, const QueryConfig& cfg) const;
  Result<QueryResult> RunQuery(const Context& ctx, const QueryConfig& cfg, JobReference& job, bool& finished,
                               QueryStats& stats) const;
  void CancelDetached(const Context& ctx, const JobReference& ref) const;

  // Constant after construction.
  std::string project_;
  std::shared_ptr<const httpclient::Client> http_;
  ClientOptions options_;
  mutable std::mutex mu_;  // guards location_
  std::string location_;
};

// Helpers shared with tests and the local endpoint's users.

// Percent-encoding of a path segment or query value (":" kept in segments).
std::string EscapeSegment(std::string_view s);
std::string EscapeQueryValue(std::string_view s);

// The longest id put into a path (dataset, table and job ids are at most
// 1,024 characters).
inline constexpr size_t kMaxPathIdBytes = 1024;
struct PathPart {
  std::string_view collection;  // "projects", "datasets", "tables", "jobs", "queries"
  std::string_view id;
};
// "/projects/p/datasets/d..." with every id percent-encoded as one path
// segment. Empty ids, "." and ".." (which the HTTP client would resolve
// into another path on the same host, with the same token) and ids over
// kMaxPathIdBytes fail, as downstream errors naming the id, before any
// request is made.
Result<std::string> ResourcePath(std::initializer_list<PathPart> parts);
// A random version-4 UUID text.
std::string NewRequestId();
// The parsed Job resource.
Result<Job> ParseJob(std::string_view body);
// Copies the statistics a job reported into out (absent ones stay as they are).
void FillStats(QueryStats& out, const JobStatistics& stats);

}  // namespace vbq::bigquery::rest
