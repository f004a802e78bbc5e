// The SQL framework against a real database (SQLite): dispatch, connections,
// retries, time-outs, row limits, shaping, health checks, routes, metrics.
#include "sql/datasource.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "base/metrics.h"
#include "base/result.h"
#include "model/error_source.h"
#include "model/headers.h"
#include "model/host_config.h"
#include "sql/legacy_macros.h"
#include "sqlite_driver.h"
#include "support/capture_sink.h"

namespace vbq::sql {
namespace {

using test_support::CaptureSink;
using ::testing::HasSubstr;
using testing::SQLiteDriver;

// A recursive query with no stop condition, so it runs until it is cancelled or times out. It is
// used by the deadline and cancellation tests.
constexpr const char* kSlowSQL = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c";

// Builds a DataQuery with a 30 s interval and a fixed one-day time range (86400 s). The JSON holds
// rawSql and format, and extra, when given, is spliced in before the closing brace, e.g. a
// connectionArgs entry.
model::DataQuery Q(std::string ref, std::string sql, int format = 1, std::string extra = "") {
  model::DataQuery q;
  q.ref_id = std::move(ref);
  q.interval = std::chrono::seconds(30);
  q.time_range.from = model::TimePoint(std::chrono::seconds(1704067200));
  q.time_range.to = model::TimePoint(std::chrono::seconds(1704153600));
  json::Json doc = {{"rawSql", sql}, {"format", format}};
  q.json = doc.dump();
  // size() - 1 is the position of dump()'s closing brace. extra is one or more key:value pairs,
  // given without a leading comma.
  if (!extra.empty()) q.json.insert(q.json.size() - 1, "," + extra);
  return q;
}

// Fixture giving each test an SQLite driver named after the test, with table m (two hosts at two
// timestamps), table empty (no rows) and table nts (one row with a NULL ts). Make builds an
// instance through the SQLDatasource factory; Run and One send queries through QueryData.
class SQLFramework : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    driver_ = std::make_shared<SQLiteDriver>(name_);
    driver_->Exec(
        "CREATE TABLE m(ts TIMESTAMP, host TEXT, value REAL);"
        "INSERT INTO m VALUES (0,'a',1),(0,'b',2),(60,'a',3),(60,'b',4);"
        "CREATE TABLE empty(ts TIMESTAMP, value REAL);"
        "CREATE TABLE nts(ts TIMESTAMP, host TEXT, value REAL);"
        "INSERT INTO nts VALUES (0,'a',1),(NULL,'a',2);");
    // uid, name and type go into every instance. The uid shows up in connection cache keys and the
    // type in metric labels, both checked below.
    settings_.uid = "uid-" + name_;
    settings_.name = name_;
    settings_.type = "sqlite-test";
  }

  // An instance from a factory that configure may set up first.
  std::shared_ptr<SQLInstance> Make(const std::function<void(SQLDatasource&)>& configure = {}) {
    auto ds = SQLDatasource::New(driver_);
    // The logger writes to sink_ at debug level, so tests can search its lines. configure runs
    // after this and before NewInstance, so fields it sets are in place when the instance is
    // created.
    ds->Logger = log::Logger(sink_, log::Level::kDebug);
    if (configure) configure(*ds);
    auto inst = ds->NewInstance(ctx_, settings_);
    EXPECT_TRUE(inst) << inst.error().str();
    // A failed creation records a test failure and yields nullptr.
    return inst ? *inst : nullptr;
  }

  model::QueryDataResponse Run(SQLInstance& ds, std::vector<model::DataQuery> queries,
                               model::RequestHeaders headers = {}) {
    model::QueryDataRequest req;
    req.queries = std::move(queries);
    req.headers = std::move(headers);
    auto resp = ds.QueryData(ctx_, req);
    EXPECT_TRUE(resp) << resp.error().str();
    // A failed QueryData records a test failure and yields an empty response.
    return resp ? std::move(*resp) : model::QueryDataResponse{};
  }

  // The answer to a request with one query.
  model::DataResponse One(SQLInstance& ds, model::DataQuery q, model::RequestHeaders headers = {}) {
    // ref is copied first because q is moved into the request. A ref missing from the answer
    // yields a default DataResponse.
    std::string ref = q.ref_id;
    auto resp = Run(ds, {std::move(q)}, std::move(headers));
    auto it = resp.responses.find(ref);
    return it == resp.responses.end() ? model::DataResponse{} : std::move(it->second);
  }

  std::string name_;
  std::shared_ptr<SQLiteDriver> driver_;
  // One shared sink collects log lines from every instance a test makes. RowLimitResolution
  // replaces it for each case.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  model::DataSourceInstanceSettings settings_;
  Context ctx_ = Context::Background();
};

// Eight good queries, one failing query and two sharing a ref id run in one request. Answers are
// keyed by ref id, a failure stays in its own response, and the duplicates collapse into one
// entry, so 11 queries give 10 responses.
TEST_F(SQLFramework, ConcurrentQueriesKeepTheirRefIDsAndFailAlone) {
  auto ds = Make();
  std::vector<model::DataQuery> queries;
  for (int i = 0; i < 8; ++i) queries.push_back(Q("Q" + std::to_string(i), "SELECT host, value FROM m"));
  queries.push_back(Q("BAD", "SELECT * FROM missing"));
  queries.push_back(Q("DUP", "SELECT 1 AS one"));
  queries.push_back(Q("DUP", "SELECT 1 AS one, 2 AS two"));
  auto resp = Run(*ds, std::move(queries));

  ASSERT_EQ(resp.responses.size(), 10u);
  for (int i = 0; i < 8; ++i) {
    const auto& r = resp.responses.at("Q" + std::to_string(i));
    ASSERT_TRUE(r.error.ok()) << r.error.str();
    ASSERT_EQ(r.frames.size(), 1u);
    // Each frame is named after its query's ref id.
    EXPECT_EQ(r.frames[0]->name, "Q" + std::to_string(i));
    EXPECT_EQ(r.frames[0]->Rows(), 4u);
    EXPECT_EQ(r.frames[0]->meta->preferred_visualization, "table");
    EXPECT_EQ(r.error_source, "plugin");
  }
  const auto& bad = resp.responses.at("BAD");
  EXPECT_EQ(bad.error.str(), "error querying the database: no such table: missing");
  EXPECT_EQ(bad.error_source, "plugin");
  ASSERT_EQ(bad.frames.size(), 1u);  // the error frame keeps the SQL
  EXPECT_EQ(bad.frames[0]->fields.size(), 0u);
  EXPECT_EQ(bad.frames[0]->meta->executed_query_string, "SELECT * FROM missing");
  // Either duplicate may finish last; exactly one stays.
  size_t dup_fields = resp.responses.at("DUP").frames[0]->fields.size();
  EXPECT_TRUE(dup_fields == 1 || dup_fields == 2);
  // The failure is logged exactly once at error level.
  EXPECT_EQ(sink_->Matching({"\"@level\":\"error\"", "no such table: missing"}).size(), 1u);
}

