// Google-side faults against the data source as the host drives it: one
// QueryData request with a faulted query and a healthy sibling, against the
// local endpoint's fault injection in process. Whatever goes wrong, the
// faulted query ends in a clear downstream error or in its complete result,
// never in a short one; the sibling is untouched; and the data source
// answers the next request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "bigquery/datasource.h"
#include "google_endpoint/bigquery_routes.h"
#include "googleauth/fixture.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "support/tsan_httplib.h"

namespace vbq::bigquery {
namespace {

using namespace std::chrono_literals;
using google_endpoint::Fault;
using googleauth::testing::kEmail;
using googleauth::testing::Keys;
using json::Json;

// Many result pages: the first from jobs.query, the rest from
// getQueryResults, which the sibling never calls.
constexpr char kBig[] = "SYNTHETIC 2000";
constexpr size_t kBigRows = 2000;
constexpr char kSibling[] = "SELECT n FROM healthy.sibling";
constexpr size_t kSiblingRows = 3;

// n rows of one INTEGER column.
google_endpoint::ScriptedResponse IntResult(size_t n) {
  google_endpoint::ScriptedResponse r;
  r.schema = Json::parse(R"({"fields":[{"name":"n","type":"INTEGER","mode":"NULLABLE"}]})");
  for (size_t i = 0; i < n; ++i) r.rows.push_back({{"f", Json::array({{{"v", std::to_string(i)}}})}});
  return r;
}

model::DataQuery Query(std::string ref, std::string sql) {
  model::DataQuery q;
  q.ref_id = std::move(ref);
  q.interval = 60s;
  q.max_data_points = 1000;
  q.time_range.from = model::TimePoint(std::chrono::seconds(1704067200));
  q.time_range.to = model::TimePoint(std::chrono::seconds(1704078000));
  q.json = Json{{"rawSql", std::move(sql)}, {"format", 1}}.dump();
  return q;
}

class FaultTest : public googleauth::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // Small pages so that kBig needs dozens of them.
    auto bq = google_endpoint::RegisterBigQueryRoutes(*server_, {.page_bytes = 8u << 10});
    ASSERT_TRUE(bq) << bq.error().str();
    bq_ = *bq;
    bq_->Script(kSibling, IntResult(kSiblingRows));
    instance_ = Make(Settings("ds-faults", 7));
  }

  void TearDown() override {
    if (instance_) instance_->Dispose();
    EndpointTest::TearDown();
  }

  model::DataSourceInstanceSettings Settings(std::string uid, int64_t id) const {
    model::DataSourceInstanceSettings s;
    s.id = id;
    s.uid = std::move(uid);
    s.name = "bq";
    s.updated = model::FromEpochMillis(1'700'000'000'000);
    s.json_data = Json{{"authenticationType", "jwt"},
                       {"clientEmail", kEmail},
                       {"defaultProject", "demo-proj"},
                       {"tokenUri", server_->TokenUrl()}}
                      .dump();
    s.decrypted_secure_json_data["privateKey"] = Keys().private_pem;
    return s;
  }

  static Context WithInstance(const model::DataSourceInstanceSettings& s, Context ctx = Context::Background()) {
    model::PluginContext pc;
    pc.plugin_id = "vantora-bigquery-datasource";
    pc.data_source_instance_settings = s;
    return model::WithPluginContext(ctx, std::move(pc));
  }

  // An instance as the instance manager makes it.
  std::shared_ptr<instance::Instance> Make(const model::DataSourceInstanceSettings& s) {
    settings_ = s;
    auto inst = NewDatasource(WithInstance(s), s);
    EXPECT_TRUE(inst) << inst.error().str();
    return inst ? *inst : nullptr;
  }

  model::QueryDataResponse Run(instance::Instance& inst, std::vector<model::DataQuery> queries,
                               Context ctx = Context::Background()) {
    model::QueryDataRequest req;
    req.plugin_context.plugin_id = "vantora-bigquery-datasource";
    req.plugin_context.data_source_instance_settings = settings_;
    req.queries = std::move(queries);
    auto resp = inst.QueryData(WithInstance(settings_, ctx), req);
    EXPECT_TRUE(resp) << resp.error().str();
    return resp ? std::move(*resp) : model::QueryDataResponse{};
  }

  // The query's complete result: no error and exactly want rows.
  void ExpectRows(const model::QueryDataResponse& resp, const std::string& ref, size_t want) {
    auto it = resp.responses.find(ref);
    ASSERT_NE(it, resp.responses.end()) << "no response for " << ref;
    const model::DataResponse& r = it->second;
    if (!r.error.ok()) Seen(r.error);
    ASSERT_TRUE(r.error.ok()) << ref << " failed: " << r.error.str();
    ASSERT_EQ(r.frames.size(), 1u) << ref;
    EXPECT_EQ(r.frames[0]->Rows(), want) << ref << ": a short result reported as success";
  }

