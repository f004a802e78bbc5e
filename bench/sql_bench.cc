// Query dispatch cost: QueryData with 50 queries that each read 100 rows
// from SQLite, against running the same 50 statements one after another
// straight through SQLite and filling the frames by hand. The figure is the
// ratio of the medians of interleaved runs.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "frame/frame.h"
#include "sql/datasource.h"
#include "sqlite_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
// This count sets both the queries in the one QueryData request and the statements that Direct
// runs, so both sides do the same 50 reads.
constexpr int kQueries = 50;
constexpr const char* kSQL = "SELECT id, host, value, ts FROM m";

// Converts a clock duration to milliseconds as a double.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The baseline: one connection, statements in sequence, typed appends.
size_t Direct(sqlite3* db) {
  size_t rows = 0;
  for (int q = 0; q < kQueries; ++q) {
    sqlite3_stmt* stmt = nullptr;
    // The statement is prepared again for every query, as each query in the QueryData request
    // stands on its own.
    sqlite3_prepare_v2(db, kSQL, -1, &stmt, nullptr);
    vbq::frame::Vector id(vbq::frame::FieldType::kNullableInt64);
    vbq::frame::Vector host(vbq::frame::FieldType::kNullableString);
    vbq::frame::Vector value(vbq::frame::FieldType::kNullableFloat64);
    vbq::frame::Vector ts(vbq::frame::FieldType::kNullableTime);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      id.AppendFixed<int64_t>(sqlite3_column_int64(stmt, 0));
      host.AppendBytes(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
      value.AppendFixed<double>(sqlite3_column_double(stmt, 2));
      // The ts column holds seconds since the epoch, and the frame's time vector takes
      // nanoseconds: 1700000060 becomes 1,700,000,060,000,000,000.
      ts.AppendFixed<int64_t>(sqlite3_column_int64(stmt, 3) * 1'000'000'000);
    }
    sqlite3_finalize(stmt);
    std::vector<std::unique_ptr<vbq::frame::Field>> fields;
    fields.push_back(std::make_unique<vbq::frame::Field>("id", std::nullopt, std::move(id)));
    fields.push_back(std::make_unique<vbq::frame::Field>("host", std::nullopt, std::move(host)));
    fields.push_back(std::make_unique<vbq::frame::Field>("value", std::nullopt, std::move(value)));
    fields.push_back(std::make_unique<vbq::frame::Field>("ts", std::nullopt, std::move(ts)));
    // Frames are named q0 through q49, matching the ref_id of each query in the QueryData request.
    vbq::frame::Frame f("q" + std::to_string(q), std::move(fields));
    rows += f.Rows();
  }
  // One pass over the 100-row table returns 50 * 100 = 5000 rows, which main checks.
  return rows;
}

}  // namespace

int main() {
  auto driver = std::make_shared<vbq::sql::testing::SQLiteDriver>("sql_bench");
  // The script inserts 100 rows. Row 9, for example, is id 9, host 'host-2' (9 % 7), value
  // 4.500000 and ts 1700000540 (1700000000 + 9 * 60).
  std::string fill = "CREATE TABLE m(id INTEGER, host TEXT, value REAL, ts TIMESTAMP);";
  for (int i = 0; i < 100; ++i) {
    fill += "INSERT INTO m VALUES (" + std::to_string(i) + ",'host-" + std::to_string(i % 7) + "'," +
            std::to_string(i * 0.5) + "," + std::to_string(1700000000 + i * 60) + ");";
  }
  driver->Exec(fill);

  auto ds = vbq::sql::SQLDatasource::New(driver);
  ds->Logger = vbq::log::Logger(nullptr, vbq::log::Level::kNoLevel);
  vbq::model::DataSourceInstanceSettings settings{.uid = "bench", .type = "sqlite", .name = "bench"};
  auto ctx = vbq::Context::Background();
  auto made = ds->NewInstance(ctx, settings);
  if (!made) return 1;
  auto inst = *made;
  vbq::model::QueryDataRequest req;
  for (int q = 0; q < kQueries; ++q) {
    vbq::model::DataQuery dq;
    dq.ref_id = "q" + std::to_string(q);
    // This gives {"format":"table","rawSql":"SELECT id, host, value, ts FROM m"}. kSQL has no
    // quotes or backslashes, so pasting it in needs no escaping.
    dq.json = std::string(R"({"format":"table","rawSql":")") + kSQL + "\"}";
    req.queries.push_back(dq);
  }

  sqlite3* db = nullptr;
  // The baseline opens its own connection to the driver's database file, so it does not share a
  // connection with the data source instance.
  sqlite3_open_v2(driver->path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);

  std::vector<double> ours, direct;
  // There are 41 runs, and each one times QueryData and then Direct back to back. Run 0 is dropped
  // as warm-up, which leaves 40 samples on each side.
  for (int run = 0; run < 41; ++run) {
    auto t0 = Clock::now();
    auto resp = inst->QueryData(ctx, req);
    auto t1 = Clock::now();
    size_t rows = Direct(db);
    auto t2 = Clock::now();
    // Both sides must produce all 50 answers and 5000 rows, so a run that fails or stops early is
    // never counted as fast.
    if (!resp || resp->responses.size() != kQueries || rows != kQueries * 100u) {
      std::fprintf(stderr, "sql_bench: wrong results\n");
      return 1;
    }
    if (run == 0) continue;  // warm-up
    ours.push_back(Ms(t1 - t0));
    direct.push_back(Ms(t2 - t1));
  }
  sqlite3_close(db);
  double o = vbq::bench::Median(ours), d = vbq::bench::Median(direct);
  std::printf("sql: QueryData of 50 queries / the same statements run directly in sequence = %.2f (target <= 1.5)\n",
              o / d);
  std::fprintf(stderr, "sql_bench: QueryData %.3f ms, direct %.3f ms\n", o, d);
  return 0;
}
