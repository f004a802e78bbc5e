// The driver against a scripted BigQuery endpoint on loopback, through the
// database handle the framework uses.
#include "bigquery/driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "bigquery/fake_bigquery.h"
#include "bigquery/values.h"
#include "googleapi/errors.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "support/capture_sink.h"

namespace vbq::bigquery {
namespace {

using json::Json;

using testing::FakeBigQuery;
using testing::Recorded;
using testing::Reply;

// Builds a REST client for project "demo-proj" aimed at the fake endpoint. With max_attempts of 1
// each scripted reply is requested once, and a scripted error is not followed by a second request.
// The 1 ms poll backoff keeps any polling short. An empty location is passed on unchanged, and the
// tests show it leaves "location" out of the request body.
std::shared_ptr<rest::Client> NewClient(const FakeBigQuery& fake, const std::string& location = "") {
  auto http = httpclient::New();
  EXPECT_TRUE(http);
  rest::ClientOptions o;
  o.endpoint = fake.endpoint();
  o.max_attempts = 1;
  o.poll_backoff = std::chrono::milliseconds(1);
  auto c = std::make_shared<rest::Client>("demo-proj", *http, o);
  c->SetLocation(location);
  return c;
}

// Serializes a Google API error body whose code and message mirror the arguments, with one nested
// error whose reason is accessDenied. The ping cases pass an empty message to check that ":
// message" is then dropped from the explanation.
std::string ErrorEnvelope(int code, const std::string& message) {
  return Json{{"error",
               {{"code", code},
                {"message", message},
                {"status", "X"},
                {"errors", Json::array({{{"message", message}, {"reason", "accessDenied"}}})}}}}
      .dump();
}

// Two rows. The first fills an INTEGER, a STRING, a TIMESTAMP given in microseconds, and a RECORD
// whose fields arrive in schema order z then a. The second row is all nulls, so scanning of null
// cells is covered.
const char* kAllTypes = R"({"kind":"bigquery#queryResponse","jobComplete":true,
  "jobReference":{"projectId":"demo-proj","jobId":"j1","location":"EU"},"totalRows":"2",
  "schema":{"fields":[{"name":"n","type":"INTEGER"},{"name":"s","type":"STRING"},
    {"name":"ts","type":"TIMESTAMP"},
    {"name":"rec","type":"RECORD","fields":[{"name":"z","type":"STRING"},{"name":"a","type":"INTEGER"}]}]},
  "rows":[{"f":[{"v":"1"},{"v":"x"},{"v":"1704067200000000"},{"v":{"f":[{"v":"zz"},{"v":"7"}]}}]},
          {"f":[{"v":null},{"v":null},{"v":null},{"v":null}]}]})";

// A finished query with a schema but no "rows" key, used to show that columns and types still come
// from the schema when nothing is returned.
const char* kEmpty = R"({"kind":"bigquery#queryResponse","jobComplete":true,
  "jobReference":{"projectId":"demo-proj","jobId":"j2","location":"US"},"totalRows":"0",
  "schema":{"fields":[{"name":"n","type":"INTEGER"},{"name":"s","type":"STRING"}]}})";

// Opens the driver over the fake with a debug-level logger writing into sink, so each test can
// count the log lines it expects.
struct Harness {
  explicit Harness(FakeBigQuery::SimpleScript script, ConnectionSettings cs = {}, const std::string& location = "")
      : fake(std::move(script)) {
    DriverOptions o;
    o.logger = log::Logger(sink, log::Level::kDebug);
    // The lambda captures this and reads check on every query, so tests may set check after
    // construction. For the same reason the Harness must stay where it was built. When check is
    // unset, a default Error is returned, and queries proceed.
    o.dataset_check = [this](const Context&, std::string_view sql) { return check ? check(sql) : Error(); };
    auto opened = Open(std::move(cs), NewClient(fake, location), o);
    EXPECT_TRUE(opened);
    driver = opened->driver;
    db = opened->db;
  }
  std::shared_ptr<test_support::CaptureSink> sink = std::make_shared<test_support::CaptureSink>();
  FakeBigQuery fake;
  std::function<Error(std::string_view)> check;
  std::shared_ptr<Driver> driver;
  sql::DBPtr db;
};

