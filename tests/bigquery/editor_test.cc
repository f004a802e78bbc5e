// The query editor's routes and the dataset restriction of a BigQuery data
// source, against the local Google endpoint in process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/result.h"
#include "bigquery/datasource.h"
#include "google_endpoint/bigquery_routes.h"
#include "googleauth/fixture.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "support/tsan_httplib.h"

namespace vbq::bigquery {
namespace {

using googleauth::testing::kEmail;
using googleauth::testing::Keys;
using json::Json;

// Gathers one resource answer as the sender receives it: the last nonzero status, the body chunks
// joined in order, and the first Content-Type value. Body() gives back a JSON string starting with
// "unparsable: " when the body does not parse, so a failed comparison still shows the raw text.
struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  Json Body() const {
    auto j = json::Parse(body);
    return j ? *j : Json("unparsable: " + body);
  }
};

// Each test makes data source instances from Settings, which point at the fixture's in-process
// token endpoint, and drives them through Call the way the host would. bq_ scripts and inspects
// the BigQuery routes registered on the same server.
class EditorTest : public googleauth::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    server_->UpdateConfig([](google_endpoint::Config& c) {
      // Inserting at the front makes demo-proj the first project the service returns, which the
      // projects case expects ahead of proj-0 to proj-4.
      c.projects.insert(c.projects.begin(), {.project_id = "demo-proj", .display_name = "Demo", .number = "1"});
    });
    auto bq = google_endpoint::RegisterBigQueryRoutes(*server_);
    // An assert in SetUp ends the test before bq_ is used when the routes cannot be registered.
    ASSERT_TRUE(bq) << bq.error().str();
    bq_ = *bq;
    // Tables outside the accessible projects, answered by script.
    for (const auto* path : {"p2.d2.t", "p2.d3.t"}) {
      // These tables live in p2, which is not among the configured projects, so only the
      // additional allowed datasets can let a restricted source read them. p.substr(3, 2) is the
      // dataset: for "p2.d3.t" it takes characters 3 and 4, "d3".
      std::string p(path);
      bq_->Script("SELECT n FROM " + p, {.schema = Json::parse(R"({"fields":[{"name":"n","type":"INTEGER"}]})"),
                                         .rows = {Json::parse(R"({"f":[{"v":"1"}]})")},
                                         .referenced = {{"p2", p.substr(3, 2), "t"}}});
    }
    // The script reports statement type CALL, so the data source's refusal of procedure calls can
    // be tested without a real procedure.
    bq_->Script("CALL p2.d2.proc()", {.statement_type = "CALL"});
  }

  // Builds JWT settings against the local token URL, with id 7 and uid "ds-1"; the projects cases
  // match against that uid. Keys in json_data override the four defaults. Non-object json_data is
  // ignored, which lets a test install raw settings text afterwards.
  model::DataSourceInstanceSettings Settings(Json json_data = Json::object()) const {
    model::DataSourceInstanceSettings s;
    s.id = 7;
    s.uid = "ds-1";
    s.name = "bq";
    Json defaults = {{"authenticationType", "jwt"},
                     {"clientEmail", kEmail},
                     {"defaultProject", "demo-proj"},
                     {"tokenUri", server_->TokenUrl()}};
    // update works at the top level, so Restricted's two keys sit beside the four defaults rather
    // than replacing them.
    if (json_data.is_object()) defaults.update(json_data);
    s.json_data = defaults.dump();
    // The fixture's private key signs the JWT, and the local token endpoint accepts it.
    s.decrypted_secure_json_data["privateKey"] = Keys().private_pem;
    return s;
  }

  // Turns on the dataset restriction. The allowed list is passed as written, spaces included, so
  // the data source does its own splitting, e.g. "p2.d1, p2.d2, d3".
  static Json Restricted(std::string allowed) {
    return {{"restrictToAccessibleDatasets", true}, {"additionalAllowedDatasets", std::move(allowed)}};
  }

  // Every call into an instance gets a context carrying the plugin context with these settings, as
  // the host supplies it.
  static Context WithInstance(const model::DataSourceInstanceSettings& s) {
    model::PluginContext pc;
    pc.plugin_id = "vantora-bigquery-datasource";
    pc.data_source_instance_settings = s;
    return model::WithPluginContext(Context::Background(), std::move(pc));
  }

  // A data source instance as the instance manager would make it.
  std::shared_ptr<instance::Instance> Make(const model::DataSourceInstanceSettings& s) {
    auto inst = NewDatasource(WithInstance(s), s);
    EXPECT_TRUE(inst) << inst.error().str();
    // On failure the EXPECT records it and nullptr comes back, so callers that go on must check
    // first.
    return inst ? *inst : nullptr;
  }

  // Sends a POST resource request and collects the reply through a sender that may be called more
  // than once. A chunk with status 0 keeps the earlier status, and bodies are joined in order.
  Answer Call(instance::Instance& inst, const model::DataSourceInstanceSettings& s, std::string path,
              std::string body) {
    model::CallResourceRequest req;
    req.plugin_context.data_source_instance_settings = s;
    req.path = std::move(path);
    req.url = req.path;
    req.method = "POST";
    req.body = std::move(body);
    Answer a;
    model::CallResourceResponseSenderFunc sender([&](const model::CallResourceResponse& r) {
      if (r.status) a.status = r.status;
      a.body += r.body;
      if (auto it = r.headers.find("Content-Type"); it != r.headers.end() && !it->second.empty())
        a.content_type = it->second[0];
      // An empty Error tells the instance that the chunk was delivered.
      return Error();
    });
    Error e = inst.CallResource(WithInstance(s), req, sender);
    // Route failures arrive as statuses in the answer; the returned error stays ok even for the
    // 400 and 500 cases.
    EXPECT_TRUE(e.ok()) << e.str();
    return a;
  }

  // Makes a fresh instance for each call, so no cached search or token carries from one call to
  // the next.
  Answer Call(const Json& json_data, std::string path, std::string body) {
    auto s = Settings(json_data);
    auto inst = Make(s);
    return Call(*inst, s, std::move(path), std::move(body));
  }

  // Counts the jobs.insert requests whose configuration has dryRun true. Bodies that do not parse
  // are not counted.
  size_t DryRuns() const {
    size_t n = 0;
    for (const auto& r : server_->Requests("bq.jobs.insert")) {
      if (auto b = json::Parse(r.body); b && (*b)["configuration"].value("dryRun", false)) ++n;
    }
    return n;
  }

  // The scripted BigQuery service on the fixture server. Tests add scripts through it and read
  // back its jobs.
  std::shared_ptr<google_endpoint::BigQueryService> bq_;
};

