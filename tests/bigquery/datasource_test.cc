// Connecting: settings and connection arguments to database handles over
// BigQuery clients, against the local Google endpoint in process.
#include "bigquery/datasource.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/result.h"
#include "bigquery/errors.h"
#include "bigquery/ids.h"
#include "google_endpoint/bigquery_routes.h"
#include "googleauth/fixture.h"
#include "sql/query.h"
#include "httpclient/middleware.h"
#include "httpclient/url.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "sql/datasource.h"
#include "support/tsan_httplib.h"

namespace vbq::bigquery {
namespace {

using googleauth::testing::kEmail;
using googleauth::testing::Keys;
using googleauth::testing::kTarget;
using json::Json;

class ConnectTest : public googleauth::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    auto bq = google_endpoint::RegisterBigQueryRoutes(*server_);
    ASSERT_TRUE(bq) << bq.error().str();
    bq_ = *bq;
    ds_.logger = log::Logger(sink_, log::Level::kDebug);
    ds_.bqFactory = [this](const Context& ctx, const std::string& project, const BigQueryClientOptions& o) {
      ++clients_made_;
      {
        std::lock_guard lock(mu_);
        endpoints_.push_back(o.endpoint);
      }
      return NewBigQueryClient(ctx, project, o);
    };
  }

  model::DataSourceInstanceSettings Instance(Json json_data, bool with_key = true) const {
    model::DataSourceInstanceSettings s;
    s.id = 7;
    s.uid = "ds-1";
    s.name = "bq";
    Json defaults = {{"authenticationType", "jwt"},
                     {"clientEmail", kEmail},
                     {"defaultProject", "demo-proj"},
                     {"tokenUri", server_->TokenUrl()}};
    if (json_data.is_object()) defaults.update(json_data);
    s.json_data = defaults.dump();
    if (with_key) s.decrypted_secure_json_data["privateKey"] = Keys().private_pem;
    return s;
  }

  // A request context carrying the instance (the resource routes read it).
  static Context WithInstance(const model::DataSourceInstanceSettings& s, Context ctx = Context::Background()) {
    model::PluginContext pc;
    pc.plugin_id = "vantora-bigquery-datasource";
    pc.data_source_instance_settings = s;
    return model::WithPluginContext(ctx, std::move(pc));
  }

  // Runs one statement on the handle and reads every row.
  Error Run(const sql::DBPtr& db, const Context& ctx, std::string_view sql = "SELECT 1 AS n") {
    VBQ_ASSIGN_OR_RETURN(auto rows, db->QueryContext(ctx, sql));
    while (rows->Next()) {
    }
    return rows->Close();
  }

  std::vector<std::string> Endpoints() {
    std::lock_guard lock(mu_);
    return endpoints_;
  }

  std::shared_ptr<google_endpoint::BigQueryService> bq_;
  BigQueryDatasource ds_;
  std::atomic<int> clients_made_{0};
  std::mutex mu_;
  std::vector<std::string> endpoints_;
};

TEST_F(ConnectTest, SameKeyReusesTheOpenedHandleAndTheApiClient) {
  auto inst = Instance({});
  auto first = ds_.Connect(Context::Background(), inst, R"({"dataset":"monitoring"})");
  ASSERT_TRUE(first) << first.error().str();
  EXPECT_EQ(clients_made_, 1);

  // Nothing opened a driver connection yet: the handle is replaced, but the
  // existing client serves the new one.
  auto second = ds_.Connect(Context::Background(), inst, R"({"dataset":"samples"})");
  ASSERT_TRUE(second) << second.error().str();
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(clients_made_, 1);

  ASSERT_TRUE(Run(*second, Context::Background()).ok()) << "query on the second handle";
  auto third = ds_.Connect(Context::Background(), inst, R"({"dataset":"other","headers":{"X-Panel-Id":["9"]}})");
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());  // keeps the second one's dataset and headers
  EXPECT_TRUE(!sink_->Matching({"Reusing existing connection to BigQuery"}).empty());

  // Another location or project is another key and another client.
  auto eu = ds_.Connect(Context::Background(), inst, R"({"location":"EU"})");
  ASSERT_TRUE(eu);
  EXPECT_NE(eu->get(), third->get());
  EXPECT_EQ(clients_made_, 2);
  EXPECT_EQ(ds_.ConnectionCount(), 2u);

  // The editor's API client for the same place is cached under its own key.
  auto api = ds_.GetApi(WithInstance(inst), "demo-proj", "EU");
  ASSERT_TRUE(api) << api.error().str();
  EXPECT_EQ((*api)->Client->location(), "EU");
  auto again = ds_.GetApi(WithInstance(inst), "demo-proj", "EU");
  ASSERT_TRUE(again);
  EXPECT_EQ(api->get(), again->get());
  EXPECT_EQ(clients_made_, 3);
  EXPECT_TRUE(!sink_->Matching({"Reusing existing BigQuery API client"}).empty());
}