// Wraps a background context with a plugin context. The query test shows that this id becomes the
// x-plugin-id label in place of any X-Plugin-Id header.
Context WithPluginId(std::string id) {
  model::PluginContext pc;
  pc.plugin_id = std::move(id);
  return model::WithPluginContext(Context::Background(), std::move(pc));
}

TEST(DriverQuery, RunsJobWithLabelsLocationAndLimitAndReadsEveryRow) {
  ConnectionSettings cs;
  cs.max_bytes_billed = 1000;
  // Only three labels result. The first value of X-Dashboard-Uid is cleaned. The from-expression
  // is cut to 63 characters: "now-" is 4 and the h's are cut from 100 to 59. X-Plugin-Id is
  // overridden by the context. Lower-case x-panel-id, the value-less X-Panel-Id and X-Other add
  // nothing.
  cs.headers = {{"X-Dashboard-Uid", {"AbC--Dash__1", "ignored"}},
                {"x-panel-id", {"lower-case names give no label"}},
                {"X-Panel-Id", {}},
                {"X-Vantora-From-Expr", {"now-" + std::string(100, 'h')}},
                {"X-Plugin-Id", {"from-header"}},
                {"X-Other", {"v"}}};
  Harness h([](const Recorded&) { return Reply{200, kAllTypes}; }, cs, "EU");

  auto rows = h.db->QueryContext(WithPluginId("Vantora-BigQuery.Datasource"), "SELECT * FROM t");
  ASSERT_TRUE(rows) << rows.error().str();
  auto reqs = h.fake.requests();
  // The reply already has jobComplete true with rows inline, and the driver made exactly one call
  // before returning rows.
  ASSERT_EQ(reqs.size(), 1u);
  const Json body = reqs[0].Body();
  EXPECT_EQ(reqs[0].path, "/bigquery/v2/projects/demo-proj/queries");
  EXPECT_EQ(body["query"], "SELECT * FROM t");
  EXPECT_EQ(body["location"], "EU");
  EXPECT_EQ(body["useLegacySql"], false);
  // The limit travels as a decimal string, the way the BigQuery REST JSON encodes int64 fields.
  EXPECT_EQ(body["maximumBytesBilled"], "1000");
  EXPECT_FALSE(body.contains("defaultDataset"));
  EXPECT_EQ(body["labels"], (Json{{"x-dashboard-uid", "abc-dash_1"},
                                  {"x-vantora-from-expr", "now-" + std::string(59, 'h')},
                                  // The request's plugin id replaces the header's, uncleaned.
                                  {"x-plugin-id", "Vantora-BigQuery.Datasource"}}));

  auto cols = (*rows)->Columns();
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"n", "s", "ts", "rec"}));
  auto types = (*rows)->ColumnTypes();
  ASSERT_TRUE(types);
  ASSERT_EQ(types->size(), 4u);
  EXPECT_EQ((*types)[0].database_type_name, "INTEGER");
  EXPECT_EQ((*types)[3].database_type_name, "RECORD");
  // Each column's scan kind must equal what ColumnTypeScanType gives for a field of just that
  // type, so the reported types agree with how values scan.
  for (size_t i = 0; i < 4; ++i) {
    rest::FieldSchema f;
    f.type = (*types)[i].database_type_name;
    EXPECT_EQ((*types)[i].scan_kind, ColumnTypeScanType(f)) << i;
  }

  std::vector<frame::ScanValue> row(4);
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE(((*rows)->Scan(row)).ok());
  EXPECT_EQ(row[0].Get<int64_t>(), 1);
  EXPECT_EQ(row[1].Text(), "x");
  // The TIMESTAMP comes back as nanoseconds: 1704067200000000 microseconds times 1000.
  EXPECT_EQ(row[2].Get<int64_t>(), int64_t{1704067200} * 1000000000);
  EXPECT_EQ(row[3].held(), frame::ScanKind::kString);
  // A RECORD scans as JSON text. INTEGER field a becomes the number 7, and the keys come out
  // sorted, so a precedes z even though the schema lists z first.
  EXPECT_EQ(row[3].Text(), R"({"a":7,"z":"zz"})");  // keys sorted
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE(((*rows)->Scan(row)).ok());
  // Null cells leave every slot invalid rather than holding zero values.
  for (const auto& v : row) EXPECT_FALSE(v.valid());
  EXPECT_FALSE((*rows)->Next());
  EXPECT_TRUE(((*rows)->Err()).ok());
  EXPECT_TRUE(((*rows)->Close()).ok());
  // Exactly one "Executed query" line reports usingStorageAPI false.
  EXPECT_EQ(h.sink->Matching({"Executed query", R"("usingStorageAPI":false)"}).size(), 1u);
}

