// What dataset restriction costs. (1) A restricted query against the same
// query unrestricted, both through a data source's database handle to the
// local endpoint in process: the restricted one makes one extra dry run
// (its project search is cached). (2) The cached project list of a data
// source (AccessibleProjects on a warm cache) against a plain
// unordered_map lookup under a mutex that copies the same list out.
// (3) A restricted query of 10 KB of SQL with the whole check (dry-run
// statistics, then the statement text through the SQL lexer) against the
// same query on the same client with a check that stops after the dry
// run's statistics, as the restriction did before it read the text: the
// ratio is what reading the text adds to a restricted query. Medians of
// interleaved runs.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "bigquery/datasource.h"
#include "bigquery/driver.h"
#include "bigquery/restriction.h"
#include "bigquery/sql_lexer.h"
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
  // (3) 10 KB of SQL: conditions, strings, comments and backquoted names.
  std::string big = "SELECT host, value FROM `demo-proj.monitoring.metrics` WHERE value > 100";
  for (int i = 0; big.size() < 10 * 1024; ++i) {
    big += fmt::format("\n  AND (metric <> 'metric-{0}' OR value > {0}.5) /* note {0} */ -- line {0}", i);
  }
  big += "\nORDER BY value LIMIT 20";
  model::PluginContext pc;
  pc.data_source_instance_settings = instance;
  const Context editor_ctx = model::WithPluginContext(Context::Background(), pc);
  auto api = restricted_ds.GetApi(editor_ctx, "demo-proj", "");
  if (!api) return 1;
  auto client = (*api)->Client;
  bigquery::ConnectionSettings cs = bigquery::GetConnectionSettings(*settings, nullptr);
  cs.accessible_projects = [&](const Context& c) { return restricted_ds.AccessibleProjects(c, instance, *settings); };
  auto whole = bigquery::Open(cs, client, {.logger = quiet});
  // The check as it stood before: the dry run's statistics only.
  bigquery::DriverOptions before_options{.logger = quiet};
  before_options.dataset_check = [&](const Context& c, std::string_view text) -> Error {
    bigquery::rest::QueryConfig q;
    q.query = std::string(text);
    auto job = client->DryRun(c, q);
    if (!job) return job.error();
    auto projects = cs.accessible_projects(c);
    return bigquery::CheckAllowedDatasets(bigquery::QueryStatisticsOf(*job), *projects,
                                          cs.additional_allowed_datasets, cs.project);
  };
  auto statistics_only = bigquery::Open(cs, client, before_options);
  if (!whole || !statistics_only) return 1;
  auto run_big = [&](const sql::DBPtr& db) {
    for (int i = 0; i < kQueries; ++i) {
      auto rows = db->QueryContext(Context::Background(), big);
      if (!rows) {
        std::fprintf(stderr, "restriction_bench: %s\n", rows.error().str().c_str());
        std::exit(1);
      }
      while ((*rows)->Next()) {
      }
      (void)(*rows)->Close();
    }
  };
  run_big(whole->db);
  run_big(statistics_only->db);
  std::vector<double> text_ratios;
  // A small difference under the endpoint's noise: more runs.
  for (int r = 0; r < 3 * kRuns; ++r) {
    double before = Seconds([&] { run_big(statistics_only->db); });
    double now = Seconds([&] { run_big(whole->db); });
    text_ratios.push_back(now / before);
  }
  // The text check alone, per query.
  const auto projects = restricted_ds.AccessibleProjects(Context::Background(), instance, *settings);
  constexpr int kTextChecks = 2000;
  double text_alone = Seconds([&] {
    for (int i = 0; i < kTextChecks; ++i) {
      sink += bigquery::CheckStatementText(big, "demo-proj", *projects, cs.additional_allowed_datasets, cs.project)
                  .ok();
    }
  });

  double lex_alone = Seconds([&] {
    for (int i = 0; i < kTextChecks; ++i) sink += bigquery::sqllex::Lex(big)->size();
  });
  std::printf("restriction: restricted query / unrestricted query (one extra dry run, local endpoint): %.2f\n",
              bench::Median(query_ratios));
  std::printf("restriction: cached accessible projects / plain map lookup and copy: %.2f (target <= 3)%s\n",
              bench::Median(cache_ratios), sink == 0 ? " [no lookups]" : "");
  std::printf(
      "restriction: restricted query of %zu bytes of SQL, whole check / statistics-only check: %.3f (target <= "
      "1.05); the text check alone: %.1f us per query, of which lexing %.1f us\n",
      big.size(), bench::Median(text_ratios), text_alone / kTextChecks * 1e6, lex_alone / kTextChecks * 1e6);
  return 0;
}
