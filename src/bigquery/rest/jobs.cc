// Query jobs: the jobs.query fast path, polling, paging, dry runs and
// cancellation.
#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

#include "base/json.h"
#include "base/logger.h"
#include "base/result.h"
#include "bigquery/rest/client.h"
#include "bigquery/rest/json_fields.h"
#include "httpclient/middleware.h"

namespace vbq::bigquery::rest {
namespace {

using json::Json;

// The parts of a query request shared by jobs.query and jobs.insert.
void FillQuery(Json& q, const QueryConfig& cfg) {
  q["query"] = cfg.query;
  // The service defaults to legacy SQL when this is absent.
  q["useLegacySql"] = false;
  if (cfg.maximum_bytes_billed > 0) q["maximumBytesBilled"] = std::to_string(cfg.maximum_bytes_billed);
}

// A context for calls that must outlive the caller's (cancelling a job after
// the caller gave up), keeping the caller's contextual HTTP middlewares.
Context Detached(const Context& ctx, CancelFunc& cancel) {
  auto [base, c] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  cancel = c;
  return httpclient::WithContextualMiddleware(base, httpclient::ContextualMiddlewareFromContext(ctx));
}

// The pageToken member of a page, read from its bytes without parsing
// them; empty when absent or not a plain string. Only the page's own
// members are objects with this key (rows hold "f" and "v" only), and a
// string value can hold the quoted name but never followed by a colon.
std::string PeekPageToken(std::string_view page) {
  static constexpr std::string_view kKey = "\"pageToken\"";
  for (size_t at = page.find(kKey); at != std::string_view::npos; at = page.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < page.size() && (page[i] == ' ' || page[i] == '\n' || page[i] == '\r' || page[i] == '\t')) ++i;
    if (i >= page.size() || page[i] != ':') continue;
    for (++i; i < page.size() && (page[i] == ' ' || page[i] == '\n' || page[i] == '\r' || page[i] == '\t');) ++i;
    if (i >= page.size() || page[i] != '"') return {};
    const size_t end = page.find('"', i + 1);
    if (end == std::string_view::npos) return {};
    std::string_view value = page.substr(i + 1, end - i - 1);
    // Escapes would need decoding: leave such tokens to the full parse.
    if (value.find('\\') != std::string_view::npos) return {};
    return std::string(value);
  }
  return {};
}

// An answer's members other than "rows", as the text of a JSON object, and
// how many rows it holds: what is worth knowing of a page whose rows will
// be read elsewhere, for a scan of its bytes instead of a parse. Nothing
// when the text is not shaped as expected: the full parse then says why.
struct RowlessPage {
  std::string members;
  uint64_t rows = 0;
};

constexpr bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The index just past the string starting at page[i] (a quote), or npos.
size_t SkipString(std::string_view page, size_t i) {
  for (++i; i < page.size(); ++i) {
    if (page[i] == '\\') {
      ++i;
    } else if (page[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The index just past the value starting at page[i], or npos. elements
// (when given) counts the members of an array or object value.
size_t SkipValue(std::string_view page, size_t i, uint64_t* elements = nullptr) {
  if (i >= page.size()) return std::string_view::npos;
  if (page[i] == '"') return SkipString(page, i);
  if (page[i] != '[' && page[i] != '{') {
    while (i < page.size() && page[i] != ',' && page[i] != '}' && page[i] != ']' && !IsSpace(page[i])) ++i;
    return i < page.size() ? i : std::string_view::npos;
  }
  int depth = 0;
  bool empty = true;
  uint64_t commas = 0;
  while (i < page.size()) {
    const char c = page[i];
    if (c == '"') {
      empty = false;
      i = SkipString(page, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (depth == 1) empty = false;
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        if (elements) *elements = empty ? 0 : commas + 1;
        return i + 1;
      }
    } else if (depth == 1) {
      if (c == ',') {
        ++commas;
      } else if (!IsSpace(c)) {
        empty = false;
      }
    }
    ++i;
  }
  return std::string_view::npos;
}

std::optional<RowlessPage> WithoutRows(std::string_view page) {
  RowlessPage out;
  out.members = "{";
  size_t i = 0;
  auto skip_space = [&] {
    while (i < page.size() && IsSpace(page[i])) ++i;
  };
  skip_space();
  if (i >= page.size() || page[i] != '{') return std::nullopt;
  ++i;
  bool rows_seen = false;
  for (bool first = true;; first = false) {
    skip_space();
    if (i >= page.size()) return std::nullopt;
    if (page[i] == '}') break;
    if (!first) {
      if (page[i] != ',') return std::nullopt;
      ++i;
      skip_space();
    }
    if (i >= page.size() || page[i] != '"') return std::nullopt;
    const size_t key_at = i;
    i = SkipString(page, i);
    if (i == std::string_view::npos) return std::nullopt;
    const std::string_view key = page.substr(key_at, i - key_at);
    // An escaped name could spell "rows" unseen.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    skip_space();
    if (i >= page.size() || page[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    const size_t value_at = i;
    if (key == "\"rows\"") {
      if (rows_seen || i >= page.size() || page[i] != '[') return std::nullopt;
      rows_seen = true;
      i = SkipValue(page, i, &out.rows);
      if (i == std::string_view::npos) return std::nullopt;
      continue;
    }
    i = SkipValue(page, i);
    if (i == std::string_view::npos) return std::nullopt;
    if (out.members.size() > 1) out.members += ',';
    out.members.append(key).append(":").append(page.substr(value_at, i - value_at));
  }
  out.members += '}';
  return out;
}

// At most one page fetched in the background. Its context is a child of the
// query's: dropping the guess or leaving early cancels the request and
// waits for it, so no thread outlives the query.
class Prefetch {
 public:
  Prefetch() = default;
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() { Drop(); }

  void Start(const Context& ctx, std::string token, std::function<Result<std::string>(const Context&)> fetch) {
    Drop();
    auto [child, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    token_ = std::move(token);
    page_ = Fail(Error::New("bigquery: page not fetched"));
    thread_ = std::thread([this, child = child, fetch = std::move(fetch)] {
      // Nothing may leave a thread: a failure is the page's.
      try {
        page_ = fetch(child);
      } catch (const std::bad_alloc&) {
        page_ = Fail(Error::New("bigquery: out of memory fetching a result page"));
      } catch (const std::exception& e) {
        page_ = Failf("bigquery: fetching a result page: {}", e.what());
      }
    });
  }

  // The prefetched page when it was fetched for token (matched is then
  // true, also when the fetch failed); otherwise the guess is dropped.
  Result<std::string> Take(const std::string& token) {
    matched = thread_.joinable() && token_ == token;
    if (!matched) {
      Drop();
      return std::string();
    }
    thread_.join();
    cancel_();
    Result<std::string> out = std::move(page_);
    page_ = std::string();
    return out;
  }

  bool matched = false;

 private:
  void Drop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
    page_ = std::string();
  }

  std::thread thread_;
  CancelFunc cancel_;
  std::string token_;
  Result<std::string> page_ = std::string();
};

// Threads for parsing result pages: as many as this process may run on,
// two at most: each holds a parser sized to its page, and two already
// keep up with the transfer.
size_t ParseThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<size_t>(std::clamp<long>(n, 1, 2));
}

// Page buffers handed back once parsed, for later pages to be received
// into: memory already faulted in, where a fresh buffer costs a page fault
// per 4 KiB. A few at most, none past the largest body reserved at once.
class PageBuffers {
 public:
  std::string Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::string();
    std::string out = std::move(free_.back());
    free_.pop_back();
    return out;
  }
  void Give(std::string s) {
    if (s.capacity() > kMaxBytes) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kMaxKept = 4;
  static constexpr size_t kMaxBytes = size_t{64} << 20;
  std::mutex mu_;
  std::vector<std::string> free_;
};

// Result pages parsed on their own threads, each into a table of its own,
// and handed back in the order they were started. Each slot keeps its
// parser, and so its buffers, from page to page. Leaving early waits for
// the threads, so none outlives the query.
class PageWorkers {
 public:
  struct Page {
    std::string ask;    // the token the page was asked with
    std::string guess;  // the next token read ahead from its bytes
    ResultTable table;
    Result<PageInfo> info = PageInfo{};
  };

  PageWorkers(size_t n, PageBuffers& buffers) : slots_(n), buffers_(&buffers) {}
  PageWorkers(const PageWorkers&) = delete;
  PageWorkers& operator=(const PageWorkers&) = delete;
  ~PageWorkers() { DropAll(); }

  bool busy() const { return !order_.empty(); }
  bool has_room() const { return order_.size() < slots_.size(); }

  // Parses bytes on a free slot (has_room() must hold) into a table of
  // schema's schema, if it has one.
  void Start(std::string ask, std::string guess, std::string bytes, uint64_t rows_hint, const ResultTable& schema) {
    size_t i = 0;
    while (slots_[i].used) ++i;
    Slot& s = slots_[i];
    s.used = true;
    s.page = Page{std::move(ask), std::move(guess), ResultTable(), PageInfo{}};
    if (schema.has_schema()) s.page.table.SetSchema(schema.schema());
    s.bytes = std::move(bytes);
    s.parser.set_rows_hint(rows_hint);
    auto parse = [&s, buffers = buffers_] {
      // Nothing may leave a thread: a failure is the page's.
      try {
        s.page.info = s.parser.Parse(s.bytes, s.page.table);
      } catch (const std::bad_alloc&) {
        s.page.info = Fail(Error::New("bigquery: out of memory reading a result page"));
      } catch (const std::exception& e) {
        s.page.info = Failf("bigquery: reading a result page: {}", e.what());
      }
      // The page's bytes are done with: their memory takes a later page.
      buffers->Give(std::move(s.bytes));
      s.bytes = std::string();
    };
    order_.push_back(i);
    try {
      s.thread = std::thread(parse);
    } catch (const std::system_error&) {
      parse();  // no thread to spare: parsed here instead
    }
  }

  // The oldest started page, once parsed (busy() must hold).
  Page Finish() {
    Slot& s = slots_[order_.front()];
    order_.pop_front();
    if (s.thread.joinable()) s.thread.join();
    s.used = false;
    return std::move(s.page);
  }

  void DropAll() {
    while (busy()) Finish();
  }

 private:
  struct Slot {
    PageParser parser;
    std::thread thread;
    std::string bytes;
    Page page;
    bool used = false;  // started and not yet finished
  };
  std::vector<Slot> slots_;
  std::deque<size_t> order_;
  PageBuffers* buffers_;
};

// The members of query statistics that name what a statement reads or
// changes, noting the first one that is not shaped as documented.
void ReadReferences(const Json& q, JobStatistics& s) {
  auto odd = [&](std::string what) {
    if (s.unexpected_shape.empty()) s.unexpected_shape = std::move(what);
  };
  // Every id present and a non-empty string.
  auto ids = [&](const Json& r, std::initializer_list<const char*> keys, std::string_view member) {
    if (!r.is_object()) {
      odd(fmt::format("{} holds {}, not an object", member, json::TypeName(r)));
      return false;
    }
    for (const char* key : keys) {
      auto it = r.find(key);
      if (it == r.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        odd(fmt::format("{} has no {}", member, key));
        return false;
      }
    }
    return true;
  };
  if (auto t = q.find("statementType"); t == q.end() || !t->is_string()) {
    odd(t == q.end() ? "statementType is missing" : fmt::format("statementType is {}", json::TypeName(*t)));
  }
  auto list = [&](const char* member, auto each) {
    auto it = q.find(member);
    if (it == q.end() || it->is_null()) return;
    if (!it->is_array()) return odd(fmt::format("{} is {}, not a list", member, json::TypeName(*it)));
    for (const auto& r : *it) each(r);
  };
  list("referencedTables", [&](const Json& t) {
    if (ids(t, {"projectId", "datasetId", "tableId"}, "referencedTables")) {
      s.referenced_tables.push_back({fields::StringOf(t, "projectId"), fields::StringOf(t, "datasetId"), fields::StringOf(t, "tableId")});
    }
  });
  list("referencedRoutines", [&](const Json& r) {
    if (ids(r, {"projectId", "datasetId", "routineId"}, "referencedRoutines")) {
      s.referenced_routines.push_back(
          {fields::StringOf(r, "projectId"), fields::StringOf(r, "datasetId"), fields::StringOf(r, "routineId")});
    }
  });
  if (auto t = q.find("ddlTargetTable"); t != q.end() && !t->is_null() &&
                                         ids(*t, {"projectId", "datasetId", "tableId"}, "ddlTargetTable")) {
    s.ddl_target_table = TableReference{fields::StringOf(*t, "projectId"), fields::StringOf(*t, "datasetId"), fields::StringOf(*t, "tableId")};
  }
  if (auto d = q.find("ddlTargetDataset"); d != q.end() && !d->is_null() &&
                                           ids(*d, {"projectId", "datasetId"}, "ddlTargetDataset")) {
    s.ddl_target_dataset = TableReference{fields::StringOf(*d, "projectId"), fields::StringOf(*d, "datasetId"), ""};
  }
  if (auto r = q.find("ddlTargetRoutine"); r != q.end() && !r->is_null() &&
                                           ids(*r, {"projectId", "datasetId", "routineId"}, "ddlTargetRoutine")) {
    s.ddl_target_routine =
        RoutineReference{fields::StringOf(*r, "projectId"), fields::StringOf(*r, "datasetId"), fields::StringOf(*r, "routineId")};
  }
}

// Statistics an answer reported; absent ones keep what is known.
void TakeStats(QueryStats& out, const PageInfo& info) {
  if (info.bytes_processed) out.bytes_processed = info.bytes_processed;
  if (info.bytes_billed) out.bytes_billed = info.bytes_billed;
  if (info.slot_ms) out.slot_ms = info.slot_ms;
  if (info.creation_time) out.creation_time = info.creation_time;
  if (info.end_time) out.end_time = info.end_time;
  if (info.cache_hit_reported) out.cache_hit = info.cache_hit_reported;
}

}  // namespace

void FillStats(QueryStats& out, const JobStatistics& s) {
  if (!s.present) return;
  if (s.has_bytes_processed) out.bytes_processed = s.total_bytes_processed;
  if (s.has_bytes_billed) out.bytes_billed = s.total_bytes_billed;
  if (s.total_slot_ms) out.slot_ms = s.total_slot_ms;
  if (s.has_cache_hit) out.cache_hit = s.cache_hit;
  if (s.creation_time > 0) out.creation_time = s.creation_time;
  if (s.end_time > 0) out.end_time = s.end_time;
}

Result<Job> ParseJob(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(Wrap(doc.error(), "bigquery: reading job"));
  if (!doc->is_object()) return Failf("bigquery: job is not a JSON object");
  fields::Shape shape("job answer");
  fields::Members j(*doc, shape);
  Job job;
  job.user_email = j.String("user_email");
  if (const Json* r = j.Object("jobReference")) {
    fields::Members m(*r, shape, "jobReference");
    job.reference = {m.String("projectId"), m.String("jobId"), m.String("location")};
  }
  auto error_proto = [&](const Json& e, const std::string& path) {
    fields::Members m(e, shape, path);
    return ErrorProto{m.String("reason"), m.String("message"), m.String("location")};
  };
  if (const Json* c = j.Object("configuration")) {
    fields::Members conf(*c, shape, "configuration");
    job.dry_run = conf.Bool("dryRun");
    if (const Json* q = conf.Object("query")) {
      fields::Members query(*q, shape, conf.PathOf("query"));
      if (const Json* d = query.Object("destinationTable")) {
        fields::Members t(*d, shape, query.PathOf("destinationTable"));
        job.destination_table = TableReference{t.String("projectId"), t.String("datasetId"), t.String("tableId")};
      }
    }
    if (const Json* l = conf.Object("labels")) {
      for (auto& [k, v] : l->items()) {
        if (v.is_string()) job.labels[k] = v.get<std::string>();
      }
    }
  }
  if (const Json* st = j.Object("status")) {
    fields::Members status(*st, shape, "status");
    job.status.state = status.String("state");
    if (const Json* er = status.Object("errorResult")) {
      job.status.error_result = error_proto(*er, status.PathOf("errorResult"));
    }
    if (const Json* es = status.Array("errors")) {
      for (size_t i = 0; i < es->size(); ++i) {
        const std::string at = fields::Members::Element(status.PathOf("errors"), i);
        if (shape.IsObject((*es)[i], at)) job.status.errors.push_back(error_proto((*es)[i], at));
      }
    }
  }
  if (const Json* stats = j.Object("statistics")) {
    fields::Members st(*stats, shape, "statistics");
    JobStatistics& s = job.statistics;
    s.present = true;
    s.creation_time = st.Int64("creationTime");
    s.start_time = st.Int64("startTime");
    s.end_time = st.Int64("endTime");
    s.total_bytes_processed = st.Int64("totalBytesProcessed");
    s.has_bytes_processed = stats->contains("totalBytesProcessed");
    if (const Json* qs = st.Object("query")) {
      fields::Members q(*qs, shape, st.PathOf("query"));
      s.has_query = true;
      if (qs->contains("totalBytesProcessed")) {
        s.total_bytes_processed = q.Int64("totalBytesProcessed");
        s.has_bytes_processed = true;
      }
      s.total_bytes_billed = q.Int64("totalBytesBilled");
      s.has_bytes_billed = qs->contains("totalBytesBilled");
      if (qs->contains("totalSlotMs")) s.total_slot_ms = q.Int64("totalSlotMs");
      s.statement_type = q.String("statementType");
      s.total_bytes_processed_accuracy = q.String("totalBytesProcessedAccuracy");
      if (auto ch = qs->find("cacheHit"); ch != qs->end() && ch->is_boolean()) s.has_cache_hit = true;
      s.cache_hit = q.Bool("cacheHit");
      if (qs->contains("numDmlAffectedRows")) s.num_dml_affected_rows = q.Int64("numDmlAffectedRows");
      ReadReferences(*qs, s);
      if (const Json* sc = q.Object("schema")) {
        VBQ_ASSIGN_OR_RETURN(auto schema, ParseSchema(*sc, shape.answer, q.PathOf("schema")));
        s.schema = std::move(schema);
      }
    }
  }
  if (!shape.err.ok()) return Fail(shape.err);
  return job;
}

Result<Job> Client::DryRun(const Context& ctx, const QueryConfig& cfg) const {
  const std::string location = cfg.location.empty() ? this->location() : cfg.location;
  Json body = Json::object();
  // No job id: a dry run stores no job.
  body["jobReference"]["projectId"] = project_;
  if (!location.empty()) body["jobReference"]["location"] = location;
  Json& conf = body["configuration"];
  FillQuery(conf["query"], cfg);
  if (!cfg.labels.empty()) conf["labels"] = cfg.labels;
  conf["dryRun"] = true;
  VBQ_ASSIGN_OR_RETURN(auto project_path, ResourcePath({{"projects", project_}}));
  VBQ_ASSIGN_OR_RETURN(auto text, Call(ctx, "POST", project_path + "/jobs", body.dump()));
  auto job = ParseJob(text);
  if (!job) return job;
  if (job->status.error_result) return Fail(MakeError<JobError>(*job->status.error_result, job->status.errors));
  return job;
}

Result<Job> Client::GetJob(const Context& ctx, const JobReference& ref) const {
  VBQ_ASSIGN_OR_RETURN(std::string path,
                       ResourcePath({{"projects", ref.project_id.empty() ? project_ : ref.project_id},
                                     {"jobs", ref.job_id}}));
  if (!ref.location.empty()) path += "?location=" + EscapeQueryValue(ref.location);
  VBQ_ASSIGN_OR_RETURN(auto text, Call(ctx, "GET", path, ""));
  return ParseJob(text);
}

Error Client::CancelJob(const Context& ctx, const JobReference& ref) const {
  auto base = ResourcePath({{"projects", ref.project_id.empty() ? project_ : ref.project_id}, {"jobs", ref.job_id}});
  if (!base) return base.error();
  std::string path = *base + "/cancel";
  if (!ref.location.empty()) path += "?location=" + EscapeQueryValue(ref.location);
  auto text = Call(ctx, "POST", path, "");
  return text ? Error() : text.error();
}

void Client::CancelDetached(const Context& caller, const JobReference& ref) const {
  // Calls with the caller's context can no longer run: it is done.
  CancelFunc cancel;
  Context ctx = Detached(caller, cancel);
  if (Error e = CancelJob(ctx, ref); !e.ok()) {
    log::Default().Warn("Failed to cancel BigQuery job", {"jobId", ref.job_id, "error", e.str()});
  }
  cancel();
}

std::string RetryReason(const Error& err) {
  static constexpr std::string_view kPassing[] = {"rateLimitExceeded", "jobRateLimitExceeded", "backendError",
                                                  "internalError",     "jobBackendError",      "jobInternalError"};
  auto passing = [](const std::string& reason) {
    return std::find(std::begin(kPassing), std::end(kPassing), reason) != std::end(kPassing);
  };
  std::string found;
  Walk(err, [&](const Error& e) {
    if (const auto* job = dynamic_cast<const JobError*>(e.node())) {
      if (passing(job->result().reason)) found = job->result().reason;
      return true;
    }
    if (const auto* api = dynamic_cast<const googleapi::GoogleAPIError*>(e.node())) {
      std::string reason;
      for (const auto& item : api->errors()) {
        if (!item.reason.empty()) {
          reason = item.reason;
          break;
        }
      }
      if (passing(reason)) {
        found = reason;
        return true;
      }
      // Throttling and a failing front end are passing whatever reason
      // they give.
      const int c = api->code();
      if (c == 429) found = "rateLimitExceeded";
      if (c == 500 || c == 502 || c == 503 || c == 504) found = "backendError";
      return true;
    }
    return false;
  });
  return found;
}

Result<QueryResult> Client::Query(const Context& ctx, const QueryConfig& cfg) const {
  thread_local std::mt19937_64 rng(std::random_device{}());
  auto backoff = options_.query_retry_backoff;
  for (int retry = 0;; ++retry) {
    auto res = QueryOnce(ctx, cfg);
    if (res) {
      res->stats.retries = retry;
      return res;
    }
    if (retry >= options_.max_query_retries || !ctx.Err().ok()) return res;
    const std::string reason = RetryReason(res.error());
    if (reason.empty()) return res;
    // Jitter keeps many refused callers from coming back at one instant.
    const auto half = std::max<int64_t>(backoff.count() / 2, 1);
    const std::chrono::milliseconds pause(half + std::uniform_int_distribution<int64_t>(0, half)(rng));
    if (auto deadline = cfg.deadline ? cfg.deadline : ctx.Deadline(); deadline && Clock::now() + pause >= *deadline) {
      return res;
    }
    if (cfg.on_retry) cfg.on_retry(reason, retry + 1, pause);
    if (ctx.WaitFor(pause)) return Fail(ctx.Err());
    backoff *= 2;
  }
}

Result<QueryResult> Client::QueryOnce(const Context& ctx, const QueryConfig& cfg) const {
  JobReference job;
  bool finished = false;
  QueryStats stats;
  auto res = RunQuery(ctx, cfg, job, finished, stats);
  if (!res) {
    if (Error done = ctx.Err(); !done.ok()) {
      // Nobody will read this result: stop paying for it.
      if (!job.job_id.empty() && !finished) CancelDetached(ctx, job);
      return Fail(done);
    }
    if (job.job_id.empty()) return res;
    // The job ran: what it cost, and its own error result (the reason a
    // result page's failure may not tell).
    stats.job = job;
    Error err = res.error();
    if (auto got = GetJob(ctx, job); got) {
      FillStats(stats, got->statistics);
      if (got->status.error_result) {
        err = WithCauses(err.str(), {err, MakeError<JobError>(*got->status.error_result, got->status.errors)});
      }
    }
    return Fail(MakeError<QueryStatsError>(std::move(stats), err));
  }
  return res;
}

Result<QueryResult> Client::RunQuery(const Context& ctx, const QueryConfig& cfg, JobReference& job, bool& finished,
                                     QueryStats& stats) const {
  const std::string location = cfg.location.empty() ? this->location() : cfg.location;
  Json body = Json::object();
  FillQuery(body, cfg);
  if (!location.empty()) body["location"] = location;
  // jobs.query copies these into the job's configuration.labels.
  if (!cfg.labels.empty()) body["labels"] = cfg.labels;
  // Timestamps as integer microseconds: the float form loses digits.
  body["formatOptions"]["useInt64Timestamp"] = true;
  body["timeoutMs"] = options_.server_wait.count();
  if (cfg.first_page_rows > 0) body["maxResults"] = cfg.first_page_rows;
  if (auto deadline = cfg.deadline ? cfg.deadline : ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    body["jobTimeoutMs"] = std::to_string(std::max<int64_t>(left.count(), 0) + options_.job_timeout_margin.count());
  }
  // Retries of this call repeat it: the service answers a repeat with the
  // first outcome instead of starting a second job.
  body["requestId"] = NewRequestId();
  const std::string body_text = body.dump();
  VBQ_ASSIGN_OR_RETURN(auto project_path, ResourcePath({{"projects", project_}}));
  const std::string queries_path = project_path + "/queries";

  bool reached = false;
  // Refusals are answered by a new start with a new request id (Query):
  // repeating this one would be answered with the same refusal.
  auto first = Call(ctx, "POST", queries_path, body_text, &reached, /*retry_refusals=*/false);
  if (!first) {
    if (!ctx.Err().ok() && reached) {
      // Cancelled after the service may have started the job but before it
      // was named: ask again with the same request id, which names that job
      // without starting another, so it can be cancelled. A request that
      // never left must not be sent now: it would start the job.
      CancelFunc cancel;
      Context dctx = Detached(ctx, cancel);
      // Without waiting on the server for the job to finish.
      body["timeoutMs"] = 0;
      auto again = Call(dctx, "POST", queries_path, body.dump());
      cancel();
      if (again) {
        QueryResult scratch;
        PageParser p;
        auto info = p.Parse(*again, scratch.table);
        if (info && info->job_reference && !info->job_complete) job = *info->job_reference;
      }
    }
    return Fail(first.error());
  }

  QueryResult res;
  PageParser parser;
  // With a reader for the rest of a large result, a complete answer that
  // is not the whole result is read for its members only: the reader reads
  // its rows again, and storing them costs more than the whole rest.
  bool skipped = false;  // the first page's rows are not in the table
  auto read_answer = [&](std::string& page) -> Result<PageInfo> {
    if (cfg.read_rest) {
      if (auto lean = WithoutRows(page)) {
        VBQ_ASSIGN_OR_RETURN(auto head, parser.Parse(lean->members, res.table));
        if (head.job_complete && !head.page_token.empty() && lean->rows > 0) {
          skipped = true;
          head.rows_in_page = lean->rows;
          return head;
        }
      }
    }
    return parser.Parse(page, res.table);
  };
  size_t answer_bytes = first->size();
  VBQ_ASSIGN_OR_RETURN(auto info, read_answer(*first));
  // Stored: the answer's bytes need not stay for the rest of the read.
  *first = std::string();
  if (info.job_reference) job = *info.job_reference;
  if (job.location.empty()) job.location = location;
  if (job.project_id.empty()) job.project_id = project_;
  stats.query_id = info.query_id;
  TakeStats(stats, info);

  uint64_t row_cap = cfg.first_page_rows;  // 0: none
  // The job is named by the service: its ids go into the path only checked.
  Result<std::string> results_base = job.job_id.empty()
                                         ? Result<std::string>(std::string())
                                         : ResourcePath({{"projects", job.project_id}, {"queries", job.job_id}});
  if (!results_base) return Fail(results_base.error());
  auto results_path = [&](const std::string& token) {
    std::string p = *results_base +
                    "?formatOptions.useInt64Timestamp=true&timeoutMs=" + std::to_string(options_.server_wait.count());
    if (!job.location.empty()) p += "&location=" + EscapeQueryValue(job.location);
    if (!token.empty()) p += "&pageToken=" + EscapeQueryValue(token);
    if (row_cap > 0) p += "&maxResults=" + std::to_string(row_cap);
    return p;
  };

  // Not finished: poll getQueryResults (it waits on the server too), backing
  // off between answers that come back unfinished.
  auto backoff = options_.poll_backoff;
  bool polled = false;
  for (int polls = 0; !info.job_complete; ++polls) {
    polled = true;
    if (job.job_id.empty()) return Failf("bigquery: the query did not finish and the service named no job");
    if (polls > 0) {
      if (ctx.WaitFor(backoff)) return Fail(ctx.Err());
      backoff = std::min(backoff * 2, options_.max_poll_backoff);
    }
    VBQ_ASSIGN_OR_RETURN(auto page, Call(ctx, "GET", results_path(""), ""));
    answer_bytes = page.size();
    VBQ_ASSIGN_OR_RETURN(info, read_answer(page));
  }
  finished = true;
  TakeStats(stats, info);
  // Result pages carry no billing, slot or timing statistics: the job has them.
  if (polled && !job.job_id.empty()) {
    if (auto got = GetJob(ctx, job); got) FillStats(stats, got->statistics);
  }
  stats.total_rows = info.total_rows;
  res.pages = 1;
  res.total_rows = info.total_rows;
  res.total_bytes_processed = info.total_bytes_processed;
  res.cache_hit = info.cache_hit;
  res.num_dml_affected_rows = info.num_dml_affected_rows;

  // The end is known only from an absent page token, never from a short page.
  std::string token = info.page_token;
  if (!token.empty()) {
    // The first page came at the service's size, and the parser's memory
    // with it: let it go, and ask for smaller pages from here on. The rows
    // (a row cap is all the service takes) follow from the first page's
    // bytes per row; pages stay bounded by the service's byte cap too.
    parser.ReleaseMemory();
    if (options_.page_bytes > 0 && info.rows_in_page > 0 && answer_bytes > 0) {
      const uint64_t cap = options_.page_bytes * info.rows_in_page / answer_bytes;
      row_cap = std::clamp<uint64_t>(cap, 1, std::numeric_limits<int32_t>::max());
    }
  }
  if (!token.empty() && cfg.read_rest && !job.job_id.empty()) {
    VBQ_ASSIGN_OR_RETURN(bool done, cfg.read_rest(ctx, job, res));
    if (done) token.clear();
  }
  // The reader declined a result whose first rows were left to it: the
  // pages are read from the first row, following the tokens of these
  // pages (the first answer's token points past rows not stored).
  bool from_start = skipped && !token.empty();
  if (!token.empty() && job.job_id.empty()) return Failf("bigquery: more result pages but no job to read them from");
  // The next page is fetched while earlier ones are parsed: its token is
  // read ahead from the page bytes, and used only when the full parse
  // agrees, so a wrong guess costs wasted requests, never a wrong result.
  // Pages are parsed a few at a time on their own threads, each into its
  // own table, and kept in page order as the result's tail.
  // Declared before the threads that use them, so they outlive them.
  PageBuffers buffers;
  auto fetch_page = [this, &buffers](const Context& c, const std::string& path) {
    std::string buffer = buffers.Take();
    return Call(c, "GET", path, "", nullptr, /*retry_refusals=*/true, &buffer);
  };
  Prefetch ahead;
  PageWorkers workers(ParseThreads(), buffers);
  const uint64_t rows_hint = row_cap > 0 ? row_cap : info.rows_in_page;
  // A service that cycles through tokens (A B A) or sends more rows than it
  // reported would otherwise be read until memory runs out.
  std::set<std::string, std::less<>> asked;
  // Tokens of the pages started since the last wrong guess.
  std::set<std::string, std::less<>> chain;
  uint64_t rows_read = res.num_rows();
  while (!token.empty() || workers.busy()) {
    // Pages that may carry the schema still missing go one at a time.
    if (!token.empty() && workers.has_room() && (res.table.has_schema() || !workers.busy())) {
      const std::string ask = from_start ? std::string() : token;
      if (!ask.empty() && (asked.contains(ask) || chain.contains(ask))) {
        // A repeat, if the pages before it are as guessed: those tell.
        if (!workers.busy()) {
          return Fail(model::DownstreamErrorf(
              "bigquery: the service repeated an earlier result page token on page {}", res.pages + 1));
        }
      } else {
        from_start = false;
        if (!ask.empty()) chain.insert(ask);
        Result<std::string> page = ahead.Take(ask);
        if (!ahead.matched) page = fetch_page(ctx, results_path(ask));
        if (!page) return Fail(page.error());
        std::string next = PeekPageToken(*page);
        if (!next.empty() && next != ask) {
          ahead.Start(ctx, next, [&fetch_page, path = results_path(next)](const Context& c) { return fetch_page(c, path); });
        }
        // Unread or a repeat: the parse tells which page comes next.
        token = next == ask ? std::string() : next;
        workers.Start(ask, token, std::move(*page), rows_hint, res.table);
        continue;
      }
    }
    PageWorkers::Page done = workers.Finish();
    if (!done.info) return Fail(done.info.error());
    info = std::move(*done.info);
    if (!done.ask.empty() && !asked.insert(done.ask).second) {
      return Fail(model::DownstreamErrorf("bigquery: the service repeated an earlier result page token on page {}",
                                          res.pages + 1));
    }
    ++res.pages;
    rows_read += done.table.num_rows();
    if (!res.table.has_schema() && done.table.has_schema()) {
      // The first page to carry a schema: no rows came before it.
      res.table = std::move(done.table);
    } else if (done.table.num_rows() > 0) {
      res.tail.push_back(std::move(done.table));
    }
    if (res.total_rows && rows_read > *res.total_rows) {
      return Fail(model::DownstreamErrorf("bigquery: the service sent more than the {} result rows it reported",
                                          *res.total_rows));
    }
    if (!info.page_token.empty() && info.page_token == done.ask && info.rows_in_page == 0) {
      return Failf("bigquery: the service repeated page token {} without rows", done.ask);
    }
    if (info.page_token != done.guess) {
      // Read ahead wrongly (or not at all): pages started after this one
      // followed the guess and are dropped.
      workers.DropAll();
      chain.clear();
      token = info.page_token;
    }
  }
  if (res.total_rows && res.table.has_schema() && res.num_rows() != *res.total_rows) {
    return Failf("bigquery: read {} result rows, the service reported {}", res.num_rows(), *res.total_rows);
  }
  res.job = job;
  if (!job.job_id.empty()) stats.job = job;
  stats.storage_streams = res.stats.storage_streams;
  stats.storage_bytes = res.stats.storage_bytes;
  res.stats = std::move(stats);
  return res;
}

}  // namespace vbq::bigquery::rest
