// The BigQuery side of the local endpoint, called over loopback the way a
// client does: the client tests trust it to behave like the service, so
// wire details (string int64s, omitted members, envelopes, paging) matter.
#include "google_endpoint/bigquery_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "base/json.h"
#include "google_endpoint/server.h"

namespace vbq::google_endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kMetrics = "`demo-proj.monitoring.metrics`";

struct Reply {
  int status = 0;
  json::Json body;
};

class BigQueryRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(Config{});
    auto bq = RegisterBigQueryRoutes(*server_, {.page_bytes = 64u << 10, .list_page_size = 50});
    ASSERT_TRUE(bq.has_value()) << bq.error().str();
    bq_ = *bq;
    ASSERT_TRUE(server_->Start().has_value());
    // The project search wants the read-only cloud-platform scope.
    token_ = server_
                 ->IssueToken("tester@demo-proj.iam.gserviceaccount.com",
                              {"https://www.googleapis.com/auth/bigquery",
                               "https://www.googleapis.com/auth/cloud-platform.read-only"},
                              std::chrono::seconds(3600))
                 .token;
  }
  void TearDown() override { server_->Stop(); }

  Reply Call(const std::string& method, const std::string& path, const json::Json& body = nullptr,
             std::optional<std::string> token = std::nullopt) {
    return CallUrl(method, "/bigquery/v2/projects/demo-proj" + path, body, std::move(token));
  }

  Reply CallUrl(const std::string& method, const std::string& full, const json::Json& body = nullptr,
                std::optional<std::string> token = std::nullopt) {
    httplib::Client http("127.0.0.1", server_->port());
    http.set_read_timeout(30, 0);
    httplib::Headers headers = {{"Authorization", "Bearer " + token.value_or(token_)}};
    httplib::Result res = method == "GET"
                              ? http.Get(full, headers)
                              : http.Post(full, headers, body.is_null() ? "" : body.dump(), "application/json");
    if (!res) return {};
    auto parsed = json::Parse(res->body);
    return {res->status, parsed ? *parsed : json::Json(res->body)};
  }

  // jobs.query with GoogleSQL and int64 timestamps.
  Reply Query(const std::string& sql, json::Json extra = json::Json::object()) {
    json::Json body = {{"query", sql}, {"useLegacySql", false}, {"formatOptions", {{"useInt64Timestamp", true}}}};
    body.update(extra);
    return Call("POST", "/queries", body);
  }

  // Every row of a finished job, page by page; page sizes go to *sizes.
  std::vector<json::Json> ReadAll(const std::string& job_id, const std::string& params,
                                  std::vector<size_t>* sizes = nullptr) {
    std::vector<json::Json> rows;
    std::string token;
    for (int guard = 0; guard < 1000; ++guard) {
      std::string path = "/queries/" + job_id + "?" + params + (token.empty() ? "" : "&pageToken=" + token);
      Reply r = Call("GET", path);
      EXPECT_EQ(r.status, 200) << r.body.dump();
      if (r.status != 200) break;
      EXPECT_TRUE(r.body["jobComplete"].get<bool>());
      size_t n = 0;
      if (r.body.contains("rows")) {
        for (auto& row : r.body["rows"]) rows.push_back(row);
        n = r.body["rows"].size();
      }
      if (sizes) sizes->push_back(n);
      if (!r.body.contains("pageToken")) break;
      token = r.body["pageToken"].get<std::string>();
    }
    return rows;
  }

  std::string Insert(const std::string& sql, json::Json extra_config = json::Json::object()) {
    json::Json body = {{"configuration", {{"query", {{"query", sql}, {"useLegacySql", false}}}}}};
    body["configuration"].update(extra_config);
    Reply r = Call("POST", "/jobs", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["jobReference"].value("jobId", "");
  }

  static std::vector<std::string> Column(const std::vector<json::Json>& rows, size_t col) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      const auto& v = row["f"][col]["v"];
      out.push_back(v.is_null() ? "NULL" : v.get<std::string>());
    }
    return out;
  }

  std::unique_ptr<Server> server_;
  std::shared_ptr<BigQueryService> bq_;
  std::string token_;
};

