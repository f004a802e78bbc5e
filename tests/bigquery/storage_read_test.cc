// Results read through the Storage Read API with enableStorageAPI, against
// the local endpoint's BigQueryRead service in process: the same rows as
// the result pages, fallback before the first row, failure after it,
// cancellation, and every authentication type's credentials.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/result.h"
#include "bigquery/datasource.h"
#include "bigquery/storage/client.h"
#include "frame/frame_from_rows.h"
#include "google_endpoint/bigquery_routes.h"
#include "google_endpoint/bigquery_time.h"
#include "google_endpoint/storage_service.h"
#include "googleauth/fixture.h"
#include "httpclient/middleware.h"
#include "httpclient/socks_proxy.h"
#include "model/error_source.h"
#include "support/tsan_httplib.h"

namespace vbq::bigquery {
namespace {

using namespace std::chrono_literals;
using googleauth::testing::kEmail;
using googleauth::testing::Keys;
using googleauth::testing::kTarget;
using json::Json;

constexpr char kBig[] = "SYNTHETIC 600";
// Every type, over several pages.
constexpr char kAllTypes[] =
    "SELECT a.* FROM `demo-proj.samples.all_types` a CROSS JOIN `demo-proj.samples.all_types` b "
    "CROSS JOIN `demo-proj.samples.all_types` c";

// Fixture that serves the BigQuery REST routes and an in-process BigQueryRead service from the
// same endpoint server, and points every Google endpoint at them. Each test builds a fresh data
// source through Query or by hand, and judges which path served the rows by the "Executed query"
// log lines counted since the last Mark.
class StorageReadTest : public googleauth::testing::EndpointTest {
 protected:
  // The base SetUp runs first because server_ must exist before routes are registered on it.
  void SetUp() override {
    EndpointTest::SetUp();
    // Small pages, so that even the all-types table spans several.
    auto bq = google_endpoint::RegisterBigQueryRoutes(*server_, {.page_bytes = 1000});
    ASSERT_TRUE(bq) << bq.error().str();
    bq_ = *bq;
    // The storage service is given bq_, so it serves the same tables and scripted responses as the
    // REST routes. With rows_per_batch 50, the 600-row result comes as twelve batches spread over
    // at most three streams, and a resumed stream restarts at a multiple of 50.
    storage_ = std::make_unique<google_endpoint::StorageService>(
        *server_, bq_, google_endpoint::StorageConfig{.max_streams = 3, .rows_per_batch = 50});
    // The endpoints are set only after Start succeeds, so storage_->Endpoint() is taken from a
    // started service.
    auto port = storage_->Start();
    ASSERT_TRUE(port) << port.error().str();
    auto eps = googleauth::AllAt(server_->BaseUrl());
    eps.bigquery_storage = storage_->Endpoint();
    googleauth::SetEndpointsForTesting(eps);
  }

  void TearDown() override {
    // The storage service is stopped before the base TearDown, since it was built on *server_ and
    // bq_.
    storage_->Stop();
    EndpointTest::TearDown();
  }

  // The defaults describe a jwt data source with the test key's email, the demo-proj project and
  // the endpoint's token URL. Because update replaces top-level keys, a test's json_data overrides
  // any of them or adds new ones such as authenticationType. With with_key false, no privateKey is
  // set.
  model::DataSourceInstanceSettings Instance(Json json_data = Json::object(), bool with_key = true) const {
    model::DataSourceInstanceSettings s;
    s.id = 7;
    s.uid = "ds-storage";
    s.name = "bq";
    Json defaults = {{"authenticationType", "jwt"},
                     {"clientEmail", kEmail},
                     {"defaultProject", "demo-proj"},
                     {"tokenUri", server_->TokenUrl()}};
    defaults.update(json_data);
    s.json_data = defaults.dump();
    if (with_key) s.decrypted_secure_json_data["privateKey"] = Keys().private_pem;
    return s;
  }

  // Every row printed, cells joined by '|'.
  static Result<std::vector<std::string>> Rows(const sql::DBPtr& db, const Context& ctx, std::string_view sql) {
    VBQ_ASSIGN_OR_RETURN(auto rows, db->QueryContext(ctx, sql));
    VBQ_ASSIGN_OR_RETURN(auto cols, rows->Columns());
    std::vector<std::string> out;
    // One ScanValue per column, reused for every row.
    std::vector<frame::ScanValue> cells(cols.size());
    while (rows->Next()) {
      VBQ_RETURN_IF_ERROR(rows->Scan(cells));
      std::string line;
      // Each cell is followed by '|', even the last, so a single-column row holding 1 prints as
      // "1|".
      for (const auto& c : cells) line += c.Print() + "|";
      out.push_back(std::move(line));
    }
    // Next returning false can mean either the end or an error, so Err is checked after the loop
    // and before Close.
    VBQ_RETURN_IF_ERROR(rows->Err());
    VBQ_RETURN_IF_ERROR(rows->Close());
    return out;
  }

