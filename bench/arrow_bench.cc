// Arrow IPC file encoding of a 1,000,000-row frame (int64, nullable float64,
// time, 16-byte string, bool), as two ratios measured in the same run:
//   - MarshalArrow time / the time to copy the record batch body's bytes
//     (memcpy into a mapped buffer): the cost over the bare minimum;
//   - apache-arrow's tableToIPC(table, 'file') time on the same columns
//     (node, bench/arrow_node_bench.mjs) / MarshalArrow time.
// Best of RUNS runs each, encode and copy interleaved.
//
// Usage: arrow_bench [NODE_SCRIPT [RUNS]]; without a script only the first
// ratio is printed.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/arrow_format.h"
#include "frame/arrow_writer.h"

namespace {

using namespace vbq::frame;
using Clock = std::chrono::steady_clock;

constexpr size_t kRows = 1000000;

// The same data arrow_node_bench.mjs generates.
FramePtr BenchFrame() {
  Vector ints(FieldType::kInt64), floats(FieldType::kNullableFloat64), times(FieldType::kTime),
      texts(FieldType::kString), bools(FieldType::kBool);
  for (Vector* v : {&ints, &floats, &times, &texts, &bools}) v->Grow(static_cast<long>(kRows));
  for (size_t i = 0; i < kRows; ++i) {
    auto n = static_cast<int64_t>(i);
    ints.AppendFixed<int64_t>(n * 1000003 - 500000000000);
    if (i % 10 == 0) {
      floats.AppendNull();
    } else {
      floats.AppendFixed<double>(static_cast<double>(i) * 0.25);
    }
    times.AppendFixed<int64_t>(1700000000000000000 + n * 1000000000);
    texts.AppendBytes(fmt::format("row-{:012d}", i));
    bools.AppendFixed<uint8_t>(i % 3 == 0 ? 1 : 0);
  }
  auto field = [](const char* name, Vector v) { return Field(name, std::nullopt, std::move(v)); };
  return NewFrame("bench", field("i", std::move(ints)), field("f", std::move(floats)), field("t", std::move(times)),
                  field("s", std::move(texts)), field("b", std::move(bools)));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const char* node_script = argc > 1 ? argv[1] : nullptr;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  FramePtr frame = BenchFrame();
  auto first = MarshalArrow(*frame);
  if (!first) {
    std::fprintf(stderr, "arrow_bench: %s\n", first.error().str().c_str());
    return 1;
  }
  auto footer = arrow::ReadFooter(*first);
  if (!footer || (*footer)->record_batches()->size() != 1) {
    std::fprintf(stderr, "arrow_bench: the encoded file has no single record batch\n");
    return 1;
  }
  const auto payload = static_cast<size_t>((*footer)->record_batches()->Get(0)->body_length());
  std::string source(payload, '\x5a');
  std::string reused(payload, '\0');

  // The baseline is a copy into a buffer already mapped: pure bandwidth. A
  // copy into a fresh buffer (what any encoder's output is) is shown too.
  double best_encode = 1e9, best_copy = 1e9, best_fresh_copy = 1e9;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto file = MarshalArrow(*frame);
    auto t1 = Clock::now();
    sink += file->size();
    best_encode = std::min(best_encode, Seconds(t1 - t0));

    t0 = Clock::now();
    std::memcpy(reused.data(), source.data(), payload);
    t1 = Clock::now();
    sink += static_cast<unsigned char>(reused[payload / 2]);
    best_copy = std::min(best_copy, Seconds(t1 - t0));

    t0 = Clock::now();
    std::string fresh;
    fresh.resize_and_overwrite(payload, [&](char* p, size_t n) {
      std::memcpy(p, source.data(), n);
      return n;
    });
    t1 = Clock::now();
    sink += static_cast<unsigned char>(fresh[payload / 2]);
    best_fresh_copy = std::min(best_fresh_copy, Seconds(t1 - t0));
  }
  std::printf("arrow: encode 1M rows %.2f ms; memcpy of the %zu-byte payload %.2f ms (%.2f ms into a fresh buffer)%s\n",
              best_encode * 1e3, payload, best_copy * 1e3, best_fresh_copy * 1e3, sink == 0 ? " " : "");
  std::printf("arrow: encode 1M rows / memcpy of the payload = %.2f (target <= 3)\n", best_encode / best_copy);
  if (!node_script) return 0;

  // The node side reads our file back, checks it holds the data it
  // generates itself, then times its own encoder on that data.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("arrow_bench.{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = dir / "frame.arrow";
  std::ofstream(path, std::ios::binary) << *first;
  std::string command = fmt::format("node '{}' '{}' {} {}", node_script, path.string(), kRows, runs);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) output += buf;
  int status = pipe ? ::pclose(pipe) : -1;
  std::filesystem::remove_all(dir);
  double node_ms = 0;
  if (status != 0 || std::sscanf(output.c_str(), "best_ms %lf", &node_ms) != 1) {
    std::fprintf(stderr, "arrow_bench: node failed (status %d): %s\n", status, output.c_str());
    return 1;
  }
  std::printf("arrow: apache-arrow tableToIPC(file) %.2f ms\n", node_ms);
  std::printf("arrow: apache-arrow tableToIPC(file) / ours = %.2f (target >= 5)\n", node_ms / (best_encode * 1e3));
  return 0;
}