TEST_F(BigQueryRoutesTest, JobResultsPageByRowsAndBytesInRestEncoding) {
  std::string job = Insert(fmt::format("SELECT ts, host, value FROM {} WHERE host = 'web-1' ORDER BY ts", kMetrics));
  std::vector<size_t> sizes;
  auto rows = ReadAll(job, "maxResults=70&formatOptions.useInt64Timestamp=true", &sizes);
  ASSERT_EQ(rows.size(), 180u);
  EXPECT_THAT(sizes, ElementsAre(70, 70, 40));
  EXPECT_EQ(rows[0]["f"][0]["v"], "1704067200000000");
  EXPECT_EQ(rows[179]["f"][0]["v"], "1704077940000000");
  EXPECT_EQ(rows[1]["f"][1]["v"], "web-1");
  EXPECT_EQ(rows[1]["f"][2]["v"], "1");

  // Without int64 mode TIMESTAMP cells are float seconds.
  Reply first = Call("GET", "/queries/" + job + "?maxResults=2");
  EXPECT_EQ(first.body["rows"][0]["f"][0]["v"], "1.7040672E9");
  EXPECT_EQ(first.body["rows"][1]["f"][0]["v"], "1.70406726E9");
  EXPECT_EQ(first.body["totalRows"], "180");
  EXPECT_EQ(first.body["schema"]["fields"][0]["type"], "TIMESTAMP");
  EXPECT_EQ(first.body["schema"]["fields"][2]["type"], "FLOAT");

  // startIndex instead of a token; maxResults=0 waits without rows.
  Reply at = Call("GET", "/queries/" + job + "?startIndex=179&maxResults=5");
  ASSERT_EQ(at.body["rows"].size(), 1u);
  EXPECT_FALSE(at.body.contains("pageToken"));
  Reply none = Call("GET", "/queries/" + job + "?maxResults=0");
  EXPECT_FALSE(none.body.contains("rows"));
  EXPECT_FALSE(none.body.contains("pageToken"));
  EXPECT_EQ(none.body["totalRows"], "180");

  // The byte budget alone splits a large synthetic result unevenly.
  std::string big = Insert("SYNTHETIC 5000");
  sizes.clear();
  rows = ReadAll(big, "formatOptions.useInt64Timestamp=true", &sizes);
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_GT(sizes.size(), 3u);
  EXPECT_EQ(rows[7].dump(),
            R"({"f":[{"v":"7"},{"v":"3.75"},{"v":"row-7"},{"v":"1704067207000000"},{"v":"false"},{"v":"7.07"}]})");
  EXPECT_TRUE(rows[4995]["f"][5]["v"].is_null());
}

TEST_F(BigQueryRoutesTest, EveryTypeKeepsItsRestEncoding) {
  Reply r = Query("SELECT * FROM `demo-proj.samples.all_types` ORDER BY id");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const auto& fields = r.body["schema"]["fields"];
  std::vector<std::string> types;
  for (const auto& f : fields) types.push_back(f["type"].get<std::string>() + (f["mode"] == "REPEATED" ? "[]" : ""));
  EXPECT_THAT(types, ElementsAre("INTEGER", "INTEGER", "FLOAT", "NUMERIC", "BIGNUMERIC", "BOOLEAN", "STRING", "BYTES",
                                 "TIMESTAMP", "DATE", "TIME", "DATETIME", "GEOGRAPHY", "JSON", "INTERVAL", "RANGE",
                                 "INTEGER[]", "TIMESTAMP[]", "RECORD", "RECORD[]"));
  EXPECT_EQ(fields[15]["rangeElementType"]["type"], "DATE");
  EXPECT_EQ(fields[19]["fields"][1]["mode"], "REPEATED");
  ASSERT_EQ(r.body["rows"].size(), 3u);
  EXPECT_EQ(r.body["rows"][0].dump(),
            R"j({"f":[{"v":"1"},{"v":"42"},{"v":"3.25"},{"v":"123.456"},)j"
            R"j({"v":"0.00000000000000000000000000000000000001"},{"v":"true"},{"v":"héllo"},{"v":"AAEC/w=="},)j"
            R"j({"v":"1704067200123456"},{"v":"2024-01-02"},{"v":"12:34:56.789000"},)j"
            R"j({"v":"2024-01-02T03:04:05.123456"},{"v":"POINT(-122.35 47.62)"},{"v":"{\"a\":[1,2],\"b\":null}"},)j"
            R"j({"v":"1-2 3 4:5:6.789"},{"v":"[2024-01-01, UNBOUNDED)"},{"v":[{"v":"1"},{"v":"2"},{"v":"3"}]},)j"
            R"j({"v":[{"v":"1704067200000000"}]},{"v":{"f":[{"v":"7"},{"v":"seven"}]}},)j"
            R"j({"v":[{"v":{"f":[{"v":"a"},{"v":[{"v":"1.5"},{"v":"NaN"}]},{"v":"1704067201500000"}]}},)j"
            R"({"v":{"f":[{"v":"b"},{"v":[]},{"v":null}]}}]}]})");
  // Nulls: scalars null, repeated fields empty arrays, a null record null.
  const auto& nulls = r.body["rows"][1]["f"];
  EXPECT_TRUE(nulls[1]["v"].is_null());
  EXPECT_EQ(nulls[16]["v"], json::Json::array());
  EXPECT_TRUE(nulls[18]["v"].is_null());
  EXPECT_EQ(nulls[19]["v"], json::Json::array());
  const auto& edges = r.body["rows"][2]["f"];
  EXPECT_EQ(edges[1]["v"], "-9223372036854775808");
  EXPECT_EQ(edges[2]["v"], "-Infinity");
  EXPECT_EQ(edges[7]["v"], "");
  EXPECT_EQ(edges[8]["v"], "-1");

  // The float timestamp form reaches nested TIMESTAMP cells too.
  Reply floats =
      Call("POST", "/queries",
           {{"query", "SELECT tss, recs FROM `demo-proj.samples.all_types` WHERE id = 1"}, {"useLegacySql", false}});
  ASSERT_EQ(floats.status, 200) << floats.body.dump();
  EXPECT_EQ(floats.body["rows"][0]["f"][0]["v"][0]["v"], "1.7040672E9");
  EXPECT_EQ(floats.body["rows"][0]["f"][1]["v"][0]["v"]["f"][2]["v"], "1.7040672015E9");
}

