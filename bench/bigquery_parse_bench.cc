// Result pages into column storage: a synthetic 1,000,000-row result of
// six columns (INT64, FLOAT64, STRING, TIMESTAMP, BOOL, nullable NUMERIC)
// as REST page bytes in memory. Figures: our parse and conversion into
// column storage divided by the JSON parser's bare parse of the same bytes,
// and the bytes the storage holds divided by the page bytes.
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/result.h"
#include "bench_util.h"
#include "bigquery/rest/result_table.h"
#include "bigquery/values.h"

namespace {

using vbq::bench::Median;
using namespace vbq::bigquery;

// Must stay in step with the "totalRows" string in the page header below, and must be a multiple
// of kPageRows: each page writes exactly kPageRows rows, so a remainder would overshoot and fail
// the row count check.
constexpr size_t kRows = 1000000;
constexpr size_t kPageRows = 50000;

std::vector<std::string> MakePages() {
  std::vector<std::string> pages;
  // A fixed-seed xorshift generator, so every run and every build parses the same bytes.
  uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (size_t start = 0; start < kRows; start += kPageRows) {
    std::string p;
    // A capacity guess per row; outgrowing it only costs a reallocation.
    p.reserve(kPageRows * 160);
    p += R"({"kind":"bigquery#getQueryResultsResponse","etag":"abc","jobReference":{"projectId":"demo-proj",)"
         R"("jobId":"job_bench","location":"US"},"jobComplete":true,"totalRows":"1000000","schema":{"fields":[)"
         R"({"name":"id","type":"INTEGER","mode":"NULLABLE"},{"name":"value","type":"FLOAT","mode":"NULLABLE"},)"
         R"({"name":"host","type":"STRING","mode":"NULLABLE"},{"name":"ts","type":"TIMESTAMP","mode":"NULLABLE"},)"
         R"({"name":"ok","type":"BOOLEAN","mode":"NULLABLE"},{"name":"amount","type":"NUMERIC","mode":"NULLABLE"}]},)"
         R"("rows":[)";
    char buf[256];
    // Five cells come from one snprintf. The sixth is appended separately because it may be null.
    // The first row of a page gets no leading comma.
    for (size_t i = start; i < start + kPageRows; ++i) {
      uint64_t r = next();
      int n = std::snprintf(buf, sizeof buf,
                            R"(%s{"f":[{"v":"%llu"},{"v":"%.17g"},{"v":"host-%05llu.example"},{"v":"%lld"},)"
                            R"({"v":"%s"},)",
                            i == start ? "" : ",", static_cast<unsigned long long>(r >> 20),
                            static_cast<double>(r % 1000003) / 7.0, static_cast<unsigned long long>(r % 99991),
                            static_cast<long long>(1704067200000000LL + static_cast<long long>(i) * 1000),
                            (r & 1) ? "true" : "false");
      p.append(buf, static_cast<size_t>(n));
      // i is the global row index, so rows 0, 5, 10, … have a null NUMERIC. Since 50,000 is
      // divisible by 5, this includes the first row of every page.
      if (i % 5 == 0) {
        p += R"({"v":null}]})";
      } else {
        // Nine zero-padded fraction digits: an integer part of 42 with a fraction of 7 gives
        // "42.000000007".
        n = std::snprintf(buf, sizeof buf, R"({"v":"%llu.%09llu"}]})", static_cast<unsigned long long>(r % 100000),
                          static_cast<unsigned long long>((r >> 17) % 1000000000));
        p.append(buf, static_cast<size_t>(n));
      }
    }
    p += "]";
    // Every page but the last carries a token. The page starting at 950,000 ends at kRows, so it
    // has none, which ends the result.
    if (start + kPageRows < kRows) p += R"(,"pageToken":"tok)" + std::to_string(start) + "\"";
    p += "}";
    p.reserve(p.size() + simdjson::SIMDJSON_PADDING);
    pages.push_back(std::move(p));
  }
  return pages;
}

}  // namespace

int main() {
  std::vector<std::string> pages = MakePages();
  // The bytes as served, not counting the padding capacity.
  size_t page_bytes = 0;
  for (const auto& p : pages) page_bytes += p.size();

  simdjson::dom::parser bare;
  rest::PageParser ours;
  std::vector<double> ours_t, bare_t, scan_t;
  size_t held = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    size_t elements = 0;
    for (auto& p : pages) {
      simdjson::dom::element doc;
      // false tells simdjson not to copy into a padded buffer, which relies on the reserve in
      // MakePages.
      if (bare.parse(reinterpret_cast<const uint8_t*>(p.data()), p.size(), false).get(doc)) {
        std::fprintf(stderr, "bigquery_parse_bench: bare parse failed\n");
        return 1;
      }
      // Counted and checked below, so the bare parse's result is used.
      elements += doc.is_object() ? 1 : 0;
    }
    auto t1 = std::chrono::steady_clock::now();
    // A fresh table each run, so MemoryBytes reflects exactly one full result.
    rest::ResultTable table;
    for (auto& p : pages) {
      auto info = ours.Parse(p, table);
      if (!info) {
        std::fprintf(stderr, "bigquery_parse_bench: %s\n", info.error().str().c_str());
        return 1;
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    // The cursor's per-cell conversion into scan targets, for reference.
    std::vector<vbq::frame::ScanValue> row;
    for (size_t c = 0; c < table.num_columns(); ++c) row.emplace_back(*ColumnTypeScanType(table.schema()[c]));
    for (uint64_t r = 0; r < table.num_rows(); ++r) {
      for (size_t c = 0; c < table.num_columns(); ++c) {
        if (vbq::Error e = ScanConverted(table.At(r, c), table.schema()[c], row[c]); !e.ok()) {
          std::fprintf(stderr, "bigquery_parse_bench: %s\n", e.str().c_str());
          return 1;
        }
      }
    }
    auto t3 = std::chrono::steady_clock::now();
    // Guards both loops: every row reached the table and every page parsed as an object.
    if (table.num_rows() != kRows || elements != pages.size()) {
      std::fprintf(stderr, "bigquery_parse_bench: read %llu rows\n", static_cast<unsigned long long>(table.num_rows()));
      return 1;
    }
    // Taken from the last run; every run builds the same table.
    held = table.MemoryBytes();
    bare_t.push_back(std::chrono::duration<double>(t1 - t0).count());
    ours_t.push_back(std::chrono::duration<double>(t2 - t1).count());
    scan_t.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  // Medians rather than best times, taken over the five runs.
  std::printf("bigquery: parse 1M x 6 result pages into column storage / bare JSON parse = %.2f (target <= 4)\n",
              Median(ours_t) / Median(bare_t));
  std::printf("bigquery: column storage held / result page bytes = %.2f (target <= 1.5)\n",
              static_cast<double>(held) / static_cast<double>(page_bytes));
  std::fprintf(stderr,
               "bigquery_parse_bench: pages %.1f MB, storage %.1f MB, bare %.1f ms, ours %.1f ms, "
               "cursor conversion of every cell %.1f ms\n",
               page_bytes / 1e6, held / 1e6, Median(bare_t) * 1e3, Median(ours_t) * 1e3, Median(scan_t) * 1e3);
  return 0;
}
