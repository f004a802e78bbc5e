/*
 * Serves a local emulation of the BigQuery REST routes for jobs, query results, datasets and
 * tables. A query text is answered, in this order, by a script keyed on its trimmed text, by a
 * synthetic result when it starts with the configured marker, or by the engine. CreateJob runs the
 * query at once and stores the outcome in a Job that counts as RUNNING until its steady-clock
 * deadline passes or it is cancelled. jobs.query and getQueryResults wait for that deadline, then
 * page rows through ResultsBody. Job, script, fault and requestId state lives in Impl under mu;
 * rendered synthetic pages are cached separately under render_mu.
 */
#include "google_endpoint/bigquery_routes.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include "base/strings.h"
#include "google_endpoint/bigquery_time.h"
#include "googleauth/jwt.h"

namespace vbq::google_endpoint {
namespace {

using Clock = std::chrono::steady_clock;
using bq::QueryError;

// Content type of every JSON reply on these routes.
constexpr std::string_view kJson = "application/json; charset=UTF-8";

// Wall-clock milliseconds, used only for reported times such as creationTime. Job readiness runs
// on the steady clock, so wall-clock jumps do not change job state.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
}

// Lowercase hex of bytes random bytes, two characters per byte, so 8 bytes give 16 characters.
// Used for job ids and anonymous destination names.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Scripts are stored and looked up by this trimmed text, so surrounding spaces or newlines in a
// query don't change which script matches.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Writes the service's error envelope: one error item plus code, message and status name.
// invalidQuery errors also name the query as their location.
void WriteError(httplib::Response& res, const QueryError& e) {
  json::Json item = {{"message", e.message}, {"domain", "global"}, {"reason", e.reason}};
  if (e.reason == "invalidQuery") {
    item["location"] = "query";
    item["locationType"] = "other";
  }
  json::Json body = {{"error",
                      {{"code", e.code},
                       {"message", e.message},
                       {"errors", json::Json::array({item})},
                       {"status", Server::StatusName(e.code)}}}};
  res.status = e.code;
  res.set_content(body.dump(), std::string(kJson));
}

// nullopt whenever TryParseInt rejects s; callers treat that the same as a bad value.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (!vbq::TryParseInt(s, &v)) return std::nullopt;
  return v;
}

// A result: materialized rows, or a synthetic one generated on demand.
struct ResultSet {
  json::Json schema = json::Json::object();
  std::vector<json::Json> rows;
  // -1 means rows holds the data. Zero or more means a synthetic result of that many rows, made on
  // demand by AppendSyntheticRow, with rows left empty.
  int64_t synthetic_rows = -1;
  std::string statement_type = "SELECT";
  std::vector<bq::TableRef> referenced;
  int64_t bytes_processed = 0;
  bool cache_hit = false;
  std::optional<int64_t> reported_rows;  // totalRows when it must differ from size()
  std::vector<bq::TableRef> referenced_routines;
  std::optional<bq::TableRef> ddl_target_table, ddl_target_dataset, ddl_target_routine;
  // When set, dry-run statistics leave out the schema.
  bool no_schema = false;

  // The row count for both forms; totalRows, paging and FindReadableTable all use it.
  size_t size() const { return synthetic_rows >= 0 ? static_cast<size_t>(synthetic_rows) : rows.size(); }
};

// Fixed six-column schema matching the cells AppendSyntheticRow writes, parsed once on first use.
// value() throws if the literal fails to parse.
const json::Json& SyntheticSchema() {
  static const json::Json schema = json::Parse(R"({"fields":[
    {"name":"n","type":"INTEGER","mode":"NULLABLE"},
    {"name":"x","type":"FLOAT","mode":"NULLABLE"},
    {"name":"s","type":"STRING","mode":"NULLABLE"},
    {"name":"ts","type":"TIMESTAMP","mode":"NULLABLE"},
    {"name":"b","type":"BOOLEAN","mode":"NULLABLE"},
    {"name":"num","type":"NUMERIC","mode":"NULLABLE"}]})")
                                       .value();
  return schema;
}

// Row i of a synthetic result: deterministic, so any page can be made alone.
void AppendSyntheticRow(std::string& out, int64_t i, bool int64_ts) {
  // Each row's timestamp is 1,000,000 microseconds after the previous row's, counted from a fixed
  // base. int64_ts sends the microsecond count itself; otherwise the seconds text is sent.
  int64_t ts = 1704067200000000 + i * 1'000'000;
  std::string ts_text = int64_ts ? std::to_string(ts) : bq::FormatTimestampSeconds(ts);
  // Every fifth row (i = 0, 5, 10…) has a null NUMERIC; the others read i, a dot, then i mod 100
  // in two digits, so row 7 gives "7.07" and row 123 gives "123.23". The float is i*0.5+0.25 (row
  // 2 gives 1.25), and the boolean is true on even rows.
  std::string num = i % 5 == 0 ? "null" : fmt::format("\"{}.{:02d}\"", i, i % 100);
  fmt::format_to(std::back_inserter(out),
                 R"({{"f":[{{"v":"{}"}},{{"v":"{}"}},{{"v":"row-{}"}},{{"v":"{}"}},{{"v":"{}"}},{{"v":{}}}]}})", i,
                 bq::FormatFloat(static_cast<double>(i) * 0.5 + 0.25), i, ts_text, i % 2 == 0 ? "true" : "false", num);
}

// One query job. Its result is computed at creation; only cancelled and cancelled_at are changed
// afterwards, by the cancel route, and every other field is set by CreateJob before the job is
// stored.
struct Job {
  std::string project, location, job_id, query, user_email;
  json::Json configuration;
  int64_t creation_ms = 0;
  // Steady-clock times: ready_at is created plus the delay, and it alone decides when an
  // uncancelled job counts as done.
  Clock::time_point created, ready_at;
  std::atomic<bool> cancelled = false;
  std::atomic<int64_t> cancelled_at{0};  // steady-clock ticks
  std::optional<QueryError> error;
  std::shared_ptr<const ResultSet> result;

  // Done once cancelled or once the delay has passed; no work runs in the background.
  bool Done() const { return cancelled || Clock::now() >= ready_at; }
  // endTime as every answer reports it.
  int64_t EndMs() const {
    // endTime is creation time plus the job's delay, with a floor of 2 ms, so it always follows
    // startTime (creation + 1). A 0 ms delay gives creation + 2. Cancellation does not change this
    // value.
    return creation_ms + std::max<int64_t>(2, std::chrono::duration_cast<std::chrono::milliseconds>(ready_at - created).count());
  }
  // Cancellation takes precedence over any stored error, so a cancelled job always reports
  // "stopped".
  std::optional<QueryError> Failure() const {
    if (cancelled) return QueryError{400, "stopped", "Job execution was cancelled: User requested cancellation"};
    return error;
  }
};