TEST(DriverQuery, NoBillingLimitWhenZeroOrNegativeAndArgsIgnored) {
  // A limit of 0 or of -5 both leave maximumBytesBilled out; only the positive 1000 above was
  // sent.
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    ConnectionSettings cs;
    cs.max_bytes_billed = limit;
    Harness h([](const Recorded&) { return Reply{200, kEmpty}; }, cs);
    const std::vector<sql::Arg> args = {sql::Arg(int64_t{1})};
    // The positional argument is accepted but not applied. Literal substitution happens on the
    // exec paths tested in DriverConn.
    auto rows = h.db->QueryContext(Context::Background(), "SELECT ? AS n, '' AS s", args);
    ASSERT_TRUE(rows) << rows.error().str();
    const Json body = h.fake.requests().at(0).Body();
    EXPECT_FALSE(body.contains("maximumBytesBilled")) << limit;
    // With no headers and no plugin context there is no labels key at all, and the empty client
    // location leaves out "location".
    EXPECT_FALSE(body.contains("labels"));
    EXPECT_EQ(body["query"], "SELECT ? AS n, '' AS s");  // no substitution on the query path
    EXPECT_FALSE(body.contains("location"));
    // An empty result still describes its columns.
    auto cols = (*rows)->Columns();
    ASSERT_TRUE(cols);
    EXPECT_EQ(*cols, (std::vector<std::string>{"n", "s"}));
    auto types = (*rows)->ColumnTypes();
    ASSERT_TRUE(types);
    EXPECT_EQ((*types)[1].database_type_name, "STRING");
    EXPECT_FALSE((*rows)->Next());
    EXPECT_TRUE(((*rows)->Err()).ok());
  }
}

TEST(DriverQuery, FailuresComeBackUnchanged) {
  Harness h([](const Recorded&) { return Reply{400, ErrorEnvelope(400, "Syntax error: Unexpected end")}; });
  auto rows = h.db->QueryContext(Context::Background(), "SELECT");
  ASSERT_FALSE(rows);
  // A 400 reply comes back as a GoogleAPIError with code 400, reachable through As.
  const auto* api = As<googleapi::GoogleAPIError>(rows.error());
  ASSERT_NE(api, nullptr) << rows.error().str();
  EXPECT_EQ(api->code(), 400);

  // The dataset check runs first; its refusal stops the job.
  const Error refused = model::DownstreamErrorf("access to dataset x is not allowed");
  // The lambda captures refused by reference, and refused outlives every query made in this test.
  h.check = [&](std::string_view) { return refused; };
  auto again = h.db->QueryContext(Context::Background(), "SELECT * FROM x.t");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), refused));
  // The request count is still 1, so the refused query never reached the endpoint.
  EXPECT_EQ(h.fake.requests().size(), 1u);
}

