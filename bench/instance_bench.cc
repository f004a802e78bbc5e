// Cost of finding a cached data source instance, relative to the plainest
// cache one could write: 1,000,000 lookups of one cached key, split over two
// threads, through the Manager (wrapper choice, key, per-key shared lock,
// staleness check) and through an unordered_map of shared pointers under
// one shared_mutex. Both compute the same key text per call (the provider's
// GetKey), so the figure measures everything the manager adds around it.
// Medians of interleaved runs.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
#include "instance/manager.h"
#include "instance/provider.h"

namespace {

using vbq::bench::Median;

using namespace vbq;

constexpr int kThreads = 2;
constexpr int kCalls = 1'000'000;
constexpr int kDataSources = 16;

model::PluginContext Request(int64_t id) {
  model::PluginContext pc;
  pc.data_source_instance_settings = model::DataSourceInstanceSettings{.id = id, .name = "bq"};
  pc.data_source_instance_settings->updated = model::FromEpochMillis(1'700'000'000'000);
  // A host configuration of a usual size, with toggles that do not pick
  // the time-to-live manager.
  pc.vantora_config = model::VantoraCfg({{std::string(model::kAppURLKey), "http://127.0.0.1:3000/"},
                                         {std::string(model::kConcurrentQueryCountKey), "10"},
                                         {std::string(model::kFeatureTogglesKey), "pluginsForceTls13,sqlQueryTimeouts"},
                                         {std::string(model::kSQLRowLimitKey), "1000000"}});
  return pc;
}

// Seconds for kCalls calls of fn, split over kThreads threads; each thread
// passes its own copy of the request, as concurrent requests do.
double Timed(const std::function<bool(const model::PluginContext&)>& fn, const model::PluginContext& pc,
             int* failures) {
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const model::PluginContext mine = pc;
      start.arrive_and_wait();
      for (int i = 0; i < kCalls / kThreads; ++i) failed[t] += fn(mine) ? 0 : 1;
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& th : threads) th.join();
  auto t1 = std::chrono::steady_clock::now();
  for (int f : failed) *failures += f;
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const Context ctx = Context::Background();
  // Instances of every data source exist before the timing; the debug lines
  // of their creation go nowhere.
  class NullSink final : public log::Sink {
    void Write(std::string_view) override {}
  };
  const log::Logger quiet(std::make_shared<NullSink>(), log::Level::kError);
  auto manager = instance::NewManager(
      [](const Context&, const model::DataSourceInstanceSettings&) -> Result<std::shared_ptr<instance::Instance>> {
        return std::make_shared<instance::Instance>();
      },
      {.logger = &quiet});
  instance::DataSourceInstanceProvider provider(nullptr, &quiet);
  std::unordered_map<std::string, std::shared_ptr<instance::Instance>> plain;
  std::shared_mutex plain_mu;
  for (int64_t id = 1; id <= kDataSources; ++id) {
    const model::PluginContext pc = Request(id);
    auto inst = manager->Get(ctx, pc);
    if (!inst) {
      std::fprintf(stderr, "instance_bench: %s\n", inst.error().str().c_str());
      return 1;
    }
    plain.emplace(*provider.GetKey(ctx, pc), *inst);
  }
  const model::PluginContext pc = Request(7);

  auto cached_get = [&](const model::PluginContext& req) {
    auto inst = manager->Get(ctx, req);
    return inst && *inst != nullptr;
  };
  auto plain_lookup = [&](const model::PluginContext& req) {
    auto key = provider.GetKey(ctx, req);
    if (!key) return false;
    std::shared_ptr<instance::Instance> inst;
    {
      std::shared_lock lock(plain_mu);
      auto it = plain.find(*key);
      if (it != plain.end()) inst = it->second;
    }
    return inst != nullptr;
  };

  int failures = 0;
  std::vector<double> get_s, map_s;
  for (int r = 0; r < runs; ++r) {
    get_s.push_back(Timed(cached_get, pc, &failures));
    map_s.push_back(Timed(plain_lookup, pc, &failures));
  }
  if (failures != 0) {
    std::fprintf(stderr, "instance_bench: %d lookups failed\n", failures);
    return 1;
  }
  const double get = Median(get_s), map = Median(map_s);
  std::printf("instances: cached Get / shared-mutex map lookup = %.2f (target <= 3)\n", get / map);
  std::fprintf(stderr, "instance_bench: %d calls on %d threads: Get %.0f ns/call, map lookup %.0f ns/call\n", kCalls,
               kThreads, get * 1e9 / kCalls, map * 1e9 / kCalls);
  return 0;
}