// With the driver's errors setting on, per-query failures become one error for the whole request:
// both messages joined by a single newline. With it off, the same request succeeds.
TEST_F(SQLFramework, ErrorsSwitchReturnsTheJoinedErrors) {
  model::QueryDataRequest req;
  req.queries = {Q("A", "SELECT * FROM nope1"), Q("B", "SELECT * FROM nope2"), Q("C", "SELECT 1 AS x")};
  auto off = Make();
  // With the setting off, QueryData succeeds and the failures stay inside their own responses.
  EXPECT_TRUE(off->QueryData(ctx_, req));

  driver_->settings.errors = true;
  auto on = Make();
  auto resp = on->QueryData(ctx_, req);
  ASSERT_FALSE(resp);
  auto text = resp.error().str();
  EXPECT_THAT(text, HasSubstr("error querying the database: no such table: nope1"));
  EXPECT_THAT(text, HasSubstr("error querying the database: no such table: nope2"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // An empty request is not an error, even with the setting on.
  auto empty = on->QueryData(ctx_, model::QueryDataRequest{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->responses.empty());
}

// Runs one query for each format number from 0 to 4, plus empty-result and non-series variants,
// and checks the frames and visualization each one produces.
TEST_F(SQLFramework, ShapesEveryFormat) {
  auto ds = Make();
  auto resp = Run(*ds, {
                           Q("ts", "SELECT ts, host, value FROM m ORDER BY ts", 0),
                           Q("table", "SELECT ts, host, value FROM m", 1),
                           Q("logs", "SELECT ts, host FROM m", 2),
                           Q("trace", "SELECT host FROM m", 3),
                           Q("multi", "SELECT ts, host, value FROM m ORDER BY ts", 4),
                           Q("notseries", "SELECT host, value FROM m", 0),
                           Q("empty_table", "SELECT ts, value FROM empty", 1),
                           Q("empty_ts", "SELECT ts, value FROM empty", 0),
                           Q("empty_multi", "SELECT ts, value FROM empty", 4),
                       });
  for (const auto& [ref, r] : resp.responses) EXPECT_TRUE(r.error.ok()) << ref << ": " << r.error.str();

  const auto& ts = resp.responses.at("ts").frames;
  ASSERT_EQ(ts.size(), 1u);  // long to wide: time plus one value field per host
  EXPECT_EQ(ts[0]->fields.size(), 3u);
  EXPECT_EQ(ts[0]->Rows(), 2u);
  // Labels come from the host column, so the first value field is host=a. There are two rows
  // because m has two distinct timestamps, 0 and 60.
  EXPECT_EQ(ts[0]->fields[1]->labels->String(), "host=a");
  EXPECT_EQ(ts[0]->meta->preferred_visualization, "graph");
  EXPECT_EQ(ts[0]->meta->executed_query_string, "SELECT ts, host, value FROM m ORDER BY ts");

  EXPECT_EQ(resp.responses.at("table").frames[0]->meta->preferred_visualization, "table");
  EXPECT_EQ(resp.responses.at("logs").frames[0]->meta->preferred_visualization, "logs");
  EXPECT_EQ(resp.responses.at("trace").frames[0]->meta->preferred_visualization, "trace");
  EXPECT_EQ(resp.responses.at("multi").frames.size(), 2u);  // one frame per host
  // Format 0 on data with no time column passes through as a single frame with both columns, still
  // marked graph.
  const auto& plain = resp.responses.at("notseries").frames;
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]->fields.size(), 2u);
  EXPECT_EQ(plain[0]->meta->preferred_visualization, "graph");

  // An empty table is a frame with columns; empty series are error frames
  // without an error.
  const auto& et = resp.responses.at("empty_table").frames;
  ASSERT_EQ(et.size(), 1u);
  EXPECT_EQ(et[0]->fields.size(), 2u);
  EXPECT_EQ(et[0]->Rows(), 0u);
  // Empty series results still name the frame after the ref and keep the executed SQL, but have no
  // fields.
  for (const char* ref : {"empty_ts", "empty_multi"}) {
    const auto& f = resp.responses.at(ref).frames;
    ASSERT_EQ(f.size(), 1u) << ref;
    EXPECT_EQ(f[0]->name, ref);
    EXPECT_EQ(f[0]->fields.size(), 0u);
    EXPECT_EQ(f[0]->meta->executed_query_string, "SELECT ts, value FROM empty");
  }
}

// Format 4 needs a time column without nulls. FixFrameForLongToMulti turns a nullable time field
// that has no nulls into a plain time field and marks the frame timeseries-long; it errors on a
// frame with no time field or on a null frame.
TEST_F(SQLFramework, MultiFormatTimeFieldPreparation) {
  auto ds = Make();
  auto resp = Run(*ds, {Q("nulltime", "SELECT ts, host, value FROM nts", 4)});
  const auto& r = resp.responses.at("nulltime");
  // nts has a NULL ts, so the conversion fails, and the error ends with the generic processing
  // message.
  EXPECT_EQ(r.error.str(), "can not convert to wide series, input has null time values: Could not process SQL results");
  EXPECT_EQ(r.error_source, "plugin");

  // A nullable time field without nulls becomes a plain one.
  frame::Frame f;
  f.fields.push_back(std::make_unique<frame::Field>(
      frame::NewField<std::optional<frame::Time>>("t", std::nullopt, {frame::Time{1}, frame::Time{2}})));
  ASSERT_TRUE(FixFrameForLongToMulti(&f).ok());
  EXPECT_EQ(f.fields[0]->Type(), frame::FieldType::kTime);
  EXPECT_EQ(f.meta->type, "timeseries-long");
  frame::Frame none;
  EXPECT_EQ(FixFrameForLongToMulti(&none).str(), "can not convert to wide series, input is missing a time field");
  EXPECT_EQ(FixFrameForLongToMulti(nullptr).str(), "can not convert to wide series, input is nil");
}

// before_query fails with text containing "locked" while failures stays positive, and retry_on
// makes errors containing that substring retryable.
TEST_F(SQLFramework, RetriesOnMatchingErrors) {
  std::atomic<int> failures{100};
  driver_->before_query = [&](std::string_view) {
    // fetch_sub returns the old value, so with failures = 1 only the first attempt fails.
    return failures.fetch_sub(1) > 0 ? Error::New("database is locked (attempt)") : Error();
  };
  driver_->settings.retry_on = {"locked"};

  // Retries 0: one attempt, no reconnect.
  auto none = Make();
  // connects is read before the call, to show that a failure with zero retries opens no new
  // connection.
  int connects = driver_->connects;
  auto r0 = One(*none, Q("A", "SELECT 1 AS x"));
  EXPECT_EQ(driver_->queries, 1);
  EXPECT_EQ(driver_->connects, connects);
  // A retryable error is classified downstream even when no retries are allowed.
  EXPECT_EQ(r0.error_source, "downstream");

  // Retries 2, failing every time: three tries, the first error reported.
  driver_->settings.retries = 2;
  auto two = Make();
  // The query counter is reset for each scenario, so each count covers a single call.
  driver_->queries = 0;
  failures = 100;
  auto r2 = One(*two, Q("A", "SELECT 1 AS x"));
  // Retries 2 means the first try plus two retries: 3 queries in all, with the first error
  // reported.
  EXPECT_EQ(driver_->queries, 3);
  EXPECT_EQ(r2.error.str(), "error querying the database: database is locked (attempt)");
  EXPECT_TRUE(model::HasSource(r2.error, "downstream"));
  // Each of the two failed retries logs a "Retry failed" line, and the notice with "Retrying 1
  // times" is logged once.
  EXPECT_EQ(sink_->Matching({"Retry failed: error querying the database: database is locked"}).size(), 2u);
  EXPECT_EQ(
      sink_->Matching({"query failed: error querying the database: database is locked (attempt). Retrying 1 times"})
          .size(),
      1u);

  // Success on the second try.
  driver_->queries = 0;
  // Only the first attempt fails, so the second one succeeds.
  failures = 1;
  auto ok = One(*two, Q("A", "SELECT 1 AS x"));
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(driver_->queries, 2);

  // A different error on a retry ends retrying with that error.
  driver_->queries = 0;
  std::atomic<int> n{0};
  driver_->before_query = [&](std::string_view) {
    // The first attempt hits a retryable error and the second an error not in retry_on. That stops
    // retrying after 2 queries, and the error is classified plugin.
    return n++ == 0 ? Error::New("database is locked") : Error::New("disk I/O error");
  };
  auto other = One(*two, Q("A", "SELECT 1 AS x"));
  EXPECT_EQ(driver_->queries, 2);
  EXPECT_EQ(other.error.str(), "error querying the database: disk I/O error");
  EXPECT_EQ(other.error_source, "plugin");
}

// With a 100 ms timeout and one retry, the endless query hits the deadline on both attempts. The
// result is "context deadline exceeded", classified downstream.
TEST_F(SQLFramework, DeadlineExpiryAndItsRetries) {
  driver_->settings.timeout = std::chrono::milliseconds(100);
  driver_->settings.retries = 1;
  auto ds = Make();
  auto start = std::chrono::steady_clock::now();
  auto slow = One(*ds, Q("A", kSlowSQL));
  // The 5 s bound shows both attempts were cut off by the deadline rather than left to run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(slow.error.str(), "error querying the database: context deadline exceeded");
  EXPECT_EQ(slow.error_source, "downstream");
  EXPECT_EQ(driver_->queries, 2);
  EXPECT_EQ(sink_->Matching({"connection timed out. retrying 0 times"}).size(), 1u);

  // A retry runs under a fresh deadline, so a quick second attempt works.
  std::atomic<int> n{0};
  driver_->before_query = [&](std::string_view) {
    // Sleeping 150 ms makes only the first attempt outlast the 100 ms deadline.
    if (n++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Error();
  };
  auto ok = One(*ds, Q("B", "SELECT 1 AS x"));
  EXPECT_TRUE(ok.error.ok()) << ok.error.str();
}

// Cancelling the request context while the endless query runs yields "context canceled" as that
// query's error, classified downstream. QueryData itself still succeeds.
TEST_F(SQLFramework, CancelledRequestIsDownstream) {
  auto ds = Make();
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The thread cancels after 100 ms, and join waits for it before the response is checked.
    cancel();
  });
  model::QueryDataRequest req;
  req.queries = {Q("A", kSlowSQL)};
  auto resp = ds->QueryData(ctx, req);
  canceller.join();
  ASSERT_TRUE(resp);
  const auto& r = resp->responses.at("A");
  EXPECT_EQ(r.error.str(), "context canceled");
  EXPECT_EQ(r.error_source, "downstream");
}