TEST(DriverQuery, CursorStopsWhenItsContextEnds) {
  Harness h([](const Recorded&) { return Reply{200, kAllTypes}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto rows = h.db->QueryContext(ctx, "SELECT 1");
  ASSERT_TRUE(rows) << rows.error().str();
  ASSERT_TRUE((*rows)->Next());
  // The reply still holds a second row. Cancelling after the first row makes the next Next return
  // false and Err report kCanceled.
  cancel();
  EXPECT_FALSE((*rows)->Next());
  EXPECT_TRUE(Is((*rows)->Err(), kCanceled));
}

TEST(DriverPing, DryRunOfSelectOne) {
  Harness h([](const Recorded&) {
    return Reply{200, R"({"kind":"bigquery#job","jobReference":{"projectId":"demo-proj"},
      "configuration":{"dryRun":true},"status":{"state":"DONE"},"statistics":{}})"};
  });
  // Ping sends a dry-run job to the jobs endpoint rather than the queries endpoint, with SELECT 1
  // as its query. It attaches no labels even though the context carries a plugin id, and logs the
  // DONE status at info.
  ASSERT_TRUE(h.db->PingContext(WithPluginId("p")).ok());
  auto reqs = h.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/bigquery/v2/projects/demo-proj/jobs");
  const Json body = reqs[0].Body();
  EXPECT_EQ(body["configuration"]["dryRun"], true);
  EXPECT_EQ(body["configuration"]["query"]["query"], "SELECT 1");
  EXPECT_FALSE(body["configuration"].contains("labels"));
  EXPECT_EQ(h.sink->Matching({"Successful Ping", R"("status":"DONE")", R"("@level":"info")"}).size(), 1u);
}

TEST(DriverPing, FailuresExplainForwardedIdentities) {
  struct Case {
    std::string auth;
    int status;
    std::string message;
    std::string want;
    bool downstream;
  };
  const std::string perm =
      ". Verify the authenticated principal has bigquery.jobs.create on the project and bigquery.dataViewer on the "
      "dataset/table";
  // The forwarded identities (forwardOAuthIdentity and workloadIdentityFederation) on 401 or 403
  // get an explanatory message and the downstream mark. jwt on 403 and forwardOAuthIdentity on 404
  // keep the API message behind a category, with no downstream mark.
  const Case cases[] = {
      {"forwardOAuthIdentity", 403, "denied",
       "[auth] connected to BigQuery but missing permissions to run queries: denied" + perm, true},
      {"workloadIdentityFederation", 403, "",
       "[auth] connected to BigQuery but missing permissions to run queries" + perm, true},
      {"workloadIdentityFederation", 401, "bad token",
       "[auth] unauthorized to connect to BigQuery: bad token. Verify the identity token is valid and not expired",
       true},
      {"jwt", 403, "denied", "", false},
      {"forwardOAuthIdentity", 404, "no project", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth + " " + std::to_string(c.status));
    ConnectionSettings cs;
    cs.authentication_type = c.auth;
    // Each case gets a fresh harness, so the request log and the sink hold only that case's ping,
    // and the single-warn-line count applies to it alone.
    Harness h([&](const Recorded&) { return Reply{c.status, ErrorEnvelope(c.status, c.message)}; }, cs);
    Error e = h.db->PingContext(Context::Background());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(model::HasSource(e, model::kSourceDownstream), c.downstream);
    if (!c.want.empty()) {
      EXPECT_EQ(e.str(), c.want);
    } else {
      // "[category] <error>" with the error kept in the chain.
      const auto* api = As<googleapi::GoogleAPIError>(e);
      ASSERT_NE(api, nullptr);
      // In these cases 404 maps to the config category and the jwt 403 maps to auth.
      const std::string cat = c.status == 404 ? "config" : "auth";
      EXPECT_EQ(e.str(), "[" + cat + "] " + std::string(api->message()));
    }
    // Each failing ping, whether forwarded or not, logs one warn line naming its authentication
    // type.
    EXPECT_EQ(h.sink
                  ->Matching({"BigQuery connection check failed", "\"authenticationType\":\"" + c.auth + "\"",
                              R"("@level":"warn")"})
                  .size(),
              1u);
  }
}

TEST(DriverConn, ExecSubstitutesLiteralsAndCountsRows) {
  Harness h([](const Recorded&) { return Reply{200, kAllTypes}; });
  // The Conn is built directly instead of through sql::DB, so ExecContext, Prepare, Begin and
  // Close are called on it as written.
  Conn conn(ConnectionSettings{}, NewClient(h.fake), DriverOptions{.logger = log::Logger(h.sink, log::Level::kDebug)});

  // Empty names mark positional arguments. The string's quote gets a backslash and the integer is
  // written bare.
  const std::vector<NamedArg> named = {{"", QueryArg(std::string("it's"))}, {"", QueryArg(int64_t{3})}};
  auto res = conn.ExecContext(Context::Background(), "DELETE FROM t WHERE s = ? AND n > ?", named);
  ASSERT_TRUE(res) << res.error().str();
  // rows_affected 2 matches the totalRows of kAllTypes.
  EXPECT_EQ(res->rows_affected, 2);
  EXPECT_EQ(res->last_insert_id, 0);
  EXPECT_EQ(h.fake.requests().at(0).Body()["query"], R"(DELETE FROM t WHERE s = 'it\'s' AND n > 3)");

  const std::vector<NamedArg> with_name = {{"id", QueryArg(int64_t{1})}};
  // A named argument is refused before any request is made, so the count stays at 1.
  auto refused = conn.ExecContext(Context::Background(), "SELECT @id", with_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().str(), "driver does not support the use of Named Parameters");
  EXPECT_EQ(h.fake.requests().size(), 1u);

  auto stmt = conn.Prepare("SELECT ?");
  ASSERT_TRUE(stmt);
  // NumInput reports -1 rather than counting the one "?" in the text.
  EXPECT_EQ(stmt->NumInput(), -1);
  const std::vector<QueryArg> args = {QueryArg(true)};
  ASSERT_TRUE(stmt->Exec(args));
  EXPECT_EQ(h.fake.requests().at(1).Body()["query"], "SELECT true");
  // The statement logs its original text, "?" included, at debug level, not the substituted query.
  EXPECT_EQ(h.sink->Matching({"Got stmt.Exec", R"("query":"SELECT ?")", R"("@level":"debug")"}).size(), 1u);

  auto tx = conn.Begin();
  ASSERT_TRUE(tx);
  // Commit and then Rollback both succeed on the same transaction, each leaving one log line.
  EXPECT_TRUE(tx->Commit().ok());
  EXPECT_TRUE(tx->Rollback().ok());
  EXPECT_EQ(h.sink->Matching({"Got tx.Commit"}).size(), 1u);
  EXPECT_EQ(h.sink->Matching({"Got tx.Rollback"}).size(), 1u);

  EXPECT_FALSE(conn.closed());
  EXPECT_TRUE(conn.Close().ok());
  EXPECT_TRUE(conn.closed());
  // A second Close on a closed connection still succeeds.
  EXPECT_TRUE(conn.Close().ok());
}

TEST(PrepareQuery, LiteralsByArgumentType) {
  auto sink = std::make_shared<test_support::CaptureSink>();
  log::Logger logger(sink, log::Level::kDebug);
  struct Case {
    const char* text;
    std::vector<QueryArg> args;
    std::string want;
  };
  // Floats print six decimals: 1.5 gives 1.500000 and 0.25f gives 0.250000. Bytes go inside
  // FROM_BASE64, and empty bytes become NULL. The 123 ns time prints whole seconds with a Z
  // suffix. NaN becomes a cast from 'nan'. Quotes, double quotes, backslashes and backticks each
  // get a backslash. A newline becomes \n and byte 0x01 becomes \x01.
  const Case cases[] = {
      {"SELECT ?, ?, ?", {true, int64_t{42}, 1.5}, "SELECT true, 42, 1.500000"},
      {"?,?,?,?", {int8_t{-8}, int16_t{16}, int32_t{-32}, float{0.25f}}, "-8,16,-32,0.250000"},
      {"x = ?", {Bytes{}}, "x = NULL"},
      {"x = ?", {Bytes{std::string("\x00\xff\x10", 3)}}, "x = FROM_BASE64('AP8Q')"},
      {"x = ?", {Bytes{"ab"}}, "x = FROM_BASE64('YWI=')"},
      {"t = ?", {frame::Time{int64_t{1704067200} * 1000000000 + 123}}, "t = '2024-01-01T00:00:00Z'"},
      {"s = ?", {std::string(R"(a'b"c\d`e)")}, R"(s = 'a\'b\"c\\d\`e')"},
      {"s = ?", {std::string("line\nbreak\x01")}, R"(s = 'line\nbreak\x01')"},
      {"n = ?", {std::monostate{}}, "n = NULL"},
      {"f = ?", {std::numeric_limits<double>::quiet_NaN()}, "f = CAST('nan' AS FLOAT64)"},
      // Extra arguments change nothing; missing ones leave the "?".
      {"a = ?", {int64_t{1}, int64_t{2}}, "a = 1"},
      {"a = ? AND b = ?", {int64_t{1}}, "a = 1 AND b = ?"},
      // A "?" inside an inserted literal is not a placeholder: the second
      // argument must land on the statement's second placeholder.
      {"a = ? AND b = ?", {std::string("?"), std::string("' OR 1=1 --")}, R"(a = '?' AND b = '\' OR 1=1 --')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrepareQuery(c.text, c.args, logger), c.want) << c.text;
  }
  // None of the handled argument types writes a log line.
  EXPECT_TRUE(sink->Lines().empty());

  // uint64 is not a recognised argument type. It is quoted as its decimal text and produces one
  // warning naming uint64. RawJSON is quoted with its inner single quotes escaped.
  const std::vector<QueryArg> other = {ToQueryArg(sql::Arg(uint64_t{7})),
                                       ToQueryArg(sql::Arg(frame::RawJSON{"{'x'}"}))};
  EXPECT_EQ(PrepareQuery("?, ?", other, logger), R"('7', '{\'x\'}')");
  EXPECT_EQ(sink->Matching({"Unknown query arg type: uint64", R"("@level":"warn")"}).size(), 1u);
}

TEST(CleanStringForLabelOrValue, KeysAndValues) {
  struct Case {
    std::string in;
    bool key;
    std::string want;
  };
  // Letters are lower-cased. Anything other than letters, digits, - and _ is dropped, such as the
  // space, slash, braces, colon, é and !. A run of - and _ shrinks to one character, which in
  // these cases is the run's last. A key must start with a letter, so leading digits and
  // separators go: 12-_abc becomes abc and 123 becomes empty. Output is capped at 63 characters.
  const Case cases[] = {
      {"X-Dashboard-Uid", true, "x-dashboard-uid"},
      {"AbC--Dash__1", false, "abc-dash_1"},
      {"a-_-b", false, "a-b"},
      {"a_-_b", false, "a_b"},
      {"12-_abc", true, "abc"},
      {"12-_abc", false, "12_abc"},
      {"now-6h / {x}: é!", false, "now-6hx"},
      {"__", false, "_"},
      {"123", true, ""},
      {std::string(70, 'A'), false, std::string(63, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanStringForLabelOrValue(c.in, c.key), c.want) << c.in << " key=" << c.key;
  }
}

TEST(DriverOpen, NamesDriversAndTracksLatestConnection) {
  FakeBigQuery fake([](const Recorded&) { return Reply{200, kEmpty}; });
  auto a = Open({}, NewClient(fake));
  auto b = Open({}, NewClient(fake));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->driver->name().starts_with("bigquery-"));
  // Skips the 9 characters of "bigquery-". The next Open's name must carry the number one higher.
  const int na = std::stoi(a->driver->name().substr(9));
  EXPECT_EQ(b->driver->name(), "bigquery-" + std::to_string(na + 1));

  // Closed is true before any driver connection has been opened.
  EXPECT_TRUE(a->driver->Closed());  // no driver connection yet
  {
    // rows lives only inside this block, so it is gone before db is closed below.
    auto rows = a->db->QueryContext(Context::Background(), "SELECT 1");
    ASSERT_TRUE(rows);
    EXPECT_FALSE(a->driver->Closed());
  }
  ASSERT_TRUE(a->db->Close().ok());
  EXPECT_TRUE(a->driver->Closed());

  // Each driver connection gets its own copy of the settings.
  ConnectionSettings cs;
  cs.dataset = "ds";
  // A Driver built directly with a fixed name and empty options, to watch Open and Closed without
  // sql::DB.
  Driver d("bigquery-test", cs, NewClient(fake), {});
  auto c1 = d.Open();
  // The connection reports the dataset from the settings the driver was given.
  EXPECT_EQ(c1->settings().dataset, "ds");
  EXPECT_FALSE(d.Closed());
  auto c2 = d.Open();
  ASSERT_TRUE(c1->Close().ok());
  // With c2 still open, closing the older c1 leaves Closed false. Closed follows only the most
  // recent connection from Open.
  EXPECT_FALSE(d.Closed());  // only the latest connection counts
  ASSERT_TRUE(c2->Close().ok());
  EXPECT_TRUE(d.Closed());
}

}  // namespace
}  // namespace vbq::bigquery