TEST_F(ConnectTest, ManyLocationsShareOneTokenAndKeepTheCachesBounded) {
  auto inst = Instance({});
  const Context ctx = WithInstance(inst);
  const int n = static_cast<int>(kMaxCachedClients) + 20;
  for (int i = 0; i < n; ++i) {
    auto db = ds_.Connect(ctx, inst, fmt::format(R"({{"location":"loc-{}"}})", i));
    ASSERT_TRUE(db) << db.error().str();
    auto api = ds_.GetApi(ctx, "demo-proj", fmt::format("api-{}", i));
    ASSERT_TRUE(api) << api.error().str();
    // Requests on a few of them: each client keeps a connection to the
    // endpoint open, and its server has few threads.
    if (i % 16 == 0) {
      ASSERT_TRUE((*api)->ListDatasets(ctx));
    }
  }
  EXPECT_LE(ds_.ConnectionCount(), kMaxCachedClients);
  EXPECT_LE(ds_.ApiClientCount(), kMaxCachedClients);
  EXPECT_EQ(server_->Count("token"), 1u) << "every client of the instance shares its token";
  // The most recent stays cached; the least recently used was dropped.
  const int made = clients_made_;
  ASSERT_TRUE(ds_.GetApi(ctx, "demo-proj", fmt::format("api-{}", n - 1)));
  EXPECT_EQ(clients_made_, made);
  ASSERT_TRUE(ds_.GetApi(ctx, "demo-proj", "api-0"));
  EXPECT_EQ(clients_made_, made + 1);
}

TEST_F(ConnectTest, LocationsAndProjectsAreCheckedBeforeAnyClient) {
  auto inst = Instance({});
  const Context ctx = WithInstance(inst);
  const std::string huge(100000, 'x');
  struct Case {
    std::string default_project;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"demo-proj", Json{{"location", huge}}.dump(), "invalid location of 100000 bytes"},
      {"demo-proj", R"({"location":"EU/../US"})", R"(invalid location "EU/../US")"},
      {"..", "{}", R"(invalid project id "..")"},
      {"a:b:c-", "{}", R"(invalid project id "a:b:c-")"},
  };
  for (const Case& c : cases) {
    auto db = ds_.Connect(ctx, Instance({{"defaultProject", c.default_project}}), c.args);
    ASSERT_FALSE(db) << c.args.substr(0, 40);
    EXPECT_NE(db.error().str().find(c.want), std::string::npos) << db.error().str().substr(0, 200);
    EXPECT_TRUE(model::IsDownstreamError(db.error()));
  }
  EXPECT_FALSE(ds_.GetApi(ctx, huge, "EU"));
  EXPECT_FALSE(ds_.GetApi(ctx, "demo-proj", huge));
  EXPECT_EQ(clients_made_, 0);
  EXPECT_EQ(server_->Count("token"), 0u);
}

