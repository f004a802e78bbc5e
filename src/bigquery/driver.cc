/*
 * Runs SQL text as BigQuery query jobs and returns their results as in-memory row cursors. A
 * connection first checks the text against the allowed datasets, then builds a job config with
 * labels taken from request headers. It runs the job directly or through a job coordinator keyed
 * by JobIdentity, so matching queries can share one job. Large results may be read through the
 * Storage Read API via the read_rest hook, falling back to result pages while no rows have been
 * delivered. BigQueryRows serves both row-by-row scanning and whole-column appends across the
 * first table and its tail. Exec paths inline positional arguments as SQL literals, and Open gives
 * each driver a unique name and wraps it in a database handle through Factory.
 */
#include "bigquery/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <ctime>

#include "base/metrics.h"
#include "base/result.h"
#include "base/strings.h"
#include "bigquery/errors.h"
#include "bigquery/restriction.h"
#include "bigquery/sql_lexer.h"
#include "bigquery/values.h"
#include "frame/vector.h"
#include "googleapi/errors.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "sql/query.h"

namespace vbq::bigquery {
namespace {

// The cursor over a result read completely into memory: its table, then
// the tables of its tail, as one run of rows.
class BigQueryRows final : public frame::Rows, public frame::ColumnarRows {
 public:
  // parts_ holds pointers into the member result_ itself, so they stay valid only while
  // result_.tail keeps its elements in place. starts_ gets one entry per part plus the total:
  // parts of 3, 5 and 2 rows give starts_ {0, 3, 8, 10} and total() 10.
  BigQueryRows(Context ctx, rest::QueryResult result, std::optional<frame::FrameMeta> meta)
      : ctx_(std::move(ctx)), result_(std::move(result)), meta_(std::move(meta)) {
    parts_.push_back(&result_.table);
    for (rest::ResultTable& t : result_.tail) parts_.push_back(&t);
    starts_.push_back(0);
    for (const rest::ResultTable* t : parts_) starts_.push_back(starts_.back() + t->num_rows());
  }

  frame::ColumnarRows* Columnar() override { return this; }
  // Reports the whole total only while the cursor is open and Next has not yet taken a row. After
  // the first Next, or after Close, it reports 0.
  uint64_t UnreadRows() override { return closed_ || current_ != kNoRow ? 0 : total(); }
  Error ScanCell(uint64_t row, size_t col, frame::ScanValue& dest) override { return Scan(row, col, dest); }
  // Appends the first count rows of column col, across the parts in order, to v. It returns false
  // when count exceeds the total or when the first part cannot be appended as the held kind.
  bool AppendColumn(size_t col, uint64_t count, frame::ScanKind held, frame::Vector& v) override {
    if (count > total()) return false;
    // Pre-sizing happens only when there are several parts and the column's plain scan kind equals
    // held. Otherwise each AppendPlainColumn call sizes v itself.
    if (parts_.size() > 1 && count > 0 &&
        PlainScanKind(result_.table.column(col).physical, result_.table.schema()[col]) == held) {
      // Room for every part at once: growing part by part copies the
      // field each time.
      v.Grow(static_cast<long>(count));
      if (held == frame::ScanKind::kString) {
        size_t bytes = 0;
        for (const rest::ResultTable* t : parts_) bytes += t->column(col).text.size();
        v.ReserveBytes(v.Data().size() + bytes);
      }
    }
    // The first part is always visited, even for count 0; later parts are visited only while rows
    // remain. Example: count 7 over parts of 3, 5 and 2 rows takes 3, then 4, and stops before the
    // third part, whose column is not released.
    for (size_t p = 0; p < parts_.size() && (p == 0 || count > 0); ++p) {
      const uint64_t n = std::min(count, parts_[p]->num_rows());
      if (!AppendPlainColumn(parts_[p]->mutable_columns()[col], result_.table.schema()[col], n, held, v, &clamped_)) {
        // Parts share one schema, so they store the column alike: the
        // first tells, before anything is appended.
        if (p == 0) return false;
        frame::ProgrammingError("a result part stores a column unlike the first");
      }
      // Taken: the column is released once appended, and its parts can
      // go one by one.
      parts_[p]->ReleaseColumn(col);
      count -= n;
    }
    return true;
  }
  void ReleaseColumn(size_t col) override {
    for (rest::ResultTable* t : parts_) t->ReleaseColumn(col);
  }
  // Column-wise readers see cancellation through this, since they do not go through Next.
  Error Stopped() override { return ctx_.Err(); }
  const frame::FrameMeta* ResultMeta() override { return meta_ ? &*meta_ : nullptr; }

