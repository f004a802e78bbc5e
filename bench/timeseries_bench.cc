// Time-series shaping speed, relative to copying the input: a long frame of
// 1,000,000 rows (time, a 9-byte host text, a float64 value) forming 1,000
// series over 1,000 times is turned into a wide frame (LongToWide) and into
// one frame per series (LongToMulti); each figure is the median conversion
// time divided by the median time of copying the long frame's buffers into a
// new frame (interleaved runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "frame/multi.h"
#include "frame/timeseries.h"

namespace {

using vbq::bench::Median;

using vbq::frame::Field;
using vbq::frame::FieldType;
using vbq::frame::Frame;
using vbq::frame::Frames;
using vbq::frame::Vector;

constexpr size_t kSeries = 1'000;
constexpr size_t kTimes = 1'000;

Frame BuildLongFrame() {
  Vector times(FieldType::kTime), hosts(FieldType::kString), values(FieldType::kFloat64);
  for (Vector* v : {&times, &hosts, &values}) v->Grow(static_cast<long>(kSeries * kTimes));
  const int64_t start = 1'700'000'000'000'000'000;
  char host[16];
  for (size_t t = 0; t < kTimes; ++t) {
    for (size_t k = 0; k < kSeries; ++k) {
      const size_t s = (k * 7 + t) % kSeries;  // series order varies from time to time
      times.AppendFixed<int64_t>(start + static_cast<int64_t>(t) * 1'000'000'000);
      std::snprintf(host, sizeof host, "host-%04zu", s);
      hosts.AppendBytes(host);
      values.AppendFixed<double>(static_cast<double>(s) + static_cast<double>(t) * 0.25);
    }
  }
  Frame f;
  f.name = "bench";
  f.fields.push_back(std::make_unique<Field>("time", std::nullopt, std::move(times)));
  f.fields.push_back(std::make_unique<Field>("host", std::nullopt, std::move(hosts)));
  f.fields.push_back(std::make_unique<Field>("value", std::nullopt, std::move(values)));
  vbq::frame::FrameMeta meta;
  meta.type = std::string(vbq::frame::kFrameTypeTimeSeriesLong);
  meta.type_version = vbq::frame::kLongFrameVersion;
  f.meta = meta;
  return f;
}

// The baseline: every field's buffers copied into a new frame (the fixed-width
// fields here are all 8 bytes wide).
Frame CopyFrame(const Frame& in) {
  Frame out;
  out.name = in.name;
  out.meta = in.meta;
  for (const auto& f : in.fields) {
    const Vector& src = f->vector();
    Vector dst(src.Type());
    if (vbq::frame::ElementWidth(src.Type()) == 0) {
      dst.Grow(static_cast<long>(src.Len()));
      for (size_t i = 0; i < src.Len(); ++i) dst.AppendBytes(src.BytesAt(i));
    } else {
      dst.Extend(src.Len());
      const auto from = src.Fixed<uint64_t>();
      std::memcpy(dst.MutableFixed<uint64_t>().data(), from.data(), from.size_bytes());
    }
    out.fields.push_back(std::make_unique<Field>(f->name, f->labels, std::move(dst)));
  }
  return out;
}

double Seconds(const std::function<size_t()>& fn, size_t& sink) {
  auto t0 = std::chrono::steady_clock::now();
  sink += fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  Frames frames;
  frames.push_back(std::make_unique<Frame>(BuildLongFrame()));
  const Frame& in = *frames[0];

  auto wide = vbq::frame::LongToWide(in, std::nullopt);
  auto multi = vbq::frame::LongToMulti(frames);
  if (!wide || !multi) {
    std::fprintf(stderr, "timeseries_bench: %s\n", (!wide ? wide.error() : multi.error()).str().c_str());
    return 1;
  }
  if ((*wide)->fields.size() != kSeries + 1 || multi->size() != kSeries) {
    std::fprintf(stderr, "timeseries_bench: unexpected shape\n");
    return 1;
  }

  std::vector<double> copy, to_wide, to_multi;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    copy.push_back(Seconds([&] { return CopyFrame(in).Rows(); }, sink));
    to_wide.push_back(Seconds([&] { return (*vbq::frame::LongToWide(in, std::nullopt))->fields.size(); }, sink));
    to_multi.push_back(Seconds([&] { return vbq::frame::LongToMulti(frames)->size(); }, sink));
  }
  const double base = Median(copy);
  std::printf("timeseries: LongToWide 1M rows, 1000 series / copy of the long frame = %.2f (target <= 4)\n",
              Median(to_wide) / base);
  std::printf("timeseries: LongToMulti 1M rows, 1000 series / copy of the long frame = %.2f (target <= 4)\n",
              Median(to_multi) / base);
  return sink == 0 ? 1 : 0;
}