// Each route gets a fresh instance with default settings. Every answer, error or not, must be
// JSON. A null want marks the unreadable-body case, which is checked by message prefix only.
TEST_F(EditorTest, RoutesAnswerTheEditor) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    Json want;  // the whole JSON answer
  };
  const std::vector<Case> cases = {
      {"default project", "/defaultProjects", "", 200, "demo-proj"},
      {"datasets", "/datasets", R"({"project":"demo-proj","location":"US"})", 200, {"monitoring", "samples"}},
      {"projects in the service's order", "/projects", R"({"datasourceUid":"ds-1"})", 200,
       Json::parse(R"([{"projectId":"demo-proj","displayName":"Demo"},{"projectId":"proj-0","displayName":"Project 0"},
        {"projectId":"proj-1","displayName":"Project 1"},{"projectId":"proj-2","displayName":"Project 2"},
        {"projectId":"proj-3","displayName":"Project 3"},{"projectId":"proj-4","displayName":"Project 4"}])")},
      {"tables", "/tables", R"({"project":"demo-proj","dataset":"monitoring"})", 200, {"metrics", "events"}},
      {"columns",
       "/columns",
       R"({"project":"demo-proj","dataset":"monitoring","table":"metrics","isOrderable":"false"})",
       200,
       {"ts", "host", "metric", "value", "region", "labels", "labels.key", "labels.value"}},
      {"orderable columns",
       "/columns",
       R"({"project":"demo-proj","dataset":"samples","table":"all_types","isOrderable":"true"})",
       200,
       {"id", "i", "f", "num", "bignum", "b", "s", "by", "ts", "d", "t", "dt", "j", "iv", "r", "arr", "tss", "rec.x",
        "rec.y"}},
      {"datasource mismatch",
       "/projects",
       R"({"datasourceUid":"other"})",
       500,
       {{"error", "datasource UID mismatch"},
        {"message", "Error in fetching BigQuery projects: datasource UID mismatch"}}},
      {"unreadable body", "/dataset/table/schema", R"({"project":1})", 500, nullptr},
  };
  for (const auto& c : cases) {
    Answer a = Call(Json::object(), c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.content_type, "application/json") << c.name;
    // is_null tells the prefix-checked case apart from those compared whole.
    if (!c.want.is_null()) {
      EXPECT_EQ(a.Body(), c.want) << c.name << ": " << a.body;
    } else {
      EXPECT_TRUE(a.Body().value("message", "").starts_with("Error in parsing table schema request body: ")) << a.body;
    }
  }
}