  Result<std::vector<std::string>> Columns() override {
    std::vector<std::string> out;
    for (const auto& f : result_.table.schema()) out.push_back(f.name);
    return out;
  }
  Result<std::vector<frame::ColumnType>> ColumnTypes() override {
    std::vector<frame::ColumnType> out;
    for (const auto& f : result_.table.schema()) {
      out.push_back({.database_type_name = f.type, .nullable = std::nullopt, .scan_kind = ColumnTypeScanType(f)});
    }
    return out;
  }
  // A context error is stored in err_, so Err reports it and every later Next returns false
  // without asking the context again. Rows are handed out from 0 to total() - 1, one per call.
  bool Next() override {
    if (closed_ || !err_.ok()) return false;
    if (Error e = ctx_.Err(); !e.ok()) {
      err_ = e;
      return false;
    }
    if (next_ >= total()) return false;
    current_ = next_++;
    return true;
  }
  // Requires a row taken by Next and exactly one destination per schema column. Every part is
  // converted with the first table's schema.
  Error Scan(std::span<frame::ScanValue> dest) override {
    if (current_ == kNoRow) return Error::New("bigquery: Scan called without calling Next");
    const auto& schema = result_.table.schema();
    if (dest.size() != schema.size()) {
      return Errorf("bigquery: expected {} destination arguments in Scan, not {}", schema.size(), dest.size());
    }
    for (size_t i = 0; i < schema.size(); ++i) {
      // Records come out as JSON text with sorted keys.
      VBQ_RETURN_IF_ERROR(Scan(current_, i, dest[i]));
    }
    return {};
  }
  // The whole result is one set, so there is never a next one.
  bool NextResultSet() override { return false; }
  Error Err() override { return err_; }
  // Scalar instants beyond frame storage are clamped, never silently.
  std::vector<frame::Notice> Notices() override {
    if (clamped_ == 0) return {};
    return {ClampedInstantsNotice(clamped_)};
  }
  // Only marks the cursor closed, which ends Next and zeroes UnreadRows. The result's memory is
  // held until destruction.
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  // Marks that Next has not yet produced a current row.
  static constexpr uint64_t kNoRow = ~uint64_t{0};

  uint64_t total() const { return starts_.back(); }
  // Cell (row, col) of the whole run; rows are mostly asked in order, so
  // the part of the previous one is tried first.
  Error Scan(uint64_t row, size_t col, frame::ScanValue& dest) {
    if (row < starts_[part_] || row >= starts_[part_ + 1]) {
      part_ = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), row) - starts_.begin()) - 1;
    }
    const rest::ResultTable& t = *parts_[part_];
    return ScanConverted(t.At(row - starts_[part_], col), result_.table.schema()[col], dest, &clamped_);
  }

  Context ctx_;
  rest::QueryResult result_;
  std::optional<frame::FrameMeta> meta_;
  std::vector<rest::ResultTable*> parts_;  // result_.table, then the tail
  std::vector<uint64_t> starts_;           // first row of each part; then the total
  // Index of the part that served the previous Scan; it is reused while rows stay inside it.
  size_t part_ = 0;
  // Row that the next Next call will hand out.
  uint64_t next_ = 0;
  // Row returned by the last Next; Scan and UnreadRows read it.
  uint64_t current_ = kNoRow;
  bool closed_ = false;
  Error err_;
  uint64_t clamped_ = 0;  // scalar instants clamped to frame storage
};

// With the Storage Read API, a result of more rows than this opens a read
// session, which reads its first rows again: a larger first page would be
// downloaded only to be dropped (the service's own page holds up to about
// 10 MB). Smaller results still come whole in one round trip.
constexpr uint64_t kStorageFirstPageRows = 10000;

// New starts of queries after passing failures, by reason.
metrics::CounterVec& QueryRetries() {
  // The function-local static registers the counter once, on first use; every caller then shares
  // it, labelled by retry reason.
  static metrics::CounterVec& c = metrics::DefaultRegistry().Counter(
      {.name = "bigquery_query_retries_total",
       .namespace_ = "plugins",
       .help = "Queries started again after BigQuery refused them or their job failed for a passing reason"},
      {"reason"});
  return c;
}