  // Each call builds a new data source whose debug log goes to sink_. The storage flag picks
  // between a second Connect argument that sets enableStorageAPI and one that is an empty object.
  // auth is merged over the defaults in Instance.
  Result<std::vector<std::string>> Query(bool storage, std::string_view sql, Json auth = Json::object(),
                                         const Context& ctx = Context::Background()) {
    BigQueryDatasource ds;
    ds.logger = log::Logger(sink_, log::Level::kDebug);
    VBQ_ASSIGN_OR_RETURN(auto db,
                         ds.Connect(ctx, Instance(std::move(auth)), storage ? R"({"enableStorageAPI":true})" : "{}"));
    return Rows(db, ctx, sql);
  }

  // Log lines since the last Mark holding every fragment.
  void Mark() { mark_ = sink_->Lines().size(); }
  // Counts lines from mark_ onward, not lines since the test began. A line counts only if it holds
  // every fragment. An empty fragment list counts every line since the mark.
  size_t Logged(std::initializer_list<std::string_view> fragments) const {
    auto lines = sink_->Lines();
    size_t n = 0;
    for (size_t i = mark_; i < lines.size(); ++i) {
      bool all = true;
      for (auto f : fragments) all = all && lines[i].find(f) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // The path is read from the "Executed query" line's usingStorageAPI field, so a result of 1
  // means exactly one query was logged with that value.
  size_t UsedStorage(bool used) const {
    return Logged({"Executed query", used ? R"("usingStorageAPI":true)" : R"("usingStorageAPI":false)"});
  }

  // The BigQuery service is kept so tests can script responses for chosen SQL and so the TLS test
  // can build a second storage service over the same data.
  std::shared_ptr<google_endpoint::BigQueryService> bq_;
  std::unique_ptr<google_endpoint::StorageService> storage_;
  // Index into sink_->Lines() set by Mark; Logged scans from here.
  size_t mark_ = 0;
};

// For each statement the result pages are read first as the reference, then the same statement is
// read through Storage Read and compared row by row.
TEST_F(StorageReadTest, LargeResultsReadThroughStorageEqualTheResultPages) {
  for (const char* sql : {kBig, kAllTypes}) {
    SCOPED_TRACE(sql);
    Mark();
    auto pages = Query(false, sql);
    EXPECT_EQ(UsedStorage(false), 1u);
    ASSERT_TRUE(pages) << pages.error().str();
    auto jobs = server_->Requests("bq.jobs.query");
    ASSERT_FALSE(jobs.empty());
    // Without the storage flag, the query request leaves maxResults to the service.
    EXPECT_FALSE(Json::parse(jobs.back().body).contains("maxResults"));
    server_->ClearRequests();
    Mark();
    auto storage = Query(true, sql);
    ASSERT_TRUE(storage) << storage.error().str();
    EXPECT_EQ(*storage, *pages);  // same rows, same order
    EXPECT_EQ(UsedStorage(true), 1u);
    // A small first page: the read session reads its rows again.
    jobs = server_->Requests("bq.jobs.query");
    ASSERT_FALSE(jobs.empty());
    // With the flag, the query asks for a first page of 10000 rows.
    EXPECT_EQ(Json::parse(jobs.back().body).value("maxResults", 0), 10000);
    // Only the first page came through REST.
    EXPECT_EQ(server_->Count("bq.jobs.getQueryResults"), 0u);
    auto sessions = server_->Requests("storage.CreateReadSession");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].Param("parent"), "projects/demo-proj");
    // At least one ReadRows call shows that rows really came through streams.
    EXPECT_GE(server_->Count("storage.ReadRows"), 1u);
  }
  // kBig yields 600 rows on the pages path, which the fallback and bounds tests below rely on.
  EXPECT_EQ(Query(false, kBig)->size(), 600u);
}

// The endpoint's far_timestamps table holds each instant below in every
// shape: a time field clamps what int64 nanoseconds cannot hold and the
// frame says how many it clamped; arrays, records and ranges write the
// instant as given. Result pages and Storage Read (Arrow microseconds)
// give the same frame.
TEST_F(StorageReadTest, FarInstantsClampOnlyInTimeFieldsWithANoticeOnBothPaths) {
  // given is the instant as loaded, text is the string column's rendering of it, and nanos is the
  // time field's value after clamping.
  const struct {
    const char* given;  // as loaded into the endpoint
    const char* text;
    int64_t nanos;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC", INT64_MIN},
      {"1677-09-21T00:12:43.145224Z", "1677-09-21 00:12:43.145224 +0000 UTC", INT64_MIN},
      {"1677-09-21T00:12:43.145225Z", "1677-09-21 00:12:43.145225 +0000 UTC", -9223372036854775000},
      {"2262-04-11T23:47:16.854775Z", "2262-04-11 23:47:16.854775 +0000 UTC", 9223372036854775000},
      {"2262-04-11T23:47:16.854776Z", "2262-04-11 23:47:16.854776 +0000 UTC", INT64_MAX},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31 23:59:59.999999 +0000 UTC", INT64_MAX},
  };
  // Recomputes nanos from the parsed microseconds. For example, 2262-04-11T23:47:16.854775Z is
  // 9223372036854775 µs, which equals INT64_MAX / 1000 (the remainder 807 is dropped), so it fits
  // and becomes 9223372036854775000. One microsecond later it exceeds the bound and becomes
  // INT64_MAX. On the negative side, INT64_MIN / 1000 truncates to -9223372036854775, so .145225
  // fits and .145224 clamps.
  for (const auto& c : cases) {  // the table is what the endpoint was given
    const int64_t micros = google_endpoint::bq::ParseTimestamp(c.given).value();
    const bool fits = micros >= INT64_MIN / 1000 && micros <= INT64_MAX / 1000;
    EXPECT_EQ(c.nanos, fits ? micros * 1000 : (micros < 0 ? INT64_MIN : INT64_MAX)) << c.given;
  }
  // Three copies of each row: enough for a read session past the first page.
  constexpr char kSql[] =
      "SELECT f.* FROM `demo-proj.samples.far_timestamps` f CROSS JOIN `demo-proj.samples.all_types` b";
  // The same statement is read on both paths, and each must give the same frame and the same
  // notice.
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage ? "storage read" : "result pages");
    Mark();
    BigQueryDatasource ds;
    ds.logger = log::Logger(sink_, log::Level::kDebug);
    auto db = ds.Connect(Context::Background(), Instance(), storage ? R"({"enableStorageAPI":true})" : "{}");
    ASSERT_TRUE(db) << db.error().str();
    auto rows = (*db)->QueryContext(Context::Background(), kSql);
    ASSERT_TRUE(rows) << rows.error().str();
    // The frame conversion is checked for errors separately from Close, so a clamping notice is
    // not mistaken for a failure.
    frame::FrameFromRowsResult read = frame::FrameFromRows(**rows, -1);
    ASSERT_TRUE(read.err.ok()) << read.err.str();
    EXPECT_TRUE((*rows)->Close().ok());
    EXPECT_EQ(UsedStorage(storage), 1u);
    const frame::Frame& f = *read.frame;
    // Five fields, judged by the checks below: the id, the time field, the text rendering, the
    // record as JSON, and the range.
    ASSERT_EQ(f.fields.size(), 5u);
    // Six instants times three copies gives 18 rows.
    ASSERT_EQ(f.Rows(), 3 * std::size(cases));
    for (size_t r = 0; r < f.Rows(); ++r) {
      const auto id = f.fields[0]->At(r).Get<int64_t>();
      // Ids run from 1 to 6 and select cases[id - 1], so the check holds whatever order the rows
      // arrive in.
      ASSERT_TRUE(id >= 1 && id <= static_cast<int64_t>(std::size(cases))) << id;
      const auto& c = cases[id - 1];
      SCOPED_TRACE(c.given);
      EXPECT_EQ(f.fields[1]->At(r).Get<frame::Time>().unix_nanos, c.nanos);
      EXPECT_EQ(f.fields[2]->At(r).Get<std::string>(), c.text);
      EXPECT_EQ(f.fields[3]->At(r).Get<std::string>(), fmt::format(R"({{"at":"{}"}})", c.given));
      // Every range ends at the last instant, cases[5], so its upper bound is itself a far
      // instant, yet it is still written as given.
      EXPECT_EQ(f.fields[4]->At(r).Get<std::string>(), fmt::format("[{},{})", c.text, cases[5].text));
    }
    // Four of the six instants lie outside, three times each.
    ASSERT_TRUE(f.meta.has_value());
    // Only the time field counts toward the notice. The text, record and range columns keep the
    // far instants unclamped and add nothing to the count.
    ASSERT_EQ(f.meta->notices.size(), 1u);
    EXPECT_EQ(f.meta->notices[0].severity, frame::NoticeSeverity::kWarning);
    EXPECT_EQ(f.meta->notices[0].text,
              "12 TIMESTAMP values were outside the representable range of a time field (1677-09-21 to 2262-04-11) "
              "and were clamped");
  }
}

