#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/metrics.h"
#include "instance/manager.h"
#include "instance/provider.h"
#include "instance/standard_manager.h"
#include "instance/ttl_manager.h"
#include "model/context_values.h"
#include "model/error_source.h"
#include "support/capture_sink.h"

// Counts this thread's heap allocations, for the fast-path check below.
// The replacements pair malloc with free, which the compiler cannot see
// through once they are inlined next to library allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local long t_allocations = 0;
}  // namespace
void* operator new(std::size_t n) {
  ++t_allocations;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) std::abort();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vbq::instance {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test says so; due callbacks run on the
// advancing thread.
class ManualTime final : public TimeSource {
 public:
  Clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void After(Clock::duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    pending_.emplace(now_ + delay, std::move(fn));
  }
  // Steps through every due callback at its own instant.
  void Advance(Clock::duration d) {
    std::unique_lock lock(mu_);
    const Clock::time_point target = now_ + d;
    while (!pending_.empty() && pending_.begin()->first <= target) {
      now_ = pending_.begin()->first;
      auto fn = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
    now_ = target;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_{std::chrono::hours(1000)};
  std::multimap<Clock::time_point, std::function<void()>> pending_;
};

using test_support::CaptureSink;

class FakeInstance final : public Instance {
 public:
  explicit FakeInstance(bool disposable) : disposable_(disposable) {}
  bool Disposable() const override { return disposable_; }
  void Dispose() override { disposed.fetch_add(1); }
  Result<model::CheckHealthResult> CheckHealth(const Context&, const model::CheckHealthRequest&) override {
    return model::CheckHealthResult{.status = model::HealthStatus::kOk, .message = "fine"};
  }
  std::atomic<int> disposed{0};

 private:
  bool disposable_;
};

model::PluginContext Pc(int64_t id, int64_t updated_ms = 1000, model::VantoraCfg::Map cfg = {}) {
  model::PluginContext pc;
  pc.data_source_instance_settings = model::DataSourceInstanceSettings{.id = id, .name = "bq"};
  pc.data_source_instance_settings->updated = model::FromEpochMillis(updated_ms);
  pc.vantora_config = model::VantoraCfg(std::move(cfg));
  return pc;
}

model::VantoraCfg::Map TTLConfig() {
  return {{std::string(model::kFeatureTogglesKey), "other,ttlPluginInstanceManager"}};
}

double Active() { return ActiveInstances().Value(); }

class InstanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> NewTestManager(bool disposable = true) {
    disposable_ = disposable;
    return NewManager(factory_, {.time = time_, .logger = &logger_});
  }
  FakeInstance& Built(size_t i) {
    std::lock_guard lock(mu_);
    return *built_.at(i);
  }

  std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  log::Logger logger_{sink_, log::Level::kDebug};
  Context ctx_ = Context::Background();
  std::atomic<int> calls_{0};
  std::chrono::milliseconds factory_delay_{0};
  Error factory_error_;
  bool disposable_ = true;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeInstance>> built_;
  model::DataSourceInstanceSettings last_settings_;
  InstanceFactoryFunc factory_ =
      [this](const Context&, const model::DataSourceInstanceSettings& s) -> Result<std::shared_ptr<Instance>> {
    calls_.fetch_add(1);
    if (factory_delay_ > 0ms) std::this_thread::sleep_for(factory_delay_);
    if (!factory_error_.ok()) return Fail(factory_error_);
    auto inst = std::make_shared<FakeInstance>(disposable_);
    std::lock_guard lock(mu_);
    built_.push_back(inst);
    last_settings_ = s;
    return inst;
  };
};

// Holds every request of a round inside its first staleness check (the
// managers' lock-free or shared-lock fast path) until all have arrived, so
// that they all reach the rebuild step together.
class GatedProvider final : public InstanceProvider {
 public:
  explicit GatedProvider(std::shared_ptr<InstanceProvider> inner) : inner_(std::move(inner)) {}
  void Arm(int requests) { gate_.emplace(requests); }
  Result<std::string> GetKey(const Context& ctx, const model::PluginContext& pc) const override {
    return inner_->GetKey(ctx, pc);
  }
  bool NeedsUpdate(const Context& ctx, const model::PluginContext& pc, const CachedInstance& cached) const override {
    thread_local bool passed = false;  // each round runs on new threads
    if (gate_ && !passed) {
      passed = true;
      gate_->arrive_and_wait();
    }
    return inner_->NeedsUpdate(ctx, pc, cached);
  }
  Result<std::shared_ptr<Instance>> NewInstance(const Context& ctx, const model::PluginContext& pc) override {
    return inner_->NewInstance(ctx, pc);
  }

 private:
  std::shared_ptr<InstanceProvider> inner_;
  mutable std::optional<std::barrier<>> gate_;
};

TEST_F(InstanceTest, ConcurrentRequestsBuildOneInstance) {
  for (bool ttl : {false, true}) {
    SCOPED_TRACE(ttl ? "ttl" : "standard");
    calls_ = 0;
    auto provider = std::make_shared<GatedProvider>(std::make_shared<DataSourceInstanceProvider>(
        [this](const Context& ctx, const model::DataSourceInstanceSettings& s) { return factory_(ctx, s); }, &logger_));
    std::shared_ptr<InstanceManager> manager;
    if (ttl) {
      manager = std::make_shared<TTLInstanceManager>(provider, TTLOptions{.time = time_, .logger = &logger_});
    } else {
      manager = std::make_shared<StandardInstanceManager>(provider, kDisposalDelay, time_);
    }

    constexpr int kThreads = 8;
    auto round = [&](const model::PluginContext& pc) {
      std::barrier start(kThreads);
      std::vector<std::shared_ptr<Instance>> got(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto r = manager->Get(ctx_, pc);
          if (r) got[i] = *r;
        });
      }
      for (auto& t : threads) t.join();
      for (const auto& g : got) EXPECT_EQ(g, got[0]);
      return got[0];
    };

    // First requests: one builds while the others wait for it.
    factory_delay_ = 20ms;
    auto first = round(Pc(42, 1000));
    EXPECT_EQ(calls_.load(), 1);
    // After a change all of them find the instance stale at once; only the
    // first to take the key's lock rebuilds, the others find its result.
    factory_delay_ = 0ms;
    provider->Arm(kThreads);
    auto second = round(Pc(42, 2000));
    EXPECT_EQ(calls_.load(), 2);
    EXPECT_NE(first, second);
    ASSERT_NE(second, nullptr);
  }
}