// A case whose json_data is a JSON string has that text installed raw as the settings. Here it is
// "{", which does not load, so the defaultProjects route answers with plain text and no
// Content-Type.
TEST_F(EditorTest, FailuresOfTheFrameworkRoutesAndTheDefaultProject) {
  struct Case {
    std::string name;
    Json json_data;
    std::string path;
    std::string body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tables need a dataset",
       {},
       "/tables",
       R"({"project":"demo-proj"})",
       400,
       "project and dataset must be specified"},
      {"columns need a table",
       {},
       "/columns",
       R"({"project":"demo-proj","dataset":"monitoring"})",
       400,
       "missing required arguments"},
      {"isOrderable must be given",
       {},
       "/columns",
       R"({"project":"demo-proj","dataset":"monitoring","table":"metrics"})",
       400,
       "Failed to parse isOrderable: strconv.ParseBool: parsing \"\": invalid syntax"},
      {"a listing failure is its error answer",
       {},
       "/tables",
       R"({"project":"demo-proj","dataset":"nope"})",
       400,
       R"({"code":404,"error":"Not found: Dataset demo-proj:nope","message":"Google API error: Not found: Dataset demo-proj:nope","source":"downstream"})"},
      {"settings that do not load", "{", "/defaultProjects", "", 400, "could not unmarshal DataSourceInfo json"},
  };
  for (const auto& c : cases) {
    // A string json_data would be dropped by Settings; the next line then replaces the whole
    // settings text with it.
    auto s = Settings(c.json_data.is_string() ? Json::object() : c.json_data);
    if (c.json_data.is_string()) s.json_data = c.json_data.get<std::string>();
    auto inst = Make(s);
    ASSERT_TRUE(inst);
    Answer a = Call(*inst, s, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << c.name << ": " << a.body;
    // Only the defaultProjects error is checked for an empty Content-Type; the other routes' error
    // types are not checked here.
    if (c.path == "/defaultProjects") {
      EXPECT_EQ(a.content_type, "") << "an error text is not JSON";
    }
  }
}

