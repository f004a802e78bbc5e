// Macro expansion cost, relative to copying the same text: a typical 2 KB
// dashboard query with 6 macros (time filter, grouping, bounds, interval)
// and a few comments is expanded with the BigQuery macros; the figure is
// the expansion time divided by the time of copying the query string
// (medians of interleaved runs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bigquery/macros.h"

namespace {

using vbq::bench::Median;
using Clock = std::chrono::steady_clock;

std::string DashboardQuery() {
  std::string sql =
      "-- Requests per service, grouped by the panel interval\n"
      "SELECT\n"
      "  $__timeGroup(event_time, $__interval) AS time,\n"
      "  service,\n"
      "  COUNT(*) AS requests,\n"
      "  APPROX_QUANTILES(latency_ms, 100)[OFFSET(95)] AS p95,\n"
      "  SUM(IF(status >= 500, 1, 0)) AS errors /* 5xx only */\n"
      "FROM `analytics-prod.web_logs.requests`\n"
      "WHERE $__timeFilter(event_time)\n"
      "  AND event_date BETWEEN DATE($__timeFrom()) AND DATE($__timeTo())\n"
      "  AND service IN ('checkout', 'search', 'catalog', 'accounts')\n"
      "  AND path NOT LIKE '/health%' -- probes\n";
  // Typical generated filters fill the query to about 2 KB.
  int i = 0;
  while (sql.size() < 1900) {
    sql += "  AND (region != 'region-" + std::to_string(i) + "' OR tier = " + std::to_string(i % 4) +
           ") # tenant filter\n";
    ++i;
  }
  sql += "GROUP BY time, service\nHAVING requests > $__interval_ms / 1000\nORDER BY time\n";
  return sql;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  vbq::sql::Query query;
  query.raw_sql = DashboardQuery();
  query.time_range = {vbq::model::FromEpochMillis(1'704'067'200'000), vbq::model::FromEpochMillis(1'704'153'600'000)};
  query.interval = std::chrono::minutes(5);
  constexpr int kIters = 2000;

  {
    auto [out, err] = vbq::bigquery::Interpolate(query);
    if (!err.ok() || out.find("$__") != std::string::npos) {
      std::fprintf(stderr, "macro_bench: expansion failed: %s\n", !err.ok() ? err.str().c_str() : out.c_str());
      return 1;
    }
  }
  std::vector<double> expand_ns, copy_ns;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kIters; ++i) {
      auto [out, err] = vbq::bigquery::Interpolate(query);
      sink += out.size();
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kIters; ++i) {
      std::string copy = query.raw_sql;
      asm volatile("" : : "r"(copy.data()) : "memory");
      sink += copy.size();
    }
    auto t2 = Clock::now();
    expand_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kIters);
    copy_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kIters);
  }
  const double e = Median(expand_ns), c = Median(copy_ns);
  std::printf("macro expansion of a %zu-byte query with 6 macros / string copy: %.1fx (%.0f ns vs %.0f ns)\n",
              query.raw_sql.size(), e / c, e, c);
  return sink == 0 ? 1 : 0;
}