// An unset max_results means no row cap, though page_bytes still bounds the page. start is the
// first row index. int64_ts selects integer microsecond timestamps.
struct PageRequest {
  std::optional<int64_t> max_results;
  size_t start = 0;
  bool int64_ts = false;
};

}  // namespace

// Held through a shared pointer that every route handler captures. owner points back at the
// service so Execute and the routes can reach its engine.
struct BigQueryService::Impl {
  BigQueryService* owner;
  BigQueryConfig cfg;
  mutable std::mutex mu;
  // Canned responses keyed by trimmed SQL; they take precedence over the synthetic marker and the
  // engine.
  std::map<std::string, ScriptedResponse> scripts;
  std::map<std::string, std::shared_ptr<Job>> jobs;  // project + "/" + jobId
  // Jobs in creation order. jobs.list walks it backwards to list newest first, and
  // FindReadableTable does the same to pick the latest match.
  std::vector<std::shared_ptr<Job>> order;
  std::map<std::string, std::string> request_ids;  // requestId -> job key
  // Checked in insertion order at each job creation; only the first matching fault applies.
  std::vector<JobFault> job_faults;

  // Returns a new ResultSet each time, so callers never share or alter script data. delay may be
  // null, and only a script fills it. Dry runs keep a script's schema but not its rows.
  std::expected<std::shared_ptr<ResultSet>, QueryError> Execute(const std::string& sql,
                                                                std::optional<bq::TableRef> default_dataset,
                                                                bool dry_run,
                                                                std::optional<std::chrono::milliseconds>* delay) {
    std::string key = Trim(sql);
    {
      std::lock_guard lock(mu);
      if (auto it = scripts.find(key); it != scripts.end()) {
        const ScriptedResponse& s = it->second;
        if (delay) *delay = s.delay;
        if (s.error) return std::unexpected(*s.error);
        auto r = std::make_shared<ResultSet>();
        r->schema = s.schema;
        if (!dry_run) r->rows = s.rows;
        r->statement_type = s.statement_type;
        r->referenced = s.referenced;
        r->bytes_processed = s.bytes_processed;
        r->cache_hit = s.cache_hit;
        r->reported_rows = s.total_rows;
        return r;
      }
    }
    // With marker X, the query "X 1000" trims to "1000" and gives 1000 rows and 48000 bytes
    // processed. A negative or non-numeric count falls through to the engine.
    if (!cfg.synthetic_marker.empty() && key.starts_with(cfg.synthetic_marker)) {
      if (auto n = ParseInt(Trim(std::string_view(key).substr(cfg.synthetic_marker.size()))); n && *n >= 0) {
        auto r = std::make_shared<ResultSet>();
        r->schema = SyntheticSchema();
        r->synthetic_rows = *n;
        r->bytes_processed = *n * 48;
        return r;
      }
    }
    // The engine receives the untrimmed SQL, and its errors pass through unchanged.
    auto run = owner->engine_->Run(sql, std::move(default_dataset), dry_run);
    if (!run) return std::unexpected(run.error());
    auto r = std::make_shared<ResultSet>();
    r->schema = std::move(run->schema);
    r->rows = std::move(run->rows);
    r->statement_type = std::move(run->statement_type);
    r->referenced = std::move(run->referenced);
    r->bytes_processed = run->bytes_processed;
    r->referenced_routines = std::move(run->referenced_routines);
    r->ddl_target_table = run->ddl_target_table;
    r->ddl_target_dataset = run->ddl_target_dataset;
    r->ddl_target_routine = run->ddl_target_routine;
    r->no_schema = run->no_schema;
    return r;
  }

  // Waits for the job up to timeout (bounded by max_wait); true when done.
  bool Wait(const Job& job, std::chrono::milliseconds timeout) const {
    // Clamped to 0..max_wait: a negative timeout checks Done once without sleeping, and no caller
    // waits longer than max_wait.
    timeout = std::clamp(timeout, std::chrono::milliseconds(0), cfg.max_wait);
    auto limit = Clock::now() + timeout;
    while (!job.Done() && Clock::now() < limit) {
      // Sleeps in steps of at most 5 ms, shortened to the time left, so the wait ends close to the
      // limit. The max with zero covers a limit that passed between the two clock reads.
      auto step = std::min<Clock::duration>(std::chrono::milliseconds(5), limit - Clock::now());
      std::this_thread::sleep_for(std::max<Clock::duration>(step, Clock::duration(0)));
    }
    return job.Done();
  }

  json::Json JobReference(const Job& job) const {
    return {{"projectId", job.project}, {"jobId", job.job_id}, {"location", job.location}};
  }

  static json::Json TableRefs(const std::vector<bq::TableRef>& refs) {
    json::Json list = json::Json::array();
    for (const auto& r : refs)
      list.push_back({{"projectId", r.project}, {"datasetId", r.dataset}, {"tableId", r.table}});
    return list;
  }

  // Dry runs add the estimate fields and, unless no_schema, the schema. Real runs add billed bytes
  // and a fixed slot time.
  static json::Json QueryStatistics(const ResultSet& r, bool dry_run) {
    std::string bytes = std::to_string(r.bytes_processed);
    json::Json q = {{"statementType", r.statement_type}, {"totalBytesProcessed", bytes}, {"cacheHit", r.cache_hit}};
    if (!r.referenced.empty()) q["referencedTables"] = TableRefs(r.referenced);
    auto routine = [](const bq::TableRef& t) -> json::Json {
      return {{"projectId", t.project}, {"datasetId", t.dataset}, {"routineId", t.table}};
    };
    if (!r.referenced_routines.empty()) {
      json::Json list = json::Json::array();
      for (const auto& t : r.referenced_routines) list.push_back(routine(t));
      q["referencedRoutines"] = std::move(list);
    }
    // Routine references reuse TableRef, with the routine id carried in its table field.
    if (r.ddl_target_table) q["ddlTargetTable"] = TableRefs({*r.ddl_target_table})[0];
    if (r.ddl_target_dataset) {
      q["ddlTargetDataset"] = {{"projectId", r.ddl_target_dataset->project}, {"datasetId", r.ddl_target_dataset->dataset}};
    }
    if (r.ddl_target_routine) q["ddlTargetRoutine"] = routine(*r.ddl_target_routine);
    if (dry_run) {
      q["totalBytesProcessedAccuracy"] = "PRECISE";
      q["estimatedBytesProcessed"] = bytes;
      if (!r.no_schema) q["schema"] = r.schema;
    } else {
      // On-demand billing rounds up to 10 MiB per query.
      q["totalBytesBilled"] =
          std::to_string(r.bytes_processed == 0 ? 0 : std::max<int64_t>(r.bytes_processed, 10 << 20));
      q["totalSlotMs"] = "12";
    }
    return q;
  }