// Builds one query statistic from a display name, a unit and a numeric value.
frame::QueryStat Stat(std::string name, std::string unit, double value) {
  frame::QueryStat s;
  s.config.display_name = std::move(name);
  s.config.unit = std::move(unit);
  s.value = value;
  return s;
}

// Reads a result larger than its first page through the Storage Read API;
// false: read the result pages instead. Runs on the job's own task (a
// shared job outlives the connection that started it), so it holds what
// it uses.
Result<bool> ReadRestThroughStorage(const Context& ctx, const rest::Client& client, const storage::Client& storage,
                                    const log::Logger& logger, const rest::JobReference& job,
                                    rest::QueryResult& result, bool ordered) {
  // Nothing has reached the caller yet: the result pages still serve.
  auto fall_back = [&](const Error& cause) -> Result<bool> {
    // Logs the cause and returns false, so the caller reads the result pages.
    logger.Warn("Reading the result through the Storage Read API failed, reading result pages instead",
                {"jobId", job.job_id, "error", cause});
    return false;
  };
  // The job is fetched again to learn its destination table. An ended context fails here instead
  // of falling back.
  auto got = client.GetJob(ctx, job);
  if (!got) {
    if (Error e = ctx.Err(); !e.ok()) return Fail(e);
    return fall_back(got.error());
  }
  if (!got->destination_table) return fall_back(Error::New("the job names no destination table"));
  // Reads are billed to the job's own project, or to the client's project when the job reference
  // names none.
  const std::string& billing = job.project_id.empty() ? client.project() : job.project_id;
  bool delivered = false;
  // The reader adds to this through the pointer it gets; the sum becomes storage_bytes.
  std::atomic<uint64_t> bytes{0};
  auto read = storage.ReadTableParts(ctx, billing, *got->destination_table, result.table.schema(),
                                     {.ordered = ordered, .total_rows = result.total_rows, .bytes_read = &bytes}, &delivered);
  if (!read) {
    if (Error e = ctx.Err(); !e.ok()) return Fail(e);
    // Rows already came: a second source cannot complete them reliably,
    // and a short result must not pass for the whole one.
    if (delivered) return Fail(model::DownstreamError(Wrap(read.error(), "reading the query result")));
    return fall_back(read.error());
  }
  result.stats.storage_streams = static_cast<int64_t>(read->size());
  result.stats.storage_bytes = static_cast<int64_t>(bytes.load());
  // The streams' tables stay apart: the frame is built from them in turn.
  rest::ResultTable head;
  head.SetSchema(result.table.schema());
  if (!read->empty()) {
    head = std::move(read->front());
    read->erase(read->begin());
  }
  result.table = std::move(head);
  result.tail = std::move(*read);
  // true tells the caller that result now holds the rows read from storage.
  return true;
}

