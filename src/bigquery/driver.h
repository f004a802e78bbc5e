// The BigQuery SQL driver: makes BigQuery look like a database to the SQL
// framework. Each statement runs as one query job (labels from the
// request's forwarded headers, the data source's billing limit); the whole
// result is read into memory and a cursor hands the rows out, each value
// converted as the framework expects (records as JSON text).
//
//   auto opened = Open(conn_settings, client);
//   auto rows = opened->db->QueryContext(ctx, "SELECT 1");
//   bool reusable = !opened->driver->Closed();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "bigquery/job_sharing.h"
#include "bigquery/rest/client.h"
#include "bigquery/settings.h"
#include "bigquery/storage/client.h"
#include "frame/rows.h"
#include "sql/db.h"

namespace vbq::bigquery {

// Refuses a statement that reaches outside the allowed datasets; replaces
// the connection's own dataset restriction (tests).
using DatasetCheck = std::function<Error(const Context& ctx, std::string_view sql)>;

// A byte-string argument of ExecContext.
struct Bytes {
  std::string data;
};
// An argument whose type the driver has no literal for: quoted as text.
struct OtherArg {
  std::string type_name;
  std::string text;
};
using QueryArg = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, float, double, std::string,
                              frame::Time, Bytes, OtherArg>;

// Converts a framework argument (unsigned integers, JSON and enum values
// become OtherArg).
QueryArg ToQueryArg(const sql::Arg& arg);

struct NamedArg {
  std::string name;  // must be empty: named parameters are refused
  QueryArg value;
};

struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

// Replaces the placeholders "?" of text, left to right, with the literal of
// each argument. Only the statement's own placeholders are replaced, never
// a "?" inside an inserted literal; extra arguments change nothing.
std::string PrepareQuery(std::string_view text, std::span<const QueryArg> args,
                         const log::Logger& logger = log::Default());

// A BigQuery quoted string literal of text that no text can break out of.
std::string QuoteStringLiteral(std::string_view text);

// Label keys and values as BigQuery accepts them: [a-z0-9_-], keys start
// with a letter, runs of "_"/"-" shortened to their last character, at most
// 63 bytes.
std::string CleanStringForLabelOrValue(std::string_view text, bool is_key);

// Job labels from the forwarded headers and the request's plugin id.
std::map<std::string, std::string> HeadersAsLabels(const Context& ctx, const Headers& headers);

class Conn;

// One transaction: statements here are not transactional, so both ends
// only log.
class Tx {
 public:
  explicit Tx(Conn* c) : c_(c) {}
  Error Commit();
  Error Rollback();

 private:
  Conn* c_;
};

class Stmt {
 public:
  Stmt(Conn* c, std::string query) : c_(c), query_(std::move(query)) {}
  // Placeholders are not counted, so argument counts are not checked.
  int NumInput() const { return -1; }
  Result<std::unique_ptr<frame::Rows>> Query(std::span<const sql::Arg> args);
  Result<std::unique_ptr<frame::Rows>> QueryContext(const Context& ctx, std::span<const sql::Arg> args);
  Result<ExecResult> Exec(std::span<const QueryArg> args);
  Result<ExecResult> ExecContext(const Context& ctx, std::span<const NamedArg> args);
  Error Close() { return {}; }
  const std::string& query() const { return query_; }