  // The query's clear downstream error, with no rows beside it; returns
  // its text.
  std::string ExpectDownstreamError(const model::QueryDataResponse& resp, const std::string& ref) {
    auto it = resp.responses.find(ref);
    if (it == resp.responses.end()) {
      ADD_FAILURE() << "no response for " << ref;
      return "";
    }
    const model::DataResponse& r = it->second;
    EXPECT_FALSE(r.error.ok()) << ref << " succeeded with " << (r.frames.empty() ? 0 : r.frames[0]->Rows()) << " rows";
    if (r.error.ok()) return "";
    EXPECT_TRUE(model::IsDownstreamError(r.error)) << ref << ": " << r.error.str();
    EXPECT_EQ(r.error_source, model::kSourceDownstream) << ref << ": " << r.error.str();
    for (const auto& f : r.frames) EXPECT_EQ(f->Rows(), 0u) << ref << ": rows beside the error";
    Seen(r.error);  // for the fixture's secret check
    return r.error.str();
  }

  // The next request after the faults are gone: both queries whole.
  void ExpectHealthy(instance::Instance& inst) {
    server_->ClearFaults();
    auto resp = Run(inst, {Query("A", kBig), Query("B", kSibling)});
    ExpectRows(resp, "A", kBigRows);
    ExpectRows(resp, "B", kSiblingRows);
  }

  std::shared_ptr<google_endpoint::BigQueryService> bq_;
  std::shared_ptr<instance::Instance> instance_;
  model::DataSourceInstanceSettings settings_;
};

// Faults that only the faulted query meets: on jobs.query they match its
// text, and only kBig reads later pages (getQueryResults) at all.
const std::string kQuery = "bq.jobs.query", kPage = "bq.jobs.getQueryResults";