// The schema route keeps a description where the field has one (ts), nests RECORD subfields under
// "schema", marks repeated fields, and gives each kind of partitioning as an empty object when the
// table lacks it.
TEST_F(EditorTest, TableSchemaKeepsNestingDescriptionsAndPartitioning) {
  Answer metrics = Call(Json::object(), "/dataset/table/schema",
                        R"({"project":"demo-proj","dataset":"monitoring","table":"metrics"})");
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  Json m = metrics.Body();
  EXPECT_EQ(m["schema"][0],
            Json::parse(R"({"name":"ts","type":"TIMESTAMP","repeated":false,"description":"sample time"})"));
  EXPECT_EQ(m["schema"][5], Json::parse(R"({"name":"labels","type":"RECORD","repeated":true,"schema":[
      {"name":"key","type":"STRING","repeated":false},{"name":"value","type":"STRING","repeated":false}]})"));
  EXPECT_EQ(m["timePartitioning"], Json::parse(R"({"type":"DAY","field":"ts","expiration":7776000000000000})"));
  EXPECT_EQ(m["rangePartitioning"], Json::object());
  EXPECT_FALSE(m.contains("requirePartitionFilter"));

  Json e = Call(Json::object(), "/dataset/table/schema",
                R"({"project":"demo-proj","dataset":"monitoring","table":"events"})")
               .Body();
  EXPECT_EQ(e["timePartitioning"], Json::object());
  // The range keys come back capitalized (Start, End, Interval), unlike the lowercase keys around
  // them.
  EXPECT_EQ(e["rangePartitioning"], Json::parse(R"({"field":"bucket","range":{"Start":0,"End":100,"Interval":10}})"));
  EXPECT_EQ(e["requirePartitionFilter"], true);

  // Google statuses keep their code; only those about the plugin's own
  // request are the plugin's.
  Answer missing =
      Call(Json::object(), "/dataset/table/schema", R"({"project":"demo-proj","dataset":"monitoring","table":"nope"})");
  // A 404 from Google keeps its status and is tagged downstream, so the host blames the service
  // rather than the plugin.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Body()["source"], "downstream");
  EXPECT_EQ(missing.Body()["code"], 404);
  // The fault stays set, but nothing in this test calls tables.get after it.
  server_->SetFault("bq.tables.get", {.status = 501});
  Answer unsupported = Call(Json::object(), "/dataset/table/schema",
                            R"({"project":"demo-proj","dataset":"monitoring","table":"metrics"})");
  EXPECT_EQ(unsupported.status, 501);
  EXPECT_EQ(unsupported.Body()["source"], "plugin");
  EXPECT_EQ(unsupported.Body()["message"], "Google API error: injected fault 501");
}