// Hands the database layer new driver connections of one driver.
class Factory final : public sql::ConnFactory {
 public:
  explicit Factory(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  // Fails with the context's error if it has ended. Otherwise it opens a new connection through
  // the driver, which also records it as the driver's latest.
  Result<std::unique_ptr<sql::DriverConn>> Connect(const Context& ctx) override {
    VBQ_RETURN_IF_ERROR(ctx.Err());
    return std::unique_ptr<sql::DriverConn>(driver_->Open());
  }

 private:
  std::shared_ptr<Driver> driver_;
};

std::mutex g_registry_mu;  // guards g_registered
// Counts calls to Open in this process, so each driver name gets the next number.
int64_t g_registered = 0;

// Request headers copied into job labels. Each name becomes a label key through
// CleanStringForLabelOrValue.
constexpr std::array<std::string_view, 7> kLabelHeaders = {
    "X-Plugin-Id",       "X-Datasource-Uid", "X-Dashboard-Uid",     "X-Panel-Id",
    "X-Panel-Plugin-Id", "X-Query-Group-Id", "X-Vantora-From-Expr",
};

// Only '_' and '-' are added to alphanumerics. CleanStringForLabelOrValue also requires c < 0x80,
// so only ASCII survives.
bool IsLabelChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Formats whole seconds in UTC and drops the fraction. Division truncates toward zero, so negative
// instants are floored by hand: unix_nanos -1 gives 0, then -1, which formats as
// 1969-12-31T23:59:59Z.
std::string FormatRFC3339(frame::Time t) {
  int64_t secs = t.unix_nanos / 1000000000;
  if (t.unix_nanos % 1000000000 < 0) --secs;  // floor for instants before 1970
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Standard Base64 with '=' padding, four output characters per three input bytes. A two-byte tail
// gives three characters plus '=', and a one-byte tail gives two characters plus "==".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Finite values use fixed notation with six decimals, so 2.5 becomes 2.500000.
std::string FloatLiteral(double v) {
  // "%f" of a non-finite value would be read as an identifier.
  if (std::isnan(v)) return "CAST('nan' AS FLOAT64)";
  if (std::isinf(v)) return v > 0 ? "CAST('inf' AS FLOAT64)" : "CAST('-inf' AS FLOAT64)";
  return fmt::format("{:f}", v);
}

// Turns one argument into SQL literal text. Text and instants go through QuoteStringLiteral, and
// an instant is sent as its whole-second UTC form.
std::string Literal(const QueryArg& arg, const log::Logger& logger) {
  struct Visitor {
    const log::Logger& logger;
    // A null has no value to quote; NULL keeps its meaning.
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int8_t v) const { return fmt::format("{}", v); }
    std::string operator()(int16_t v) const { return fmt::format("{}", v); }
    std::string operator()(int32_t v) const { return fmt::format("{}", v); }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(float v) const { return FloatLiteral(v); }
    std::string operator()(double v) const { return FloatLiteral(v); }
    std::string operator()(const std::string& v) const { return QuoteStringLiteral(v); }
    std::string operator()(frame::Time v) const { return QuoteStringLiteral(FormatRFC3339(v)); }
    // An empty byte string is sent as NULL. Other byte strings are wrapped in FROM_BASE64, and
    // Base64 output never contains a quote.
    std::string operator()(const Bytes& v) const {
      if (v.data.empty()) return "NULL";
      return fmt::format("FROM_BASE64('{}')", Base64(v.data));
    }
    // An unknown kind is logged each time and sent as a quoted string of its text.
    std::string operator()(const OtherArg& v) const {
      logger.Warn(fmt::format("Unknown query arg type: {}", v.type_name));
      return QuoteStringLiteral(v.text);
    }
  };
  return std::visit(Visitor{logger}, arg);
}

}  // namespace

// ---- Literals and labels ---------------------------------------------------

std::string QuoteStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (unsigned char c : text) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '`':
        out += "\\`";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // A raw line break or control byte would end or corrupt the literal.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
  return out;
}

// Unsigned integers, RawJSON and enum indexes become OtherArg with their text. Literal therefore
// logs a warning for each one and quotes it as a string, so uint64 7 is sent as '7'.
QueryArg ToQueryArg(const sql::Arg& arg) {
  struct Visitor {
    QueryArg operator()(std::monostate) const { return std::monostate{}; }
    QueryArg operator()(int8_t v) const { return v; }
    QueryArg operator()(int16_t v) const { return v; }
    QueryArg operator()(int32_t v) const { return v; }
    QueryArg operator()(int64_t v) const { return v; }
    QueryArg operator()(uint8_t v) const { return OtherArg{"uint8", std::to_string(v)}; }
    QueryArg operator()(uint16_t v) const { return OtherArg{"uint16", std::to_string(v)}; }
    QueryArg operator()(uint32_t v) const { return OtherArg{"uint32", std::to_string(v)}; }
    QueryArg operator()(uint64_t v) const { return OtherArg{"uint64", std::to_string(v)}; }
    QueryArg operator()(float v) const { return v; }
    QueryArg operator()(double v) const { return v; }
    QueryArg operator()(const std::string& v) const { return v; }
    QueryArg operator()(bool v) const { return v; }
    QueryArg operator()(frame::Time v) const { return v; }
    QueryArg operator()(const frame::RawJSON& v) const { return OtherArg{"RawJSON", v.bytes}; }
    QueryArg operator()(frame::EnumItemIndex v) const { return OtherArg{"EnumItemIndex", std::to_string(v.index)}; }
  };
  return std::visit(Visitor{}, arg.variant());
}

