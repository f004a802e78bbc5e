// Frame JSON encoding speed, relative to copying the same number of bytes:
// a 1,000,000-row frame (int64, nullable float64 with nulls, time, a 16-byte
// text, bool) is encoded with MarshalJSON; the figure is its output
// throughput divided by memcpy's throughput on a buffer of the output's size
// (medians of interleaved runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "frame/frame.h"
#include "frame/frame_json.h"

namespace {

using vbq::bench::Median;

using vbq::frame::Field;
using vbq::frame::FieldType;
using vbq::frame::Frame;
using vbq::frame::Vector;

constexpr size_t kRows = 1'000'000;

Frame BuildFrame() {
  Vector ints(FieldType::kInt64), floats(FieldType::kNullableFloat64), times(FieldType::kTime),
      texts(FieldType::kString), bools(FieldType::kBool);
  for (Vector* v : {&ints, &floats, &times, &texts, &bools}) v->Grow(static_cast<long>(kRows));
  // Nanoseconds since the epoch: 1.7e18 plus at most 1e15 for the last row stays far below the
  // int64 limit of about 9.22e18.
  const int64_t start = 1'700'000'000'000'000'000;
  char text[17];
  for (size_t i = 0; i < kRows; ++i) {
    // The values run from -3,000,000 at row 0 up to about 7.9e9, so signs and digit counts vary.
    ints.AppendFixed<int64_t>(static_cast<int64_t>(i * 7919) - 3'000'000);
    // Rows 3, 13, 23 and so on are null, which makes 100,000 nulls in all.
    if (i % 10 == 3) {
      floats.AppendNull();
    } else {
      floats.Append(vbq::frame::Value(static_cast<double>(i) * 0.37 + 0.001));
    }
    times.AppendFixed<int64_t>(start + static_cast<int64_t>(i) * 1'000'000'000);  // whole seconds
    // "user-" plus 11 zero-padded digits makes exactly 16 characters; the 17th byte holds
    // snprintf's NUL, and the view leaves it out.
    std::snprintf(text, sizeof text, "user-%011zu", i);
    texts.AppendBytes(std::string_view(text, 16));
    bools.AppendFixed<uint8_t>(i % 3 == 0 ? 1 : 0);
  }
  Frame f;
  f.name = "bench";
  f.fields.push_back(std::make_unique<Field>("id", std::nullopt, std::move(ints)));
  f.fields.push_back(std::make_unique<Field>("value", std::nullopt, std::move(floats)));
  f.fields.push_back(std::make_unique<Field>("time", std::nullopt, std::move(times)));
  f.fields.push_back(std::make_unique<Field>("user", std::nullopt, std::move(texts)));
  f.fields.push_back(std::make_unique<Field>("flag", std::nullopt, std::move(bools)));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  Frame frame = BuildFrame();

  // This untimed first encode checks for errors, warms caches and fixes the output size that the
  // memcpy side copies.
  auto first = vbq::frame::MarshalJSON(frame);
  if (!first) {
    std::fprintf(stderr, "json_bench: %s\n", first.error().str().c_str());
    return 1;
  }
  const size_t size = first->size();
  std::string src = *first;
  std::string dst(size, '\0');  // touched: no page faults inside the timing

  using Clock = std::chrono::steady_clock;
  std::vector<double> encode, copy;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto out = vbq::frame::MarshalJSON(frame);
    auto t1 = Clock::now();
    // Adding to sink keeps the results in use, so neither the encode nor the copy is optimized
    // away.
    sink += out->size();
    encode.push_back(std::chrono::duration<double>(t1 - t0).count());

    t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), size);
    t1 = Clock::now();
    sink += static_cast<unsigned char>(dst[size / 2]);
    copy.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  // Both throughputs use the same byte count, so their ratio is just copy time divided by encode
  // time: 0.01 s against 0.2 s gives 0.05.
  const double mb = static_cast<double>(size) / 1e6;
  const double encode_mbps = mb / Median(encode);
  const double copy_mbps = mb / Median(copy);
  std::printf("json: encode throughput (MB/s of output) / memcpy throughput = %.4f (report)\n",
              encode_mbps / copy_mbps);
  // Printing sink % 10 makes the accumulated value observable.
  std::fprintf(stderr, "json_bench: %zu rows, %.1f MB output, encode %.0f MB/s, memcpy %.0f MB/s (%zu)\n", kRows, mb,
               encode_mbps, copy_mbps, sink % 10);
  return 0;
}