TEST(CheckIds, LocationsAndProjectIds) {
  for (std::string_view ok : {"", "US", "eu", "us-central1", "northamerica-northeast1", "EU"}) {
    EXPECT_TRUE(CheckLocation(ok).ok()) << ok;
  }
  for (std::string_view bad : {"1us", "-us", "us central", "us/1", "us_1", "..", "\xc3\xa9u"}) {
    EXPECT_FALSE(CheckLocation(bad).ok()) << bad;
  }
  EXPECT_TRUE(CheckLocation(std::string(64, 'a')).ok());
  EXPECT_FALSE(CheckLocation(std::string(65, 'a')).ok());
  for (std::string_view ok : {"", "demo-proj", "bigquery-public-data", "example.com:p4", "google.com:my-proj-1", "p1"}) {
    EXPECT_TRUE(CheckProjectId(ok).ok()) << ok;
  }
  for (std::string_view bad : {".", "..", "Demo", "proj-", "1proj", "my_proj", "a/b", ":p4", "example.com:", ".com:p4",
                               "a:b:c", "p4 "}) {
    EXPECT_FALSE(CheckProjectId(bad).ok()) << bad;
  }
  EXPECT_TRUE(CheckProjectId(std::string(30, 'a')).ok());
  EXPECT_FALSE(CheckProjectId(std::string(31, 'a')).ok());
}

TEST_F(ConnectTest, OneHandleLabelsEachJobWithItsOwnRequestsHeaders) {
  auto inst = Instance({});
  auto args = [](int id) { return fmt::format(R"({{"vantora-http-headers":{{"X-Panel-Id":["{}"]}}}})", id); };
  auto request = [](int id) {
    return sql::WithQueryHeaders(Context::Background(), {{"X-Panel-Id", {std::to_string(id)}}});
  };
  auto first = ds_.Connect(request(1), inst, args(1));
  ASSERT_TRUE(first);
  ASSERT_TRUE(Run(*first, request(1)).ok());
  // Other headers, same key: the same handle, labelled by the request.
  auto second = ds_.Connect(request(2), inst, args(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  ASSERT_TRUE(Run(*second, request(2)).ok());
  ASSERT_TRUE(Run(*first, request(3)).ok());
  // Without request headers the handle's own apply.
  ASSERT_TRUE(Run(*first, Context::Background()).ok());
  std::vector<std::string> labels;
  for (const auto& job : bq_->Jobs()) labels.push_back(job.labels.value("x-panel-id", ""));
  EXPECT_EQ(labels, (std::vector<std::string>{"1", "2", "3", "1"}));
  EXPECT_EQ(ds_.ConnectionCount(), 1u);
  EXPECT_EQ(clients_made_, 1) << "one client serves every panel";
}

TEST_F(ConnectTest, ConcurrentConnectsAndQueriesOnOneKey) {
  auto inst = Instance({});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto db = ds_.Connect(Context::Background(), inst, std::nullopt);
        if (!db || !Run(*db, Context::Background()).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ds_.ConnectionCount(), 1u);
}

TEST_F(ConnectTest, FailuresCarryTheirCategory) {
  struct Case {
    std::string name;
    Json json_data;
    bool with_key;
    std::string want_prefix;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"wif without provider",
       {{"authenticationType", "workloadIdentityFederation"}},
       false,
       "[config] ",
       "workloadIdentityFederation requires workloadIdentityPoolProvider to be configured"},
      {"forwarded identity without pass-through",
       {{"authenticationType", "forwardOAuthIdentity"}},
       false,
       "[config] ",
       "auth type \"forwardOAuthIdentity\" does not use a token provider middleware"},
      {"jwt without key", {}, false, "[config] ", "datasource is missing authentication details"},
      {"service endpoint elsewhere",
       {{"serviceEndpoint", "https://bigquery.example.com/bigquery/v2"}},
       true,
       "[config] ",
       "serviceEndpoint \"https://bigquery.example.com/bigquery/v2\""},
      {"plain http to a Google host",
       {{"serviceEndpoint", "http://bigquery.googleapis.com"}},
       true,
       "[config] ",
       "Google access tokens are sent only over HTTPS"},
  };
  for (const auto& c : cases) {
    auto db = ds_.Connect(Context::Background(), Instance(c.json_data, c.with_key), std::nullopt);
    ASSERT_FALSE(db) << c.name;
    const std::string text(db.error().message());
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << c.name << ": " << text;
    EXPECT_NE(text.find(c.want_text), std::string::npos) << c.name << ": " << text;
    Seen(db.error());
  }
  // Nothing was stored and no Google service was asked.
  EXPECT_EQ(ds_.ConnectionCount(), 0u);
  EXPECT_EQ(server_->Requests().size(), 0u);
  EXPECT_EQ(sink_->Matching({"BigQuery connection failed"}).size(), cases.size());
}

TEST_F(ConnectTest, MachineCredentialsSupplyTheProject) {
  // No default project: the metadata server's project is used.
  auto db = ds_.Connect(Context::Background(), Instance({{"authenticationType", "gce"}, {"defaultProject", ""}}),
                        std::nullopt);
  ASSERT_TRUE(db) << db.error().str();
  ASSERT_TRUE(Run(*db, Context::Background()).ok());
  EXPECT_GE(server_->Count("metadata.project"), 1u);
  auto jobs = server_->Requests("bq.jobs.query");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].path, "/bigquery/v2/projects/demo-proj/queries");

  // A configured project makes no lookup.
  server_->ClearRequests();
  BigQueryDatasource other;
  auto db2 = other.Connect(Context::Background(), Instance({{"authenticationType", "gce"}}), std::nullopt);
  ASSERT_TRUE(db2);
  EXPECT_EQ(server_->Count("metadata.project"), 0u);
}