// Replaces each '?' from left to right with the next argument's literal. Every '?' counts,
// including one inside quoted text. Searching resumes in the input, so a '?' inside an inserted
// literal is never replaced. Surplus arguments are ignored, and surplus '?' stay as they are: "a=?
// AND b=?" with only 1 gives "a=1 AND b=?".
std::string PrepareQuery(std::string_view text, std::span<const QueryArg> args, const log::Logger& logger) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const QueryArg& arg : args) {
    const size_t q = text.find('?', pos);
    if (q == std::string_view::npos) break;
    out.append(text.substr(pos, q - pos));
    out += Literal(arg, logger);
    pos = q + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// Keeps ASCII letters, digits, '_' and '-'; a key also drops leading characters up to its first
// letter. Each run of '_' or '-' shrinks to its last character, then the text is lowercased and
// cut to 63 bytes. Example as a key: "__a--_b" loses "__", then "--_" becomes "_", giving "a_b".
// As a value, "9 Lives!" gives "9lives".
std::string CleanStringForLabelOrValue(std::string_view text, bool is_key) {
  std::string s;
  for (unsigned char c : text) {
    if (IsLabelChar(c) && c < 0x80) s += static_cast<char>(c);
  }
  if (is_key) {
    size_t i = 0;
    while (i < s.size() && !IsAsciiLetter(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
  }
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '_' && s[i] != '-') {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && (s[j] == '_' || s[j] == '-')) ++j;
    out += s[j - 1];  // a run keeps its last character
    i = j;
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.size() > 63) out.resize(63);
  return out;
}

// Only the first value of each listed header is used, and absent or empty headers are skipped. A
// plugin id from the context replaces the x-plugin-id label and is stored without cleaning.
std::map<std::string, std::string> HeadersAsLabels(const Context& ctx, const Headers& headers) {
  std::map<std::string, std::string> labels;
  for (std::string_view name : kLabelHeaders) {
    auto it = headers.find(std::string(name));
    if (it == headers.end() || it->second.empty()) continue;
    labels[CleanStringForLabelOrValue(name, true)] = CleanStringForLabelOrValue(it->second.front(), false);
  }
  const model::PluginContext& pc = model::PluginConfigFromContext(ctx);
  if (!pc.plugin_id.empty()) labels[CleanStringForLabelOrValue("X-Plugin-Id", true)] = pc.plugin_id;
  return labels;
}

// ---- Job statistics and identity ---------------------------------------------

frame::FrameMeta JobResultMeta(const rest::QueryStats& s, bool shared, std::optional<int64_t> estimate,
                               std::optional<std::chrono::milliseconds> queue_time) {
  frame::FrameMeta meta;
  // Adds a statistic only when the optional holds a value. It is generic, so optionals of
  // different numeric types share it.
  auto add = [&](std::string name, std::string unit, auto value) {
    if (value) meta.stats.push_back(Stat(std::move(name), std::move(unit), static_cast<double>(*value)));
  };
  add("Bytes processed", "decbytes", s.bytes_processed);
  add("Bytes billed", "decbytes", s.bytes_billed);
  if (s.cache_hit) meta.stats.push_back(Stat("Cache hit", "bool", *s.cache_hit ? 1 : 0));
  add("Slot time", "ms", s.slot_ms);
  // Duration is reported only when both times are known and the end is not before the creation.
  if (s.creation_time && s.end_time && *s.end_time >= *s.creation_time) {
    frame::QueryStat d = Stat("Job duration", "ms", static_cast<double>(*s.end_time - *s.creation_time));
    // The duration is of a job another query started.
    if (shared) d.config.custom = json::Json{{"shared", true}};
    meta.stats.push_back(std::move(d));
  }
  add("Rows", "none", s.total_rows);
  add("Storage streams", "none", s.storage_streams);
  add("Bytes read from storage", "decbytes", s.storage_bytes);
  add("Bytes processed (estimate)", "decbytes", estimate);
  if (queue_time) meta.stats.push_back(Stat("Queue time", "ms", static_cast<double>(queue_time->count())));

  // Holds the job reference when a job id is known, otherwise the query id if any. A job id also
  // adds an info notice with the job's console link, whose parts are query-escaped.
  json::Json custom = json::Json::object();
  if (!s.job.job_id.empty()) {
    custom["jobReference"] = {{"projectId", s.job.project_id}, {"jobId", s.job.job_id}, {"location", s.job.location}};
    frame::Notice n;
    n.severity = frame::NoticeSeverity::kInfo;
    n.text = fmt::format("BigQuery job {}:{}.{}", s.job.project_id, s.job.location, s.job.job_id);
    n.link = fmt::format("https://console.cloud.google.com/bigquery?project={}&j=bq:{}:{}&page=queryresults",
                         rest::EscapeQueryValue(s.job.project_id), rest::EscapeQueryValue(s.job.location),
                         rest::EscapeQueryValue(s.job.job_id));
    meta.notices.push_back(std::move(n));
  } else if (!s.query_id.empty()) {
    custom["queryId"] = s.query_id;
  }
  if (shared) custom["shared"] = true;
  // The custom field is set only when it has something in it.
  if (!custom.empty()) meta.custom = std::move(custom);
  return meta;
}

// Key under which the coordinator lets queries share one job. They share only when endpoint,
// project, location, authentication type, forwarded credential headers, text, labels, byte cap,
// first page size and read mode all match.
std::string JobIdentity(const rest::Client& client, const ConnectionSettings& settings, const rest::QueryConfig& cfg,
                        bool storage, bool ordered) {
  // Length-prefixed parts: no text can pass for another split of the parts.
  std::string id;
  // Example: parts "ab" then "c" give "2:ab1:c", while "a" then "bc" give "1:a2:bc".
  auto part = [&](std::string_view v) { id.append(std::to_string(v.size())).append(":").append(v); };
  part(client.endpoint());
  part(client.project());
  // An empty location falls back to the client's, so naming the default explicitly gives the same
  // key.
  part(cfg.location.empty() ? client.location() : cfg.location);
  part(settings.authentication_type);
  // Forwarded credentials: another user's query is never answered with
  // this user's result.
  for (const auto& [name, values] : settings.headers) {
    // Names are compared case-insensitively, and only these three credential headers join the key.
    if (!json::EqualFold(name, "Authorization") && !json::EqualFold(name, "X-Id-Token") &&
        !json::EqualFold(name, "Cookie")) {
      continue;
    }
    part(name);
    for (const auto& v : values) part(v);
  }
  part(cfg.query);
  for (const auto& [k, v] : cfg.labels) {
    part(k);
    part(v);
  }
  part(std::to_string(cfg.maximum_bytes_billed));
  part(std::to_string(cfg.first_page_rows));
  part(storage ? (ordered ? "storage-ordered" : "storage") : "rest");
  return id;
}

// ---- Tx and Stmt -------------------------------------------------------------

Error Tx::Commit() {
  c_->logger().Debug("Got tx.Commit");
  return {};
}
Error Tx::Rollback() {
  c_->logger().Debug("Got tx.Rollback");
  return {};
}

// Uses a background context, so this query cannot be cancelled or given a deadline.
Result<std::unique_ptr<frame::Rows>> Stmt::Query(std::span<const sql::Arg> args) {
  c_->logger().Debug("Got stmt.Query", {"query", query_});
  return c_->Query(Context::Background(), query_, args);
}
Result<std::unique_ptr<frame::Rows>> Stmt::QueryContext(const Context& ctx, std::span<const sql::Arg> args) {
  return c_->Query(ctx, query_, args);
}
Result<ExecResult> Stmt::Exec(std::span<const QueryArg> args) {
  c_->logger().Debug("Got stmt.Exec", {"query", query_});
  return c_->Exec(query_, args);
}
// The connection rejects any named argument, so only unnamed ones get through.
Result<ExecResult> Stmt::ExecContext(const Context& ctx, std::span<const NamedArg> args) {
  return c_->ExecContext(ctx, query_, args);
}

// ---- Conn ----------------------------------------------------------------------

Conn::Conn(ConnectionSettings cfg, std::shared_ptr<const rest::Client> client, DriverOptions options)
    : cfg_(std::move(cfg)), client_(std::move(client)), options_(std::move(options)) {}

// Close's error, such as kErrBadConn on a bad connection, is discarded here.
Conn::~Conn() { (void)Close(); }

// An injected dataset_check replaces the default enforcement, and then estimate is never filled.
Error Conn::CheckDatasets(const Context& ctx, std::string_view text, std::optional<int64_t>* estimate) const {
  if (options_.dataset_check) return options_.dataset_check(ctx, text);
  return EnforceAllowedDatasets(ctx, *client_, cfg_, text, estimate);
}

rest::QueryConfig Conn::JobConfig(const Context& ctx, std::string_view text) const {
  rest::QueryConfig cfg;
  cfg.query = std::string(text);
  // Empty location: the client's default, which is the connection's.
  // The labels of the request that runs the statement: the handle serves
  // every request of its connection key, whatever their headers.
  const Headers* request = sql::QueryHeadersFromContext(ctx);
  cfg.labels = HeadersAsLabels(ctx, request != nullptr ? *request : cfg_.headers);
  // A byte cap is set only when positive; otherwise the config keeps its own default.
  if (cfg_.max_bytes_billed > 0) cfg.maximum_bytes_billed = cfg_.max_bytes_billed;
  // The request's logger only when a retry happens: most queries have none.
  cfg.on_retry = [logger = options_.logger, ctx](const std::string& reason, int retry,
                                                 std::chrono::milliseconds pause) {
    logger.FromContext(ctx).Debug("Starting the query again after a passing BigQuery failure",
                 {"reason", reason, "retry", retry, "pauseMs", static_cast<int64_t>(pause.count())});
    QueryRetries().With({reason}).Inc();
  };
  return cfg;
}

// Arguments are ignored: the text runs as given. The dataset check comes first, so no job starts
// for refused text. It may also yield the byte estimate shown with the job statistics.
Result<std::unique_ptr<frame::Rows>> Conn::Query(const Context& ctx, std::string_view text,
                                                 std::span<const sql::Arg> /*args*/) {
  std::optional<int64_t> estimate;
  VBQ_RETURN_IF_ERROR(CheckDatasets(ctx, text, &estimate));
  rest::QueryConfig cfg = JobConfig(ctx, text);
  // The Storage Read API keeps a sorted table's order only within one stream.
  const bool ordered = sqllex::SortsRows(text);
  if (options_.storage) {
    // The first page is capped only when storage reads are on, and so are large results sent
    // through the storage hook.
    cfg.first_page_rows = kStorageFirstPageRows;
    cfg.read_rest = [client = client_, storage = options_.storage, logger = options_.logger, ordered](
                        const Context& c, const rest::JobReference& job, rest::QueryResult& result) {
      return ReadRestThroughStorage(c, *client, *storage, logger, job, result, ordered);
    };
  }
  // The job's server-side time-out counts from this caller's deadline also
  // when the job runs for others too.
  cfg.deadline = ctx.Deadline();
  JobCoordinator::Outcome outcome;
  if (options_.jobs) {
    // Read mode is part of the key, so a storage read and a page read never share one job.
    const std::string identity = JobIdentity(*client_, cfg_, cfg, options_.storage != nullptr, ordered);
    // Copies the client pointer and the config, so the job can outlive this connection.
    outcome = options_.jobs->Run(ctx, identity, [client = client_, cfg](const Context& c) { return client->Query(c, cfg); });
  } else {
    outcome.result = client_->Query(ctx, cfg);
  }
  std::optional<std::chrono::milliseconds> queue_time;
  // Queue time is reported only when the coordinator limits concurrency.
  if (options_.jobs && options_.jobs->limits().max_concurrent > 0) queue_time = outcome.queue_time;
  if (!outcome.result) {
    const Error& err = outcome.result.error();
    // A job ran and failed: its error frame still tells what it cost.
    if (const auto* failed = As<rest::QueryStatsError>(err); failed && options_.job_stats) {
      return Fail(MakeError<frame::ResultMetaError>(JobResultMeta(failed->stats(), outcome.shared, estimate, queue_time),
                                                    err));
    }
    return Fail(err);
  }
  rest::QueryResult& result = *outcome.result;
  options_.logger.Debug("Executed query", {"usingStorageAPI", result.stats.storage_streams.has_value()});
  std::optional<frame::FrameMeta> meta;
  if (options_.job_stats) meta = JobResultMeta(result.stats, outcome.shared, estimate, queue_time);
  return std::unique_ptr<frame::Rows>(std::make_unique<BigQueryRows>(ctx, std::move(result), std::move(meta)));
}

Result<std::unique_ptr<frame::Rows>> Conn::Query(std::string_view text) {
  return Query(Context::Background(), text, {});
}

// Only unnamed arguments are accepted; their values are inlined by position.
Result<ExecResult> Conn::ExecContext(const Context& ctx, std::string_view text, std::span<const NamedArg> args) {
  std::vector<QueryArg> positional;
  positional.reserve(args.size());
  for (const NamedArg& a : args) {
    if (!a.name.empty()) return Fail(Error::New("driver does not support the use of Named Parameters"));
    positional.push_back(a.value);
  }
  return ExecPositional(ctx, text, positional);
}

Result<ExecResult> Conn::Exec(std::string_view text, std::span<const QueryArg> args) {
  return ExecPositional(Context::Background(), text, args);
}

// Arguments are inlined before the dataset check, so the check sees the final text. rows_affected
// is the service's total row count, or the held row count when the total is unknown.
Result<ExecResult> Conn::ExecPositional(const Context& ctx, std::string_view text, std::span<const QueryArg> args) {
  const std::string sql = PrepareQuery(text, args, options_.logger);
  VBQ_RETURN_IF_ERROR(CheckDatasets(ctx, sql));
  VBQ_ASSIGN_OR_RETURN(auto result, client_->Query(ctx, JobConfig(ctx, sql)));
  const uint64_t total = result.total_rows.value_or(result.num_rows());
  return ExecResult{.last_insert_id = 0, .rows_affected = static_cast<int64_t>(total)};
}

// The statement keeps this raw connection pointer, so the connection must outlive it.
Result<Stmt> Conn::Prepare(std::string_view text) { return Stmt(this, std::string(text)); }

Result<Tx> Conn::Begin() { return Tx(this); }

// Checks the connection with a dry run of SELECT 1, which returns job status without running the
// query. Failures are categorized, and the category leads each error message.
Error Conn::Ping(const Context& ctx) {
  rest::QueryConfig cfg;
  cfg.query = "SELECT 1";
  auto job = client_->DryRun(ctx, cfg);
  if (job) {
    options_.logger.Info("Successful Ping", {"status", job->status.state});
    return {};
  }
  const Error& err = job.error();
  const ConnectionErrorCategory category = CategorizeConnectionError(err);
  options_.logger.Warn("BigQuery connection check failed",
                       {"category", category, "authenticationType", cfg_.authentication_type});
  int status = 0;
  std::string detail;
  // status stays 0 unless the error is a Google API error. Then the specific 401 and 403 messages
  // below cannot apply.
  if (const auto* api = As<googleapi::GoogleAPIError>(err)) {
    status = api->code();
    if (!api->api_message().empty()) detail = ": " + api->api_message();
  }
  // The permission and token hints apply only to forwarded identity and workload identity
  // federation. Every other case gets the general form.
  if (cfg_.authentication_type == kAuthForwardOAuthIdentity ||
      cfg_.authentication_type == kAuthWorkloadIdentityFederation) {
    if (status == 403) {
      return model::DownstreamErrorf(
          "[{}] connected to BigQuery but missing permissions to run queries{}. Verify the authenticated principal "
          "has bigquery.jobs.create on the project and bigquery.dataViewer on the dataset/table",
          category, detail);
    }
    if (status == 401) {
      return model::DownstreamErrorf(
          "[{}] unauthorized to connect to BigQuery{}. Verify the identity token is valid and not expired", category,
          detail);
    }
  }
  return Errorf("[{}] {}", category, err);
}

// A second Close is a no-op. A bad connection returns kErrBadConn and is not marked closed, so
// Driver::Closed does not yet see it as closed.
Error Conn::Close() {
  if (closed_->load()) return {};
  if (bad_) return sql::kErrBadConn;
  closed_->store(true);
  return {};
}

// ---- Driver ------------------------------------------------------------------

Driver::Driver(std::string name, ConnectionSettings settings, std::shared_ptr<const rest::Client> client,
               DriverOptions options)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      client_(std::move(client)),
      options_(std::move(options)) {}

// Each connection gets its own copies of the settings and options, and shares the client. Only the
// newest connection's closed flag is kept, under mu_.
std::unique_ptr<Conn> Driver::Open() {
  auto conn = std::make_unique<Conn>(settings_, client_, options_);
  std::lock_guard lock(mu_);
  latest_closed_ = conn->closed_flag();
  return conn;
}

// True when no connection has been opened yet, or when the most recent one is closed. Earlier
// connections are not consulted.
bool Driver::Closed() const {
  std::lock_guard lock(mu_);
  return latest_closed_ == nullptr || latest_closed_->load();
}

// Names drivers "bigquery-1", "bigquery-2" and so on within the process. The database handle's
// factory and the returned Opened share the same driver.
Result<Opened> Open(ConnectionSettings settings, std::shared_ptr<const rest::Client> client, DriverOptions options) {
  std::string name;
  {
    std::lock_guard lock(g_registry_mu);
    name = fmt::format("{}-{}", "bigquery", ++g_registered);
  }
  auto driver = std::make_shared<Driver>(std::move(name), std::move(settings), std::move(client), std::move(options));
  sql::DBPtr db = sql::NewDB(std::make_unique<Factory>(driver));
  return Opened{std::move(driver), std::move(db)};
}

}  // namespace vbq::bigquery