TEST_F(BigQueryRoutesTest, MacroShapedSqlReturnsTheRightRows) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> times;   // first column
    std::vector<std::string> values;  // second column
  };
  const std::string month1 =
      "TIMESTAMP((PARSE_DATE(\"%Y-%m-%d\",CONCAT( CAST((EXTRACT(YEAR FROM event_time)) AS STRING),'-',"
      "CAST((EXTRACT(MONTH FROM event_time)) AS STRING),'-','01'))))";
  const std::string month3 =
      "TIMESTAMP(DATE(EXTRACT(YEAR FROM event_time), CAST(FLOOR((EXTRACT(MONTH FROM event_time) - 1) / 3) * 3 + 1 "
      "AS INT64), 1))";
  std::vector<Case> cases = {
      {"timeGroup 10m with TIMESTAMP() bounds",
       fmt::format("SELECT TIMESTAMP_MILLIS(DIV(UNIX_MILLIS(ts), 600000) * 600000) AS time, AVG(value) AS v FROM {} "
                   "WHERE ts >= TIMESTAMP('2024-01-01T01:00:00Z') AND ts <= TIMESTAMP('2024-01-01T01:29:59Z') "
                   "AND host = 'web-1' GROUP BY 1 ORDER BY 1",
                   kMetrics),
       {"1704070800000000", "1704071400000000", "1704072000000000"},
       {"64.5", "74.5", "84.5"}},
      {"timeFilter with quoted instants (bounds included)",
       fmt::format("SELECT ts, value FROM {} WHERE ts >= '2024-01-01T02:00:00Z' AND ts <= '2024-01-01T02:02:00Z' "
                   "AND host = 'web-2' -- trailing comment\nORDER BY ts",
                   kMetrics),
       {"1704074400000000", "1704074460000000", "1704074520000000"},
       {"1120", "1121", "1122"}},
      {"one-month grouping",
       "SELECT " + month1 +
           " AS time, COUNT(*) AS n FROM `demo-proj.monitoring.events` "
           "WHERE event_time < TIMESTAMP('2024-03-01T00:00:00Z') GROUP BY 1 ORDER BY 1",
       {"1704067200000000", "1706745600000000"},
       {"6", "4"}},
      {"three-month grouping",
       "SELECT " + month3 +
           " AS time, COUNT(*) AS n FROM `demo-proj.monitoring.events` "
           "WHERE event_time < TIMESTAMP('2024-07-01T00:00:00Z') GROUP BY 1 ORDER BY 1",
       {"1704067200000000", "1711929600000000"},
       {"16", "15"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Query(c.sql);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["schema"]["fields"][0]["type"], "TIMESTAMP");
    std::vector<json::Json> rows(r.body["rows"].begin(), r.body["rows"].end());
    EXPECT_EQ(Column(rows, 0), c.times);
    EXPECT_EQ(Column(rows, 1), c.values);
  }
}

