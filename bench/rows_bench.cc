// Rows-to-frame speed, relative to filling the same fields by hand: a
// 1,000,000-row in-memory cursor with five nullable columns (int64, float64,
// text, time, bool) goes through FrameFromRows with the default converters;
// the baseline appends the same values straight into fields with the typed
// store paths. The figure is the ratio of the medians of interleaved runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "frame/frame_from_rows.h"

namespace {

using vbq::bench::Median;

using vbq::Error;
using vbq::Result;
using vbq::frame::ColumnType;
using vbq::frame::FieldType;
using vbq::frame::ScanKind;
using vbq::frame::ScanValue;
using vbq::frame::Time;
using vbq::frame::Vector;

// Every loop in this file runs to this count: Source fills its vectors up to it, SourceRows::Next
// stops at it, Direct appends that many rows per column, and main rejects a frame with any other
// row count.
constexpr size_t kRows = 1'000'000;

// Column-major source data with a few NULLs in every column.
struct Source {
  // Each vector holds one column, indexed by row; row 0 gives ints -3,000,000 and row 1000 gives
  // 1000 * 7919 - 3,000,000 = 4,919,000.
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string> texts;
  std::vector<int64_t> times;
  std::vector<uint8_t> bools;
  // One NULL flag per row for each of the five columns, in the order int, float, text, time, bool;
  // both SourceRows::Scan and Direct read these flags, so they see the same NULLs.
  std::vector<uint8_t> null[5];

  Source() {
    // Times are in nanoseconds, and each row adds one second (1,000,000,000 ns) to this start.
    const int64_t start = 1'700'000'000'000'000'000;
    // The text is "user-" plus 11 zero-padded digits, which is 16 characters, and the 17th byte
    // holds snprintf's terminator; emplace_back copies only the first 16.
    char text[17];
    for (auto& n : null) n.resize(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      ints.push_back(static_cast<int64_t>(i * 7919) - 3'000'000);
      floats.push_back(static_cast<double>(i) * 0.37 + 0.001);
      std::snprintf(text, sizeof text, "user-%011zu", i);
      texts.emplace_back(text, 16);
      times.push_back(start + static_cast<int64_t>(i) * 1'000'000'000);
      bools.push_back(i % 3 == 0 ? 1 : 0);
      // A value is NULL when (i + c) % 11 == 0, so each column has one NULL in every eleven rows,
      // shifted by one row per column: row 0 is NULL in column 0, and row 10 is NULL in column 1.
      for (size_t c = 0; c < 5; ++c) null[c][i] = (i + c) % 11 == 0;
    }
  }
};

// Serves Source as a Rows cursor, one row per Next and Scan, in a single result set.
class SourceRows final : public vbq::frame::Rows {
 public:
  explicit SourceRows(const Source& s) : s_(s) {}
  Result<std::vector<std::string>> Columns() override {
    return std::vector<std::string>{"id", "value", "user", "time", "flag"};
  }
  Result<std::vector<ColumnType>> ColumnTypes() override {
    return std::vector<ColumnType>{{"INTEGER", true, ScanKind::kInt64},
                                   {"FLOAT", true, ScanKind::kFloat64},
                                   {"STRING", true, ScanKind::kString},
                                   {"TIMESTAMP", true, ScanKind::kTime},
                                   {"BOOLEAN", true, ScanKind::kBool}};
  }
  // row_ starts at the largest size_t, so the first pre-increment wraps it to 0. Next returns true
  // for rows 0 through kRows - 1 and false after that.
  bool Next() override { return ++row_ < kRows; }
  // Fills the five destinations from the row that Next last moved to. Time values are wrapped in
  // Time, and bools are handed over as true or false.
  Error Scan(std::span<ScanValue> d) override {
    const size_t i = row_;
    if (s_.null[0][i])
      d[0].SetNull();
    else
      d[0].Set(s_.ints[i]);
    if (s_.null[1][i])
      d[1].SetNull();
    else
      d[1].Set(s_.floats[i]);
    if (s_.null[2][i])
      d[2].SetNull();
    else
      d[2].SetText(s_.texts[i]);
    if (s_.null[3][i])
      d[3].SetNull();
    else
      d[3].Set(Time{s_.times[i]});
    if (s_.null[4][i])
      d[4].SetNull();
    else
      d[4].Set(s_.bools[i] != 0);
    return {};
  }
  bool NextResultSet() override { return false; }
  Error Err() override { return {}; }
  Error Close() override { return {}; }

 private:
  const Source& s_;
  size_t row_ = static_cast<size_t>(-1);
};

// The baseline writes the same values, with the same NULL pattern, straight into nullable vectors.
// The summed lengths (5 * kRows) are returned so the work is used.
size_t Direct(const Source& s) {
  Vector ints(FieldType::kNullableInt64), floats(FieldType::kNullableFloat64), texts(FieldType::kNullableString),
      times(FieldType::kNullableTime), bools(FieldType::kNullableBool);
  for (size_t i = 0; i < kRows; ++i) {
    if (s.null[0][i])
      ints.AppendNull();
    else
      ints.AppendFixed<int64_t>(s.ints[i]);
    if (s.null[1][i])
      floats.AppendNull();
    else
      floats.AppendFixed<double>(s.floats[i]);
    if (s.null[2][i])
      texts.AppendNull();
    else
      texts.AppendBytes(s.texts[i]);
    if (s.null[3][i])
      times.AppendNull();
    else
      times.AppendFixed<int64_t>(s.times[i]);
    if (s.null[4][i])
      bools.AppendNull();
    else
      bools.AppendFixed<uint8_t>(s.bools[i]);
  }
  return ints.Len() + floats.Len() + texts.Len() + times.Len() + bools.Len();
}

}  // namespace

int main(int argc, char** argv) {
  // The run count comes from the first argument, with a floor of 3, so a non-number (atoi gives 0)
  // still means 3 runs; with no argument it is 9.
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const Source source;
  using Clock = std::chrono::steady_clock;
  std::vector<double> convert, direct;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    // A fresh cursor is made for each run, because Next leaves the previous one at its end.
    SourceRows rows(source);
    auto t0 = Clock::now();
    auto out = vbq::frame::FrameFromRows(rows, -1);
    auto t1 = Clock::now();
    if (!out.err.ok() || out.frame->Rows() != kRows) {
      std::fprintf(stderr, "rows_bench: %s\n", out.err.ok() ? "short frame" : out.err.str().c_str());
      return 1;
    }
    // Adding the text column's null count to sink keeps the converted frame in use.
    sink += out.frame->fields[2]->vector().NullCount();
    convert.push_back(std::chrono::duration<double>(t1 - t0).count());

    // The direct fill is timed right after the conversion in the same run, so the two sets of
    // samples are interleaved.
    t0 = Clock::now();
    sink += Direct(source);
    t1 = Clock::now();
    direct.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  const double ratio = Median(convert) / Median(direct);
  std::printf("rows: FrameFromRows 1M x 5 / direct appends = %.2f (target <= 2)\n", ratio);
  std::fprintf(stderr, "rows_bench: FrameFromRows %.1f ms, direct %.1f ms (%zu)\n", Median(convert) * 1e3,
               Median(direct) * 1e3, sink % 10);
  return 0;
}
