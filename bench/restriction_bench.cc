// What dataset restriction costs. (1) A restricted query against the same
// query unrestricted, both through a data source's database handle to the
// local endpoint in process: the restricted one makes one extra dry run
// (its project search is cached). (2) The cached project list of a data
// source (AccessibleProjects on a warm cache) against a plain
// unordered_map lookup under a mutex that copies the same list out.
// Medians of interleaved runs.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "bigquery/datasource.h"
#include "google_endpoint/bigquery_routes.h"
#include "googleauth/endpoints.h"
#include "googleauth/token_provider.h"
#include "httpclient/middleware.h"
#include "model/context_values.h"

namespace {

using namespace vbq;
using Clock = std::chrono::steady_clock;

constexpr int kQueries = 40;
constexpr int kLookups = 200'000;
constexpr int kRuns = 9;

model::DataSourceInstanceSettings Settings(bool restricted) {
  model::DataSourceInstanceSettings s;
  s.id = restricted ? 2 : 1;
  s.uid = restricted ? "restricted" : "open";
  json::Json j = {{"authenticationType", "gce"}, {"defaultProject", "demo-proj"}};
  if (restricted) {
    j["restrictToAccessibleDatasets"] = true;
    j["additionalAllowedDatasets"] = "partner.shared";
  }
  s.json_data = j.dump();
  return s;
}

template <typename Fn>
double Seconds(Fn fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  ::setenv("GCE_METADATA_HOST", "127.0.0.1:9", 1);
  google_endpoint::Config cfg;
  for (int i = 0; i < 6; ++i)
    cfg.projects.push_back({.project_id = i == 0 ? "demo-proj" : "proj-" + std::to_string(i)});
  google_endpoint::Server server(cfg);
  if (auto port = server.Start(); !port) {
    std::fprintf(stderr, "restriction_bench: %s\n", port.error().str().c_str());
    return 1;
  }
  auto bq = google_endpoint::RegisterBigQueryRoutes(server);
  if (!bq) return 1;
  googleauth::SetEndpointsForTesting(googleauth::AllAt(server.BaseUrl()));
  bigquery::BigQueryDatasource open_ds, restricted_ds;
  const log::Logger quiet(log::DefaultSink(), log::Level::kError);
  open_ds.logger = restricted_ds.logger = quiet;
  googleauth::SetLogger(quiet);
  httpclient::SetLogger(quiet);
  auto open_db = open_ds.Connect(Context::Background(), Settings(false), std::nullopt);
  auto restricted_db = restricted_ds.Connect(Context::Background(), Settings(true), std::nullopt);
  if (!open_db || !restricted_db) {
    std::fprintf(stderr, "restriction_bench: connect failed\n");
    return 1;
  }
  const std::string sql = "SELECT host, value FROM monitoring.metrics WHERE value > 100 LIMIT 20";
  auto run = [&](const sql::DBPtr& db) {
    for (int i = 0; i < kQueries; ++i) {
      auto rows = db->QueryContext(Context::Background(), sql);
      if (!rows) {
        std::fprintf(stderr, "restriction_bench: %s\n", rows.error().str().c_str());
        std::exit(1);
      }
      while ((*rows)->Next()) {
      }
      (void)(*rows)->Close();
    }
  };
  run(*open_db);
  run(*restricted_db);  // warms the project search cache
  std::vector<double> query_ratios;
  for (int r = 0; r < kRuns; ++r) {
    double open = Seconds([&] { run(*open_db); });
    double restricted = Seconds([&] { run(*restricted_db); });
    query_ratios.push_back(restricted / open);
  }

  // The cache hit path.
  const auto instance = Settings(true);
  auto settings = bigquery::LoadSettings(instance);
  if (!settings) return 1;
  auto warm = restricted_ds.AccessibleProjects(Context::Background(), instance, *settings);
  if (!warm) return 1;
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::string>> plain = {{instance.uid, *warm}};
  size_t sink = 0;
  std::vector<double> cache_ratios;
  for (int r = 0; r < kRuns; ++r) {
    double ours = Seconds([&] {
      for (int i = 0; i < kLookups; ++i) {
        sink += restricted_ds.AccessibleProjects(Context::Background(), instance, *settings)->size();
      }
    });
    double base = Seconds([&] {
      for (int i = 0; i < kLookups; ++i) {
        std::vector<std::string> copy;
        {
          std::lock_guard lock(mu);
          copy = plain.find(instance.uid)->second;
        }
        sink += copy.size();
      }
    });
    cache_ratios.push_back(ours / base);
  }
  std::printf("restriction: restricted query / unrestricted query (one extra dry run, local endpoint): %.2f\n",
              bench::Median(query_ratios));
  std::printf("restriction: cached accessible projects / plain map lookup and copy: %.2f (target <= 3)%s\n",
              bench::Median(cache_ratios), sink == 0 ? " [no lookups]" : "");
  return 0;
}