// The service keeps a table's order only within one stream: a statement
// that sorts is read through one, any other through several.
TEST_F(StorageReadTest, SortedResultsAreReadThroughOneStream) {
  // Three hundred rows with n from 0 to 299, served for each scripted statement.
  google_endpoint::ScriptedResponse sorted;
  sorted.schema = Json::parse(R"({"fields":[{"name":"n","type":"INTEGER"}]})");
  for (int i = 0; i < 300; ++i) sorted.rows.push_back({{"f", Json::array({{{"v", std::to_string(i)}}})}});
  const struct {
    std::string sql;
    bool one;
  } cases[] = {
      {"SELECT n FROM t\nORDER  BY n", true},
      {"select n from t order by n desc", true},
      {"SELECT n, recorder, by_day FROM t", false},
      {"SELECT border_by FROM t", false},
      {"SELECT n FROM t ORDER/*x*/BY n", true},
      {"SELECT n FROM t ORDER -- c\n BY n", true},
      {"SELECT n FROM t ORDER # c\nBY n", true},
      {"SELECT 'ORDER BY' AS s, n FROM t", false},
      {"SELECT n AS `order by` FROM t -- ORDER BY n", false},
  };
  // Each case checks that the text of the statement alone picks one stream. ORDER BY is recognised
  // across case, extra whitespace and any comment style between the two words. It is not
  // recognised inside other identifiers, string literals, backtick names or a trailing comment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // The same scripted response is bound to each statement's exact text.
    bq_->Script(c.sql, sorted);
    server_->ClearRequests();
    auto rows = Query(true, c.sql);
    ASSERT_TRUE(rows) << rows.error().str();
    ASSERT_EQ(rows->size(), 300u);
    // The last printed row is "299|", so for the sorted cases the order survived the stream.
    EXPECT_EQ(rows->back(), "299|");
    auto sessions = server_->Requests("storage.CreateReadSession");
    ASSERT_EQ(sessions.size(), 1u);
    // Otherwise as many as the machine has cores.
    const unsigned streams = c.one ? 1 : std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(sessions[0].Param("max_stream_count"), std::to_string(streams));
  }
}