TEST_F(BigQueryRoutesTest, JobCompletesAfterTheConfiguredDelay) {
  bq_->SetJobDelay(400ms);
  Reply first = Query(fmt::format("SELECT COUNT(*) AS n FROM {}", kMetrics), {{"timeoutMs", 0}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_FALSE(first.body["jobComplete"].get<bool>());
  EXPECT_FALSE(first.body.contains("schema"));
  EXPECT_FALSE(first.body.contains("rows"));
  EXPECT_FALSE(first.body.contains("totalRows"));
  std::string job = first.body["jobReference"]["jobId"];
  EXPECT_EQ(first.body["jobReference"]["location"], "US");

  EXPECT_EQ(Call("GET", "/jobs/" + job + "?location=US").body["status"]["state"], "RUNNING");
  EXPECT_FALSE(Call("GET", "/queries/" + job + "?timeoutMs=0").body["jobComplete"].get<bool>());
  Reply done = Call("GET", "/queries/" + job + "?timeoutMs=5000&formatOptions.useInt64Timestamp=true");
  EXPECT_TRUE(done.body["jobComplete"].get<bool>());
  EXPECT_EQ(done.body["rows"][0]["f"][0]["v"], "360");
  Reply after = Call("GET", "/jobs/" + job);
  EXPECT_EQ(after.body["status"]["state"], "DONE");
  EXPECT_FALSE(after.body["status"].contains("errorResult"));
  EXPECT_EQ(after.body["statistics"]["query"]["statementType"], "SELECT");
}

TEST_F(BigQueryRoutesTest, CancelStopsARunningJobAndIsRecorded) {
  bq_->SetJobDelay(10s);
  std::string job = Insert(fmt::format("SELECT 1 FROM {}", kMetrics));
  Reply cancel = Call("POST", "/jobs/" + job + "/cancel?location=US");
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body["kind"], "bigquery#jobCancelResponse");
  auto recorded = server_->Requests("bq.jobs.cancel");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Param("location"), "US");
  Reply got = Call("GET", "/jobs/" + job);
  EXPECT_EQ(got.body["status"]["state"], "DONE");
  EXPECT_EQ(got.body["status"]["errorResult"]["reason"], "stopped");
  EXPECT_TRUE(bq_->Jobs().back().cancelled);
}

TEST_F(BigQueryRoutesTest, DryRunReportsStatisticsAndStoresNoJob) {
  json::Json body = {{"configuration",
                      {{"dryRun", true},
                       {"query",
                        {{"query",
                          "SELECT e.kind, m.value FROM monitoring.events e JOIN `demo-proj.monitoring.metrics` m "
                          "ON e.user_id = m.value"},
                         {"useLegacySql", false}}}}}};
  Reply r = Call("POST", "/jobs", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["status"]["state"], "DONE");
  EXPECT_FALSE(r.body["jobReference"].contains("jobId"));
  const auto& q = r.body["statistics"]["query"];
  EXPECT_EQ(q["statementType"], "SELECT");
  EXPECT_EQ(q["cacheHit"], false);
  EXPECT_TRUE(q["totalBytesProcessed"].is_string());
  EXPECT_GT(std::stoll(q["totalBytesProcessed"].get<std::string>()), 0);
  EXPECT_EQ(q["referencedTables"].dump(), R"([{"datasetId":"monitoring","projectId":"demo-proj","tableId":"events"},)"
                                          R"({"datasetId":"monitoring","projectId":"demo-proj","tableId":"metrics"}])");
  EXPECT_EQ(q["schema"]["fields"][0]["type"], "STRING");
  EXPECT_EQ(q["schema"]["fields"][1]["type"], "FLOAT");
  EXPECT_TRUE(bq_->Jobs().empty());

  // An invalid dry run is an HTTP error, as a real run would be.
  body["configuration"]["query"]["query"] = "SELEC 1";
  EXPECT_EQ(Call("POST", "/jobs", body).status, 400);
}

TEST_F(BigQueryRoutesTest, FailuresUseGoogleErrorEnvelopes) {
  bq_->Script("SELECT secret", {.error = bq::QueryError{403, "accessDenied", "Access Denied: Table demo-proj:x.y"}});
  struct Case {
    const char* name;
    json::Json body;
    int code;
    const char* reason;
    const char* message;
  };
  std::vector<Case> cases = {
      {"syntax", {{"query", "SELEC 1"}, {"useLegacySql", false}}, 400, "invalidQuery", "Syntax error"},
      {"unknown column",
       {{"query", "SELECT nope FROM `demo-proj.monitoring.metrics`"}, {"useLegacySql", false}},
       400,
       "invalidQuery",
       "Unrecognized name: nope"},
      {"unknown table",
       {{"query", "SELECT 1 FROM `demo-proj.monitoring.nope`"}, {"useLegacySql", false}},
       404,
       "notFound",
       "Not found: Table demo-proj:monitoring.nope"},
      {"unknown dataset",
       {{"query", "SELECT 1 FROM `demo-proj.nope.t`"}, {"useLegacySql", false}},
       404,
       "notFound",
       "Not found: Dataset demo-proj:nope"},
      {"legacy SQL by default", {{"query", "SELECT 1"}}, 400, "invalidQuery", "useLegacySql"},
      {"scripted", {{"query", "SELECT secret"}, {"useLegacySql", false}}, 403, "accessDenied", "Access Denied"},
      {"bytes billed limit",
       {{"query", "SELECT 1 FROM `demo-proj.monitoring.metrics`"},
        {"useLegacySql", false},
        {"maximumBytesBilled", "1000"}},
       400,
       "bytesBilledLimitExceeded",
       "Query exceeded limit for bytes billed: 1000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "/queries", c.body);
    EXPECT_EQ(r.status, c.code);
    const auto& e = r.body["error"];
    EXPECT_EQ(e["code"], c.code);
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(e["errors"][0]["reason"], c.reason);
    EXPECT_EQ(e["errors"][0]["domain"], "global");
    EXPECT_EQ(e["status"], Server::StatusName(c.code));
  }

  // jobs.insert creates a failed job (HTTP 200); its results are the error.
  std::string job = Insert("SELECT nope FROM `demo-proj.monitoring.metrics`");
  Reply got = Call("GET", "/jobs/" + job);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["status"]["errorResult"]["reason"], "invalidQuery");
  EXPECT_EQ(Call("GET", "/queries/" + job).status, 400);

  EXPECT_EQ(Call("GET", "/jobs/nope").body["error"]["errors"][0]["reason"], "notFound");
  EXPECT_EQ(Call("GET", "/jobs/" + job + "?location=EU").status, 404);
  Reply unauthenticated = Call("GET", "/jobs/" + job, nullptr, "not-a-token");
  EXPECT_EQ(unauthenticated.status, 401);
  EXPECT_EQ(unauthenticated.body["error"]["errors"][0]["reason"], "authError");

  server_->SetFault("bq.jobs.query", {.status = 500, .times = 1});
  Reply fault = Call("POST", "/queries", {{"query", "SELECT 1"}, {"useLegacySql", false}});
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.body["error"]["errors"][0]["reason"], "backendError");
}