TEST_F(InstanceTest, CachedGetAllocatesNothing) {
  auto manager = NewTestManager();
  for (bool ttl : {false, true}) {
    SCOPED_TRACE(ttl ? "ttl" : "standard");
    model::VantoraCfg::Map cfg =
        ttl ? TTLConfig() : model::VantoraCfg::Map{{std::string(model::kFeatureTogglesKey), "a,b"}};
    cfg["VX_APP_URL"] = "http://127.0.0.1:3000/";
    const model::PluginContext pc = Pc(42, 1000, cfg);
    auto first = manager->Get(ctx_, pc);
    ASSERT_TRUE(first);
    const long before = t_allocations;
    for (int i = 0; i < 100; ++i) {
      auto again = manager->Get(ctx_, pc);
      if (!again || *again != *first) ADD_FAILURE() << "not the cached instance";
    }
    EXPECT_EQ(t_allocations - before, 0);
  }
}

TEST_F(InstanceTest, RetiredInstanceIsDisposedAfterTheDelayNotBefore) {
  for (bool disposable : {true, false}) {
    SCOPED_TRACE(disposable ? "disposable" : "not disposable");
    calls_ = 0;
    built_.clear();
    auto manager = NewTestManager(disposable);
    const double created_before = InstancesCreated().Value();
    const double active_before = Active();

    auto first = manager->Get(ctx_, Pc(7, 1000));
    ASSERT_TRUE(first);
    auto second = manager->Get(ctx_, Pc(7, 2000));  // lastUpdatedMS changed
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(calls_.load(), 2);
    EXPECT_EQ(InstancesCreated().Value() - created_before, 2);
    EXPECT_EQ(*manager->Get(ctx_, Pc(7, 2000)), *second);  // fresh again

    if (disposable) {
      EXPECT_EQ(Active() - active_before, 2);  // the retired one still counts
      time_->Advance(4900ms);
      EXPECT_EQ(Built(0).disposed.load(), 0);
      time_->Advance(200ms);
      EXPECT_EQ(Built(0).disposed.load(), 1);
    }
    EXPECT_EQ(Active() - active_before, 1);
    EXPECT_EQ(Built(1).disposed.load(), 0);
  }
  EXPECT_FALSE(
      sink_->Matching({"Datasource instance needs update: datasource settings changed", R"("key":"7##")"}).empty());
}

TEST_F(InstanceTest, OnlyUpdatedInstantAndHostConfigMakeAnInstanceStale) {
  auto manager = NewTestManager();
  const model::VantoraCfg::Map base_cfg = {{"a", "1"}, {"c", "3"}};
  auto first = manager->Get(ctx_, Pc(9, 1000, base_cfg));
  ASSERT_TRUE(first);

  struct Case {
    const char* name;
    std::function<void(model::PluginContext&)> change;
    bool rebuild;
  };
  const Case cases[] = {
      {"same config in another map", [](model::PluginContext&) {}, false},
      {"name", [](model::PluginContext& pc) { pc.data_source_instance_settings->name = "renamed"; }, false},
      {"json data", [](model::PluginContext& pc) { pc.data_source_instance_settings->json_data = R"({"x":1})"; },
       false},
      {"secure data",
       [](model::PluginContext& pc) { pc.data_source_instance_settings->decrypted_secure_json_data["k"] = "v"; },
       false},
      {"org", [](model::PluginContext& pc) { pc.org_id = 5; }, false},
      {"config gains a key",
       [&](model::PluginContext& pc) {
         auto m = base_cfg;
         m["b"] = "2";
         pc.vantora_config = model::VantoraCfg(m);
       },
       true},
      {"config value changes",
       [&](model::PluginContext& pc) {
         auto m = base_cfg;
         m["a"] = "2";
         pc.vantora_config = model::VantoraCfg(m);
       },
       true},
      {"config loses a key",
       [](model::PluginContext& pc) {
         pc.vantora_config = model::VantoraCfg(model::VantoraCfg::Map{{"a", "1"}});
       },
       true},
  };
  std::shared_ptr<Instance> current = *first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::PluginContext pc = Pc(9, 1000, base_cfg);
    c.change(pc);
    auto got = manager->Get(ctx_, pc);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got != current, c.rebuild);
    if (c.rebuild) {
      // Back to the base configuration for the next case.
      auto back = manager->Get(ctx_, Pc(9, 1000, base_cfg));
      ASSERT_TRUE(back);
      current = *back;
    }
  }
  EXPECT_FALSE(
      sink_->Matching({"Datasource instance needs update: config changed", R"("key":"9##")", R"("diff":["b"])"})
          .empty());
  EXPECT_EQ(sink_->Matching({"Datasource instance needs update: datasource settings changed"}).size(), 0u);
  // The factory got the settings of the request that built the instance.
  EXPECT_EQ(last_settings_.id, 9);
}

TEST_F(InstanceTest, KeySeparatesTenantsAndProxyKeys) {
  auto manager = NewTestManager();
  DataSourceInstanceProvider provider(nullptr);
  // A PEM block whose last three bytes are 04 05 06.
  const model::VantoraCfg::Map proxy = {{std::string(model::kProxyClientKeyValKey),
                                         "-----BEGIN PRIVATE KEY-----\nAQIDBAUG\n-----END PRIVATE KEY-----\n"}};
  struct Case {
    const char* name;
    Context ctx;
    model::PluginContext pc;
    std::string key;
  };
  const Case cases[] = {
      {"no tenant", ctx_, Pc(42), "42##"},
      {"tenant 1", model::WithTenantID(ctx_, "t1"), Pc(42), "42#t1#"},
      {"tenant 2", model::WithTenantID(ctx_, "t2"), Pc(42), "42#t2#"},
      {"proxy key", ctx_, Pc(42, 1000, proxy), "42##BAUG"},
  };
  std::vector<std::shared_ptr<Instance>> got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider.GetKey(c.ctx, c.pc).value_or("error"), c.key);
    auto inst = manager->Get(c.ctx, c.pc);
    ASSERT_TRUE(inst);
    for (const auto& g : got) EXPECT_NE(g, *inst);
    got.push_back(*inst);
  }
  // Each key keeps its own instance.
  EXPECT_EQ(*manager->Get(model::WithTenantID(ctx_, "t1"), Pc(42)), got[1]);
  EXPECT_EQ(*manager->Get(ctx_, Pc(42)), got[0]);
  EXPECT_EQ(calls_.load(), 4);

  model::PluginContext no_settings;
  EXPECT_EQ(provider.GetKey(ctx_, no_settings).error().str(), "data source instance settings cannot be nil");
}

TEST_F(InstanceTest, FailuresToGetTheInstanceAnswerPerOperation) {
  auto manager = NewTestManager();
  factory_error_ = model::DownstreamError(Error::New("token refused"));

  model::QueryDataRequest q{.plugin_context = Pc(3)};
  q.queries = {model::DataQuery{.ref_id = "A"}, model::DataQuery{.ref_id = "B"}};
  auto resp = manager->QueryData(ctx_, q);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->responses.size(), 1u);
  const model::DataResponse& a = resp->responses.at("A");
  EXPECT_EQ(a.error.str(), "token refused");
  EXPECT_EQ(a.error_source, "downstream");
  EXPECT_TRUE(a.frames.empty());
  EXPECT_EQ(a.status.code, 0);

  // Without queries, or without a source in the chain, the error is the answer.
  q.queries.clear();
  EXPECT_EQ(manager->QueryData(ctx_, q).error().str(), "token refused");
  factory_error_ = Error::New("bad settings");
  q.queries = {model::DataQuery{.ref_id = "A"}};
  EXPECT_EQ(manager->QueryData(ctx_, q).error().str(), "bad settings");
  model::QueryDataRequest no_settings;
  no_settings.queries = {model::DataQuery{.ref_id = "A"}};
  EXPECT_EQ(manager->QueryData(ctx_, no_settings).error().str(), "data source instance settings cannot be nil");

  auto health = manager->CheckHealth(ctx_, model::CheckHealthRequest{.plugin_context = Pc(3)});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, model::HealthStatus::kError);
  EXPECT_EQ(health->message, "bad settings");

  model::CallResourceResponseSenderFunc sender([](const model::CallResourceResponse&) { return Error(); });
  EXPECT_EQ(manager->CallResource(ctx_, model::CallResourceRequest{.plugin_context = Pc(3)}, sender).str(),
            "bad settings");
  EXPECT_EQ(manager->SubscribeStream(ctx_, model::SubscribeStreamRequest{.plugin_context = Pc(3)}).error().str(),
            "bad settings");
  EXPECT_EQ(manager->Do(ctx_, Pc(3), [](const std::shared_ptr<Instance>&) {}).str(), "bad settings");
  EXPECT_EQ(calls_.load(), 7);  // nothing cached: every request tried again
}

