// Decoding Storage Read API Arrow batches into result columns: 1,000,000
// rows of six columns (int64, float64, string, timestamp, bool, numeric with
// a null every fifth row), written by the local endpoint's Arrow writer in
// batches of 100,000 rows, read with ArrowReader into one ResultTable.
// Printed as ratios measured in the same run, best of RUNS each:
//   - decode time / memcpy of the same message bytes into a buffer already
//     mapped (bare bandwidth), and / memcpy into a fresh buffer (what any
//     decoder's output costs the first time it is touched);
//   - the same with LZ4-frame compressed buffers.
//
// Usage: arrow_read_bench [RUNS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bigquery/storage/arrow_reader.h"
#include "google_endpoint/storage_arrow.h"

namespace {

using Clock = std::chrono::steady_clock;
using vbq::bigquery::rest::ResultTable;

constexpr size_t kRows = 1000000;
constexpr size_t kRowsPerBatch = 100000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The endpoint's synthetic result rows.
vbq::json::Json Row(size_t i) {
  auto n = static_cast<int64_t>(i);
  auto v = [](vbq::json::Json x) { return vbq::json::Json{{"v", std::move(x)}}; };
  return {{"f",
           {v(std::to_string(n)), v(fmt::format("{}", static_cast<double>(n) * 0.5 + 0.25)),
            v(fmt::format("row-{}", n)), v(std::to_string(1704067200000000 + n * 1000000)),
            v(n % 2 == 0 ? "true" : "false"), i % 5 == 0 ? v(nullptr) : v(fmt::format("{}.{:02d}", n, n % 100))}}};
}

struct Figure {
  double decode = 1e9, copy = 1e9, fresh_copy = 1e9;
  size_t bytes = 0;
};

int Measure(const vbq::json::Json& schema_json, bool lz4, int runs, Figure& fig) {
  auto arrow = vbq::google_endpoint::EncodeArrow(schema_json, kRows, Row, kRowsPerBatch, lz4);
  if (!arrow) {
    std::fprintf(stderr, "arrow_read_bench: %s\n", arrow.error().str().c_str());
    return 1;
  }
  auto schema = vbq::bigquery::rest::ParseSchema(schema_json).value();
  auto reader = vbq::bigquery::storage::ArrowReader::Create(schema, arrow->schema);
  if (!reader) {
    std::fprintf(stderr, "arrow_read_bench: %s\n", reader.error().str().c_str());
    return 1;
  }
  std::string all;
  for (const auto& b : arrow->batches) all += b.message;
  fig.bytes = all.size();
  std::string reused(all.size(), '\0');
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    {
      ResultTable t;
      t.SetSchema(schema);
      // The session's row estimate sizes the buffers: the fixed-width ones
      // at once, text ones after the first batch shows their size per row.
      vbq::bigquery::storage::ArrowReader::Reserve(t, kRows);
      vbq::bigquery::storage::ArrowReader::Scratch scratch;  // one stream's, as the client keeps it
      for (const auto& b : arrow->batches) {
        auto n = reader->ReadBatch(b.message, b.rows, t, &scratch);
        if (!n) {
          std::fprintf(stderr, "arrow_read_bench: %s\n", n.error().str().c_str());
          return 1;
        }
        if (&b == &arrow->batches.front()) vbq::bigquery::storage::ArrowReader::Reserve(t, kRows);
      }
      sink += t.num_rows();
      fig.decode = std::min(fig.decode, Seconds(Clock::now() - t0));
    }

    t0 = Clock::now();
    std::memcpy(reused.data(), all.data(), all.size());
    fig.copy = std::min(fig.copy, Seconds(Clock::now() - t0));
    sink += static_cast<unsigned char>(reused[all.size() / 2]);

    t0 = Clock::now();
    std::string fresh;
    fresh.resize_and_overwrite(all.size(), [&](char* p, size_t n) {
      std::memcpy(p, all.data(), n);
      return n;
    });
    fig.fresh_copy = std::min(fig.fresh_copy, Seconds(Clock::now() - t0));
    sink += static_cast<unsigned char>(fresh[all.size() / 2]);
  }
  if (sink == 0) std::printf(" ");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto schema = vbq::json::Parse(R"({"fields":[
    {"name":"n","type":"INTEGER"}, {"name":"x","type":"FLOAT"}, {"name":"s","type":"STRING"},
    {"name":"ts","type":"TIMESTAMP"}, {"name":"b","type":"BOOLEAN"}, {"name":"num","type":"NUMERIC"}]})")
                    .value();
  for (bool lz4 : {false, true}) {
    Figure f;
    if (int rc = Measure(schema, lz4, runs, f); rc != 0) return rc;
    const char* what = lz4 ? "arrow read (lz4)" : "arrow read";
    std::printf(
        "%s: decode 1M rows x 6 columns %.2f ms; memcpy of the %zu message bytes %.2f ms (%.2f ms into a "
        "fresh buffer)\n",
        what, f.decode * 1e3, f.bytes, f.copy * 1e3, f.fresh_copy * 1e3);
    std::printf("%s: decode / memcpy = %.2f%s; decode / memcpy into a fresh buffer = %.2f\n", what, f.decode / f.copy,
                lz4 ? "" : " (target <= 4)", f.decode / f.fresh_copy);
  }
  return 0;
}