TEST_F(BigQueryRoutesTest, UserSqlCannotReachOutsideTheSampleData) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("vbq_attach_{}.db", ::getpid());
  std::vector<std::string> refused = {
      fmt::format("ATTACH DATABASE '{}' AS x", path.string()),
      "SELECT load_extension('/lib/x/libnothing.so')",
      "PRAGMA table_info(monitoring__metrics)",
      "DELETE FROM `demo-proj.monitoring.metrics`",
      "CREATE TABLE t (x INTEGER)",
      "SELECT 1; DELETE FROM monitoring__metrics",
      "SELECT fts3_tokenizer('simple')",
  };
  for (const auto& sql : refused) {
    SCOPED_TRACE(sql);
    Reply r = Query(sql);
    EXPECT_EQ(r.status, 400) << r.body.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Query(fmt::format("SELECT COUNT(*) FROM {}", kMetrics)).body["rows"][0]["f"][0]["v"], "360");
}

TEST_F(BigQueryRoutesTest, LabelsLocationAndHeadersAreRecorded) {
  json::Json body = {
      {"jobReference", {{"projectId", "demo-proj"}, {"jobId", "job_fixed_1"}, {"location", "EU"}}},
      {"configuration",
       {{"labels", {{"team", "dash"}}},
        {"query", {{"query", "SELECT 1 AS x"}, {"useLegacySql", false}, {"maximumBytesBilled", "5000"}}}}}};
  Reply r = Call("POST", "/jobs", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["id"], "demo-proj:EU.job_fixed_1");
  EXPECT_EQ(r.body["configuration"]["query"]["destinationTable"]["projectId"], "demo-proj");
  EXPECT_EQ(r.body["user_email"], "tester@demo-proj.iam.gserviceaccount.com");
  EXPECT_EQ(Call("POST", "/jobs", body).body["error"]["errors"][0]["reason"], "duplicate");

  auto jobs = bq_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].location, "EU");
  EXPECT_EQ(jobs[0].labels, json::Json({{"team", "dash"}}));
  EXPECT_EQ(jobs[0].configuration["query"]["useLegacySql"], false);
  auto recorded = server_->Requests("bq.jobs.insert");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_THAT(recorded[0].Header("authorization"), HasSubstr("Bearer "));
  EXPECT_EQ(json::Parse(recorded[0].body).value()["configuration"]["query"]["maximumBytesBilled"], "5000");

  // jobs.query labels become the job's configuration.labels.
  Query("SELECT 2 AS y", {{"labels", {{"panel", "p1"}}}, {"location", "asia-northeast1"}});
  EXPECT_EQ(bq_->Jobs().back().labels, json::Json({{"panel", "p1"}}));
  EXPECT_EQ(bq_->Jobs().back().location, "asia-northeast1");
}