TEST_F(FaultTest, FaultedQueryFailsClearlyOrCompletesAndItsSiblingIsUntouched) {
  const std::string truncated = R"({"kind":"bigquery#getQueryResultsResponse","jobComplete":true,"rows":[{"f":[{"v")";
  struct Case {
    std::string name;
    std::string route;
    Fault fault;
    bool fails;             // false: retried to the complete result
    std::string want_text;  // in the error's text
  };
  const std::vector<Case> cases = {
      {"jobs.query 503 once", kQuery, {.status = 503, .times = 1, .match = kBig}, false, ""},
      {"jobs.query 429 once", kQuery, {.status = 429, .times = 1, .match = kBig}, false, ""},
      {"jobs.query 500 always", kQuery, {.status = 500, .match = kBig}, true, "injected fault 500"},
      {"jobs.query 429 always", kQuery, {.status = 429, .match = kBig}, true, "injected fault 429"},
      {"jobs.query dropped once", kQuery, {.drop = true, .times = 1, .match = kBig}, false, ""},
      {"jobs.query dropped always", kQuery, {.drop = true, .match = kBig}, true, "unexpected EOF"},
      {"jobs.query garbage", kQuery, {.status = 200, .body = "<html>upstream hiccup</html>", .match = kBig}, true, ""},
      {"later page 503 once", kPage, {.status = 503, .times = 1}, false, ""},
      {"later page 429 once", kPage, {.status = 429, .times = 1}, false, ""},
      {"later page 502 always", kPage, {.status = 502}, true, "injected fault 502"},
      {"later page 429 always", kPage, {.status = 429}, true, "injected fault 429"},
      {"later page dropped once", kPage, {.drop = true, .times = 1}, false, ""},
      {"later page dropped always", kPage, {.drop = true}, true, "unexpected EOF"},
      {"later page truncated", kPage, {.status = 200, .body = truncated}, true, ""},
      {"later page garbage", kPage, {.status = 200, .body = "\x01\xffnot json at all"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearRequests();
    server_->SetFault(c.route, c.fault);
    auto resp = Run(*instance_, {Query("F", kBig), Query("S", kSibling)});
    if (c.fails) {
      std::string text = ExpectDownstreamError(resp, "F");
      EXPECT_NE(text.find(c.want_text), std::string::npos) << text;
    } else {
      ExpectRows(resp, "F", kBigRows);
    }
    ExpectRows(resp, "S", kSiblingRows);
    // The fault was met, and a passing one was asked again.
    size_t met = 0;
    for (const auto& r : server_->Requests(c.route)) met += c.fault.match.empty() || r.body.find(kBig) != r.body.npos;
    EXPECT_GE(met, c.fails ? 1u : 2u);
    ExpectHealthy(*instance_);
  }
}

// A service that promises more rows than it delivers, or fewer: the
// mismatch is an error, never the rows that did come.
TEST_F(FaultTest, LyingTotalRowsIsAnErrorNotAShortResult) {
  struct Case {
    std::string name;
    size_t rows;
    int64_t reported;
    std::string want;  // empty: the count read against the count reported
  };
  const std::vector<Case> cases = {
      {"more promised, one page", 3, 5, ""},
      {"fewer promised, one page", 3, 1, ""},
      {"more promised, many pages", 1500, 1600, ""},
      // Stopped on the page that passes the count, not read to the end.
      {"fewer promised, many pages", 1500, 1000, "the service sent more than the 1000 result rows it reported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = "SELECT n FROM lies.r" + std::to_string(c.rows) + "_" + std::to_string(c.reported);
    auto scripted = IntResult(c.rows);
    scripted.total_rows = c.reported;
    bq_->Script(sql, scripted);
    server_->ClearRequests();
    auto resp = Run(*instance_, {Query("F", sql), Query("S", kSibling)});
    std::string text = ExpectDownstreamError(resp, "F");
    const std::string want =
        c.want.empty() ? fmt::format("read {} result rows, the service reported {}", c.rows, c.reported) : c.want;
    EXPECT_NE(text.find(want), std::string::npos) << text;
    ExpectRows(resp, "S", kSiblingRows);
    if (c.rows > 1000) {
      EXPECT_GE(server_->Count(kPage), 1u) << "the lie spans pages";
    }
  }
  ExpectHealthy(*instance_);
}

// A result page that answers after the request's time limit: the query
// fails with the deadline when it passes, and its sibling, done in time,
// keeps its result.
TEST_F(FaultTest, PageAnsweringPastTheDeadlineFailsAlone) {
  server_->SetFault(kPage, {.delay = 5s, .times = 1});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  const auto start = std::chrono::steady_clock::now();
  auto resp = Run(*instance_, {Query("F", kBig), Query("S", kSibling)}, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  std::string text = ExpectDownstreamError(resp, "F");
  EXPECT_NE(text.find("deadline"), std::string::npos) << text;
  ExpectRows(resp, "S", kSiblingRows);
  EXPECT_LT(took, 3500ms) << "the slow answer was waited out";
  ExpectHealthy(*instance_);
}

// A job still running when the request's time limit passes: the caller
// gets its answer at the limit and the job is cancelled rather than left
// to run (nobody will read it).
TEST_F(FaultTest, JobRunningPastTheDeadlineIsCancelledPromptly) {
  constexpr char kSlowJob[] = "SELECT n FROM slow.job";
  auto slow = IntResult(4);
  slow.delay = 6s;
  bq_->Script(kSlowJob, slow);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  const auto start = std::chrono::steady_clock::now();
  auto resp = Run(*instance_, {Query("F", kSlowJob), Query("S", kSibling)}, ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ExpectDownstreamError(resp, "F");
  ExpectRows(resp, "S", kSiblingRows);
  bool cancelled = false;
  for (int i = 0; i < 100 && !cancelled; ++i) {
    for (const auto& j : bq_->Jobs()) cancelled |= j.query == kSlowJob && j.cancelled;
    if (!cancelled) std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(took, 3500ms) << "the caller's time limit was not kept";
  EXPECT_TRUE(cancelled) << "the job nobody will read ran on";
  ExpectHealthy(*instance_);
}

// The token endpoint serves the data source's credentials, which all its
// queries share: passing trouble is asked again and both queries complete;
// when no token can be had every query of the request fails (no sibling
// can be spared) and nothing goes to BigQuery. Either way the next request
// fetches afresh.
TEST_F(FaultTest, TokenEndpointFaults) {
  struct Case {
    std::string name;
    Fault fault;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"503 once", {.status = 503, .times = 1}, false},
      {"429 once", {.status = 429, .times = 1}, false},
      {"503 always", {.status = 503}, true},
      {"429 always", {.status = 429}, true},
      {"dropped always", {.drop = true}, true},
      {"garbage", {.status = 200, .body = "{\"access_token\":"}, true},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance: no token cached from an earlier case.
    auto inst = Make(Settings("ds-token-" + std::to_string(id), id));
    ++id;
    server_->ClearRequests();
    server_->SetFault("token", c.fault);
    auto resp = Run(*inst, {Query("F", kBig), Query("S", kSibling)});
    if (c.fails) {
      for (const char* ref : {"F", "S"}) {
        std::string text = ExpectDownstreamError(resp, ref);
        EXPECT_NE(text.find("failed to retrieve google access token"), std::string::npos) << text;
      }
      EXPECT_EQ(server_->Count(kQuery), 0u) << "a query went out without a token";
    } else {
      ExpectRows(resp, "F", kBigRows);
      ExpectRows(resp, "S", kSiblingRows);
      EXPECT_GE(server_->Count("token"), 2u);
    }
    ExpectHealthy(*inst);
    inst->Dispose();
  }
}

}  // namespace
}  // namespace vbq::bigquery
