// Our BigQuery client against the local Google-compatible endpoint: the two
// were written apart, each from the service's wire format.
#include <gtest/gtest.h>

#include "bigquery/rest/client.h"
#include "google_endpoint/bigquery_routes.h"
#include "google_endpoint/server.h"
#include "googleapi/errors.h"
#include "httpclient/client.h"

namespace vbq::bigquery::rest {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh endpoint with BigQuery routes for demo-proj, a bearer token for it, and a
// client aimed at its /bigquery/v2 path, so jobs and delays set in one test never reach another.
class AgainstEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    google_endpoint::Config cfg;
    cfg.project_id = "demo-proj";
    server_ = std::make_unique<google_endpoint::Server>(cfg);
    // The 4096-byte page setting is kept small so that the 3000-row synthetic result below needs
    // more than one page, which the pages > 1 check relies on.
    auto bq = google_endpoint::RegisterBigQueryRoutes(*server_, {.page_bytes = 4096});
    ASSERT_TRUE(bq) << bq.error().str();
    bq_ = *bq;
    ASSERT_TRUE(server_->Start());
    // The token lasts 3600s, far longer than any test, and goes out on every request through the
    // Authorization header set on the HTTP options.
    auto token = server_->IssueToken("test@demo-proj.iam.gserviceaccount.com", {}, 3600s);
    httpclient::Options o;
    o.header["Authorization"] = {"Bearer " + token.token};
    auto http = httpclient::New(o);
    ASSERT_TRUE(http);
    ClientOptions co;
    co.endpoint = server_->BaseUrl() + "/bigquery/v2";
    // Polling starts at 10ms, grows to at most 50ms, and each server wait is 100ms, so the 300ms
    // job delays used in the tests finish after a few polls.
    co.poll_backoff = 10ms;
    co.max_poll_backoff = 50ms;
    co.server_wait = 100ms;
    client_ = std::make_unique<Client>("demo-proj", *http, co);
  }

  std::unique_ptr<google_endpoint::Server> server_;
  // Kept so tests can read the jobs the service recorded and slow later jobs with SetJobDelay.
  std::shared_ptr<google_endpoint::BigQueryService> bq_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

// One 3000-row query has to come back whole across pages, and the job the service recorded must
// carry the location, labels and byte limit that were sent.
TEST_F(AgainstEndpoint, QueriesReadEveryPageAndCarryTheJobSettings) {
  auto r = client_->Query(ctx_, {.query = "SYNTHETIC 3000",
                                 .location = "EU",
                                 .labels = {{"x-dashboard-uid", "abc"}},
                                 .maximum_bytes_billed = 1 << 30});
  ASSERT_TRUE(r) << r.error().str();
  EXPECT_EQ(r->num_rows(), 3000u);
  EXPECT_GT(r->pages, 1);
  EXPECT_EQ(r->table.num_columns(), 6u);
  // The last row holds its own index, 2999, so rows from the final page arrived and are in order.
  EXPECT_EQ(r->At(2999, 0).int64(), 2999);

  // back() is the most recent job, the one the query above just ran.
  auto jobs = bq_->Jobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().location, "EU");
  EXPECT_EQ(jobs.back().labels.value("x-dashboard-uid", ""), "abc");
  EXPECT_EQ(jobs.back().configuration["query"]["useLegacySql"], false);
  // 1 << 30 is 1073741824, which the job configuration holds as a string. useLegacySql false is
  // checked although the request never set it.
  EXPECT_EQ(jobs.back().configuration["query"]["maximumBytesBilled"], "1073741824");

  // Sample data with a macro-shaped filter, after the job has waited.
  bq_->SetJobDelay(300ms);
  // With a 300ms job delay and a 100ms server wait, the client has to poll several times before
  // the rows are ready.
  auto sample = client_->Query(
      ctx_, {.query = "SELECT host, value FROM `demo-proj.monitoring.metrics` "
                      "WHERE ts >= TIMESTAMP('2024-01-01T00:00:00Z') AND host = 'web-1' ORDER BY ts LIMIT 5"});
  ASSERT_TRUE(sample) << sample.error().str();
  EXPECT_GT(sample->num_rows(), 0u);
  EXPECT_EQ(sample->At(0, 0).text(), "web-1");
}

TEST_F(AgainstEndpoint, DryRunsErrorsCancellationAndListing) {
  auto dry = client_->DryRun(ctx_, {.query = "SELECT host FROM `demo-proj.monitoring.metrics`"});
  ASSERT_TRUE(dry) << dry.error().str();
  EXPECT_EQ(dry->statistics.statement_type, "SELECT");
  ASSERT_EQ(dry->statistics.referenced_tables.size(), 1u);
  EXPECT_EQ(dry->statistics.referenced_tables[0].table_id, "metrics");

  auto bad = client_->Query(ctx_, {.query = "SELEC nonsense"});
  ASSERT_FALSE(bad);
  // As returns null unless the error is a GoogleAPIError, and the assertion stops the test before
  // api is used.
  const auto* api = As<googleapi::GoogleAPIError>(bad.error());
  ASSERT_NE(api, nullptr) << bad.error().str();
  EXPECT_EQ(api->code(), 400);
  ASSERT_FALSE(api->errors().empty());
  EXPECT_EQ(api->errors()[0].reason, "invalidQuery");

  // A query nobody waits for any more is cancelled on the service.
  bq_->SetJobDelay(5s);
  // The 300ms deadline is far shorter than the 5s job delay, so the query can only end by timing
  // out. cancel() releases the derived context once the call returns.
  auto [dctx, cancel] = WithTimeout(ctx_, 300ms);
  auto late = client_->Query(dctx, {.query = "SELECT 1 AS one"});
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kDeadlineExceeded)) << late.error().str();
  auto jobs = bq_->Jobs();
  ASSERT_FALSE(jobs.empty());
  // Once the client's context expired, the job it left running was marked cancelled on the
  // service.
  EXPECT_TRUE(jobs.back().cancelled);
  // Restores the default delay for the listing calls that follow.
  bq_->SetJobDelay(0ms);

  auto datasets = client_->ListDatasets(ctx_, "demo-proj");
  ASSERT_TRUE(datasets) << datasets.error().str();
  // The endpoint offers two datasets in demo-proj and two tables in monitoring. Its events table
  // requires a partition filter.
  EXPECT_EQ(datasets->size(), 2u);
  auto tables = client_->ListTables(ctx_, "demo-proj", "monitoring");
  ASSERT_TRUE(tables) << tables.error().str();
  EXPECT_EQ(tables->size(), 2u);
  auto meta = client_->GetTable(ctx_, {"demo-proj", "monitoring", "events"});
  ASSERT_TRUE(meta) << meta.error().str();
  EXPECT_TRUE(meta->require_partition_filter);
}

}  // namespace
}  // namespace vbq::bigquery::rest
