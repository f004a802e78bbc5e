// Costs of the profiling endpoint's samplers, as ratios measured in one run:
// - C++ allocation through the program's new/delete (which feed the heap
//   sampler) against malloc/free of the same sizes, with heap sampling off
//   and on;
// - a CPU-bound loop while a CPU profile is being taken, against the same
//   loop without one.
// Medians of interleaved runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "plugin/profiling_cpu.h"
#include "plugin/profiling_heap.h"

namespace {

using vbq::bench::Median;
using Clock = std::chrono::steady_clock;

constexpr int kOps = 2'000'000;
constexpr int kRuns = 7;

void Escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

std::vector<size_t> Sizes() {
  std::vector<size_t> sizes(4096);
  uint64_t x = 88172645463325252ULL;
  for (auto& s : sizes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s = 16 + x % 2048;
  }
  return sizes;
}

// Keeps a window of live blocks so that frees are not all of the newest one.
template <typename Alloc, typename Free>
double Churn(const std::vector<size_t>& sizes, Alloc alloc, Free release) {
  std::vector<void*> live(256, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < kOps; ++i) {
    void*& slot = live[i % live.size()];
    if (slot != nullptr) release(slot);
    slot = alloc(sizes[i % sizes.size()]);
    Escape(slot);
  }
  for (void* p : live) release(p);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double NewDelete(const std::vector<size_t>& sizes) {
  return Churn(
      sizes, [](size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); });
}

double MallocFree(const std::vector<size_t>& sizes) {
  return Churn(
      sizes, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

__attribute__((noinline)) uint64_t Work() {
  uint64_t x = 1;
  for (int i = 0; i < 200'000'000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    asm volatile("" : "+r"(x));  // one multiply per step, not a closed form
  }
  return x;
}

double TimedWork() {
  auto start = Clock::now();
  volatile uint64_t sink = Work();
  (void)sink;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const auto sizes = Sizes();
  std::vector<double> off, on, plain;
  for (int r = 0; r < kRuns; ++r) {
    plain.push_back(MallocFree(sizes));
    off.push_back(NewDelete(sizes));
  }
  vbq::plugin::profiling::EnableHeapSampling();
  std::vector<double> plain2;
  for (int r = 0; r < kRuns; ++r) {
    plain2.push_back(MallocFree(sizes));
    on.push_back(NewDelete(sizes));
  }
  std::printf("profiling: new/delete vs malloc/free, heap sampling off: %.2fx\n", Median(off) / Median(plain));
  std::printf("profiling: new/delete vs malloc/free, heap sampling on:  %.2fx\n", Median(on) / Median(plain2));

  std::vector<double> quiet, sampled;
  for (int r = 0; r < 3; ++r) {
    quiet.push_back(TimedWork());
    double t = 0;
    std::thread profiler([&] { (void)vbq::plugin::profiling::CollectCpuProfile(std::chrono::milliseconds(1500)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t = TimedWork();
    profiler.join();
    sampled.push_back(t);
  }
  std::printf("profiling: CPU-bound loop while a CPU profile is taken vs without: %.2fx\n",
              Median(sampled) / Median(quiet));
  return 0;
}
