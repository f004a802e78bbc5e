// The sample datasets the local endpoint serves: time-stamped metrics with
// labels, events, and a table with every BigQuery type; and a second
// project's datasets (exchange rates, costs), readable by path as a dataset
// shared with the caller would be. Values SQLite has
// no type for (arrays, records) are stored as JSON text and mapped back to
// the schema when read; TIMESTAMP is stored as int64 microseconds.
#include <sqlite3.h>

#include "base/result.h"
#include "google_endpoint/bigquery_sql.h"
#include "google_endpoint/bigquery_time.h"

namespace vbq::google_endpoint::bq {
namespace {

// Builds a SQLite string literal, doubling single quotes: O'Neil becomes 'O''Neil'. The INSERT
// text below is assembled with it.
std::string Lit(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Decimal text of the instant's int64 microseconds, as stored in TIMESTAMP columns. It is only
// called on the fixed literals in this file.
std::string Micros(std::string_view rfc3339) { return std::to_string(ParseTimestamp(rfc3339).value()); }

// Column affinity for one schema field. Every REPEATED field is TEXT, because arrays are stored as
// JSON text. TIMESTAMP and BOOLEAN go to INTEGER (microseconds, 0 or 1). RECORD, DATE, NUMERIC and
// other unmapped types fall through to TEXT.
std::string SqliteType(const json::Json& field) {
  if (field.value("mode", "") == "REPEATED") return "TEXT";
  std::string t = field.value("type", "STRING");
  if (t == "INTEGER" || t == "TIMESTAMP" || t == "BOOLEAN") return "INTEGER";
  if (t == "FLOAT") return "REAL";
  if (t == "BYTES") return "BLOB";
  return "TEXT";
}

// The repeated labels record is one TEXT column holding a JSON array of {"key","value"} objects.
constexpr std::string_view kMetricsSchema = R"({"fields":[
  {"name":"ts","type":"TIMESTAMP","mode":"REQUIRED","description":"sample time"},
  {"name":"host","type":"STRING","mode":"REQUIRED"},
  {"name":"metric","type":"STRING","mode":"NULLABLE"},
  {"name":"value","type":"FLOAT","mode":"NULLABLE"},
  {"name":"region","type":"STRING","mode":"NULLABLE"},
  {"name":"labels","type":"RECORD","mode":"REPEATED","fields":[
    {"name":"key","type":"STRING","mode":"NULLABLE"},
    {"name":"value","type":"STRING","mode":"NULLABLE"}]}]})";

constexpr std::string_view kEventsSchema = R"({"fields":[
  {"name":"event_time","type":"TIMESTAMP","mode":"NULLABLE"},
  {"name":"event_date","type":"DATE","mode":"NULLABLE"},
  {"name":"user_id","type":"INTEGER","mode":"NULLABLE"},
  {"name":"kind","type":"STRING","mode":"NULLABLE"},
  {"name":"duration_ms","type":"INTEGER","mode":"NULLABLE"},
  {"name":"payload","type":"JSON","mode":"NULLABLE"},
  {"name":"bucket","type":"INTEGER","mode":"NULLABLE"}]})";

// Table of the partner project's shared dataset.
constexpr std::string_view kRatesSchema = R"({"fields":[
  {"name":"currency","type":"STRING","mode":"REQUIRED","description":"ISO 4217 code"},
  {"name":"rate","type":"FLOAT","mode":"NULLABLE","description":"units per US dollar"},
  {"name":"as_of","type":"DATE","mode":"NULLABLE"}]})";

// Table of the partner project's internal dataset.
constexpr std::string_view kCostsSchema = R"({"fields":[
  {"name":"day","type":"DATE","mode":"NULLABLE"},
  {"name":"amount","type":"NUMERIC","mode":"NULLABLE"},
  {"name":"team","type":"STRING","mode":"NULLABLE"}]})";