// connectionArgs is refused unless EnableMultipleConnections is set, except for an empty object,
// which passes. With the feature on, each distinct argument byte string gets its own connection,
// and a repeat of the same bytes reuses it.
TEST_F(SQLFramework, ConnectionArguments) {
  const std::string args_a = R"("connectionArgs":{"project":"a", "x":1})";
  const std::string args_a_reordered = R"("connectionArgs":{"x":1,"project":"a"})";
  const std::string args_empty = R"("connectionArgs":{})";

  auto single = Make();
  auto r = Run(*single, {Q("A", "SELECT 1 AS x", 1, args_a), Q("E", "SELECT 1 AS x", 1, args_empty)});
  EXPECT_EQ(r.responses.at("A").error.str(), "received connection arguments but the feature is not enabled");
  EXPECT_EQ(r.responses.at("A").error_source, "plugin");
  EXPECT_TRUE((r.responses.at("E").error).ok());

  auto multi = Make([](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  int before = driver_->connects;
  Run(*multi, {Q("A", "SELECT 1 AS x", 1, args_a)});
  Run(*multi, {Q("A", "SELECT 1 AS x", 1, args_a)});  // same bytes: cached
  // The same keys in another order are different bytes, so this opens a new connection.
  Run(*multi, {Q("R", "SELECT 1 AS x", 1, args_a_reordered)});
  Run(*multi, {Q("E", "SELECT 1 AS x", 1, args_empty)});
  Run(*multi, {Q("N", "SELECT 1 AS x")});  // the default connection
  // Three new connections: args_a, its reordered form and the empty object. The repeat and the
  // query without arguments add none.
  EXPECT_EQ(driver_->connects - before, 3);
  auto args = driver_->connect_args();
  // The driver receives the arguments as raw bytes, spacing included.
  EXPECT_EQ(args[args.size() - 3], R"({"project":"a", "x":1})");
  EXPECT_EQ(args.back(), "{}");

  // Cache keys: the default, then uid and the SHA-256 of the bytes.
  std::shared_ptr<ConnectionCache> cache;
  auto keyed = Make([&](SQLDatasource& ds) {
    ds.EnableMultipleConnections = true;
    // The factory stores the cache it creates so the test can list its keys.
    ds.ConnectionCacheFactory = [&] { return cache = NewConnectionCache(); };
  });
  auto e1 = keyed->GetDBFromQuery(ctx_, Query{.connection_args = std::string("{}")});
  auto e2 = keyed->GetDBFromQuery(ctx_, Query{.connection_args = std::string("{}")});
  auto def = keyed->GetDBFromQuery(ctx_, Query{});
  ASSERT_TRUE(e1 && e2 && def);
  // Two requests with equal arguments share one handle, and it differs from the default handle.
  EXPECT_EQ(e1->get(), e2->get());
  EXPECT_NE(e1->get(), def->get());
  std::vector<std::string> keys;
  cache->Range([&](std::string_view k, const CachedConnection&) {
    keys.emplace_back(k);
    return true;
  });
  // Exactly two entries exist: the default one, and a single one shared by the two identical
  // requests.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(
                        settings_.uid + "-default",
                        settings_.uid + "-44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
}

// Opens kMaxCachedConnections + 40 distinct argument sets, each needing a connect. The cache stays
// bounded: the oldest sets are dropped, while the newest and the default handle stay.
TEST_F(SQLFramework, ConnectionArgumentsKeepABoundedCacheWithTheDefaultHandle) {
  auto multi = Make([](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  const int before = driver_->connects;
  const size_t n = kMaxCachedConnections + 40;
  for (size_t i = 0; i < n; ++i) {
    // fmt's doubled braces are literal JSON braces, e.g. i = 3 gives {"project":"p3"}.
    auto db = multi->GetDBFromQuery(ctx_, Query{.connection_args = fmt::format(R"({{"project":"p{}"}})", i)});
    ASSERT_TRUE(db) << db.error().str();
  }
  EXPECT_EQ(driver_->connects - before, static_cast<int>(n));
  // The newest are still cached, the oldest left; the default handle stays.
  auto last = fmt::format(R"({{"project":"p{}"}})", n - 1);
  ASSERT_TRUE(multi->GetDBFromQuery(ctx_, Query{.connection_args = last}));
  // Asking again for the newest set opens nothing, so it is still cached.
  EXPECT_EQ(driver_->connects - before, static_cast<int>(n));
  ASSERT_TRUE(multi->GetDBFromQuery(ctx_, Query{.connection_args = std::string(R"({"project":"p0"})")}));
  // p0 was the first set added, so it was evicted and costs one more connect.
  EXPECT_EQ(driver_->connects - before, static_cast<int>(n) + 1);
  const int defaults = driver_->connects;
  ASSERT_TRUE(multi->GetDBFromQuery(ctx_, Query{}));
  EXPECT_EQ(driver_->connects, defaults) << "the default handle was never dropped";
}

// With forward_headers on, the request's headers are added to the connection arguments. Requests
// differing only in headers share a connection, while a different connectionArgs still gets its
// own.
TEST_F(SQLFramework, ForwardedHeadersReachTheConnectionArguments) {
  driver_->settings.forward_headers = true;
  auto ds = Make([](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  model::RequestHeaders headers;
  model::SetHTTPHeader(headers, "Authorization", "Bearer t0ken");
  auto r = One(*ds, Q("A", "SELECT 1 AS x"), headers);
  EXPECT_TRUE(r.error.ok());
  // The forwarded headers appear in the JSON passed to the latest connect, as a map from header
  // name to a list of values.
  EXPECT_THAT(driver_->connect_args().back(),
              HasSubstr(R"("vantora-http-headers":{"Authorization":["Bearer t0ken"]})"));

  // Requests that differ only in their headers share that connection; other
  // arguments still get their own.
  const int connects = driver_->connects;
  for (int i = 0; i < 3; ++i) {
    model::RequestHeaders other;
    model::SetHTTPHeader(other, "http_X-Query-Group-Id", "g-" + std::to_string(i));
    EXPECT_TRUE(One(*ds, Q("A", "SELECT 1 AS x"), other).error.ok());
  }
  // None of the three requests with different headers opened a connection.
  EXPECT_EQ(driver_->connects, connects);
  EXPECT_TRUE(One(*ds, Q("A", "SELECT 1 AS x", 1, R"("connectionArgs":{"dataset":"d"})"), headers).error.ok());
  EXPECT_EQ(driver_->connects, connects + 1);
}

// With limits disabled the result is -1. Otherwise the driver's non-zero limit wins, then the
// environment variable if valid, then the host SQL configuration, then the factory default, else
// -1. A negative or non-numeric variable is logged and skipped, and so is a missing configuration.
TEST_F(SQLFramework, RowLimitResolution) {
  struct Case {
    bool enable;
    int64_t driver_limit;
    const char* env;            // nullptr: unset
    const char* sql_cfg_limit;  // nullptr: no host configuration
    int64_t default_limit;
    int64_t want;
    const char* logged;
  } cases[] = {
      {false, 500, "10", "20", 30, -1, nullptr},
      {true, 500, "10", "20", 0, 500, nullptr},
      {true, 0, "10", "20", 0, 10, nullptr},
      {true, 0, "-5", "20", 0, 20, "failed setting row limit from environment variable"},
      {true, 0, "abc", "20", 0, 20,
       "failed setting row limit from environment variable: parsing \\\"abc\\\": invalid syntax"},
      {true, 0, nullptr, "20", 0, 20, nullptr},
      {true, 0, nullptr, nullptr, 30, 30, "failed setting row limit from sql config"},
      {true, 0, nullptr, nullptr, 0, -1, "failed setting row limit from sql config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enable << " " << c.driver_limit << " " << (c.env ? c.env : "unset"));
    if (c.env)
      setenv("VX_DATAPROXY_ROW_LIMIT", c.env, 1);
    else
      unsetenv("VX_DATAPROXY_ROW_LIMIT");
    driver_->settings.row_limit = c.driver_limit;
    // A fresh sink per case, so each expected log line is counted exactly once.
    sink_ = std::make_shared<CaptureSink>();
    Context saved = ctx_;
    // The host configuration is in ctx_ only while the instance is made. GetRowLimit still returns
    // 20 after ctx_ is restored, so the limit is fixed at creation.
    if (c.sql_cfg_limit) {
      ctx_ = model::WithVantoraConfig(ctx_, model::VantoraCfg({{"VX_SQL_ROW_LIMIT", c.sql_cfg_limit},
                                                               {"VX_SQL_MAX_OPEN_CONNS_DEFAULT", "1"},
                                                               {"VX_SQL_MAX_IDLE_CONNS_DEFAULT", "1"},
                                                               {"VX_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "1"}}));
    }
    auto ds = Make([&](SQLDatasource& ds) {
      if (c.default_limit) ds.SetDefaultRowLimit(c.default_limit);  // switches limits on
      // This is assigned after SetDefaultRowLimit, so false turns limits off again, as the first
      // case shows with want -1.
      ds.EnableRowLimit = c.enable;
    });
    ctx_ = saved;
    EXPECT_EQ(ds->GetRowLimit(), c.want);
    if (c.logged) {
      EXPECT_EQ(sink_->Matching({c.logged}).size(), 1u) << c.logged;
    }
  }
  // Clears the variable so later tests do not see it.
  unsetenv("VX_DATAPROXY_ROW_LIMIT");

  // The limit cuts the rows and says so.
  driver_->settings.row_limit = 3;
  auto ds = Make([](SQLDatasource& ds) { ds.EnableRowLimit = true; });
  auto r = One(*ds, Q("A", "SELECT host FROM m"));
  EXPECT_EQ(r.frames[0]->Rows(), 3u);
  // One notice reports the cut: m has 4 rows and the limit is 3.
  EXPECT_EQ(r.frames[0]->meta->notices.size(), 1u);
}

// Driver that also implements ResponseMutator and throws for a frame named BOOM. It shows that an
// exception in one query is caught and becomes that query's error.
class ThrowingDriver final : public SQLiteDriver, public ResponseMutator {
 public:
  using SQLiteDriver::SQLiteDriver;
  QueryResult MutateResponse(const Context&, frame::Frames frames) override {
    if (frames[0]->name == "BOOM") throw std::runtime_error("kaboom");
    return {std::move(frames), Error()};
  }
};

TEST_F(SQLFramework, ACrashInOneQueryLeavesTheOthers) {
  // The fixture's driver is replaced before Make, so the instance uses this driver and the table t
  // made for it.
  driver_ = std::make_shared<ThrowingDriver>(name_ + "_throw");
  driver_->Exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1);");
  auto ds = Make();
  auto resp = Run(*ds, {Q("BOOM", "SELECT x FROM t"), Q("A", "SELECT x FROM t"), Q("B", "SELECT x FROM t")});
  const auto& boom = resp.responses.at("BOOM");
  // The exception becomes a plugin error on BOOM with no frames, and the other two queries still
  // succeed.
  EXPECT_EQ(boom.error.str(), "SQL datasource query execution panic: kaboom");
  EXPECT_EQ(boom.error_source, "plugin");
  EXPECT_TRUE(boom.frames.empty());
  EXPECT_TRUE((resp.responses.at("A").error).ok());
  EXPECT_TRUE((resp.responses.at("B").error).ok());
  EXPECT_EQ(sink_->Matching({"\"panic\":\"kaboom\"", "\"refID\":\"BOOM\""}).size(), 1u);
  EXPECT_EQ(sink_->Matching({"Panic stack trace"}).size(), 1u);
}

// Driver implementing every hook interface. It adds a query to each request, rewrites the query
// with ref REWRITE, binds X-User as a query argument, marks every query error downstream, and
// counts health-check mutations.
class HookedDriver final : public SQLiteDriver,
                           public QueryDataMutator,
                           public QueryMutator,
                           public QueryArgSetter,
                           public QueryErrorMutator,
                           public CheckHealthMutator {
 public:
  using SQLiteDriver::SQLiteDriver;
  std::pair<Context, model::QueryDataRequest> MutateQueryData(const Context& ctx,
                                                              model::QueryDataRequest req) override {
    // The ? placeholder is filled from the value SetQueryArgs returns.
    req.queries.push_back(Q("ADDED", "SELECT ? AS who"));
    return {ctx, std::move(req)};
  }
  std::pair<Context, model::DataQuery> MutateQuery(const Context& ctx, model::DataQuery q) override {
    if (q.ref_id == "REWRITE") q = Q("REWRITE", "SELECT 42 AS answer");
    return {ctx, std::move(q)};
  }
  std::vector<Arg> SetQueryArgs(const Context&, const model::HTTPHeader& headers) override {
    auto it = headers.find("X-User");
    // Returns one argument: the first X-User value, or an empty Arg when the header is missing.
    return {it == headers.end() ? Arg() : Arg(it->second[0])};
  }
  Error MutateQueryError(const Error& err) override { return model::DownstreamError(err); }
  std::pair<Context, model::CheckHealthRequest> MutateCheckHealth(const Context& ctx,
                                                                  model::CheckHealthRequest req) override {
    ++health_mutations;
    return {ctx, std::move(req)};
  }
  std::atomic<int> health_mutations{0};
};

TEST_F(SQLFramework, DriverHooks) {
  auto hooked = std::make_shared<HookedDriver>(name_ + "_hooks");
  driver_ = hooked;
  auto ds = Make();
  model::RequestHeaders headers;
  model::SetHTTPHeader(headers, "X-User", "alice");
  auto resp = Run(*ds, {Q("REWRITE", "SELECT 1"), Q("BAD", "SELECT * FROM nope")}, headers);
  // Two sent queries plus the added one give three responses.
  ASSERT_EQ(resp.responses.size(), 3u);
  const auto& rewritten = resp.responses.at("REWRITE");
  ASSERT_TRUE(rewritten.error.ok());
  EXPECT_EQ(rewritten.frames[0]->fields[0]->name, "answer");
  const auto& added = resp.responses.at("ADDED");
  ASSERT_TRUE(added.error.ok()) << added.error.str();
  // The added query returns the X-User value bound to its placeholder.
  EXPECT_EQ(added.frames[0]->At(0, 0), frame::Value(std::optional<std::string>("alice")));
  // The driver's classification decides the source.
  EXPECT_EQ(resp.responses.at("BAD").error_source, "downstream");
  // CheckHealth passes through MutateCheckHealth exactly once.
  ASSERT_TRUE(ds->CheckHealth(ctx_, {}));
  EXPECT_EQ(hooked->health_mutations, 1);
}

TEST_F(SQLFramework, DatabaseDownAtCreationAndDispose) {
  // With fail_connects at 2, the connect at creation and the connect for the first query fail. The
  // instance still comes up, the first query fails downstream with an error frame, and the second
  // succeeds.
  driver_->fail_connects = 2;
  auto ds = Make();  // the first connect fails, the instance still comes up
  EXPECT_EQ(sink_->Matching({"bootstrap connect deferred; CallResource routes will still register"}).size(), 1u);
  auto r = One(*ds, Q("A", "SELECT 1 AS x"));
  EXPECT_EQ(r.error.str(), "unable to open database");
  EXPECT_EQ(r.error_source, "downstream");
  EXPECT_EQ(r.frames.size(), 1u);
  EXPECT_TRUE((One(*ds, Q("A", "SELECT 1 AS x")).error).ok());

  ds->Dispose();
  auto after = One(*ds, Q("A", "SELECT 1 AS x"));
  // After Dispose there is no default connection, and the query fails with a plugin error.
  EXPECT_EQ(after.error.str(), "unable to get default db connection");
  EXPECT_EQ(after.error_source, "plugin");
}

// A macro error fails only its own query, keeps the unexpanded SQL in the error frame and is
// classified downstream. A valid $__timeFilter expands from the query's time range.
TEST_F(SQLFramework, MacroFailures) {
  auto ds = Make();
  auto resp = Run(*ds, {
                           Q("count", "SELECT * FROM m WHERE $__timeFilter(a, b)"),
                           Q("bracket", "SELECT * FROM m WHERE $__timeFilter(ts"),
                           Q("ok", "SELECT count(*) AS n FROM m WHERE $__timeFilter(ts)"),
                       });
  const auto& count = resp.responses.at("count");
  EXPECT_EQ(count.error.str(),
            "Could not apply macros: unexpected number of arguments: expected 1 argument, received 2");
  EXPECT_EQ(count.error_source, "downstream");
  EXPECT_EQ(count.frames[0]->meta->executed_query_string, "SELECT * FROM m WHERE $__timeFilter(a, b)");
  EXPECT_EQ(resp.responses.at("bracket").error.str(),
            "Could not apply macros: failed to parse macro arguments (missing close bracket?)");
  EXPECT_EQ(resp.responses.at("bracket").error_source, "downstream");
  const auto& ok = resp.responses.at("ok");
  ASSERT_TRUE(ok.error.ok()) << ok.error.str();
  EXPECT_EQ(ok.frames[0]->meta->executed_query_string,
            "SELECT count(*) AS n FROM m WHERE ts >= '2024-01-01T00:00:00Z' AND ts <= '2024-01-02T00:00:00Z'");

  // An interpolator giving empty text with its error leaves the frame's SQL empty.
  auto custom = Make([](SQLDatasource& ds) {
    // This interpolator replaces the built-in macros and always fails. Its error is classified
    // plugin, unlike the built-in macro errors above.
    ds.Interpolator = [](const Context&, const Query&, std::string_view) {
      return std::pair<std::string, Error>{"", Error::New("bad macro")};
    };
  });
  auto c = One(*custom, Q("A", "SELECT 1"));
  EXPECT_EQ(c.error.str(), "Could not apply macros: bad macro");
  EXPECT_EQ(c.error_source, "plugin");
  EXPECT_EQ(c.frames[0]->meta->executed_query_string, "");
}

// Interpolate expands built-in macros from the query's time range, interval, table and column, and
// lets a custom map replace or add macros. Unknown and longer names stay untouched, and on an
// argument error the input comes back unchanged together with the error.
TEST(LegacyMacros, Expansion) {
  Query q;
  q.time_range.from = model::TimePoint(std::chrono::seconds(1704067200));
  q.time_range.to = model::TimePoint(std::chrono::seconds(1704153600));
  // With a 1500 ms interval, $__interval prints as 1s and $__interval_ms as 1500.
  q.interval = std::chrono::milliseconds(1500);
  q.table = "tbl";
  q.column = "col";
  sql::Macros custom;
  // Overrides the built-in timeFilter, so a custom entry takes precedence over the built-in one.
  custom["timeFilter"] = [](const Query&, std::span<const std::string> a) -> Result<std::string> {
    return "custom(" + (a.empty() ? std::string() : a[0]) + ")";
  };
  // Echoes the argument count and each argument. Commas inside nested parentheses stay in one
  // argument and surrounding spaces are trimmed. Empty parentheses give one empty argument, while
  // no parentheses give none.
  custom["args"] = [](const Query&, std::span<const std::string> a) -> Result<std::string> {
    std::string out = std::to_string(a.size());
    for (const auto& s : a) out += "|" + s;
    return out;
  };
  struct Case {
    const char* in;
    const char* out;
    const char* error;
    bool use_custom = false;
  } cases[] = {
      {"WHERE $__timeFilter(t)", "WHERE t >= '2024-01-01T00:00:00Z' AND t <= '2024-01-02T00:00:00Z'", ""},
      {"$__timeFrom(t) $__timeTo( t )", "t >= '2024-01-01T00:00:00Z' t <= '2024-01-02T00:00:00Z'", ""},
      {"$__interval $__interval_ms", "1s 1500", ""},
      {"$__timeGroup(t, hour)", "datepart(hour, t),datepart(day, t),datepart(month, t),datepart(year, t)", ""},
      {"$__timeGroup(t, year)", "datepart(year, t)", ""},
      {"$__timeGroup(t, week)", "", ""},
      {"FROM $__table.$__column", "FROM tbl.col", ""},
      {"$__timeFilterX(t) $__unknown(1)", "$__timeFilterX(t) $__unknown(1)", ""},
      {"$__timeFilter(a) AND $__timeFilter(a)", "custom(a) AND custom(a)", "", true},
      {"$__args(f(a, b), 'x' ) $__args() $__args", "2|f(a, b)|'x' 1| 0", "", true},
      {"$__timeFrom(a, b)", "$__timeFrom(a, b)", "unexpected number of arguments: expected 1 argument, received 2"},
      {"$__timeGroup(t)", "$__timeGroup(t)", "unexpected number of arguments: expected 2 arguments, received 1"},
      {"x $__timeTo(t", "x $__timeTo(t", "failed to parse macro arguments (missing close bracket?)"},
  };
  for (const auto& c : cases) {
    // A fresh empty Macros map is used unless the case asks for the custom one. $__timeGroup with
    // week expands to empty text without an error.
    auto [out, err] = Interpolate(q.WithSQL(c.in), c.use_custom ? custom : sql::Macros{});
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(err.str(), c.error) << c.in;
  }
}

// Completable stub: Schemas always fails, Tables returns two names plus each option as key=value,
// and Columns returns an empty list. It drives the built-in /schemas, /tables and /columns routes.
class Completion final : public Completable {
 public:
  Result<std::vector<std::string>> Schemas(const Context&, const Options&) override {
    return Fail(Error::New("listing failed"));
  }
  Result<std::vector<std::string>> Tables(const Context&, const Options& o) override {
    std::vector<std::string> out{"t1", "<t2>"};
    for (const auto& [k, v] : o) out.push_back(k + "=" + v);
    return out;
  }
  Result<std::vector<std::string>> Columns(const Context&, const Options&) override {
    return std::vector<std::string>{};
  }
};

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Sends a POST resource call to path and merges all its messages: the last non-zero status, the
// joined body, and the last non-empty Content-Type.
Answer Call(SQLInstance& ds, std::string path, std::string body = "") {
  model::CallResourceRequest req;
  req.path = std::move(path);
  req.url = req.path;
  req.method = "POST";
  req.body = std::move(body);
  Answer a;
  model::CallResourceResponseSenderFunc sender([&](const model::CallResourceResponse& r) {
    // Later messages carry status 0, so only a set status overwrites.
    if (r.status) a.status = r.status;
    a.body += r.body;
    if (auto it = r.headers.find("Content-Type"); it != r.headers.end() && !it->second.empty())
      a.content_type = it->second[0];
    return Error();
  });
  Error e = ds.CallResource(Context::Background(), req, sender);
  EXPECT_TRUE(e.ok()) << e.str();
  return a;
}

// Without a Completable, /tables answers 400 "not implemented". With one, the routes return JSON
// lists and a JSON object body becomes the options, while a null body counts as none. A failing
// Completable or a non-object body gives 400, custom routes serve alongside, and a custom route on
// a built-in path fails instance creation.
TEST_F(SQLFramework, ResourceRoutes) {
  auto bare = Make();
  auto a = Call(*bare, "/tables");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "not implemented");

  auto ds = Make([](SQLDatasource& ds) {
    ds.Completable = std::make_shared<Completion>();
    ds.CustomRoutes["/custom"] = [](resource::ResponseWriter& w, const resource::HttpRequest&) { w.Write("custom!"); };
  });
  auto tables = Call(*ds, "/tables");
  EXPECT_EQ(tables.status, 200);
  EXPECT_EQ(tables.content_type, "application/json");
  // The JSON array is followed by a newline.
  EXPECT_EQ(tables.body, "[\"t1\",\"\\u003ct2\\u003e\"]\n");
  EXPECT_EQ(Call(*ds, "/tables", R"({"dataset":"d"})").body, "[\"t1\",\"\\u003ct2\\u003e\",\"dataset=d\"]\n");
  EXPECT_EQ(Call(*ds, "/columns").body, "[]\n");
  for (const char* null_body : {"null", " null\n"}) {
    auto nulled = Call(*ds, "/tables", null_body);
    EXPECT_EQ(nulled.status, 200) << null_body;
    EXPECT_EQ(nulled.body, "[\"t1\",\"\\u003ct2\\u003e\"]\n") << null_body;
  }
  auto schemas = Call(*ds, "/schemas");
  EXPECT_EQ(schemas.status, 400);
  EXPECT_EQ(schemas.body, "listing failed");
  auto array = Call(*ds, "/tables", "[1]");
  EXPECT_EQ(array.status, 400);
  // The 400 for a non-object body has no Content-Type header.
  EXPECT_EQ(array.content_type, "");
  EXPECT_EQ(Call(*ds, "/custom").body, "custom!");

  // Built without Make because creation is expected to fail.
  auto clash = SQLDatasource::New(driver_);
  clash->CustomRoutes["/tables"] = [](resource::ResponseWriter&, const resource::HttpRequest&) {};
  auto inst = clash->NewInstance(ctx_, settings_);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().str(), "unable to redefine /tables, use the Completable interface instead");
  EXPECT_TRUE(model::HasSource(inst.error(), "plugin"));
}

// Health is ok with a working database. With retries and failing pings, each attempt connects anew
// and the last error becomes the message, and the pre and post hooks can replace the outcome.
TEST_F(SQLFramework, HealthChecks) {
  auto ds = Make();
  auto ok = ds->CheckHealth(ctx_, {});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, model::HealthStatus::kOk);
  EXPECT_EQ(ok->message, "Data source is working");

  // Retries 3 with a retryable ping error each time: three fresh handles.
  driver_->settings.retries = 3;
  driver_->settings.retry_on = {"locked"};
  auto retrying = Make();
  int connects = driver_->connects;
  // Set after Make, so only the health check sees failing pings.
  driver_->fail_pings = 10;
  auto failed = retrying->CheckHealth(ctx_, {});
  EXPECT_EQ(failed->status, model::HealthStatus::kError);
  EXPECT_EQ(failed->message, "database is locked");
  EXPECT_EQ(driver_->connects - connects, 3);
  EXPECT_EQ(sink_->Matching({"connect failed: database is locked. Retrying 1 times"}).size(), 1u);
  EXPECT_EQ(sink_->Matching({"connect failed: database is locked. Retrying 2 times"}).size(), 1u);

  // Hooks: an ok pre-check goes on, an error post-check decides.
  int post_calls = 0;
  auto hooked = Make([&](SQLDatasource& ds) {
    ds.PreCheckHealth = [](const Context&, const model::CheckHealthRequest&) {
      return std::optional(model::CheckHealthResult{.status = model::HealthStatus::kOk, .message = "pre"});
    };
    ds.PostCheckHealth = [&](const Context&, const model::CheckHealthRequest&) {
      ++post_calls;
      // The post-check's error result is the final answer, even though the ping succeeded.
      return std::optional(model::CheckHealthResult{.status = model::HealthStatus::kError, .message = "post says no"});
    };
  });
  driver_->fail_pings = 0;
  auto post = hooked->CheckHealth(ctx_, {});
  EXPECT_EQ(post->message, "post says no");
  EXPECT_EQ(post_calls, 1);
  // With connects failing, the connection test fails and its error is returned before the
  // post-check runs.
  driver_->fail_connects = 10;
  auto down = hooked->CheckHealth(ctx_, {});
  EXPECT_EQ(down->message, "unable to open database");
  EXPECT_EQ(post_calls, 1);  // not called after a failed connection test
}

// A query and a health check each add one count to the request-duration metric. The query shows
// under both the downstream and plugin sources and health under downstream, labelled "st_db" for
// "1st db", and the row count lands in the response-rows histogram.
TEST_F(SQLFramework, MetricsOfQueriesAndHealth) {
  settings_.name = "1st db";
  auto ds = Make();
  Run(*ds, {Q("A", "SELECT host FROM m")});
  ASSERT_TRUE(ds->CheckHealth(ctx_, {}));
  auto text = metrics::DefaultRegistry().WriteText();
  ASSERT_TRUE(text);
  // Builds the expected count line for one source and endpoint; fmt's doubled braces are literal
  // braces.
  auto series = [&](const char* source, const char* endpoint) {
    return fmt::format(
        "plugins_plugin_request_duration_seconds_count{{datasource_name=\"st_db\",datasource_type=\"sqlite-test\","
        "endpoint=\"{}\",source=\"{}\",status=\"ok\"}} 1",
        endpoint, source);
  };
  EXPECT_THAT(*text, HasSubstr(series("downstream", "query")));
  EXPECT_THAT(*text, HasSubstr(series("plugin", "query")));
  EXPECT_THAT(*text, HasSubstr(series("downstream", "health")));
  EXPECT_THAT(*text, HasSubstr("plugins_sql_response_rows_bucket{datasource_type=\"sqlite-test\",le=\"10\"}"));
}

TEST(SQLMetrics, LabelSanitising) {
  auto sink = std::make_shared<CaptureSink>();
  log::Logger logger(sink, log::Level::kDebug);
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  } cases[] = {{"1st db", "st_db"}, {"-1st", "1st"}, {"my_db-2 é", "my_db2_"}, {"!!!", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    auto r = SanitizeLabelName(c.in, logger);
    if (c.out) {
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  EXPECT_EQ(sink->Matching({"label name only contains invalid chars: \\\"!!!\\\""}).size(), 1u);
  // When sanitising fails, Metrics is still built, with an empty datasource name, and the failure
  // is logged.
  auto m = Metrics::New("***", "t", "query", logger);
  EXPECT_EQ(m.ds_name(), "");
  EXPECT_EQ(sink->Matching({"Failed to sanitize datasource name for prometheus label"}).size(), 1u);
}

TEST(SQLMetrics, LargeResponses) {
  auto sink = std::make_shared<CaptureSink>();
  log::Logger logger(sink, log::Level::kDebug);
  ResponseObservation obs;
  obs.settings.uid = "big-uid";
  obs.settings.type = "large-test";
  obs.rows = 1000;
  obs.bytes = 0;
  // 1000 rows meets a rows threshold of 1000. A zero threshold does not fire, and 0 bytes does not
  // reach a 1-byte threshold.
  EXPECT_TRUE(ObserveLargeResponse(Context::Background(), {.rows = 1000}, obs, logger));
  EXPECT_FALSE(ObserveLargeResponse(Context::Background(), {.rows = 0}, obs, logger));
  EXPECT_FALSE(ObserveLargeResponse(Context::Background(), {.bytes = 1}, obs, logger));
  EXPECT_EQ(sink->Matching({"large datasource response", "\"rows\":1000", "\"datasource_uid\":\"big-uid\""}).size(),
            1u);
  auto text = metrics::DefaultRegistry().WriteText();
  // The counter reads 1, so only the first call was counted.
  EXPECT_THAT(*text, HasSubstr("plugins_sql_large_responses_total{app_url=\"\",datasource_type=\"large-test\","
                               "datasource_uid=\"big-uid\"} 1"));
}

}  // namespace
}  // namespace vbq::sql