TEST_F(InstanceTest, RequestsReachTheInstanceOrItsMissingOperation) {
  auto manager = NewTestManager();
  auto health = manager->CheckHealth(ctx_, model::CheckHealthRequest{.plugin_context = Pc(4)});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->message, "fine");
  // The fake serves no queries or streams.
  EXPECT_EQ(manager->QueryData(ctx_, model::QueryDataRequest{.plugin_context = Pc(4)}).error(), model::kNotImplemented);
  EXPECT_EQ(manager->PublishStream(ctx_, model::PublishStreamRequest{.plugin_context = Pc(4)}).error(),
            model::kNotImplemented);

  std::shared_ptr<Instance> seen;
  EXPECT_TRUE(manager->Do(ctx_, Pc(4), [&](const std::shared_ptr<Instance>& i) { seen = i; }).ok());
  EXPECT_EQ(seen, *manager->Get(ctx_, Pc(4)));
  EXPECT_EQ(manager->Do(ctx_, Pc(4), nullptr).str(), "fn cannot be nil");
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(InstanceTest, TimeToLiveInstancesExpireWhenIdle) {
  auto manager = NewTestManager();
  const double active_before = Active();
  const model::PluginContext pc = Pc(5, 1000, TTLConfig());

  auto first = manager->Get(ctx_, pc);
  ASSERT_TRUE(first);
  // The TTL manager has its own cache: the same data source without the
  // toggle is built again by the standard manager.
  EXPECT_NE(*manager->Get(ctx_, Pc(5)), *first);
  time_->Advance(50min);
  EXPECT_EQ(*manager->Get(ctx_, pc), *first);  // restarts its hour
  time_->Advance(50min);
  EXPECT_EQ(*manager->Get(ctx_, pc), *first);
  time_->Advance(61min);
  EXPECT_EQ(Built(0).disposed.load(), 0);
  auto second = manager->Get(ctx_, pc);  // past its lifetime: replaced, old disposed at once
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(Built(0).disposed.load(), 1);
  EXPECT_EQ(Active() - active_before, 2);  // the standard one and the new one
  EXPECT_EQ(sink_->Matching({"Evicted instance", R"("key":"5##")"}).size(), 1u);

  // An idle entry is removed by the two-hourly sweep without any request.
  time_->Advance(2h);
  EXPECT_EQ(Built(2).disposed.load(), 1);
  EXPECT_EQ(Active() - active_before, 1);
  EXPECT_EQ(sink_->Matching({"Evicted instance"}).size(), 2u);
}

TEST(TimerThreadTest, RunsCallbacksInDueOrderAndDropsPendingOnes) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
      cv.notify_all();
    };
  };
  {
    TimerThread timer;
    timer.After(1h, record("never"));
    std::this_thread::sleep_for(50ms);  // the thread now sleeps towards the hour
    timer.After(300ms, record("late"));
    timer.After(10ms, record("early"));  // must not wait behind the later ones
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
  }
  EXPECT_EQ(ran.size(), 2u);
}

TEST(InstanceMetricsTest, ExposedUnderThePluginsNamespace) {
  InstancesCreated();
  ActiveInstances();
  auto text = metrics::DefaultRegistry().WriteText();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# HELP plugins_datasource_instances_total The total number of data source instances created\n"
                       "# TYPE plugins_datasource_instances_total counter"),
            std::string::npos);
  EXPECT_NE(text->find("# HELP plugins_active_instances The number of active plugin instances\n"
                       "# TYPE plugins_active_instances gauge"),
            std::string::npos);
}

}  // namespace
}  // namespace vbq::instance