// A one-row result already complete in the first answer is returned from it, opens no read
// session, and is logged as not using Storage Read.
TEST_F(StorageReadTest, ResultsCompleteInTheFirstPageOpenNoSession) {
  Mark();
  auto rows = Query(true, "SELECT 1 AS n");
  ASSERT_TRUE(rows) << rows.error().str();
  EXPECT_EQ(*rows, std::vector<std::string>{"1|"});
  EXPECT_EQ(server_->Count("storage.CreateReadSession"), 0u);
  EXPECT_EQ(UsedStorage(false), 1u);
}

// Each case injects a fault that strikes before any row is handed out, and expects the full
// reference rows from the result pages instead.
TEST_F(StorageReadTest, FailuresBeforeTheFirstRowFallBackToResultPages) {
  // The reference rows are read before any fault is set.
  auto want = Query(false, kBig);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->size(), 600u);
  struct Case {
    std::string name;
    std::string route;
    google_endpoint::Fault fault;
  };
  const std::vector<Case> cases = {
      {"session refused", "storage.CreateReadSession", {.status = 403}},
      {"session unavailable", "storage.CreateReadSession", {.status = 503}},
      {"every stream fails at once", "storage.ReadRows", {.status = 503}},
      {"streams refused", "storage.ReadRows", {.status = 403}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is cleared right after the query and before any assertion can end the iteration,
    // so later cases and later queries start without it.
    server_->SetFault(c.route, c.fault);
    server_->ClearRequests();
    Mark();
    auto rows = Query(true, kBig);
    server_->ClearFaults();
    ASSERT_TRUE(rows) << rows.error().str();
    EXPECT_EQ(*rows, *want);  // every row once, in order
    EXPECT_EQ(UsedStorage(false), 1u);
    // The fallback is logged exactly once per query, even when several streams fail.
    EXPECT_EQ(Logged({"Storage Read API failed, reading result pages instead"}), 1u);
    // The first answer's rows were left to the read session: the pages
    // start again at the first row.
    auto pages = server_->Requests("bq.jobs.getQueryResults");
    ASSERT_FALSE(pages.empty());
    // An empty pageToken on the first getQueryResults call shows the pages were read from the
    // beginning rather than after the first answer.
    EXPECT_EQ(pages[0].Param("pageToken"), "");
  }
}

// Since the fault has times 1 and after 1, one ReadRows call sends one batch and then fails once.
// Its retry must ask for offset 50, one batch of 50 rows, and the rows must still equal the pages.
TEST_F(StorageReadTest, AStreamBrokenOnceResumesWhereItStopped) {
  auto want = Query(false, kBig);
  ASSERT_TRUE(want);
  server_->ClearRequests();
  server_->SetFault("storage.ReadRows", {.status = 503, .times = 1, .after = 1});
  Mark();
  auto rows = Query(true, kBig);
  ASSERT_TRUE(rows) << rows.error().str();
  EXPECT_EQ(*rows, *want);
  EXPECT_EQ(UsedStorage(true), 1u);
  int resumed = 0;
  for (const auto& r : server_->Requests("storage.ReadRows")) {
    // Exactly one request at offset 50 means only the broken stream was resumed, and only once.
    if (r.Param("offset") == "50") ++resumed;
  }
  EXPECT_EQ(resumed, 1);
}