// Twenty columns covering every type; arr and tss are repeated scalars, rec is a record and recs a
// repeated record, all four stored as JSON text.
constexpr std::string_view kAllTypesSchema = R"({"fields":[
  {"name":"id","type":"INTEGER","mode":"REQUIRED"},
  {"name":"i","type":"INTEGER","mode":"NULLABLE"},
  {"name":"f","type":"FLOAT","mode":"NULLABLE"},
  {"name":"num","type":"NUMERIC","mode":"NULLABLE","precision":"38","scale":"9"},
  {"name":"bignum","type":"BIGNUMERIC","mode":"NULLABLE"},
  {"name":"b","type":"BOOLEAN","mode":"NULLABLE"},
  {"name":"s","type":"STRING","mode":"NULLABLE","maxLength":"100"},
  {"name":"by","type":"BYTES","mode":"NULLABLE"},
  {"name":"ts","type":"TIMESTAMP","mode":"NULLABLE"},
  {"name":"d","type":"DATE","mode":"NULLABLE"},
  {"name":"t","type":"TIME","mode":"NULLABLE"},
  {"name":"dt","type":"DATETIME","mode":"NULLABLE"},
  {"name":"g","type":"GEOGRAPHY","mode":"NULLABLE"},
  {"name":"j","type":"JSON","mode":"NULLABLE"},
  {"name":"iv","type":"INTERVAL","mode":"NULLABLE"},
  {"name":"r","type":"RANGE","mode":"NULLABLE","rangeElementType":{"type":"DATE"}},
  {"name":"arr","type":"INTEGER","mode":"REPEATED"},
  {"name":"tss","type":"TIMESTAMP","mode":"REPEATED"},
  {"name":"rec","type":"RECORD","mode":"NULLABLE","fields":[
    {"name":"x","type":"INTEGER","mode":"NULLABLE"},
    {"name":"y","type":"STRING","mode":"NULLABLE"}]},
  {"name":"recs","type":"RECORD","mode":"REPEATED","fields":[
    {"name":"k","type":"STRING","mode":"NULLABLE"},
    {"name":"vals","type":"FLOAT","mode":"REPEATED"},
    {"name":"at","type":"TIMESTAMP","mode":"NULLABLE"}]}]})";

// Instants at and beyond both ends of what int64 nanoseconds hold, and
// BigQuery's own first and last: the same instant in every shape.
constexpr std::string_view kFarTimestampsSchema = R"({"fields":[
  {"name":"id","type":"INTEGER","mode":"REQUIRED"},
  {"name":"ts","type":"TIMESTAMP","mode":"NULLABLE"},
  {"name":"tss","type":"TIMESTAMP","mode":"REPEATED"},
  {"name":"rec","type":"RECORD","mode":"NULLABLE","fields":[{"name":"at","type":"TIMESTAMP","mode":"NULLABLE"}]},
  {"name":"r","type":"RANGE","mode":"NULLABLE","rangeElementType":{"type":"TIMESTAMP"}}]})";

// Adjacent entries differ by one microsecond, covering both sides of each int64-nanosecond limit.
// The six entries make six rows.
constexpr std::string_view kFarTimestamps[] = {
    "0001-01-01T00:00:00Z",        "1677-09-21T00:12:43.145224Z", "1677-09-21T00:12:43.145225Z",
    "2262-04-11T23:47:16.854775Z", "2262-04-11T23:47:16.854776Z", "9999-12-31T23:59:59.999999Z",
};

}  // namespace

