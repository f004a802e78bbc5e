/*
 * Stresses the metrics registry from several threads. Each worker looks up the same counter, gauge
 * and histogram vectors by registering them, and updates children chosen by a label while another
 * thread keeps calling WriteText. After all threads join, the per-key values are summed and
 * compared with exact totals worked out from the loop counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics.h"

namespace vbq::metrics {
namespace {

// Several threads create the same children, update them and gather at once;
// every increment must be counted exactly once.
TEST(MetricsConcurrency, ConcurrentUpdatesGiveExactTotals) {
  constexpr int kThreads = 6;
  constexpr int kIterations = 20000;
  constexpr int kKeys = 4;

  Registry r;
  std::atomic<bool> stop{false};
  // An ASSERT failure inside this lambda only leaves the lambda, ending the gatherer thread.
  // Otherwise it loops until stop is set after the workers finish.
  std::thread gatherer([&] {
    while (!stop.load()) {
      auto text = r.WriteText();
      ASSERT_TRUE(text.has_value());
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      // Registering from every thread hands out the same vectors.
      auto& counter = r.Counter({.name = "ops_total", .help = "Ops."}, {"key"});
      auto& gauge = r.Gauge({.name = "level", .help = "Level."}, {"key"});
      auto& histogram = r.Histogram({.name = "op_seconds", .help = "Op time."}, {"key"}, {0.5, 1});
      auto& fraction = r.Counter({.name = "fraction_total", .help = "Fractions."});
      for (int i = 0; i < kIterations; ++i) {
        // Adding t shifts each thread's starting key, so all four keys receive updates from every
        // thread at overlapping times.
        std::string key = std::to_string((i + t) % kKeys);
        counter.With({key}).Inc();
        // Add(2) followed by Dec() nets +1 per iteration, so the gauge levels sum to the same
        // total as the counter.
        gauge.With({key}).Add(2);
        gauge.With({key}).Dec();
        // kIterations is even, so exactly half the observations are 0.25 (inside the 0.5 bucket)
        // and half are 0.75.
        histogram.With({key}).Observe(i % 2 == 0 ? 0.25 : 0.75);
        // Each iteration adds 0.5, exact in binary. 120000 additions give 60000.
        fraction.With({}).Add(0.5);
      }
    });
  }
  for (auto& th : threads) th.join();
  stop.store(true);
  gatherer.join();

  // Registering again with the same options returns the vectors the workers updated.
  auto& counter = r.Counter({.name = "ops_total", .help = "Ops."}, {"key"});
  auto& gauge = r.Gauge({.name = "level", .help = "Level."}, {"key"});
  auto& histogram = r.Histogram({.name = "op_seconds", .help = "Op time."}, {"key"}, {0.5, 1});
  double counted = 0;
  double level = 0;
  uint64_t observed = 0;
  double observed_sum = 0;
  uint64_t low = 0;
  for (int k = 0; k < kKeys; ++k) {
    std::string key = std::to_string(k);
    counted += counter.With({key}).Value();
    level += gauge.With({key}).Value();
    observed += histogram.With({key}).Count();
    observed_sum += histogram.With({key}).Sum();
    low += histogram.With({key}).CumulativeCounts()[0];
  }
  // 6 threads × 20000 iterations = 120000, and every summed value below is exact in a double.
  constexpr double kTotal = double{kThreads} * kIterations;
  EXPECT_EQ(counted, kTotal);
  EXPECT_EQ(level, kTotal);
  EXPECT_EQ(observed, static_cast<uint64_t>(kTotal));
  EXPECT_EQ(low, static_cast<uint64_t>(kTotal / 2));
  // 60000 × 0.25 + 60000 × 0.75 = 120000.
  EXPECT_EQ(observed_sum, kTotal / 2 * 0.25 + kTotal / 2 * 0.75);
  EXPECT_EQ(r.Counter({.name = "fraction_total", .help = "Fractions."}).With({}).Value(), kTotal / 2);
}

}  // namespace
}  // namespace vbq::metrics
