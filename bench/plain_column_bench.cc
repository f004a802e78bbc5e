// The cost of counting clamped instants in the plain-column append: a
// 1,000,000-slot TIMESTAMP column (a null every seventh slot, every value
// inside the nanosecond range) through AppendPlainColumn, against the same
// fill written here without the count. Printed as the ratio of the medians
// of interleaved runs (1.00: no cost).
//
// Usage: plain_column_bench [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "bigquery/values.h"
#include "frame/vector.h"

namespace {

using Clock = std::chrono::steady_clock;
using vbq::bigquery::rest::Column;
using vbq::bigquery::rest::FieldSchema;
using vbq::frame::FieldType;
using vbq::frame::Vector;

constexpr size_t kRows = 1'000'000;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The fill before counting: clamp, nothing else.
int64_t Uncounted(const Column& c, Vector& v) {
  std::span<uint8_t> valid;
  auto out = v.AppendFixedN<int64_t>(kRows, &valid);
  c.valid.ToBytes(valid.data(), kRows);
  constexpr int64_t kMax = INT64_MAX / 1000;
  for (size_t i = 0; i < kRows; ++i) {
    const int64_t m = c.ints[i];
    out[i] = valid[i] == 0 ? 0 : m > kMax ? INT64_MAX : m < -kMax ? INT64_MIN : m * 1000;
  }
  return out[kRows / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  Column c;
  c.physical = vbq::bigquery::rest::Physical::kTimestamp;
  c.ints.resize(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    c.valid.PushRun(i % 7 != 3, 1);
    c.ints[i] = 1704067200000000 + static_cast<int64_t>(i) * 1000;
  }
  FieldSchema schema;
  schema.name = "ts";
  schema.type = "TIMESTAMP";
  std::vector<double> counted, plain;
  int64_t sink = 0;
  uint64_t clamped = 0;
  for (int r = 0; r < runs; ++r) {
    {
      Vector v(FieldType::kNullableTime);
      auto t0 = Clock::now();
      if (!vbq::bigquery::AppendPlainColumn(c, schema, kRows, vbq::frame::ScanKind::kTime, v, &clamped)) return 1;
      counted.push_back(Since(t0));
      sink += v.Fixed<int64_t>()[kRows / 2];
    }
    {
      Vector v(FieldType::kNullableTime);
      auto t0 = Clock::now();
      sink += Uncounted(c, v);
      plain.push_back(Since(t0));
    }
  }
  const double a = vbq::bench::Median(counted), b = vbq::bench::Median(plain);
  std::printf("plain TIMESTAMP column, 1M slots: counted %.3f ms, uncounted %.3f ms, ratio %.2f%s\n", a * 1e3, b * 1e3,
              a / b, sink == 0 || clamped != 0 ? " (?)" : "");
  return 0;
}