TEST_F(ConnectTest, MachineCredentialFailuresAreClassified) {
  struct Case {
    std::string name;
    google_endpoint::Fault fault;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"token refused", {.status = 403}, "[auth] "},
      {"server unavailable", {.status = 503}, "[server] "},
  };
  for (const auto& c : cases) {
    server_->SetFault("metadata.token", c.fault);
    BigQueryDatasource ds;
    auto db = ds.Connect(Context::Background(), Instance({{"authenticationType", "gce"}, {"defaultProject", ""}}),
                         std::nullopt);
    server_->ClearFaults();
    ASSERT_FALSE(db) << c.name;
    const std::string text(db.error().message());
    EXPECT_TRUE(text.starts_with(c.want_prefix + "Failed to retrieve default GCE project: ")) << c.name << ": " << text;
  }
  // Nothing listening where the metadata server should be: the token
  // fetch got no answer, which reads as a credentials problem.
  auto eps = googleauth::AllAt(server_->BaseUrl());
  eps.metadata = "http://127.0.0.1:9";
  eps.metadata_explicit = true;
  googleauth::SetEndpointsForTesting(eps);
  BigQueryDatasource ds;
  auto db = ds.Connect(Context::Background(), Instance({{"authenticationType", "gce"}, {"defaultProject", ""}}),
                       std::nullopt);
  ASSERT_FALSE(db);
  EXPECT_TRUE(std::string(db.error().message()).starts_with("[auth] Failed to retrieve default GCE project: "))
      << db.error().message();
}

TEST_F(ConnectTest, ImpersonationQueriesAsTheTarget) {
  auto db =
      ds_.Connect(Context::Background(),
                  Instance({{"usingImpersonation", true}, {"serviceAccountToImpersonate", kTarget}}), std::nullopt);
  ASSERT_TRUE(db) << db.error().str();
  ASSERT_TRUE(Run(*db, Context::Background()).ok());
  auto jobs = server_->Requests("bq.jobs.query");
  ASSERT_EQ(jobs.size(), 1u);
  const std::string bearer = jobs[0].Header("authorization");
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  EXPECT_EQ(IssuedTo(bearer.substr(7)), kTarget);
}

// Stands in for the host's forwarded headers, which reach outgoing requests
// as contextual middleware.
Context WithForwardedAuthorization(const Context& ctx, const std::string& token) {
  return httpclient::WithContextualMiddleware(
      ctx, {httpclient::NamedMiddleware(
               "forward-test",
               [token](const httpclient::Options& o, httpclient::RequestSender next) -> httpclient::RequestSender {
                 if (!o.forward_http_headers) return next;
                 return [token, next](httpclient::Request& req) {
                   httpclient::SetHeader(req.header, "Authorization", "Bearer " + token);
                   return next(req);
                 };
               })});
}