  // The jobs.get form of a job. State, errors and end statistics follow Done at the moment of the
  // call, so repeated gets of a delayed job move from RUNNING to DONE. Query statistics are left
  // out for cancelled jobs and for jobs without a result.
  json::Json JobJson(const Job& job) const {
    bool done = job.Done();
    json::Json j = {{"kind", "bigquery#job"},
                    {"id", fmt::format("{}:{}.{}", job.project, job.location, job.job_id)},
                    {"etag", "\"" + job.job_id.substr(0, std::min<size_t>(job.job_id.size(), 12)) + "\""},
                    {"jobReference", JobReference(job)},
                    {"configuration", job.configuration},
                    {"user_email", job.user_email},
                    {"jobCreationReason", {{"code", "REQUESTED"}}}};
    json::Json status = {{"state", done ? "DONE" : "RUNNING"}};
    if (done) {
      if (auto failure = job.Failure()) {
        json::Json err = {{"reason", failure->reason}, {"message", failure->message}};
        if (failure->reason == "invalidQuery") err["location"] = "query";
        status["errorResult"] = err;
        status["errors"] = json::Json::array({err});
      }
    }
    j["status"] = status;
    json::Json stats = {{"creationTime", std::to_string(job.creation_ms)},
                        {"startTime", std::to_string(job.creation_ms + 1)}};
    if (done) {
      stats["endTime"] = std::to_string(job.EndMs());
      if (job.result && !job.cancelled) {
        stats["totalBytesProcessed"] = std::to_string(job.result->bytes_processed);
        stats["query"] = QueryStatistics(*job.result, false);
      }
    }
    j["statistics"] = stats;
    return j;
  }

  // Synthetic pages are rendered once and then served as bytes, so that
  // benchmarks of a reader measure the reader, not this endpoint's
  // formatting. Only the latest synthetic size is kept.
  struct RenderedPage {
    // Comma-joined row objects without the surrounding brackets, ready to splice into a reply.
    std::string rows;
    // Index of the first row after this page, used to build the next page token.
    size_t next = 0;
  };
  mutable std::mutex render_mu;
  // Synthetic row count the cache currently holds pages for; -1 before any page is cached.
  mutable int64_t rendered_size = -1;
  // Keyed by start, max_results (-1 when unset) and timestamp format, so each distinct page
  // request is rendered once.
  mutable std::map<std::tuple<size_t, int64_t, bool>, std::shared_ptr<const RenderedPage>> rendered;

  // Looks up under the lock, renders outside it so other readers aren't blocked, then stores the
  // page. If two threads render the same page at once, the later store replaces an identical page.
  // Cached pages are immutable and handed out shared.
  std::shared_ptr<const RenderedPage> SyntheticPage(const ResultSet& r, const PageRequest& page) const {
    const int64_t limit = page.max_results.value_or(-1);
    const auto key = std::make_tuple(page.start, limit, page.int64_ts);
    {
      std::lock_guard lock(render_mu);
      if (rendered_size == r.synthetic_rows) {
        if (auto it = rendered.find(key); it != rendered.end()) return it->second;
      }
    }
    auto out = std::make_shared<RenderedPage>();
    out->rows = RenderRowsNow(r, page, &out->next);
    std::lock_guard lock(render_mu);
    // Pages of another size describe other rows, so the whole cache is dropped; at most one size
    // is ever cached.
    if (rendered_size != r.synthetic_rows) {
      rendered.clear();
      rendered_size = r.synthetic_rows;
    }
    rendered[key] = out;
    return out;
  }

  // The rows of one page as JSON text, and where the next page starts.
  std::string RenderRowsNow(const ResultSet& r, const PageRequest& page, size_t* next) const {
    std::string out;
    size_t total = r.size();
    // An unset max_results caps nothing beyond total; a negative value is treated as 0.
    size_t limit = page.max_results ? static_cast<size_t>(std::max<int64_t>(*page.max_results, 0)) : total;
    size_t i = page.start;
    size_t count = 0;
    // Stops at the end, at the count limit, or once the text reaches page_bytes. count == 0
    // guarantees at least one row per page, so paging always advances. With page_bytes 100 and
    // 40-byte rows, the size check sees 0, 40 and 81 bytes, so three rows are written (about 122
    // bytes).
    while (i < total && count < limit && (count == 0 || out.size() < cfg.page_bytes)) {
      if (count) out += ',';
      if (r.synthetic_rows >= 0) {
        AppendSyntheticRow(out, static_cast<int64_t>(i), page.int64_ts);
      } else if (page.int64_ts) {
        out += r.rows[i].dump();
      } else {
        // Passes a copy of the row through TimestampCellsToFloat with the schema's fields, so the
        // stored row is left untouched for later requests.
        json::Json row = r.rows[i];
        bq::TimestampCellsToFloat(r.schema.value("fields", json::Json::array()), row);
        out += row.dump();
      }
      ++i;
      ++count;
    }
    *next = i;
    return out;
  }

  // The shared body of jobs.query and getQueryResults for a finished job.
  std::string ResultsBody(json::Json head, const ResultSet& r, const PageRequest& page) const {
    // Sets the completion fields on head, then splices pre-rendered row text into the dumped JSON
    // instead of building a JSON array, so rows are never parsed and serialised again.
    head["jobComplete"] = true;
    head["schema"] = r.schema;
    // reported_rows lets a script claim, say, 1000 total rows while returning only 10.
    head["totalRows"] = std::to_string(r.reported_rows.value_or(static_cast<int64_t>(r.size())));
    head["totalBytesProcessed"] = std::to_string(r.bytes_processed);
    head["cacheHit"] = r.cache_hit;
    size_t next = page.start;
    std::string own;
    std::shared_ptr<const RenderedPage> shared;
    const std::string* rows = &own;
    // maxResults=0 returns metadata only: no rows and no page token.
    if (page.max_results.value_or(1) != 0) {
      if (r.synthetic_rows >= 0) {
        shared = SyntheticPage(r, page);
        rows = &shared->rows;
        next = shared->next;
      } else {
        own = RenderRowsNow(r, page, &next);
      }
    }
    if (next < r.size() && page.max_results.value_or(1) != 0) {
      // Encodes "row:N", which ParsePage reads back. No token is written when the page reaches the
      // last row.
      head["pageToken"] = googleauth::Base64UrlEncode(fmt::format("row:{}", next));
    }
    std::string text = head.dump();
    // The dumped object's closing '}' is dropped and ",\"rows\":[...]}" appended, so {"a":1}
    // becomes {"a":1,"rows":[...]}. This works because head is always a non-empty object here.
    // With no rows, the member is left out.
    if (!rows->empty()) {
      text.pop_back();
      text.reserve(text.size() + rows->size() + 16);
      text += ",\"rows\":[";
      text += *rows;
      text += "]}";
    }
    return text;
  }