TEST_F(StorageReadTest, FailureAfterTheFirstRowFailsTheQuery) {
  // Every call breaks after its first response, the resumed one too.
  server_->SetFault("storage.ReadRows", {.status = 503, .after = 1});
  auto rows = Query(true, kBig);
  ASSERT_FALSE(rows) << rows->size() << " rows";
  // A stream failure after rows were handed out is reported as a downstream error whose text
  // carries the injected status.
  EXPECT_TRUE(model::IsDownstreamError(rows.error())) << rows.error().str();
  EXPECT_NE(rows.error().str().find("injected fault 503"), std::string::npos) << rows.error().str();
  EXPECT_EQ(server_->Count("bq.jobs.getQueryResults"), 0u);  // no silent second source
  Seen(rows.error());
}

// A first batch of one 2 MiB row over streams of an estimated four million
// rows: buffers grow from what came, not from the estimate.
constexpr char kLargeFirstRow[] =
    "WITH RECURSIVE t(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM t WHERE i < 10100) "
    "SELECT i, CASE WHEN i = 0 THEN hex(zeroblob(1048576)) ELSE 'x' END AS s FROM t";

// The session claims four million rows, while the real rows number 10101 (i from 0 to 10100), and
// the first row is the large one.
TEST_F(StorageReadTest, RowsLargerThanTheEstimateSuggestsAreRead) {
  server_->SetFault("storage.CreateReadSession", {.mode = "estimate=4000000"});
  Mark();
  auto rows = Query(true, kLargeFirstRow);
  ASSERT_TRUE(rows) << rows.error().str();
  EXPECT_EQ(UsedStorage(true), 1u);
  ASSERT_EQ(rows->size(), 10101u);
  // The first row prints as "0|", then 1048576 bytes as hex at two characters each, then the
  // closing '|'.
  EXPECT_EQ(rows->front().size(), 2u + 2u * 1048576u + 1u);  // 0|<2 MiB>|
  EXPECT_EQ(rows->back(), "10100|x|");
}

// Each case makes the service exceed a bound the client enforces, and expects a downstream error
// naming that bound rather than a fallback.
TEST_F(StorageReadTest, AServiceBreakingTheJobsBoundsFailsTheQuery) {
  struct Case {
    const char* route;
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"storage.ReadRows", "endless", "brings more rows than the job's 600"},
      {"storage.ReadRows", "rows=50000000", "brings more rows than the job's 600"},
      {"storage.ReadRows", "rows=10,buffer=1073741824", "states 1073741824 bytes where its 10 values need at most 128"},
      {"storage.CreateReadSession", "streams=2000000", "the read session's answer exceeds 16777216 bytes"},
      {"storage.CreateReadSession", "streams=5000", "the read session has 5000 streams"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Faults and requests are cleared at the start of each iteration, because an ASSERT failing
    // mid-loop would leave the previous fault in place.
    server_->ClearFaults();
    server_->ClearRequests();
    server_->SetFault(c.route, {.mode = c.mode});
    auto rows = Query(true, kBig);
    ASSERT_FALSE(rows) << rows->size() << " rows";
    EXPECT_TRUE(model::IsDownstreamError(rows.error())) << rows.error().str();
    EXPECT_NE(rows.error().str().find(c.error), std::string::npos) << rows.error().str();
    // Not tried again another way.
    EXPECT_EQ(server_->Count("bq.jobs.getQueryResults"), 0u);
  }
}