 private:
  Conn* c_;
  std::string query_;
};

struct DriverOptions {
  DatasetCheck dataset_check;
  log::Logger logger = log::Default();
  // When set (enableStorageAPI), results larger than their first page are
  // read through the Storage Read API.
  std::shared_ptr<const storage::Client> storage;
  // The instance's job sharing and limit; absent: every query runs its own
  // job, without a limit.
  std::shared_ptr<JobCoordinator> jobs;
  // Frames carry the job's statistics (off only to measure what they cost).
  bool job_stats = true;
};

// The frame meta of one query's run: the job's statistics as stats (absent
// ones left out), its reference (or the query id) in custom, and a notice
// linking to the job. estimate is the restriction dry run's bytes; queue
// time is given when the job limit is on.
frame::FrameMeta JobResultMeta(const rest::QueryStats& stats, bool shared, std::optional<int64_t> estimate,
                               std::optional<std::chrono::milliseconds> queue_time);

// What identifies a query's BigQuery request: the project, location,
// credentials forwarded, SQL text, labels, byte limit and how results are
// read. Equal identities may share one job.
std::string JobIdentity(const rest::Client& client, const ConnectionSettings& settings, const rest::QueryConfig& cfg,
                        bool storage, bool ordered);

// One driver connection. The database layer uses it from one task at a time.
class Conn final : public sql::DriverConn {
 public:
  Conn(ConnectionSettings cfg, std::shared_ptr<const rest::Client> client, DriverOptions options);
  ~Conn() override;

  // Runs text as a query job; arguments are ignored (no substitution on
  // the query path).
  Result<std::unique_ptr<frame::Rows>> Query(const Context& ctx, std::string_view text,
                                             std::span<const sql::Arg> args) override;
  Result<std::unique_ptr<frame::Rows>> Query(std::string_view text);
  // Fails with "driver does not support the use of Named Parameters" for a
  // named argument.
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view text, std::span<const NamedArg> args);
  Result<ExecResult> Exec(std::string_view text, std::span<const QueryArg> args);
  Result<Stmt> Prepare(std::string_view text);
  Result<Tx> Begin();
  // A dry run of "SELECT 1".
  Error Ping(const Context& ctx) override;
  Error Close() override;

  bool closed() const { return closed_->load(); }
  // Shared with the driver, which reports whether its latest connection
  // was closed.
  std::shared_ptr<std::atomic<bool>> closed_flag() const { return closed_; }
  const ConnectionSettings& settings() const { return cfg_; }
  const log::Logger& logger() const { return options_.logger; }

 private:
  friend class Stmt;
  Result<ExecResult> ExecPositional(const Context& ctx, std::string_view text, std::span<const QueryArg> args);
  Error CheckDatasets(const Context& ctx, std::string_view text, std::optional<int64_t>* estimate = nullptr) const;
  rest::QueryConfig JobConfig(const Context& ctx, std::string_view text) const;

  ConnectionSettings cfg_;
  std::shared_ptr<const rest::Client> client_;
  DriverOptions options_;
  bool bad_ = false;  // nothing sets it yet; kept for the close protocol
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The driver of one connection key: opens driver connections for its
// database handle and remembers the latest one. Thread-safe: Open and Closed
// may be called concurrently.
class Driver {
 public:
  Driver(std::string name, ConnectionSettings settings, std::shared_ptr<const rest::Client> client,
         DriverOptions options);

  const std::string& name() const { return name_; }
  const ConnectionSettings& settings() const { return settings_; }
  const std::shared_ptr<const rest::Client>& client() const { return client_; }
  // A new driver connection with its own copy of the settings.
  std::unique_ptr<Conn> Open();
  // True before the first driver connection, else whether the latest one
  // is closed.
  bool Closed() const;

 private:
  // Constant after construction.
  std::string name_;
  ConnectionSettings settings_;
  std::shared_ptr<const rest::Client> client_;
  DriverOptions options_;
  mutable std::mutex mu_;  // guards latest_closed_ (the pointer; the flag is atomic)
  std::shared_ptr<std::atomic<bool>> latest_closed_;
};

struct Opened {
  std::shared_ptr<Driver> driver;
  sql::DBPtr db;
};

// A driver named "bigquery-<n>" (n counts drivers in this process) and a
// database handle over it.
Result<Opened> Open(ConnectionSettings settings, std::shared_ptr<const rest::Client> client,
                    DriverOptions options = {});

}  // namespace vbq::bigquery