// The body carries project, location, the query and a range. The range's From is capitalized and
// to is not, yet both bounds reach the expanded time filter below.
TEST_F(EditorTest, ValidateQueryExpandsMacrosAndDryRuns) {
  auto body = [](std::string sql) {
    Json b = {{"project", "demo-proj"},
              {"location", "US"},
              {"query", {{"refId", "A"}, {"rawSql", std::move(sql)}, {"format", 1}}},
              {"range", {{"From", "2024-01-01T00:00:00Z"}, {"to", "2024-01-01T01:00:00Z"}}}};
    return b.dump();
  };
  Answer ok = Call(Json::object(), "/validateQuery",
                   body("SELECT host, '$__interval' AS step FROM monitoring.metrics WHERE $__timeFilter(ts)"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json v = ok.Body();
  EXPECT_EQ(v["isValid"], true) << ok.body;
  EXPECT_EQ(v["isError"], false);
  EXPECT_EQ(v["error"], "");
  // $__interval became 1ms, and $__timeFilter(ts) became an inclusive range on ts between the two
  // bounds of the request.
  EXPECT_EQ(v["query"],
            "SELECT host, '1ms' AS step FROM monitoring.metrics WHERE ts >= '2024-01-01T00:00:00Z' AND ts <= "
            "'2024-01-01T01:00:00Z'");
  EXPECT_EQ(v["statistics"]["Details"]["StatementType"], "SELECT");
  EXPECT_EQ(v["statistics"]["Details"]["ReferencedTables"],
            Json::parse(R"([{"ProjectID":"demo-proj","DatasetID":"monitoring","TableID":"metrics"}])"));
  EXPECT_TRUE(v["statistics"]["TotalBytesProcessed"].is_number());
  // This is the first jobs.insert the test records, and it carries no labels, since no request
  // headers were given; compare the X-Panel-Id label in the restricted-queries test.
  EXPECT_TRUE(server_->Requests("bq.jobs.insert").at(0).body.find("labels") == std::string::npos);

  // A macro that cannot be applied fails before any dry run: the query comes back empty and there
  // are no statistics.
  Json bad_macro = Call(Json::object(), "/validateQuery", body("SELECT $__timeGroup(ts)")).Body();
  EXPECT_EQ(bad_macro["isError"], true);
  EXPECT_TRUE(bad_macro["error"].get<std::string>().starts_with("Could not apply macros: ")) << bad_macro;
  EXPECT_EQ(bad_macro["query"], "");
  EXPECT_TRUE(bad_macro["statistics"].is_null());

  // The dry run rejects an unknown table; the answer still carries the expanded query text.
  Json rejected = Call(Json::object(), "/validateQuery", body("SELECT x FROM monitoring.nope")).Body();
  EXPECT_EQ(rejected["isValid"], false);
  EXPECT_EQ(rejected["isError"], true);
  EXPECT_NE(rejected["error"].get<std::string>().find("Not found: Table demo-proj:monitoring.nope"), std::string::npos);
  EXPECT_EQ(rejected["query"], "SELECT x FROM monitoring.nope");
}

// p2 comes from the allowed datasets and is appended after the six projects the search returns.
// The bare "d3" names no project, so it adds none.
TEST_F(EditorTest, RestrictedDataSourceWidensListsAndRefusesInValidation) {
  const Json restricted = Restricted("p2.d1, p2.d2, d3");
  Json projects = Call(restricted, "/projects", "{}").Body();
  ASSERT_TRUE(projects.is_array()) << projects;
  EXPECT_EQ(projects.back(), Json::parse(R"({"projectId":"p2","displayName":"p2"})"));
  EXPECT_EQ(projects.size(), 7u);  // six searched, d3 adds nothing

  // A project reachable only through the allowed datasets: no BigQuery call.
  Answer datasets = Call(restricted, "/datasets", R"({"project":"p2"})");
  // The datasets of p2 come straight from the allowed list, in its order, with no listing call.
  EXPECT_EQ(datasets.Body(), Json({"d1", "d2"}));
  EXPECT_EQ(server_->Count("bq.datasets.list"), 0u);
  // An accessible project is listed normally.
  EXPECT_EQ(Call(restricted, "/datasets", R"({"project":"demo-proj"})").Body(), Json({"monitoring", "samples"}));

  // This body has no location or range; the restricted check runs all the same.
  auto validate = [&](std::string sql) {
    Json b = {{"project", "demo-proj"}, {"query", {{"rawSql", std::move(sql)}}}};
    return Call(restricted, "/validateQuery", b.dump()).Body();
  };
  // p2.d2.t passes because p2.d2 is allowed. p2.d3.t is refused because only d2 is allowed in p2,
  // and the bare "d3" does not cover it.
  EXPECT_EQ(validate("SELECT n FROM p2.d2.t")["isValid"], true);
  Json refused = validate("SELECT n FROM p2.d3.t");
  EXPECT_EQ(refused["isValid"], false);
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["error"],
            "the query references table \"p2.d3.t\", which is outside the projects accessible to this data source and "
            "not in its additional allowed datasets");
  // Not even the result schema of what may not be read.
  EXPECT_TRUE(refused["statistics"].is_null());
  EXPECT_EQ(refused["query"], "SELECT n FROM p2.d3.t");
}

TEST_F(EditorTest, RestrictedQueriesRunOnlyOnAllowedTables) {
  // Keeps each BigQueryDatasource alive beside the connections made from it until the test ends.
  std::vector<std::shared_ptr<BigQueryDatasource>> sources;
  auto connect = [&](const Json& json_data) {
    // A changed setting is a new instance, so a new data source.
    auto ds = std::make_shared<BigQueryDatasource>();
    sources.push_back(ds);
    auto db =
        ds->Connect(Context::Background(), Settings(json_data), R"({"vantora-http-headers":{"X-Panel-Id":["9"]}})");
    EXPECT_TRUE(db) << db.error().str();
    return *db;
  };
  // Reads every row and returns the error from Close, so a refusal or failure at any stage reaches
  // the caller.
  auto run = [](const sql::DBPtr& db, std::string_view sql) -> Error {
    VBQ_ASSIGN_OR_RETURN(auto rows, db->QueryContext(Context::Background(), sql));
    while (rows->Next()) {
    }
    return rows->Close();
  };

  // Unrestricted: no dry run at all.
  ASSERT_TRUE(run(connect(Json::object()), "SELECT n FROM p2.d3.t").ok());
  EXPECT_EQ(DryRuns(), 0u);

  auto db = connect(Restricted("p2.d2"));
  ASSERT_TRUE(run(db, "SELECT n FROM p2.d2.t").ok());
  ASSERT_TRUE(run(db, "SELECT host FROM monitoring.metrics LIMIT 1").ok());
  // Each restricted query is dry run first, even monitoring.metrics in an accessible project: two
  // queries give two dry runs.
  EXPECT_EQ(DryRuns(), 2u);
  EXPECT_EQ(server_->Count("crm.projects.search"), 1u) << "the search is cached";
  auto dry = json::Parse(server_->Requests("bq.jobs.insert").at(0).body);
  EXPECT_EQ((*dry)["configuration"]["labels"]["x-panel-id"], "9") << "the dry run carries the request's labels";

  // A view and a wildcard of the allowed dataset: the dry run names the
  // view, or every table the wildcard matched.
  const Json n_schema = Json::parse(R"({"fields":[{"name":"n","type":"INTEGER"}]})");
  bq_->Script("SELECT n FROM p2.d2.v", {.schema = n_schema, .referenced = {{"p2", "d2", "v"}}});
  bq_->Script("SELECT n FROM `p2.d2.t_*`",
              {.schema = n_schema, .referenced = {{"p2", "d2", "t_2023"}, {"p2", "d2", "t_2024"}}});
  bq_->Script("SELECT n FROM `p2.d3.t_*`", {.schema = n_schema, .referenced = {{"p2", "d3", "t_1"}}});
  EXPECT_TRUE(run(db, "SELECT n FROM p2.d2.v").ok());
  EXPECT_TRUE(run(db, "SELECT n FROM `p2.d2.t_*`").ok());
  // The wildcard over p2.d3 matched t_1, and the refusal names that matched table rather than the
  // wildcard.
  EXPECT_NE(run(db, "SELECT n FROM `p2.d3.t_*`").str().find("\"p2.d3.t_1\", which is outside"), std::string::npos);

  // Clearing here makes the jobs.query count below cover only the queries that were refused.
  server_->ClearRequests();
  Error outside = run(db, "SELECT n FROM p2.d3.t");
  EXPECT_NE(outside.str().find("the query references table \"p2.d3.t\""), std::string::npos) << outside.str();
  // The refusal is reported as a downstream error.
  EXPECT_TRUE(model::IsDownstreamError(outside));
  EXPECT_TRUE(run(db, "CALL p2.d2.proc()").str().find("procedure calls are not supported") != std::string::npos);
  EXPECT_EQ(server_->Count("bq.jobs.query"), 0u) << "nothing refused reached BigQuery";

  // A dry run without query statistics: fail closed.
  server_->SetFault("bq.jobs.insert",
                    {.status = 200, .body = R"({"jobReference":{"projectId":"demo-proj"},"status":{"state":"DONE"}})"});
  Error unknown = run(db, "SELECT n FROM p2.d2.t");
  EXPECT_NE(unknown.str().find("could not determine the tables referenced by the query"), std::string::npos)
      << unknown.str();
  server_->ClearFaults();
  EXPECT_EQ(server_->Count("bq.jobs.query"), 0u);
}

TEST_F(EditorTest, ProjectSearchFailuresAndTheCache) {
  // The injected clock lets the test move time past the cache lifetime without waiting.
  BigQueryDatasource ds;
  auto now = std::chrono::steady_clock::now();
  ds.clock = [&] { return now; };
  auto db = ds.Connect(Context::Background(), Settings(Restricted("p2.d2")), std::nullopt);
  ASSERT_TRUE(db);
  auto run = [&](std::string_view sql) -> Error {
    VBQ_ASSIGN_OR_RETURN(auto rows, (*db)->QueryContext(Context::Background(), sql));
    while (rows->Next()) {
    }
    return rows->Close();
  };
  // The search fails: tables in the allowed datasets still run, others
  // are refused with both reasons.
  server_->SetFault("crm.projects.search", {.status = 403});
  // p2.d2.t needs no project search, since its dataset is allowed, so it still runs while the
  // search fails.
  EXPECT_TRUE(run("SELECT n FROM p2.d2.t").ok());
  Error both = run("SELECT n FROM p2.d3.t");
  EXPECT_NE(both.str().find("additional allowed datasets (could not list accessible projects: "), std::string::npos)
      << both.str();
  EXPECT_NE(both.str().find("injected fault 403"), std::string::npos) << both.str();
  server_->ClearFaults();

  // A failed search is not cached; a good one is, for five minutes.
  server_->ClearRequests();
  ASSERT_TRUE(run("SELECT host FROM monitoring.metrics LIMIT 1").ok());
  ASSERT_TRUE(run("SELECT host FROM monitoring.metrics LIMIT 1").ok());
  EXPECT_EQ(server_->Count("crm.projects.search"), 1u);
  // 301 seconds is past the 300-second lifetime, so the third run searches again and the count
  // reaches 2.
  now += std::chrono::seconds(301);
  ASSERT_TRUE(run("SELECT host FROM monitoring.metrics LIMIT 1").ok());
  EXPECT_EQ(server_->Count("crm.projects.search"), 2u);
}

TEST_F(EditorTest, ProjectsRouteSearchesEveryTimeAndConcurrently) {
  auto s = Settings(Restricted("p2.d2"));
  auto inst = Make(s);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads make three rounds each, so there are 12 /projects calls. Since that route
  // searches every time, at least 12 searches follow, and other calls may add more.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        // failures is atomic because all four threads update it at once.
        if (Call(*inst, s, "/projects", "{}").status != 200) ++failures;
        if (Call(*inst, s, "/datasets", R"({"project":"p2"})").status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GE(server_->Count("crm.projects.search"), 12u);
}

// A healthy check ends with exactly one project search. A 403 on that search gives an error status
// whose message starts with the [auth] category prefix, and json_details keeps the cause in
// verboseMessage.
TEST_F(EditorTest, HealthCheckEndsWithTheProjectSearch) {
  auto s = Settings();
  auto inst = Make(s);
  model::CheckHealthRequest req;
  req.plugin_context.data_source_instance_settings = s;
  auto ok = inst->CheckHealth(WithInstance(s), req);
  ASSERT_TRUE(ok) << ok.error().str();
  EXPECT_EQ(ok->status, model::HealthStatus::kOk) << ok->message;
  EXPECT_EQ(server_->Count("crm.projects.search"), 1u);

  server_->SetFault("crm.projects.search", {.status = 403});
  auto refused = inst->CheckHealth(WithInstance(s), req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, model::HealthStatus::kError);
  EXPECT_TRUE(refused->message.starts_with("[auth] Error connecting to resource manager: ")) << refused->message;
  auto details = json::Parse(refused->json_details);
  ASSERT_TRUE(details) << refused->json_details;
  EXPECT_NE((*details)["verboseMessage"].get<std::string>().find("injected fault 403"), std::string::npos);
}

// Unordered, every field is listed depth-first as a dotted path, parent before children. Orderable
// keeps only leaf fields of orderable types: it drops loc (GEOGRAPHY), the RECORD parents addr and
// addr.geo, and all of the repeated tags including tags.k.
TEST(ColumnsFromTableSchema, NestedNamesAndWhatCanBeOrdered) {
  auto field = [](std::string name, std::string type, std::vector<rest::FieldSchema> nested = {},
                  bool repeated = false) {
    rest::FieldSchema f;
    f.name = std::move(name);
    f.type = std::move(type);
    f.fields = std::move(nested);
    f.repeated = repeated;
    return f;
  };
  const rest::Schema schema = {
      field("id", "INTEGER"),
      field("loc", "GEOGRAPHY"),
      field("addr", "RECORD", {field("city", "STRING"), field("geo", "RECORD", {field("lat", "FLOAT")})}),
      field("tags", "RECORD", {field("k", "STRING")}, true),
  };
  EXPECT_EQ(ColumnsFromTableSchema(schema, false),
            (std::vector<std::string>{"id", "loc", "addr", "addr.city", "addr.geo", "addr.geo.lat", "tags", "tags.k"}));
  EXPECT_EQ(ColumnsFromTableSchema(schema, true), (std::vector<std::string>{"id", "addr.city", "addr.geo.lat"}));
}

}  // namespace
}  // namespace vbq::bigquery