// Each ReadRows response is delayed by a second, so only cancellation can finish the query
// quickly.
TEST_F(StorageReadTest, CancellingTheRequestEndsTheStreams) {
  server_->SetFault("storage.ReadRows", {.delay = 1000ms});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The jthread joins when the test scope ends, so the lambda's references to the fixture stay
  // valid.
  std::jthread canceller([&, c = cancel] {
    // Once streams are open.
    for (int i = 0; i < 500 && server_->Count("storage.ReadRows") == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  auto rows = Query(true, kBig, Json::object(), ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(rows);
  // The error is the context's cancellation, not a downstream or fallback error.
  EXPECT_TRUE(Is(rows.error(), kCanceled)) << rows.error().str();
  // Four batches a stream at a second each would take four seconds.
  EXPECT_LT(took, 1500ms);
  // At least one stream was opened, so what was cancelled was the Storage Read path and not the
  // first REST answer.
  EXPECT_GE(server_->Count("storage.ReadRows"), 1u);
}

// Stands in for the host's forwarded headers.
Context WithForwardedAuthorization(const Context& ctx, const std::string& token) {
  // The middleware sets the header only when the request's options ask for forwarded headers;
  // otherwise it returns next unchanged and adds nothing.
  return httpclient::WithContextualMiddleware(
      ctx, {httpclient::NamedMiddleware(
               "forward-test",
               [token](const httpclient::Options& o, httpclient::RequestSender next) -> httpclient::RequestSender {
                 if (!o.forward_http_headers) return next;
                 // token and next are captured by value, so the sender outlives this factory call.
                 return [token, next](httpclient::Request& req) {
                   httpclient::SetHeader(req.header, "Authorization", "Bearer " + token);
                   return next(req);
                 };
               })});
}

// For each authentication type, the REST query and both storage calls must carry tokens issued to
// the same principal.
TEST_F(StorageReadTest, EveryAuthenticationTypesTokenReachesTheStorageEndpoint) {
  const std::string user_token = server_->IssueToken("user@example.com", {}, std::chrono::seconds(600)).token;
  struct Case {
    std::string name;
    Json auth;
    std::string principal;  // whom the storage calls' token was issued to
    Context ctx;
  };
  const std::vector<Case> cases = {
      {"service-account key", Json::object(), kEmail, Context::Background()},
      {"machine credentials",
       {{"authenticationType", "gce"}},
       "default@demo-proj.iam.gserviceaccount.com",
       Context::Background()},
      {"impersonation",
       {{"usingImpersonation", true}, {"serviceAccountToImpersonate", kTarget}},
       kTarget,
       Context::Background()},
      {"OAuth pass-through",
       {{"authenticationType", "forwardOAuthIdentity"}, {"oauthPassThru", true}},
       "user@example.com",
       WithForwardedAuthorization(Context::Background(), user_token)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    Mark();
    auto rows = Query(true, kBig, c.auth, c.ctx);
    ASSERT_TRUE(rows) << rows.error().str();
    EXPECT_EQ(UsedStorage(true), 1u);
    auto jobs = server_->Requests("bq.jobs.query");
    ASSERT_EQ(jobs.size(), 1u);
    // The REST query's bearer is the baseline the storage calls are compared against.
    const std::string bearer = jobs[0].Header("authorization");
    auto sessions = server_->Requests("storage.CreateReadSession");
    auto reads = server_->Requests("storage.ReadRows");
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_FALSE(reads.empty());
    // The data source's own credentials: the same principal as its REST calls.
    ASSERT_TRUE(bearer.starts_with("Bearer "));
    // substr(7) drops the "Bearer " prefix before the token is looked up.
    EXPECT_EQ(IssuedTo(bearer.substr(7)), c.principal);
    const std::string storage_bearer = sessions[0].Header("authorization");
    ASSERT_TRUE(storage_bearer.starts_with("Bearer "));
    EXPECT_EQ(IssuedTo(storage_bearer.substr(7)), c.principal);
    const std::string table = sessions[0].Param("table");
    // With an empty name, RoutingParam's result begins with '=', which substr(1) drops, leaving
    // only the encoded table after "read_session.table=".
    EXPECT_EQ(sessions[0].Header("x-goog-request-params"),
              "read_session.table=" + storage::RoutingParam("", table).substr(1));
    EXPECT_NE(sessions[0].Header("x-goog-request-params").find("projects%2Fdemo-proj%2Fdatasets%2F"),
              std::string::npos);
    // Every ReadRows call reuses the session's token and routes by its own encoded stream name.
    for (const auto& r : reads) {
      EXPECT_EQ(r.Header("authorization"), storage_bearer);
      EXPECT_EQ(r.Header("x-goog-request-params"), storage::RoutingParam("read_stream", r.Param("read_stream")));
    }
  }
}

TEST_F(StorageReadTest, AStorageEndpointThatCannotBeUsedFailsTheConnection) {
  // A plaintext endpoint off loopback would carry the token in the clear.
  auto eps = googleauth::AllAt(server_->BaseUrl());
  eps.bigquery_storage = "http://10.0.0.7:9000";
  googleauth::SetEndpointsForTesting(eps);
  BigQueryDatasource ds;
  auto db = ds.Connect(Context::Background(), Instance(), R"({"enableStorageAPI":true})");
  ASSERT_FALSE(db);
  const std::string text(db.error().message());
  // A leading '[' shows the error was categorised, and the text names the storage client and the
  // loopback rule.
  EXPECT_TRUE(text.starts_with("[")) << text;  // categorized
  EXPECT_NE(text.find("] Failed to enable storage read client: "), std::string::npos) << text;
  EXPECT_NE(text.find("not a loopback address"), std::string::npos) << text;
  // Without the flag the same data source connects.
  EXPECT_TRUE(ds.Connect(Context::Background(), Instance(), std::nullopt));
}

TEST_F(StorageReadTest, TheSecureSocksProxyCarriesEveryStorageConnection) {
  httpclient::testing::SocksProxy proxy;
  // The test is skipped, not failed, where the proxy's tools are not installed.
  if (!proxy.available) GTEST_SKIP() << "danted or stunnel4 missing: run scripts/setup.sh";
  ASSERT_TRUE(proxy.ready) << proxy.Log();
  // A direct read through Storage Read is taken first as the reference for the proxied rows.
  auto direct = Query(true, kBig);
  ASSERT_TRUE(direct) << direct.error().str();
  server_->ClearRequests();
  Mark();
  // The host configuration carries the proxy settings, and enableSecureSocksProxy makes the data
  // source use them.
  const Context ctx = model::WithVantoraConfig(Context::Background(), proxy.HostConfig());
  auto proxied = Query(true, kBig, {{"enableSecureSocksProxy", true}}, ctx);
  ASSERT_TRUE(proxied) << proxied.error().str();
  EXPECT_EQ(*proxied, *direct);
  EXPECT_EQ(UsedStorage(true), 1u);

  // dante logs each connection it passes as
  // "-> <its address>.<its port> <destination>.<port>".
  const std::string log = proxy.Log();
  // Dante writes addresses as host.port, so the storage endpoint appears as " 127.0.0.1.<port>".
  const std::string storage_dest = fmt::format(" 127.0.0.1.{}", storage_->port());
  EXPECT_NE(log.find(storage_dest), std::string::npos) << log;
  auto calls = server_->Requests("storage.CreateReadSession");
  auto reads = server_->Requests("storage.ReadRows");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(reads.empty());
  calls.insert(calls.end(), reads.begin(), reads.end());
  for (const auto& c : calls) {
    // Every call came on a connection the proxy opened, none directly.
    const std::string peer = c.Header(":peer");
    ASSERT_TRUE(peer.starts_with("ipv4:127.0.0.1:")) << peer;
    const std::string from = "127.0.0.1." + peer.substr(peer.rfind(':') + 1);
    EXPECT_NE(log.find(from + storage_dest), std::string::npos) << peer << "\n" << log;
    // The calls still name the endpoint, not the local relay.
    EXPECT_EQ(c.Header(":authority"), fmt::format("127.0.0.1:{}", storage_->port()));
  }
  // The REST calls of the same data source took the proxy as well.
  EXPECT_NE(log.find(fmt::format(" 127.0.0.1.{}", server_->port())), std::string::npos);
}

// A second storage service serves TLS with a certificate issued by the test CA. Each case varies
// the CA and server name given to the data source.
TEST_F(StorageReadTest, TLSToTheEndpointThroughTheProxyUsesTheDataSourcesTLSSettings) {
  httpclient::testing::SocksProxy proxy;
  if (!proxy.available) GTEST_SKIP() << "danted or stunnel4 missing: run scripts/setup.sh";
  ASSERT_TRUE(proxy.ready) << proxy.Log();
  const auto& pki = httpclient::testing::Pki::Get();
  // Its certificate names localhost and 127.0.0.1, issued by the test CA.
  google_endpoint::StorageService tls(*server_, bq_,
                                      {.max_streams = 3,
                                       .rows_per_batch = 50,
                                       .tls_cert_pem = httpclient::testing::ReadText(pki.server_cert),
                                       .tls_key_pem = httpclient::testing::ReadText(pki.server_key)});
  // This service is a local that replaces storage_ in the endpoints for this test only, and is
  // stopped when it goes out of scope.
  auto port = tls.Start();
  ASSERT_TRUE(port) << port.error().str();
  auto eps = googleauth::AllAt(server_->BaseUrl());
  eps.bigquery_storage = tls.Endpoint();
  ASSERT_TRUE(eps.bigquery_storage.starts_with("https://"));
  googleauth::SetEndpointsForTesting(eps);
  const Context ctx = model::WithVantoraConfig(Context::Background(), proxy.HostConfig());

  struct Case {
    std::string name;
    bool with_ca;
    std::string server_name;
    bool storage;  // read through Storage Read; else its failure falls back to pages
  };
  // When verification fails, the read does not fail: the rows still come, through result pages,
  // and no read session is opened.
  const std::vector<Case> cases = {
      {"the data source's CA", true, "", true},
      {"its CA and a server name the certificate carries", true, "localhost", true},
      {"the system roots do not know the CA", false, "", false},
      {"a server name the certificate does not carry", true, "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    Mark();
    model::DataSourceInstanceSettings inst =
        Instance({{"enableSecureSocksProxy", true}, {"tlsAuthWithCACert", c.with_ca}, {"serverName", c.server_name}});
    // The CA PEM is set only when with_ca is true, so the system-roots case verifies against roots
    // that do not include the test CA.
    if (c.with_ca) inst.decrypted_secure_json_data["tlsCACert"] = httpclient::testing::ReadText(pki.ca);
    BigQueryDatasource ds;
    ds.logger = log::Logger(sink_, log::Level::kDebug);
    auto db = ds.Connect(ctx, inst, R"({"enableStorageAPI":true})");
    ASSERT_TRUE(db) << db.error().str();
    auto rows = Rows(*db, ctx, kBig);
    ASSERT_TRUE(rows) << rows.error().str();
    EXPECT_EQ(rows->size(), 600u);
    EXPECT_EQ(UsedStorage(c.storage), 1u);
    // A read session is opened only in the cases where the handshake succeeded.
    EXPECT_EQ(server_->Count("storage.CreateReadSession"), c.storage ? 1u : 0u);
  }
  // The handshakes went through the proxy.
  EXPECT_NE(proxy.Log().find(fmt::format(" 127.0.0.1.{}", *port)), std::string::npos) << proxy.Log();
}

TEST_F(StorageReadTest, NetworkSettingsTheChannelCannotHonourReadResultPages) {
  // With tlsSkipVerify the REST calls skip verification; gRPC's channel
  // cannot, so the rows come through pages with a warning.
  Mark();
  auto rows = Query(true, kBig, {{"tlsSkipVerify", true}});
  ASSERT_TRUE(rows) << rows.error().str();
  EXPECT_EQ(rows->size(), 600u);
  EXPECT_EQ(UsedStorage(false), 1u);
  // The warning names both the general reason and the setting, tlsSkipVerify, that caused it.
  EXPECT_EQ(Logged({"cannot use this data source's network settings", "tlsSkipVerify"}), 1u);
  EXPECT_EQ(server_->Count("storage.CreateReadSession"), 0u);
}

// NetworkOptions either carries the HTTP client's CA and server name over to the channel, or
// refuses with a reason that names the setting.
TEST(StorageNetworkOptions, TheHTTPClientsTLSAndProxyOrARefusal) {
  const std::string ca = httpclient::testing::ReadText(httpclient::testing::Pki::Get().ca);
  struct Case {
    std::string name;
    httpclient::TLSOptions tls;
    std::string refused;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"custom CA and name", {.ca_certificate = ca, .server_name = "bq.internal"}, ""},
      {"library versions", {}, ""},
      {"TLS 1.2 to 1.3", {.min_version = httpclient::kTLS12, .max_version = httpclient::kTLS13}, ""},
      {"skip verify", {.insecure_skip_verify = true}, "tlsSkipVerify"},
      {"TLS 1.3 only", {.min_version = httpclient::kTLS13, .max_version = httpclient::kTLS13}, "above 1.2"},
      {"at most TLS 1.2", {.max_version = httpclient::kTLS12}, "below 1.3"},
      {"bad CA", {.ca_certificate = "not a PEM"}, "CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::Options http;
    http.tls = c.tls;
    // With no proxy options set, an accepted result has no dialer.
    auto got = storage::NetworkOptions(http);
    if (!c.refused.empty()) {
      ASSERT_FALSE(got);
      // Only a fragment of the refusal is matched, so the exact wording can change around it.
      EXPECT_NE(std::string(got.error().message()).find(c.refused), std::string::npos) << got.error().str();
      continue;
    }
    ASSERT_TRUE(got) << got.error().str();
    EXPECT_EQ(got->root_cas_pem, c.tls.ca_certificate);
    EXPECT_EQ(got->server_name, c.tls.server_name);
    EXPECT_EQ(got->dialer, nullptr);
  }
  // A proxy the host configures becomes the channel's dialer.
  model::ClientCfg cfg;
  cfg.allow_insecure = true;
  // allow_insecure is set alongside the proxy address, and NetworkOptions accepts the pair and
  // returns a dialer.
  cfg.proxy_address = "127.0.0.1:1";
  httpclient::Options http;
  http.proxy_options = httpclient::ProxyOptions{.enabled = true, .client_cfg = cfg};
  auto got = storage::NetworkOptions(http);
  ASSERT_TRUE(got) << got.error().str();
  EXPECT_NE(got->dialer, nullptr);
}

TEST(StorageEndpoint, PlaintextOnlyOnLoopback) {
  struct Case {
    std::string endpoint;
    bool ok;
    std::string address;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"https://bigquerystorage.googleapis.com", true, "bigquerystorage.googleapis.com:443", true},
      {"https://example.com:8443", true, "example.com:8443", true},
      {"http://127.0.0.1:9000", true, "127.0.0.1:9000", false},
      {"http://localhost:9000", true, "localhost:9000", false},
      {"http://[::1]:9000", true, "[::1]:9000", false},
      {"http://10.0.0.7:9000", false, "", false},
      {"http://127.0.0.1.example.com:9000", false, "", false},
      {"http://bigquerystorage.googleapis.com", false, "", false},
      {"ftp://127.0.0.1", false, "", false},
      {"https://user:pw@example.com", false, "", false},
  };
  for (const auto& c : cases) {
    auto t = storage::ParseEndpoint(c.endpoint);
    ASSERT_EQ(t.has_value(), c.ok) << c.endpoint;
    // Refused endpoints return no value, so there is no address to check.
    if (!t) continue;
    EXPECT_EQ(t->address, c.address) << c.endpoint;
    EXPECT_EQ(t->tls, c.tls) << c.endpoint;
  }
  // '/' is encoded as %2F and the space as %20, while '_', '-' and '~' are left as they are.
  EXPECT_EQ(storage::RoutingParam("read_session.table", "projects/p/datasets/d_1/tables/t-2~x y"),
            "read_session.table=projects%2Fp%2Fdatasets%2Fd_1%2Ftables%2Ft-2~x%20y");
}

}  // namespace
}  // namespace vbq::bigquery