TEST_F(ConnectTest, PassThroughSendsOnlyTheUsersTokenUncompressed) {
  const std::string user_token = server_->IssueToken("user@example.com", {}, std::chrono::seconds(600)).token;
  auto inst = Instance({{"authenticationType", "forwardOAuthIdentity"}, {"oauthPassThru", true}}, false);
  const Context ctx = WithForwardedAuthorization(Context::Background(), user_token);
  auto db = ds_.Connect(ctx, inst, std::nullopt);
  ASSERT_TRUE(db) << db.error().str();
  ASSERT_TRUE(Run(*db, ctx).ok());
  auto jobs = server_->Requests("bq.jobs.query");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Header("authorization"), "Bearer " + user_token);
  EXPECT_EQ(jobs[0].Header("accept-encoding"), "identity");
  EXPECT_EQ(server_->Count("token"), 0u);  // the plugin fetched no token of its own

  // With a plugin token the forwarded headers are not applied at all.
  server_->ClearRequests();
  auto jwt = BigQueryDatasource().Connect(ctx, Instance({}), std::nullopt);
  ASSERT_TRUE(jwt);
  ASSERT_TRUE(Run(*jwt, ctx).ok());
  jobs = server_->Requests("bq.jobs.query");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].Header("authorization"), "Bearer " + user_token);
  EXPECT_EQ(IssuedTo(jobs[0].Header("authorization").substr(7)), kEmail);
}

// After the caller gave up, no job may start; one that may have started is
// named and cancelled.
TEST_F(ConnectTest, NoJobStartsAfterTheCallerGaveUp) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string route;  // delayed once; empty: none
    std::chrono::milliseconds job_delay;
    size_t want_jobs;  // created on the service, each cancelled
  };
  const std::vector<Case> cases = {
      {"during the token exchange", "token", 0ms, 0},
      {"while the request is on its way", "bq.jobs.query", 5000ms, 1},
      {"while the job runs", "", 5000ms, 1},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    const size_t before = bq_->Jobs().size();
    bq_->SetJobDelay(c.job_delay);
    if (!c.route.empty()) server_->SetFault(c.route, {.delay = 1200ms, .times = 1});
    BigQueryDatasource ds;  // a fresh token cache each time
    auto db = ds.Connect(Context::Background(), Instance({}), std::nullopt);
    ASSERT_TRUE(db) << c.name;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    Error err = Run(*db, ctx, "SELECT 1 AS n");
    cancel();
    EXPECT_TRUE(Is(err, kDeadlineExceeded)) << c.name << ": " << err.str();
    // Past the delayed answer, when a late start would have happened.
    std::this_thread::sleep_for(1500ms);
    auto jobs = bq_->Jobs();
    ASSERT_EQ(jobs.size() - before, c.want_jobs) << c.name;
    for (size_t i = before; i < jobs.size(); ++i) EXPECT_TRUE(jobs[i].cancelled) << c.name;
    server_->ClearFaults();
  }
  bq_->SetJobDelay(0ms);
  server_->ClearRequests();
  // An already expired context sends nothing at all.
  auto [done, cancel] = WithTimeout(Context::Background(), 0ms);
  cancel();
  auto db = ds_.Connect(Context::Background(), Instance({}), std::nullopt);
  ASSERT_TRUE(db);
  EXPECT_FALSE(Run(*db, done).ok());
  EXPECT_EQ(server_->Count("bq.jobs.query"), 0u);
}

TEST_F(ConnectTest, CustomServiceEndpointServesConnectAndApi) {
  // The environment points BigQuery at the local endpoint, so its origin is
  // allowed; a bare origin gets the REST path.
  auto inst = Instance({{"serviceEndpoint", server_->BaseUrl()}});
  auto db = ds_.Connect(Context::Background(), inst, std::nullopt);
  ASSERT_TRUE(db) << db.error().str();
  ASSERT_TRUE(Run(*db, Context::Background()).ok());
  auto api = ds_.GetApi(WithInstance(inst), "demo-proj", "US");
  ASSERT_TRUE(api) << api.error().str();
  EXPECT_EQ(Endpoints(),
            (std::vector<std::string>{server_->BaseUrl() + "/bigquery/v2", server_->BaseUrl() + "/bigquery/v2"}));
  EXPECT_TRUE(!sink_->Matching({"Using custom service endpoint URL"}).empty());
}