// Registers the datasets, creates one SQLite table per schema, inserts all rows in a single
// transaction, then records each table's row count. The tables must exist before the inserts run,
// and the counts are read only after the commit.
Error Engine::LoadSampleData() {
  const std::string partner(kPartnerProject);
  datasets_ = {
      {.project = project_,
       .dataset = "monitoring",
       .description = "Host metrics and user events",
       .labels = {{"env", "demo"}, {"team", "observability"}}},
      {.project = project_, .dataset = "samples", .description = "Every column type"},
  };
  // The partner datasets are added only when the partner is a different project; an engine that is
  // itself the partner gets just its own two datasets.
  if (partner != project_) {
    datasets_.push_back({.project = partner, .dataset = "shared", .description = "Shared reference data"});
    datasets_.push_back({.project = partner, .dataset = "internal", .description = "Partner-only data"});
  }
  // Parses the schema, builds CREATE TABLE from the top-level fields only, with record subfields
  // living inside their JSON column, and runs it. The metadata is appended only after the DDL
  // succeeded, so tables_ lists only tables that exist. Any error returns early.
  auto table = [&](std::string project, std::string ds, std::string name, std::string_view schema, json::Json extra,
                   std::string description) -> Error {
    VBQ_ASSIGN_OR_RETURN(auto parsed, json::Parse(schema));
    TableInfo info{.project = std::move(project),
                   .dataset = std::move(ds),
                   .table = std::move(name),
                   .description = std::move(description),
                   .schema = std::move(parsed),
                   .extra = std::move(extra)};
    // The SQLite name comes from SqliteTable, for example monitoring__metrics for the own project.
    std::string ddl = fmt::format("CREATE TABLE \"{}\" (", SqliteTable(info.project, info.dataset, info.table));
    bool first = true;
    for (const auto& f : info.schema["fields"]) {
      ddl += fmt::format("{}\"{}\" {}", first ? "" : ", ", f.value("name", ""), SqliteType(f));
      first = false;
    }
    ddl += ")";
    VBQ_RETURN_IF_ERROR(Exec(ddl));
    tables_.push_back(std::move(info));
    return {};
  };

  // Partitioning and clustering are kept as table metadata in extra; the SQLite table itself has
  // no partitions.
  if (Error e = table(project_, "monitoring", "metrics", kMetricsSchema,
                      {{"timePartitioning", {{"type", "DAY"}, {"field", "ts"}, {"expirationMs", "7776000000"}}},
                       {"clustering", {{"fields", {"host"}}}},
                       {"requirePartitionFilter", false}},
                      "CPU samples, one a minute per host");
      !e.ok()) {
    return e;
  }
  // Range partitions over bucket, start 0, end 100 and interval 10, are recorded as metadata only,
  // as is the filter requirement.
  if (Error e = table(project_, "monitoring", "events", kEventsSchema,
                      {{"rangePartitioning",
                        {{"field", "bucket"}, {"range", {{"start", "0"}, {"end", "100"}, {"interval", "10"}}}}},
                       {"requirePartitionFilter", true}},
                      "User events, one every six days");
      !e.ok()) {
    return e;
  }
  VBQ_RETURN_IF_ERROR(
      table(project_, "samples", "all_types", kAllTypesSchema, json::Json::object(), "One column per type"));
  VBQ_RETURN_IF_ERROR(table(project_, "samples", "far_timestamps", kFarTimestampsSchema, json::Json::object(),
                            "Instants beyond 1677 to 2262"));
  // The partner tables are created under the same condition as the partner datasets above.
  if (partner != project_) {
    VBQ_RETURN_IF_ERROR(table(partner, "shared", "rates", kRatesSchema, json::Json::object(), "Daily exchange rates"));
    VBQ_RETURN_IF_ERROR(table(partner, "internal", "costs", kCostsSchema, json::Json::object(), "Daily team costs"));
  }

  // metrics: 2024-01-01T00:00:00Z, one sample a minute for three hours per
  // host; web-1 has value = minute, web-2 value = 1000 + minute.
  std::string sql = "BEGIN;";
  // The metrics rows are 2 hosts × 180 minutes = 360. Minute m is start + m × 60,000,000 µs, and
  // web-2 at minute 5 has value 1005. web-1 is in eu and web-2 in us.
  const int64_t start = ParseTimestamp("2024-01-01T00:00:00Z").value();
  for (int host = 1; host <= 2; ++host) {
    for (int minute = 0; minute < 180; ++minute) {
      std::string name = fmt::format("web-{}", host);
      // The labels are dumped as JSON text to match the repeated record column.
      json::Json labels = json::Json::array({{{"key", "env"}, {"value", "prod"}}, {{"key", "host"}, {"value", name}}});
      sql += fmt::format("INSERT INTO monitoring__metrics VALUES ({}, {}, 'cpu', {}, {}, {});",
                         start + int64_t{minute} * 60'000'000, Lit(name), (host == 1 ? 0 : 1000) + minute,
                         Lit(host == 1 ? "eu" : "us"), Lit(labels.dump()));
    }
  }
  // events: from 2024-01-01T12:00:00Z every six days, sixty of them.
  const char* kinds[] = {"click", "view", "purchase"};
  // Sixty events, each six days apart: 6 × 86,400,000,000 µs. user_id cycles through 100 to 106
  // and kind through click, view and purchase. duration_ms is i × 10, payload is {"i":i}, and
  // bucket is i, from 0 to 59.
  for (int i = 0; i < 60; ++i) {
    int64_t at = ParseTimestamp("2024-01-01T12:00:00Z").value() + int64_t{i} * 6 * 86'400'000'000;
    // event_date is the civil date of the same instant, stored as text.
    Civil c = ToCivil(at);
    sql += fmt::format("INSERT INTO monitoring__events VALUES ({}, {}, {}, {}, {}, {}, {});", at,
                       Lit(FormatDate(c.year, c.month, c.day)), 100 + i % 7, Lit(kinds[i % 3]), i * 10,
                       Lit(fmt::format("{{\"i\":{}}}", i)), i);
  }
  // all_types: a full row, a row of nulls and a row of edge values.
  sql += fmt::format(
      "INSERT INTO samples__all_types VALUES (1, 42, 3.25, '123.456', '0.00000000000000000000000000000000000001', 1, "
      "'héllo', X'000102FF', {}, '2024-01-02', '12:34:56.789000', '2024-01-02T03:04:05.123456', "
      "'POINT(-122.35 47.62)', '{{\"a\":[1,2],\"b\":null}}', '1-2 3 4:5:6.789', '[2024-01-01, UNBOUNDED)', "
      "'[\"1\",\"2\",\"3\"]', '[\"{}\"]', '{{\"x\":\"7\",\"y\":\"seven\"}}', "
      "'[{{\"k\":\"a\",\"vals\":[\"1.5\",\"NaN\"],\"at\":\"{}\"}},{{\"k\":\"b\",\"vals\":[],\"at\":null}}]');",
      Micros("2024-01-01T00:00:00.123456Z"), Micros("2024-01-01T00:00:00Z"), Micros("2024-01-01T00:00:01.5Z"));
  // The row of nulls: every scalar and rec is NULL, but arr, tss and recs hold '[]', so they read
  // back as empty arrays, not null.
  sql +=
      "INSERT INTO samples__all_types VALUES (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, '[]', '[]', NULL, '[]');";
  // The edge row includes the smallest int64, an empty BYTES value, the first DATE, the last
  // DATETIME and a JSON null. Its timestamp is one microsecond before the epoch, which is stored
  // as -1.
  sql += fmt::format(
      "INSERT INTO samples__all_types VALUES (3, -9223372036854775808, -9e999, "
      "'-99999999999999999999999999999.999999999', "
      "'1e38', 0, 'a,b', X'', {}, '0001-01-01', '00:00:00', '9999-12-31T23:59:59.999999', 'POINT(0 0)', 'null', "
      "'-0-11 -45 -67:16:23.987654', '[UNBOUNDED, 2025-01-01)', '[\"-1\"]', '[]', "
      "'{{\"x\":null,\"y\":null}}', '[{{\"k\":null,\"vals\":[\"-Infinity\"],\"at\":null}}]');",
      Micros("1969-12-31T23:59:59.999999Z"));
  // far_timestamps: row i holds the i-th instant as scalar, array element,
  // record field and lower range bound (up to the last instant).
  for (size_t i = 0; i < std::size(kFarTimestamps); ++i) {
    // Argument {0} is the row id, {1} is this instant in microseconds (used four times) and {2} is
    // the last instant, which ends every row's range.
    const std::string m = Micros(kFarTimestamps[i]);
    sql += fmt::format(
        "INSERT INTO samples__far_timestamps VALUES ({0}, {1}, '[\"{1}\"]', '{{\"at\":\"{1}\"}}', '[{1}, {2})');",
        i + 1, m, Micros(kFarTimestamps[std::size(kFarTimestamps) - 1]));
  }
  // Partner tables have names like "@p/shared/rates", so they are double-quoted, unlike the own
  // tables inserted above by bare name.
  if (partner != project_) {
    std::string rates = SqliteTable(partner, "shared", "rates");
    std::string costs = SqliteTable(partner, "internal", "costs");
    sql += fmt::format(
        "INSERT INTO \"{0}\" VALUES ('EUR', 0.92, '2024-01-02'), ('GBP', 0.79, '2024-01-02'), "
        "('JPY', 141.5, '2024-01-02'), ('CHF', NULL, NULL);",
        rates);
    sql += fmt::format(
        "INSERT INTO \"{0}\" VALUES ('2024-01-01', '1250.5', 'data'), ('2024-01-01', '310', 'web'), "
        "('2024-01-02', '1190.25', 'data');",
        costs);
  }
  // All inserts run in one Exec as one transaction.
  sql += "COMMIT;";
  VBQ_RETURN_IF_ERROR(Exec(sql));
  // num_rows comes from the actual rows. If the count query fails to prepare or step, num_rows
  // keeps its default of 0. Run's bytes estimate is based on this value.
  for (auto& info : tables_) {
    sqlite3_stmt* stmt = nullptr;
    std::string count = fmt::format("SELECT COUNT(*) FROM \"{}\"", SqliteTable(info.project, info.dataset, info.table));
    if (sqlite3_prepare_v2(db_, count.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      info.num_rows = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

}  // namespace vbq::google_endpoint::bq