  // A non-empty location must match the job's own location, ignoring case; a mismatch counts as
  // not found.
  std::shared_ptr<Job> FindJob(const std::string& project, const std::string& job_id, const std::string& location) {
    std::lock_guard lock(mu);
    auto it = jobs.find(project + "/" + job_id);
    if (it == jobs.end()) return nullptr;
    if (!location.empty() && !json::EqualFold(location, it->second->location)) return nullptr;
    return it->second;
  }

  // The location and its dot appear in the message only when a location was given.
  static QueryError JobNotFound(const std::string& project, const std::string& job_id, const std::string& location) {
    return {404, "notFound",
            fmt::format("Not found: Job {}:{}{}", project, location.empty() ? "" : location + ".", job_id)};
  }

  // Creates a job from a Job configuration; returns it or a request error.
  std::expected<std::shared_ptr<Job>, QueryError> CreateJob(const std::string& project, std::string job_id,
                                                            std::string location, json::Json configuration,
                                                            const std::string& user) {
    const json::Json& q = configuration["query"];
    std::string sql = q.value("query", "");
    if (sql.empty()) return std::unexpected(QueryError{400, "invalid", "Required parameter is missing: query"});
    // GoogleSQL must be asked for: the service's default is legacy SQL.
    if (!q.contains("useLegacySql")) configuration["query"]["useLegacySql"] = true;
    // A request that leaves useLegacySql unset gets true and is then rejected, so clients must
    // send false explicitly. The filled-in flag is also what JobJson later reports.
    if (configuration["query"]["useLegacySql"] == true) {
      return std::unexpected(
          QueryError{400, "invalidQuery",
                     "Legacy SQL is not served by the local endpoint; set useLegacySql to false for GoogleSQL"});
    }
    configuration["jobType"] = "QUERY";
    auto& cq = configuration["query"];
    if (!cq.contains("priority")) cq["priority"] = "INTERACTIVE";
    if (!cq.contains("createDisposition")) cq["createDisposition"] = "CREATE_IF_NEEDED";
    if (!cq.contains("writeDisposition")) cq["writeDisposition"] = "WRITE_TRUNCATE";
    // Anonymous destination: dataset "_" plus 16 hex characters and table "anon" plus 16.
    // FindReadableTable later finds the job's rows through this destination.
    if (!cq.contains("destinationTable")) {
      cq["destinationTable"] = {
          {"projectId", project}, {"datasetId", "_" + RandomHex(8)}, {"tableId", "anon" + RandomHex(8)}};
    }
    // A missing id becomes "job_" plus 24 hex characters, and a missing location becomes
    // default_location.
    if (job_id.empty()) job_id = "job_" + RandomHex(12);
    if (location.empty()) location = cfg.default_location;

    std::optional<bq::TableRef> default_dataset;
    if (const auto* d = json::Find(q, "defaultDataset"); d && d->is_object()) {
      default_dataset = bq::TableRef{d->value("projectId", project), d->value("datasetId", ""), ""};
    }
    std::optional<std::chrono::milliseconds> delay;
    // The query runs now; the delay only postpones when the outcome becomes visible through Done.
    auto run = Execute(sql, default_dataset, false, &delay);

    // A maximumBytesBilled below what the query bills fails the job.
    std::optional<QueryError> failure;
    if (!run) {
      failure = run.error();
    } else if (const auto* m = json::Find(q, "maximumBytesBilled"); m && m->is_string()) {
      auto limit = ParseInt(m->get<std::string>());
      // Uses the same 10 MiB minimum as the statistics. With 1 MiB processed and
      // maximumBytesBilled "5000000", 10485760 is billed and the job fails. A zero, negative or
      // unparsable limit is ignored.
      int64_t billed = (*run)->bytes_processed == 0 ? 0 : std::max<int64_t>((*run)->bytes_processed, 10 << 20);
      if (limit && *limit > 0 && billed > *limit) {
        failure = QueryError{
            400, "bytesBilledLimitExceeded",
            fmt::format("Query exceeded limit for bytes billed: {}. {} or higher required.", *limit, billed)};
      }
    }

    auto job = std::make_shared<Job>();
    job->project = project;
    job->job_id = job_id;
    job->location = location;
    job->query = sql;
    job->user_email = user;
    job->configuration = std::move(configuration);
    job->creation_ms = NowMs();
    // Fault selection, the duplicate check and insertion all run under one hold of mu, so two
    // creations with the same id cannot both be stored.
    std::lock_guard lock(mu);
    if (run && !failure) {
      // The first fault whose match is empty or occurs in the SQL replaces a successful outcome. A
      // positive times counts down and removes the fault at zero; times of zero or less keeps it.
      // Jobs that already failed never consume a fault.
      for (auto it = job_faults.begin(); it != job_faults.end(); ++it) {
        if (!it->match.empty() && sql.find(it->match) == std::string::npos) continue;
        failure = QueryError{it->code, it->reason, it->message};
        if (it->times > 0 && --it->times == 0) job_faults.erase(it);
        break;
      }
    }
    job->created = Clock::now();
    // A script's delay takes precedence over the configured job_delay.
    job->ready_at = job->created + delay.value_or(cfg.job_delay);
    if (run) job->result = *run;
    job->error = failure;
    std::string key = project + "/" + job_id;
    // A repeated id within a project gives 409, and the new job is discarded.
    if (jobs.contains(key)) {
      return std::unexpected(
          QueryError{409, "duplicate", fmt::format("Already Exists: Job {}:{}.{}", project, location, job_id)});
    }
    jobs[key] = job;
    order.push_back(job);
    return job;
  }

  // Problems are reported through error, and a page is returned either way. A pageToken, when
  // present, takes precedence over startIndex.
  PageRequest ParsePage(const httplib::Request& req, std::optional<QueryError>* error) const {
    PageRequest page;
    if (req.has_param("maxResults")) {
      page.max_results = ParseInt(req.get_param_value("maxResults"));
      if (!page.max_results || *page.max_results < 0) *error = QueryError{400, "invalid", "Invalid maxResults"};
    }
    if (std::string token = req.get_param_value("pageToken"); !token.empty()) {
      auto decoded = googleauth::Base64UrlDecode(token);
      // The token must decode to "row:N" with N of zero or more.
      auto n = decoded && decoded->starts_with("row:") ? ParseInt(decoded->substr(4)) : std::nullopt;
      if (!n || *n < 0) {
        *error = QueryError{400, "invalid", "Invalid page token"};
      } else {
        page.start = static_cast<size_t>(*n);
      }
    } else if (req.has_param("startIndex")) {
      auto n = ParseInt(req.get_param_value("startIndex"));
      if (!n || *n < 0) {
        *error = QueryError{400, "invalid", "Invalid startIndex"};
      } else {
        page.start = static_cast<size_t>(*n);
      }
    }
    page.int64_ts = req.get_param_value("formatOptions.useInt64Timestamp") == "true";
    return page;
  }
};

