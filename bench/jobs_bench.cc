// What the job flow costs and saves, against the local endpoint in process.
// (1) A small query through the framework's DBQuery (frames and their meta)
// with job statistics, job sharing and the job limit on, divided by the
// same with all three off, query by query in turn; the median of runs. (2) Twenty
// identical panels at once on a data source that shares jobs: the jobs
// started, and their wall time divided by one panel's alone (the endpoint's
// jobs take 200 ms, so sharing shows).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bigquery/driver.h"
#include "google_endpoint/bigquery_routes.h"
#include "local_endpoint.h"
#include "sql/db_query.h"

namespace {

using namespace vbq;
using Clock = std::chrono::steady_clock;

constexpr int kQueries = 40;
constexpr int kRuns = 15;
constexpr int kPanels = 20;

template <typename Fn>
double Seconds(Fn fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  google_endpoint::Server server(google_endpoint::Config{});
  if (auto port = server.Start(); !port) {
    std::fprintf(stderr, "jobs_bench: %s\n", port.error().str().c_str());
    return 1;
  }
  auto bq = google_endpoint::RegisterBigQueryRoutes(server);
  if (!bq) return 1;
  auto token = bench::MetadataToken(server.BaseUrl());
  if (!token) return 1;
  httpclient::Options ho;
  ho.header["Authorization"] = {"Bearer " + *token};
  auto http = httpclient::New(ho);
  if (!http) return 1;
  auto client = std::make_shared<bigquery::rest::Client>("demo-proj", *http,
                                               bigquery::rest::ClientOptions{.endpoint = server.BaseUrl() + "/bigquery/v2"});
  const log::Logger quiet(log::DefaultSink(), log::Level::kError);
  bigquery::ConnectionSettings cs;
  cs.project = "demo-proj";
  auto on = bigquery::Open(cs, client,
                           {.logger = quiet,
                            .jobs = std::make_shared<bigquery::JobCoordinator>(bigquery::JobLimits{}),
                            .job_stats = true});
  auto off = bigquery::Open(cs, client, {.logger = quiet, .jobs = nullptr, .job_stats = false});
  if (!on || !off) return 1;
  model::DataSourceInstanceSettings instance;
  instance.name = "bench";
  instance.type = "vantora-bigquery-datasource";
  const std::vector<frame::Converter> converters;
  sql::Query q;
  q.ref_id = "A";
  q.format = sql::FormatQueryOption::kTable;
  q.raw_sql = "SELECT host, value FROM monitoring.metrics WHERE value > 100 LIMIT 20";
  auto run = [&](const sql::DBPtr& db, int n) {
    sql::DBQuery dbq(db, &converters, std::nullopt, -1, instance, quiet);
    for (int i = 0; i < n; ++i) {
      auto res = dbq.Run(Context::Background(), q, nullptr);
      if (!res.err.ok()) {
        std::fprintf(stderr, "jobs_bench: %s\n", res.err.str().c_str());
        std::exit(1);
      }
    }
  };
  run(on->db, 5);
  run(off->db, 5);
  // Query by query in turn, so that the load of a shared machine falls on
  // both alike.
  std::vector<double> ratios;
  for (int r = 0; r < kRuns; ++r) {
    double with = 0, without = 0;
    for (int i = 0; i < kQueries; ++i) {
      with += Seconds([&] { run(on->db, 1); });
      without += Seconds([&] { run(off->db, 1); });
    }
    ratios.push_back(with / without);
  }

  // Identical panels, each its own caller, as browsers showing one dashboard.
  (*bq)->SetJobDelay(std::chrono::milliseconds(200));
  std::vector<double> walls;
  size_t jobs_per_round = 0;
  for (int r = 0; r < 5; ++r) {
    q.raw_sql = "SELECT host, value FROM monitoring.metrics WHERE value > " + std::to_string(r);
    const double one = Seconds([&] { run(on->db, 1); });
    const size_t before = (*bq)->Jobs().size();
    const double many = Seconds([&] {
      std::vector<std::thread> panels;
      for (int p = 0; p < kPanels; ++p) panels.emplace_back([&] { run(on->db, 1); });
      for (auto& t : panels) t.join();
    });
    jobs_per_round = std::max(jobs_per_round, (*bq)->Jobs().size() - before);
    walls.push_back(many / one);
  }
  std::printf("jobs: small query with job stats, sharing and limit / all three off: %.3f (target <= 1.05)\n",
              bench::Median(ratios));
  std::printf("jobs: %d identical concurrent panels: jobs started %zu (target 1), wall time / one panel's %.2f "
              "(target <= 1.2)\n",
              kPanels, jobs_per_round, bench::Median(walls));
  return 0;
}