TEST_F(BigQueryRoutesTest, ScriptedResultsAndQuickAnswersWithoutAJob) {
  ScriptedResponse script{
      .schema = json::Parse(R"({"fields":[{"name":"ts","type":"TIMESTAMP","mode":"NULLABLE"}]})").value(),
      .rows = {json::Parse(R"({"f":[{"v":"1704067200123456"}]})").value()},
      .cache_hit = true};
  bq_->Script("SELECT scripted", script);
  Reply r =
      Call("POST", "/queries",
           {{"query", "  SELECT scripted\n"}, {"useLegacySql", false}, {"jobCreationMode", "JOB_CREATION_OPTIONAL"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(r.body.contains("jobReference"));
  EXPECT_TRUE(r.body.contains("queryId"));
  EXPECT_EQ(r.body["cacheHit"], true);
  EXPECT_EQ(r.body["rows"][0]["f"][0]["v"], "1.704067200123456E9");
}

TEST_F(BigQueryRoutesTest, ListingPagesAndTableMetadata) {
  Reply ds1 = Call("GET", "/datasets?maxResults=1");
  ASSERT_EQ(ds1.status, 200);
  EXPECT_EQ(ds1.body["datasets"][0]["datasetReference"]["datasetId"], "monitoring");
  ASSERT_TRUE(ds1.body.contains("nextPageToken"));
  Reply ds2 = Call("GET", "/datasets?maxResults=1&pageToken=" + ds1.body["nextPageToken"].get<std::string>());
  EXPECT_EQ(ds2.body["datasets"][0]["id"], "demo-proj:samples");
  EXPECT_FALSE(ds2.body.contains("nextPageToken"));

  Reply t1 = Call("GET", "/datasets/monitoring/tables?maxResults=1");
  EXPECT_EQ(t1.body["totalItems"], 2);
  EXPECT_EQ(t1.body["tables"][0]["tableReference"]["tableId"], "metrics");
  EXPECT_FALSE(t1.body["tables"][0].contains("schema"));
  Reply t2 =
      Call("GET", "/datasets/monitoring/tables?maxResults=1&pageToken=" + t1.body["nextPageToken"].get<std::string>());
  EXPECT_EQ(t2.body["tables"][0]["tableReference"]["tableId"], "events");
  EXPECT_FALSE(t2.body.contains("nextPageToken"));
  EXPECT_EQ(Call("GET", "/datasets/nope/tables").status, 404);

  Reply metrics = Call("GET", "/datasets/monitoring/tables/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body["numRows"], "360");
  EXPECT_EQ(metrics.body["timePartitioning"].dump(), R"({"expirationMs":"7776000000","field":"ts","type":"DAY"})");
  const auto& labels = metrics.body["schema"]["fields"][5];
  EXPECT_EQ(labels["type"], "RECORD");
  EXPECT_EQ(labels["mode"], "REPEATED");
  EXPECT_EQ(labels["fields"][1]["name"], "value");
  Reply events = Call("GET", "/datasets/monitoring/tables/events");
  EXPECT_EQ(events.body["rangePartitioning"].dump(),
            R"({"field":"bucket","range":{"end":"100","interval":"10","start":"0"}})");
  EXPECT_EQ(events.body["requirePartitionFilter"], true);
  Reply missing = Call("GET", "/datasets/monitoring/tables/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"]["errors"][0]["reason"], "notFound");
}

TEST_F(BigQueryRoutesTest, AnotherProjectsTablesAreReadableByPath) {
  struct Case {
    const char* name;
    std::string sql;
    json::Json extra;
    int status;
    std::vector<std::string> first_column;  // rows, or the error message's start
  };
  std::vector<Case> cases = {
      {"quoted path",
       "SELECT * FROM `partner-proj.shared.rates` ORDER BY currency",
       json::Json::object(),
       200,
       {"CHF", "EUR", "GBP", "JPY"}},
      {"unquoted path with a dash", "SELECT currency FROM partner-proj.shared.rates WHERE rate > 1", {}, 200, {"JPY"}},
      {"default dataset of that project",
       "SELECT team FROM costs WHERE day = '2024-01-01' ORDER BY team",
       {{"defaultDataset", {{"projectId", "partner-proj"}, {"datasetId", "internal"}}}},
       200,
       {"data", "web"}},
      {"its dataset under our project",
       "SELECT 1 FROM `demo-proj.shared.rates`",
       {},
       404,
       {"Not found: Dataset demo-proj:shared"}},
      {"our dataset under its project",
       "SELECT 1 FROM `partner-proj.monitoring.metrics`",
       {},
       404,
       {"Not found: Dataset partner-proj:monitoring"}},
      {"unknown project, digits after a dash",
       "SELECT 1 FROM other-proj-2.shared.rates",
       {},
       404,
       {"Not found: Dataset other-proj-2:shared"}},
      {"unknown table",
       "SELECT 1 FROM `partner-proj.shared.nope`",
       {},
       404,
       {"Not found: Table partner-proj:shared.nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Query(c.sql, c.extra.is_object() ? c.extra : json::Json::object());
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_THAT(r.body["error"]["message"].get<std::string>(), ::testing::StartsWith(c.first_column[0]));
      continue;
    }
    EXPECT_EQ(Column(r.body.value("rows", std::vector<json::Json>{}), 0), c.first_column);
  }
  Reply all = Query("SELECT * FROM `partner-proj.shared.rates` WHERE currency = 'EUR'");
  EXPECT_EQ(all.body["schema"]["fields"][1]["type"], "FLOAT");
  EXPECT_EQ(all.body["schema"]["fields"][2]["type"], "DATE");
  EXPECT_EQ(all.body["rows"][0].dump(), R"({"f":[{"v":"EUR"},{"v":"0.92"},{"v":"2024-01-02"}]})");

  // A dry run names every project it reads.
  json::Json dry = {{"configuration",
                     {{"dryRun", true},
                      {"query",
                       {{"query",
                         "SELECT m.host, r.rate FROM `demo-proj.monitoring.metrics` m "
                         "JOIN partner-proj.shared.rates r ON m.region = r.currency"},
                        {"useLegacySql", false}}}}}};
  Reply d = Call("POST", "/jobs", dry);
  ASSERT_EQ(d.status, 200) << d.body.dump();
  EXPECT_EQ(d.body["statistics"]["query"]["referencedTables"].dump(),
            R"([{"datasetId":"monitoring","projectId":"demo-proj","tableId":"metrics"},)"
            R"({"datasetId":"shared","projectId":"partner-proj","tableId":"rates"}])");
}

TEST_F(BigQueryRoutesTest, AnotherProjectsCatalogueIsListedUnderItsOwnPath) {
  const std::string partner = "/bigquery/v2/projects/partner-proj";
  Reply datasets = CallUrl("GET", partner + "/datasets");
  ASSERT_EQ(datasets.status, 200) << datasets.body.dump();
  ASSERT_EQ(datasets.body["datasets"].size(), 2u);
  EXPECT_EQ(datasets.body["datasets"][0]["id"], "partner-proj:shared");
  EXPECT_EQ(datasets.body["datasets"][1]["datasetReference"].dump(),
            R"({"datasetId":"internal","projectId":"partner-proj"})");
  EXPECT_EQ(CallUrl("GET", partner + "/datasets/shared").body["description"], "Shared reference data");
  EXPECT_EQ(CallUrl("GET", partner + "/datasets/internal").body["description"], "Partner-only data");

  Reply tables = CallUrl("GET", partner + "/datasets/internal/tables");
  EXPECT_EQ(tables.body["totalItems"], 1);
  EXPECT_EQ(tables.body["tables"][0]["id"], "partner-proj:internal.costs");
  Reply rates = CallUrl("GET", partner + "/datasets/shared/tables/rates");
  ASSERT_EQ(rates.status, 200) << rates.body.dump();
  EXPECT_EQ(rates.body["numRows"], "4");
  EXPECT_EQ(rates.body["tableReference"]["projectId"], "partner-proj");
  EXPECT_EQ(rates.body["schema"]["fields"][0]["description"], "ISO 4217 code");

  // Our own listing stays as it was.
  Reply own = Call("GET", "/datasets");
  ASSERT_EQ(own.body["datasets"].size(), 2u);
  EXPECT_EQ(own.body["datasets"][1]["id"], "demo-proj:samples");

  // Each project sees only its own datasets; unknown projects have none.
  for (const std::string& path : std::vector<std::string>{
           partner + "/datasets/monitoring", partner + "/datasets/monitoring/tables",
           partner + "/datasets/shared/tables/nope", "/bigquery/v2/projects/demo-proj/datasets/shared",
           "/bigquery/v2/projects/nope-proj/datasets/shared", "/bigquery/v2/projects/nope-proj/datasets/shared/tables",
           "/bigquery/v2/projects/nope-proj/datasets/shared/tables/rates"}) {
    SCOPED_TRACE(path);
    Reply r = CallUrl("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body["error"]["status"], "NOT_FOUND");
  }
}

TEST_F(BigQueryRoutesTest, DryRunNamesTheStatementTypeOfScriptsAndCalls) {
  struct Case {
    const char* sql;
    const char* type;
  };
  const Case cases[] = {
      {"SELECT 1;", "SELECT"},
      {"WITH x AS (SELECT 1 AS a) SELECT a FROM x", "SELECT"},
      {"SELECT ';' AS s", "SELECT"},
      {"BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;", "SCRIPT"},
      {"SELECT 1; SELECT currency FROM `partner-proj.shared.rates`", "SCRIPT"},
      {"DECLARE n INT64 DEFAULT 3;\nSELECT n", "SCRIPT"},
      {"EXECUTE IMMEDIATE 'SELECT 1'", "EXECUTE_IMMEDIATE"},
      {"CALL `demo-proj.samples.refresh`()", "CALL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    json::Json body = {{"configuration", {{"dryRun", true}, {"query", {{"query", c.sql}, {"useLegacySql", false}}}}}};
    Reply r = Call("POST", "/jobs", body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["statistics"]["query"]["statementType"], c.type);
  }
  // DDL, DML, LOAD, EXPORT and routine calls: what a dry run names besides
  // the type (members absent from the answer are null here).
  using json::Json;
  const Json t = {{"projectId", "partner-proj"}, {"datasetId", "internal"}, {"tableId", "costs"}};
  const Json rates = {{"projectId", "partner-proj"}, {"datasetId", "shared"}, {"tableId", "rates"}};
  struct Described {
    const char* sql;
    const char* type;
    Json table, dataset, routine, tables, routines;
  };
  const Described described[] = {
      {"CREATE OR REPLACE TABLE `partner-proj.internal.costs` AS SELECT currency FROM `partner-proj.shared.rates`",
       "CREATE_TABLE_AS_SELECT", t, nullptr, nullptr, Json::array({rates}), nullptr},
      {"CREATE TABLE IF NOT EXISTS `partner-proj.internal.costs` (amount INT64)", "CREATE_TABLE", t, nullptr, nullptr,
       nullptr, nullptr},
      {"DROP TABLE `partner-proj.internal.costs`", "DROP_TABLE", t, nullptr, nullptr, nullptr, nullptr},
      {"DROP SCHEMA IF EXISTS `partner-proj.internal` CASCADE", "DROP_SCHEMA", nullptr,
       {{"projectId", "partner-proj"}, {"datasetId", "internal"}}, nullptr, nullptr, nullptr},
      {"CREATE VIEW `partner-proj.internal.costs` AS SELECT * FROM `partner-proj.shared.rates`", "CREATE_VIEW", t,
       nullptr, nullptr, Json::array({rates}), nullptr},
      {"CREATE FUNCTION `partner-proj.internal.f`(x INT64) AS (x + 1)", "CREATE_FUNCTION", nullptr, nullptr,
       {{"projectId", "partner-proj"}, {"datasetId", "internal"}, {"routineId", "f"}}, nullptr, nullptr},
      {"INSERT INTO `partner-proj.internal.costs` (amount) VALUES (1)", "INSERT", nullptr, nullptr, nullptr,
       Json::array({t}), nullptr},
      {"LOAD DATA INTO `partner-proj.internal.costs` FROM FILES (format = 'CSV', uris = ['gs://b/x.csv'])",
       "LOAD_DATA", nullptr, nullptr, nullptr, Json::array({t}), nullptr},
      {"EXPORT DATA OPTIONS (uri = 'gs://b/*.csv', format = 'CSV') AS SELECT currency FROM `partner-proj.shared.rates`",
       "EXPORT_DATA", nullptr, nullptr, nullptr, Json::array({rates}), nullptr},
      {"CALL `demo-proj.samples.refresh`()", "CALL", nullptr, nullptr, nullptr, nullptr,
       Json::array({{{"projectId", "demo-proj"}, {"datasetId", "samples"}, {"routineId", "refresh"}}})},
      {"SELECT `partner-proj.internal.mask`(currency) FROM `partner-proj.shared.rates`", "SELECT", nullptr, nullptr,
       nullptr, Json::array({rates}),
       Json::array({{{"projectId", "partner-proj"}, {"datasetId", "internal"}, {"routineId", "mask"}}})},
  };
  for (const auto& c : described) {
    SCOPED_TRACE(c.sql);
    json::Json body = {{"configuration", {{"dryRun", true}, {"query", {{"query", c.sql}, {"useLegacySql", false}}}}}};
    Reply r = Call("POST", "/jobs", body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json& q = r.body["statistics"]["query"];
    auto member = [&](const char* key) { return q.contains(key) ? q[key] : Json(nullptr); };
    EXPECT_EQ(q["statementType"], c.type);
    EXPECT_EQ(member("ddlTargetTable"), c.table);
    EXPECT_EQ(member("ddlTargetDataset"), c.dataset);
    EXPECT_EQ(member("ddlTargetRoutine"), c.routine);
    EXPECT_EQ(member("referencedTables"), c.tables);
    EXPECT_EQ(member("referencedRoutines"), c.routines);
  }
  // Only the dry run is answered: running a script is still refused.
  EXPECT_EQ(Query("SELECT 1; SELECT 2").status, 400);
  EXPECT_EQ(Query("CALL `demo-proj.samples.refresh`()").status, 400);
}

TEST_F(BigQueryRoutesTest, ResourceManagerFaultsUseTheGoogleEnvelope) {
  for (int code : {403, 500}) {
    SCOPED_TRACE(code);
    server_->SetFault("crm.projects.search", {.status = code, .times = 1});
    Reply r = CallUrl("GET", "/v3/projects:search");
    EXPECT_EQ(r.status, code);
    const auto& e = r.body["error"];
    EXPECT_EQ(e["code"], code);
    EXPECT_EQ(e["status"], Server::StatusName(code));
    EXPECT_FALSE(e["message"].get<std::string>().empty());
    EXPECT_FALSE(e["errors"][0]["reason"].get<std::string>().empty());
  }
  // The other project's data is readable, but it is not one of the caller's
  // projects.
  Reply ok = CallUrl("GET", "/v3/projects:search");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_THAT(ok.body.dump(), ::testing::Not(HasSubstr("partner-proj")));
}

}  // namespace
}  // namespace vbq::google_endpoint