TEST(ServiceEndpointURL, OnlyGoogleHostsOverHttpsOrTheConfiguredOrigin) {
  googleauth::SetEndpointsForTesting(googleauth::AllAt("http://127.0.0.1:8086"));
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://bigquery.googleapis.com/bigquery/v2/", "https://bigquery.googleapis.com/bigquery/v2"},
      {"https://bigquery.googleapis.com", "https://bigquery.googleapis.com/bigquery/v2"},
      {"https://bigquery-vpc.p.googleapis.com/bigquery/v2", "https://bigquery-vpc.p.googleapis.com/bigquery/v2"},
      {"HTTPS://BigQuery.GoogleAPIs.com/bigquery/v2", "HTTPS://BigQuery.GoogleAPIs.com/bigquery/v2"},
      {"http://127.0.0.1:8086", "http://127.0.0.1:8086/bigquery/v2"},
      {"http://bigquery.googleapis.com/bigquery/v2", ""},
      {"https://googleapis.com.evil.example/bigquery/v2", ""},
      {"https://evilgoogleapis.com/bigquery/v2", ""},
      {"https://user@bigquery.googleapis.com/bigquery/v2", ""},
      {"http://127.0.0.1:8087", ""},
      {"https://127.0.0.1:8086", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto got = ServiceEndpointURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in << " → " << *got;
      EXPECT_TRUE(Is(got.error(), kErrServiceEndpointNotAllowed)) << c.in;
      EXPECT_EQ(CategorizeConnectionError(got.error()), "config") << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // A password in the URL is never repeated.
  for (const char* in :
       {"https://u:secret-pw@bigquery.googleapis.com/bigquery/v2", "http://:secret-pw@127.0.0.1:8086"}) {
    auto got = ServiceEndpointURL(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(std::string(got.error().message()).find("secret-pw"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(httpclient::RedactedURL("https://u:secret-pw@bigquery.googleapis.com/x"),
            "https://bigquery.googleapis.com/x");
  googleauth::SetEndpointsForTesting(std::nullopt);
}

// Whoever runs the host may name further token recipients; plain HTTP
// stays on loopback whatever the list says.
TEST(ServiceEndpointURL, HostsOfTheAllowList) {
  googleauth::SetEndpointsForTesting(googleauth::AllAt("http://127.0.0.1:8086"));
  const std::string list = " bq-proxy.corp.example , *.private.example:8443,https://exact.example/, http://127.0.0.1:9000, "
                           "*.*.bad, evil.example/x, plain.example";
  struct Case {
    std::string in;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://bq-proxy.corp.example/bigquery/v2", true},
      {"https://BQ-PROXY.corp.example:444", true},
      {"https://x.bq-proxy.corp.example", false},
      {"https://a.private.example:8443", true},
      {"https://a.b.private.example:8443", true},
      {"https://private.example:8443", false},
      {"https://a.private.example", false},
      {"https://exact.example", true},
      {"https://evil.example", false},
      {"http://plain.example", false},
      {"http://127.0.0.1:9000", true},
      {"http://127.0.0.1:9001", false},
      {"https://anything.bad", false},
  };
  for (const auto& c : cases) {
    auto got = ServiceEndpointURL(c.in, list);
    EXPECT_EQ(got.ok(), c.allowed) << c.in;
    if (!got) {
      EXPECT_NE(std::string(got.error().message()).find("VBQ_ALLOWED_SERVICE_ENDPOINTS"), std::string::npos)
          << got.error().message();
    }
  }
  EXPECT_FALSE(ServiceEndpointURL("https://bq-proxy.corp.example", ""));
  googleauth::SetEndpointsForTesting(std::nullopt);
}

TEST(NewDatasource, ServesEditorRoutesAndRefusesRedefinition) {
  model::DataSourceInstanceSettings s;
  s.uid = "ds-2";
  s.json_data = R"({"authenticationType":"jwt"})";
  auto instance = NewDatasource(Context::Background(), s);
  ASSERT_TRUE(instance) << instance.error().str();
  auto* sql_ds = dynamic_cast<sql::SQLInstance*>(instance->get());
  ASSERT_NE(sql_ds, nullptr);
  const sql::DriverSettings ds = sql_ds->GetDriverSettings();
  ASSERT_TRUE(ds.fill_mode);
  EXPECT_EQ(ds.fill_mode->mode, frame::FillMode::kNull);
  EXPECT_TRUE(ds.forward_headers);
  EXPECT_EQ(ds.retries, 0);
  (*instance)->Dispose();
}

}  // namespace
}  // namespace vbq::bigquery