// engine_ lives on the service; Impl reaches it through owner, which is set before any route can
// run.
BigQueryService::BigQueryService(Server& server, BigQueryConfig cfg, std::unique_ptr<bq::Engine> engine)
    : server_(server), engine_(std::move(engine)), impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  impl_->cfg = std::move(cfg);
}

// Replaces any script with the same trimmed text; Execute ignores whitespace around a query when
// matching.
void BigQueryService::Script(std::string query, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[Trim(query)] = std::move(response);
}

void BigQueryService::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

// Appended, so faults added earlier take priority in CreateJob.
void BigQueryService::AddJobFault(JobFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->job_faults.push_back(std::move(fault));
}

void BigQueryService::ClearJobFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->job_faults.clear();
}

int BigQueryService::MaxRunning(const std::vector<JobSnapshot>& jobs) {
  // Ends sort before starts at the same instant: a job that ends as
  // another starts did not run beside it.
  std::vector<std::pair<Clock::time_point, int>> events;
  for (const auto& j : jobs) {
    events.emplace_back(j.created, 1);
    events.emplace_back(j.ended, -1);
  }
  // Pairs sort by time, then by step, so -1 precedes +1 at equal instants. Jobs spanning [0,10]
  // and [10,20] give 1; [0,10] and [5,20] give 2.
  std::sort(events.begin(), events.end());
  int now = 0, most = 0;
  for (const auto& [at, step] : events) {
    now += step;
    most = std::max(most, now);
  }
  return most;
}

// Only jobs created afterwards use it; existing jobs keep their ready_at.
void BigQueryService::SetJobDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->cfg.job_delay = delay;
}

std::vector<JobSnapshot> BigQueryService::Jobs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<JobSnapshot> out;
  for (const auto& j : impl_->order) {
    out.push_back({.project = j->project,
                   .location = j->location,
                   .job_id = j->job_id,
                   .query = j->query,
                   .created = j->created,
                   .ended = j->cancelled ? Clock::time_point(Clock::duration(j->cancelled_at.load()))
                                         : std::min(j->ready_at, std::max(j->created, Clock::now())),
                   .labels = j->configuration.value("labels", json::Json::object()),
                   .configuration = j->configuration,
                   .cancelled = j->cancelled,
                   .done = j->Done()});
  }
  return out;
}

// Uses the newest successfully finished job whose destinationTable matches exactly; failing that,
// it reads a real engine table in full; nullopt when neither exists. row_at reads lazily and holds
// the rows alive through its capture.
std::optional<ReadableTable> BigQueryService::FindReadableTable(const bq::TableRef& ref) const {
  std::shared_ptr<const ResultSet> result;
  std::string key;
  {
    std::lock_guard lock(impl_->mu);
    // Newest first; setting result ends the loop at the first match.
    for (auto it = impl_->order.rbegin(); it != impl_->order.rend() && !result; ++it) {
      const Job& j = **it;
      if (!j.result || !j.Done() || j.Failure()) continue;
      const json::Json* q = json::Find(j.configuration, "query");
      const json::Json* d = q != nullptr ? json::Find(*q, "destinationTable") : nullptr;
      if (d == nullptr || !d->is_object()) continue;
      if (d->value("projectId", "") == ref.project && d->value("datasetId", "") == ref.dataset &&
          d->value("tableId", "") == ref.table) {
        result = j.result;
        key = "job:" + j.project + "/" + j.job_id;
      }
    }
  }
  ReadableTable t;
  if (result) {
    t.schema = result->schema;
    t.num_rows = result->size();
    if (result->synthetic_rows >= 0) {
      // Same size, same rows: one rendering serves every such job.
      t.cache_key = "synthetic:" + std::to_string(result->synthetic_rows);
      // Rows are regenerated on demand with integer timestamps and parsed back into JSON.
      t.row_at = [](size_t i) {
        std::string text;
        AppendSyntheticRow(text, static_cast<int64_t>(i), true);
        return json::Parse(text).value();
      };
    } else {
      // The key names the job, since scripted and engine results can differ from job to job.
      t.cache_key = key;
      t.row_at = [result](size_t i) { return result->rows[i]; };
    }
    return t;
  }
  // The table check comes first, so a missing table returns nullopt without running SQL. The
  // SELECT loads every row into memory at once.
  if (!engine_->Table(ref.project, ref.dataset, ref.table)) return std::nullopt;
  auto run = engine_->Run(fmt::format("SELECT * FROM `{}.{}.{}`", ref.project, ref.dataset, ref.table), std::nullopt,
                          false);
  if (!run) return std::nullopt;
  auto rows = std::make_shared<std::vector<json::Json>>(std::move(run->rows));
  t.cache_key = fmt::format("table:{}.{}.{}", ref.project, ref.dataset, ref.table);
  t.schema = std::move(run->schema);
  t.num_rows = rows->size();
  t.row_at = [rows](size_t i) { return (*rows)[i]; };
  return t;
}

namespace {

// Route prefix; capture group 1 is the project in every route below.
constexpr std::string_view kRoot = "/bigquery/v2/projects/([^/]+)";

// An empty body counts as an empty object. Any other body must parse as a JSON object, or a 400
// parseError is written and nullopt returned.
std::optional<json::Json> Body(const httplib::Request& req, httplib::Response& res) {
  if (req.body.empty()) return json::Json::object();
  auto body = json::Parse(req.body);
  if (!body || !body->is_object()) {
    WriteError(res, {400, "parseError", "Parse Error: the request body is not a JSON object"});
    return std::nullopt;
  }
  return *body;
}

// Defaults to 10000 ms. A parseable query parameter overrides the body's integer field, and
// negatives become 0: body 500 with parameter "2000" gives 2000, with "abc" gives 500. Wait then
// clamps the result to max_wait.
std::chrono::milliseconds TimeoutOf(const json::Json* v, std::string_view param) {
  int64_t ms = 10000;
  if (v && v->is_number_integer()) ms = v->get<int64_t>();
  if (!param.empty()) {
    if (auto p = ParseInt(param)) ms = *p;
  }
  return std::chrono::milliseconds(std::max<int64_t>(ms, 0));
}

}  // namespace

// Creates the engine for data_project, or for the server's project when that is empty. If engine
// creation fails, the error returns before any route is registered.
Result<std::shared_ptr<BigQueryService>> RegisterBigQueryRoutes(Server& server, BigQueryConfig cfg) {
  std::string project = cfg.data_project.empty() ? server.config().project_id : cfg.data_project;
  auto engine = bq::Engine::Create(project, cfg.sample_data);
  if (!engine) return Fail(Errorf("bigquery sample data: {}", engine.error()));
  auto service = std::make_shared<BigQueryService>(server, std::move(cfg), std::move(*engine));
  auto impl = service->impl_;
  Server* s = &server;
  // Handlers keep the service alive for as long as the server has them.
  auto guard = [s, service](const httplib::Request& req, httplib::Response& res) -> std::optional<IssuedToken> {
    return s->RequireBearer(req, res);
  };
  const std::string root(kRoot);

  // Accepts query configurations only. Dry runs execute without creating a job and answer DONE
  // with estimate statistics; other requests create a job and return its current state, which is
  // RUNNING while a delay applies.
  server.Handle(
      "bq.jobs.insert", "POST", root + "/jobs", [guard, impl](const httplib::Request& req, httplib::Response& res) {
        auto caller = guard(req, res);
        if (!caller) return;
        auto body = Body(req, res);
        if (!body) return;
        std::string project = req.matches[1];
        json::Json configuration = body->value("configuration", json::Json::object());
        if (!configuration.contains("query") || !configuration["query"].is_object()) {
          return WriteError(res, {400, "invalid", "Only query jobs are served by the local endpoint"});
        }
        json::Json ref = body->value("jobReference", json::Json::object());
        std::string location = ref.value("location", "");
        // CreateJob is not called here, so its legacy-SQL and duplicate checks don't apply, and
        // the reply's jobReference has no jobId.
        if (configuration.value("dryRun", false)) {
          std::optional<bq::TableRef> default_dataset;
          if (const auto* d = json::Find(configuration["query"], "defaultDataset"); d && d->is_object()) {
            default_dataset = bq::TableRef{d->value("projectId", project), d->value("datasetId", ""), ""};
          }
          auto run = impl->Execute(configuration["query"].value("query", ""), default_dataset, true, nullptr);
          if (!run) return WriteError(res, run.error());
          configuration["jobType"] = "QUERY";
          json::Json j = {
              {"kind", "bigquery#job"},
              {"jobReference",
               {{"projectId", project}, {"location", location.empty() ? impl->cfg.default_location : location}}},
              {"configuration", configuration},
              {"status", {{"state", "DONE"}}},
              {"statistics",
               {{"creationTime", std::to_string(NowMs())},
                {"totalBytesProcessed", std::to_string((*run)->bytes_processed)},
                {"query", BigQueryService::Impl::QueryStatistics(**run, true)}}},
              {"user_email", caller->principal}};
          return res.set_content(j.dump(), std::string(kJson));
        }
        // A jobReference with no projectId defaults to the URL project; one naming another project
        // is rejected.
        if (std::string ref_project = ref.value("projectId", project); ref_project != project) {
          return WriteError(res, {400, "invalid", "jobReference.projectId must match the project of the URL"});
        }
        auto job =
            impl->CreateJob(project, ref.value("jobId", ""), location, std::move(configuration), caller->principal);
        if (!job) return WriteError(res, job.error());
        res.set_content(impl->JobJson(**job).dump(), std::string(kJson));
      });

  // Copies the QueryRequest members into a job configuration, creates or reuses a job, waits up to
  // timeoutMs, then returns the first page of results.
  server.Handle(
      "bq.jobs.query", "POST", root + "/queries", [guard, impl](const httplib::Request& req, httplib::Response& res) {
        auto caller = guard(req, res);
        if (!caller) return;
        auto body = Body(req, res);
        if (!body) return;
        std::string project = req.matches[1];
        const json::Json& b = *body;
        std::string location = b.value("location", "");
        PageRequest page;
        if (const auto* m = json::Find(b, "maxResults"); m && m->is_number_integer()) {
          page.max_results = m->get<int64_t>();
        }
        if (const auto* f = json::Find(b, "formatOptions"); f && f->is_object()) {
          page.int64_ts = f->value("useInt64Timestamp", false);
        }
        // The QueryRequest members that become the job's configuration.
        json::Json query = {{"query", b.value("query", "")}};
        for (const char* member : {"useLegacySql", "maximumBytesBilled", "defaultDataset", "useQueryCache",
                                   "parameterMode", "queryParameters", "connectionProperties", "createSession"}) {
          if (b.contains(member)) query[member] = b[member];
        }
        json::Json configuration = {{"query", query}};
        if (b.contains("jobTimeoutMs")) configuration["jobTimeoutMs"] = b["jobTimeoutMs"];
        if (b.contains("labels")) configuration["labels"] = b["labels"];
        // A dry run is answered from Execute alone, with no job and no rows.
        if (b.value("dryRun", false)) {
          configuration["dryRun"] = true;
          std::optional<bq::TableRef> default_dataset;
          if (const auto* d = json::Find(b, "defaultDataset"); d && d->is_object()) {
            default_dataset = bq::TableRef{d->value("projectId", project), d->value("datasetId", ""), ""};
          }
          auto run = impl->Execute(query["query"].get<std::string>(), default_dataset, true, nullptr);
          if (!run) return WriteError(res, run.error());
          json::Json reply = {
              {"kind", "bigquery#queryResponse"},
              {"jobReference",
               {{"projectId", project}, {"location", location.empty() ? impl->cfg.default_location : location}}},
              {"jobComplete", true},
              {"schema", (*run)->schema},
              {"totalBytesProcessed", std::to_string((*run)->bytes_processed)},
              {"cacheHit", false}};
          return res.set_content(reply.dump(), std::string(kJson));
        }
        // A repeated requestId answers for the job of the first request.
        std::string request_id = b.value("requestId", "");
        std::shared_ptr<Job> job;
        if (!request_id.empty()) {
          std::lock_guard lock(impl->mu);
          // The key includes the project, so one requestId in two projects makes two jobs. A
          // reused job is answered as it stands, even if this request's query differs.
          if (auto it = impl->request_ids.find(project + "/" + request_id); it != impl->request_ids.end()) {
            job = impl->jobs[it->second];
          }
        }
        if (!job) {
          auto created = impl->CreateJob(project, "", location, std::move(configuration), caller->principal);
          if (!created) return WriteError(res, created.error());
          job = *created;
          if (!request_id.empty()) {
            std::lock_guard lock(impl->mu);
            impl->request_ids[project + "/" + request_id] = project + "/" + job->job_id;
          }
        }
        json::Json head = {{"kind", "bigquery#queryResponse"},
                           {"jobReference", impl->JobReference(*job)},
                           {"jobCreationReason", {{"code", "REQUESTED"}}},
                           {"location", job->location}};
        // If the job is not done within the timeout, the reply has jobComplete false and the job
        // reference, for the client to poll getQueryResults.
        if (!impl->Wait(*job, TimeoutOf(json::Find(b, "timeoutMs"), ""))) {
          head["jobComplete"] = false;
          return res.set_content(head.dump(), std::string(kJson));
        }
        // A failed job is answered as an HTTP error, not as a job status.
        if (auto failure = job->Failure()) return WriteError(res, *failure);
        head["creationTime"] = std::to_string(job->creation_ms);
        head["startTime"] = std::to_string(job->creation_ms + 1);
        head["endTime"] = std::to_string(job->EndMs());
        // As jobs.get reports them.
        const json::Json q = BigQueryService::Impl::QueryStatistics(*job->result, false);
        head["totalBytesBilled"] = q["totalBytesBilled"];
        head["totalSlotMs"] = q["totalSlotMs"];
        bool optional = b.value("jobCreationMode", "") == "JOB_CREATION_OPTIONAL";
        // With JOB_CREATION_OPTIONAL, results of at most 1000 rows with no maxResults get a
        // queryId instead of a job reference. The job still exists and is still listed.
        if (optional && job->result->size() <= 1000 && !page.max_results) {
          // Answered at once: no job to refer to.
          head.erase("jobReference");
          head.erase("jobCreationReason");
          head["queryId"] = "qid_" + job->job_id;
        }
        res.set_content(impl->ResultsBody(std::move(head), *job->result, page), std::string(kJson));
      });

  server.Handle("bq.jobs.cancel", "POST", root + "/jobs/([^/]+)/cancel",
                [guard, impl](const httplib::Request& req, httplib::Response& res) {
                  if (!guard(req, res)) return;
                  std::string project = req.matches[1], job_id = req.matches[2];
                  std::string location = req.get_param_value("location");
                  auto job = impl->FindJob(project, job_id, location);
                  if (!job) return WriteError(res, BigQueryService::Impl::JobNotFound(project, job_id, location));
                  // Only a running job is marked; cancelling a finished job changes nothing and
                  // still returns it.
                  if (!job->Done()) {
                    // Written before cancelled, so a thread that sees cancelled true also reads
                    // the cancel time; both atomics use sequentially consistent operations.
                    job->cancelled_at = Clock::now().time_since_epoch().count();
                    job->cancelled = true;
                  }
                  json::Json reply = {{"kind", "bigquery#jobCancelResponse"}, {"job", impl->JobJson(*job)}};
                  res.set_content(reply.dump(), std::string(kJson));
                });

  // jobs.list: newest first, as the service lists them; one page of at most
  // maxResults (default 50) jobs of the project.
  server.Handle("bq.jobs.list", "GET", root + "/jobs",
                [guard, impl](const httplib::Request& req, httplib::Response& res) {
                  if (!guard(req, res)) return;
                  std::string project = req.matches[1];
                  size_t limit = 50;
                  if (req.has_param("maxResults")) {
                    try {
                      // A maxResults of 0 yields an empty list, with the jobs member left out.
                      limit = std::stoul(req.get_param_value("maxResults"));
                    } catch (...) {
                      return WriteError(res, {400, "invalid", "Invalid maxResults."});
                    }
                  }
                  json::Json list = json::Json::array();
                  {
                    std::lock_guard lock(impl->mu);
                    // Walks newest first under mu and stops at limit. JobJson does not lock mu, so
                    // calling it here is fine.
                    for (auto it = impl->order.rbegin(); it != impl->order.rend() && list.size() < limit; ++it) {
                      if ((*it)->project != project) continue;
                      json::Json j = impl->JobJson(**it);
                      // Copies the state to the top level of each entry, where list entries carry
                      // it.
                      j["state"] = j["status"]["state"];
                      list.push_back(std::move(j));
                    }
                  }
                  json::Json reply = {{"kind", "bigquery#jobList"}, {"etag", "\"jobs\""}};
                  if (!list.empty()) reply["jobs"] = std::move(list);
                  res.set_content(reply.dump(), std::string(kJson));
                });

  server.Handle("bq.jobs.get", "GET", root + "/jobs/([^/]+)",
                [guard, impl](const httplib::Request& req, httplib::Response& res) {
                  if (!guard(req, res)) return;
                  std::string project = req.matches[1], job_id = req.matches[2];
                  std::string location = req.get_param_value("location");
                  auto job = impl->FindJob(project, job_id, location);
                  if (!job) return WriteError(res, BigQueryService::Impl::JobNotFound(project, job_id, location));
                  res.set_content(impl->JobJson(*job).dump(), std::string(kJson));
                });

  server.Handle("bq.jobs.getQueryResults", "GET", root + "/queries/([^/]+)",
                [guard, impl](const httplib::Request& req, httplib::Response& res) {
                  if (!guard(req, res)) return;
                  std::string project = req.matches[1], job_id = req.matches[2];
                  std::string location = req.get_param_value("location");
                  auto job = impl->FindJob(project, job_id, location);
                  if (!job) return WriteError(res, BigQueryService::Impl::JobNotFound(project, job_id, location));
                  std::optional<QueryError> bad;
                  // Paging is validated before waiting, so a bad token fails at once even for a
                  // running job.
                  PageRequest page = impl->ParsePage(req, &bad);
                  if (bad) return WriteError(res, *bad);
                  json::Json head = {{"kind", "bigquery#getQueryResultsResponse"},
                                     {"etag", "\"" + job_id.substr(0, std::min<size_t>(job_id.size(), 12)) + "\""},
                                     {"jobReference", impl->JobReference(*job)}};
                  // The timeout comes only from the timeoutMs query parameter, with the 10000 ms
                  // default.
                  if (!impl->Wait(*job, TimeoutOf(nullptr, req.get_param_value("timeoutMs")))) {
                    head["jobComplete"] = false;
                    return res.set_content(head.dump(), std::string(kJson));
                  }
                  if (auto failure = job->Failure()) return WriteError(res, *failure);
                  res.set_content(impl->ResultsBody(std::move(head), *job->result, page), std::string(kJson));
                });

  // Listing: offsets in opaque tokens; arrays omitted when empty.
  auto list_page = [impl](const httplib::Request& req, size_t total, size_t* start,
                          size_t* end) -> std::optional<QueryError> {
    // Shared paging for the dataset and table lists. maxResults replaces list_page_size only when
    // positive; 0 keeps the default. With 7 items, page size 3 and token "item:6": start 6, end 7,
    // and no next token.
    size_t size = static_cast<size_t>(impl->cfg.list_page_size);
    if (req.has_param("maxResults")) {
      auto n = ParseInt(req.get_param_value("maxResults"));
      if (!n || *n < 0) return QueryError{400, "invalid", "Invalid maxResults"};
      if (*n > 0) size = static_cast<size_t>(*n);
    }
    *start = 0;
    if (std::string token = req.get_param_value("pageToken"); !token.empty()) {
      auto decoded = googleauth::Base64UrlDecode(token);
      auto n = decoded && decoded->starts_with("item:") ? ParseInt(decoded->substr(5)) : std::nullopt;
      if (!n || *n < 0) return QueryError{400, "invalid", "Invalid page token"};
      *start = static_cast<size_t>(*n);
    }
    *start = std::min(*start, total);
    *end = std::min(total, *start + size);
    return std::nullopt;
  };

  server.Handle(
      "bq.datasets.list", "GET", root + "/datasets",
      [guard, impl, list_page](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res)) return;
        std::string project = req.matches[1];
        // The etag reflects only the dataset count.
        std::vector<bq::DatasetInfo> all = impl->owner->engine().Datasets(project);
        size_t start = 0, end = 0;
        if (auto bad = list_page(req, all.size(), &start, &end)) return WriteError(res, *bad);
        json::Json reply = {{"kind", "bigquery#datasetList"}, {"etag", "\"dl" + std::to_string(all.size()) + "\""}};
        json::Json list = json::Json::array();
        for (size_t i = start; i < end; ++i) {
          list.push_back({{"kind", "bigquery#dataset"},
                          {"id", project + ":" + all[i].dataset},
                          {"datasetReference", {{"projectId", project}, {"datasetId", all[i].dataset}}},
                          {"labels", all[i].labels},
                          {"location", impl->cfg.default_location},
                          {"type", "DEFAULT"}});
        }
        if (!list.empty()) reply["datasets"] = std::move(list);
        if (end < all.size()) reply["nextPageToken"] = googleauth::Base64UrlEncode(fmt::format("item:{}", end));
        res.set_content(reply.dump(), std::string(kJson));
      });

  auto dataset_missing = [impl](const std::string& project, const std::string& dataset) {
    return !impl->owner->engine().HasDataset(project, dataset);
  };
  auto dataset_error = [impl](const std::string& project, const std::string& dataset) {
    return QueryError{404, "notFound", fmt::format("Not found: Dataset {}:{}", project, dataset)};
  };

  server.Handle("bq.datasets.get", "GET", root + "/datasets/([^/]+)",
                [guard, impl, dataset_missing, dataset_error](const httplib::Request& req, httplib::Response& res) {
                  if (!guard(req, res)) return;
                  std::string project = req.matches[1], dataset = req.matches[2];
                  // An unknown dataset gets 404 before the engine's dataset list is searched.
                  if (dataset_missing(project, dataset)) return WriteError(res, dataset_error(project, dataset));
                  for (const auto& d : impl->owner->engine().Datasets(project)) {
                    if (d.dataset != dataset) continue;
                    json::Json reply = {{"kind", "bigquery#dataset"},
                                        {"id", project + ":" + dataset},
                                        {"datasetReference", {{"projectId", project}, {"datasetId", dataset}}},
                                        {"description", d.description},
                                        {"labels", d.labels},
                                        {"location", impl->cfg.default_location},
                                        {"creationTime", "1700000000000"},
                                        {"lastModifiedTime", "1700000000000"},
                                        {"type", "DEFAULT"}};
                    return res.set_content(reply.dump(), std::string(kJson));
                  }
                });

  // Copies the engine's extra members over the base fields, so they can replace them. A top-level
  // requirePartitionFilter is copied into timePartitioning. The full form estimates numBytes as
  // rows × fields × 8, so 100 rows of 3 fields give 2400.
  auto table_json = [impl](const std::string& project, const bq::TableInfo& t, bool full) {
    json::Json j = {{"kind", "bigquery#table"},
                    {"id", fmt::format("{}:{}.{}", project, t.dataset, t.table)},
                    {"tableReference", {{"projectId", project}, {"datasetId", t.dataset}, {"tableId", t.table}}},
                    {"type", "TABLE"},
                    {"creationTime", std::to_string(t.creation_ms)}};
    for (auto it = t.extra.begin(); it != t.extra.end(); ++it) j[it.key()] = it.value();
    if (j.contains("timePartitioning") && j.value("requirePartitionFilter", false)) {
      j["timePartitioning"]["requirePartitionFilter"] = true;
    }
    if (full) {
      j["etag"] = "\"t" + std::to_string(t.num_rows) + "\"";
      j["selfLink"] = fmt::format("/bigquery/v2/projects/{}/datasets/{}/tables/{}", project, t.dataset, t.table);
      j["schema"] = t.schema;
      j["location"] = impl->cfg.default_location;
      j["description"] = t.description;
      j["lastModifiedTime"] = std::to_string(t.creation_ms + 1000);
      j["numRows"] = std::to_string(t.num_rows);
      j["numBytes"] = std::to_string(t.num_rows * static_cast<int64_t>(t.schema["fields"].size()) * 8);
      j["numLongTermBytes"] = "0";
    }
    return j;
  };

  server.Handle("bq.tables.list", "GET", root + "/datasets/([^/]+)/tables",
                [guard, impl, list_page, dataset_missing, dataset_error, table_json](const httplib::Request& req,
                                                                                     httplib::Response& res) {
                  if (!guard(req, res)) return;
                  std::string project = req.matches[1], dataset = req.matches[2];
                  if (dataset_missing(project, dataset)) return WriteError(res, dataset_error(project, dataset));
                  auto all = impl->owner->engine().Tables(project, dataset);
                  size_t start = 0, end = 0;
                  if (auto bad = list_page(req, all.size(), &start, &end)) return WriteError(res, *bad);
                  json::Json reply = {{"kind", "bigquery#tableList"},
                                      {"etag", "\"tl" + std::to_string(all.size()) + "\""},
                                      {"totalItems", all.size()}};
                  json::Json list = json::Json::array();
                  for (size_t i = start; i < end; ++i) list.push_back(table_json(project, all[i], false));
                  if (!list.empty()) reply["tables"] = std::move(list);
                  if (end < all.size())
                    reply["nextPageToken"] = googleauth::Base64UrlEncode(fmt::format("item:{}", end));
                  res.set_content(reply.dump(), std::string(kJson));
                });

  server.Handle(
      "bq.tables.get", "GET", root + "/datasets/([^/]+)/tables/([^/]+)",
      [guard, impl, dataset_missing, dataset_error, table_json](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res)) return;
        std::string project = req.matches[1], dataset = req.matches[2], table = req.matches[3];
        // The dataset is checked before the table, so a missing dataset reports the dataset, not
        // the table.
        if (dataset_missing(project, dataset)) return WriteError(res, dataset_error(project, dataset));
        auto info = impl->owner->engine().Table(project, dataset, table);
        if (!info) {
          return WriteError(res, {404, "notFound", fmt::format("Not found: Table {}:{}.{}", project, dataset, table)});
        }
        res.set_content(table_json(project, *info, true).dump(), std::string(kJson));
      });
  // The returned service shares Impl with the handlers; its methods script responses, add faults
  // and read job snapshots while the routes serve.
  return service;
}

}  // namespace vbq::google_endpoint
