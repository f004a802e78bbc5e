// Job sharing and the job limit of one instance, and the frame meta a job's
// statistics become.
#include "bigquery/job_sharing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bigquery/driver.h"
#include "httpclient/client.h"
#include "model/error_source.h"

namespace vbq::bigquery {
namespace {

using namespace std::chrono_literals;

// Holds every run until opened.
class Gate {
 public:
  // Sets the flag under the mutex so a waiter between its predicate check and its sleep cannot
  // miss it, then wakes every blocked Wait at once.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for the gate or for ctx; false when ctx ended first.
  bool Wait(const Context& ctx) {
    // The callback only notifies, but it takes the mutex first so the wakeup cannot slip between a
    // waiter's check of ctx.Done() and its sleep; reg stays alive until Wait returns.
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The predicate is rechecked on every wakeup, so spurious wakeups are harmless; the wait ends
    // as soon as either the gate opens or ctx ends.
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    // When both hold, the open gate wins and the result is true.
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The single-row result every successful run returns; total_rows and job_id let a test tell that a
// caller got this run's result.
rest::QueryResult OneRow() {
  rest::QueryResult r;
  r.total_rows = 1;
  r.stats.job.job_id = "job_1";
  return r;
}

// Waits until cond holds (bounded).
template <typename F>
bool Eventually(F cond) {
  // 400 checks 5ms apart allow about two seconds; the final check after the loop catches a
  // condition that became true during the last sleep.
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Twenty threads ask for the same key while the run is held at the gate, so every later caller
// arrives while the first run is still going and must join it.
TEST(JobCoordinator, IdenticalQueriesShareOneRunAndEachGetsTheResult) {
  auto jobs = std::make_shared<JobCoordinator>(JobLimits{});
  Gate gate;
  std::atomic<int> runs{0};
  constexpr int kCallers = 20;
  std::vector<JobCoordinator::Outcome> outs(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of outs, so no lock is needed; runs counts how often
      // the coordinator really invoked the function.
      outs[i] = jobs->Run(Context::Background(), "same", [&](const Context& ctx) -> Result<rest::QueryResult> {
        ++runs;
        // Returning ctx.Err() lets a run whose job context ended report that instead of a result.
        if (!gate.Wait(ctx)) return Fail(ctx.Err());
        return OneRow();
      });
    });
  }
  // Confirms the one run has started before the gate can open.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  std::this_thread::sleep_for(50ms);  // every caller has arrived
  gate.Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  int shared = 0;
  for (const auto& o : outs) {
    ASSERT_TRUE(o.result) << o.result.error().str();
    EXPECT_EQ(o.result->total_rows, 1u);
    EXPECT_EQ(o.result->stats.job.job_id, "job_1");
    shared += o.shared ? 1 : 0;
  }
  // Exactly one caller ran the job itself, so 19 of the 20 outcomes are marked shared.
  EXPECT_EQ(shared, kCallers - 1);

  // Once done, the same query starts a new job.
  auto again = jobs->Run(Context::Background(), "same", [&](const Context&) -> Result<rest::QueryResult> {
    ++runs;
    return OneRow();
  });
  EXPECT_TRUE(again.result);
  EXPECT_FALSE(again.shared);
  EXPECT_EQ(runs.load(), 2);
}

TEST(JobCoordinator, ErrorsReachEveryCallerAndOffMeansOneRunEach) {
  // The same five callers run with sharing on and off: with sharing one run's error reaches all
  // five, without it each caller runs its own copy and gets its own identical error.
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    auto jobs = std::make_shared<JobCoordinator>(JobLimits{.share = share});
    Gate gate;
    std::atomic<int> runs{0};
    std::vector<JobCoordinator::Outcome> outs(5);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&, i] {
        outs[i] = jobs->Run(Context::Background(), "q", [&](const Context& ctx) -> Result<rest::QueryResult> {
          ++runs;
          // The result of Wait is ignored: every run fails with the same error whether the gate
          // opened or its context ended.
          gate.Wait(ctx);
          return Fail(Error::New("invalidQuery: no such table"));
        });
      });
    }
    ASSERT_TRUE(Eventually([&] { return runs.load() == (share ? 1 : 5); }));
    std::this_thread::sleep_for(30ms);
    gate.Open();
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), share ? 1 : 5);
    for (const auto& o : outs) {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error().str(), "invalidQuery: no such table");
    }
  }
}

// Three phases on one coordinator: a joining caller gives up, then the caller that started the job
// gives up while another waits, then every caller gives up.
TEST(JobCoordinator, ACallerThatGivesUpStopsWaitingAndTheLastOneCancelsTheJob) {
  auto jobs = std::make_shared<JobCoordinator>(JobLimits{});
  Gate gate;
  std::atomic<int> cancelled{0};
  // cancelled rises only when the job's own context ended before the gate opened, so it stays zero
  // while any caller still keeps the job alive.
  auto run = [&](const Context& ctx) -> Result<rest::QueryResult> {
    if (!gate.Wait(ctx)) {
      ++cancelled;
      return Fail(ctx.Err());
    }
    return OneRow();
  };
  // A later caller that gives up returns at once.
  auto [impatient, give_up] = WithCancel(Context::Background());
  JobCoordinator::Outcome first, second;
  std::thread a([&] { first = jobs->Run(Context::Background(), "q", run); });
  std::this_thread::sleep_for(20ms);
  // b joins the run a started 20ms earlier under the same key "q".
  std::thread b([&] { second = jobs->Run(impatient, "q", run); });
  std::this_thread::sleep_for(30ms);
  // Cancelling b's context must return b alone with kCanceled; the job keeps running for a.
  give_up();
  b.join();
  ASSERT_FALSE(second.result);
  EXPECT_TRUE(Is(second.result.error(), kCanceled));
  EXPECT_EQ(cancelled.load(), 0) << "the first caller still waits";
  gate.Open();
  a.join();
  ASSERT_TRUE(first.result) << first.result.error().str();

  // The first caller gives up: the job goes on for the other, and the first
  // gets its cancellation once the job returns.
  Gate later;
  auto run_later = [&](const Context& ctx) -> Result<rest::QueryResult> {
    if (!later.Wait(ctx)) {
      ++cancelled;
      return Fail(ctx.Err());
    }
    return OneRow();
  };
  // This time the caller that started the job is the one that gives up.
  auto [leader, leader_gives_up] = WithCancel(Context::Background());
  std::thread c([&] { first = jobs->Run(leader, "p", run_later); });
  std::this_thread::sleep_for(20ms);
  std::thread d([&] { second = jobs->Run(Context::Background(), "p", run_later); });
  std::this_thread::sleep_for(30ms);
  // The leader's context ending must not end the job's context while d still waits on it.
  leader_gives_up();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(cancelled.load(), 0) << "the other caller still waits";
  later.Open();
  c.join();
  d.join();
  ASSERT_FALSE(first.result);
  EXPECT_TRUE(Is(first.result.error(), kCanceled));
  ASSERT_TRUE(second.result) << second.result.error().str();
  // d is marked shared because it joined the leader's run, even though the leader has left.
  EXPECT_TRUE(second.shared);

  // Everyone gives up: the job's context ends.
  Gate never;
  std::atomic<bool> ended{false};
  std::vector<std::pair<Context, CancelFunc>> callers;
  // Three separately cancellable callers share key "r"; never is not opened, so the job can end
  // only through its context.
  for (int i = 0; i < 3; ++i) callers.push_back(WithCancel(Context::Background()));
  std::vector<std::thread> threads;
  for (auto& [ctx, cancel] : callers) {
    // Each thread gets its own copy of its context, leaving callers untouched for the cancels
    // below.
    threads.emplace_back([&, c = ctx] {
      auto out = jobs->Run(c, "r", [&](const Context& job) -> Result<rest::QueryResult> {
        // ended is set only when the job's own context ends, the sign that the coordinator
        // cancelled it.
        if (!never.Wait(job)) ended = true;
        return Fail(job.Err());
      });
      EXPECT_FALSE(out.result);
    });
  }
  std::this_thread::sleep_for(50ms);
  // Cancelling two of the three callers must leave the job running for the third.
  callers[0].second();
  callers[1].second();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ended.load()) << "one caller still waits";
  // Once the last caller cancels, the job's context must end; Eventually allows for the run to
  // notice this after the callers have returned.
  callers[2].second();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

// Six distinct keys with max_concurrent=2, so nothing is shared and the limit alone decides how
// many run together and in which order they start.
TEST(JobCoordinator, LimitRunsAtMostNInArrivalOrder) {
  auto jobs = std::make_shared<JobCoordinator>(JobLimits{.share = true, .max_concurrent = 2});
  std::atomic<int> now{0}, most{0};
  std::mutex mu;
  std::vector<int> started;
  constexpr int kQueries = 6;
  std::vector<JobCoordinator::Outcome> outs(kQueries);
  std::vector<std::thread> threads;
  // The first runs hold on until every query has arrived, so the queue's
  // order and waits do not depend on how fast threads start.
  std::atomic<bool> all_arrived{false};
  for (int i = 0; i < kQueries; ++i) {
    threads.emplace_back([&, i] {
      outs[i] = jobs->Run(Context::Background(), "q" + std::to_string(i), [&, i](const Context&) {
        {
          std::lock_guard lock(mu);
          started.push_back(i);
        }
        while (!all_arrived.load()) std::this_thread::sleep_for(1ms);
        // now counts runs inside their slots; the compare-exchange loop raises most to n unless
        // another thread already stored a value at least as large, so most ends as the peak.
        const int n = ++now;
        for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        // Each run holds its slot 40ms, so queued queries wait about that long per round.
        std::this_thread::sleep_for(40ms);
        --now;
        return Result<rest::QueryResult>(OneRow());
      });
    });
    // Arrivals in index order: the next comes once this one runs or waits.
    ASSERT_TRUE(Eventually([&] {
      const size_t waiting = jobs->queued();
      std::lock_guard lock(mu);
      return started.size() + waiting == static_cast<size_t>(i) + 1;
    }));
  }
  all_arrived = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 2);
  // Slots pass in arrival order; the two runs a pair of freed slots lets go
  // start side by side, in either order.
  ASSERT_EQ(started.size(), static_cast<size_t>(kQueries));
  // Sorting within each pair makes the check ignore which of two runs released together recorded
  // first; e.g. {1,0,3,2,5,4} becomes {0,1,2,3,4,5}.
  for (size_t k = 0; k < started.size(); k += 2) std::sort(started.begin() + k, started.begin() + k + 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  for (const auto& o : outs) ASSERT_TRUE(o.result);
  // q0 found a free slot, so it spent no time queued, while q5 waited behind at least one 40ms
  // round.
  EXPECT_EQ(outs[0].queue_time, 0ms);
  EXPECT_GE(outs[5].queue_time, 40ms);
  // After every thread returns, no slot is held and nothing is left queued.
  EXPECT_EQ(jobs->running(), 0);
  EXPECT_EQ(jobs->queued(), 0u);
}

TEST(JobCoordinator, ADeadlinePassedInTheQueueIsADownstreamTimeOutAndRunsNothing) {
  for (bool share : {true, false}) {
    SCOPED_TRACE(share);
    // One slot is taken by a run held at the gate, so the next query must wait in the queue.
    auto jobs = std::make_shared<JobCoordinator>(JobLimits{.share = share, .max_concurrent = 1});
    Gate gate;
    std::thread hold([&] {
      auto out = jobs->Run(Context::Background(), "long", [&](const Context& ctx) -> Result<rest::QueryResult> {
        gate.Wait(ctx);
        return OneRow();
      });
      EXPECT_TRUE(out.result);
    });
    ASSERT_TRUE(Eventually([&] { return jobs->running() == 1; }));
    std::atomic<bool> ran{false};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
    // Returns while "long" still holds the slot: the 50ms deadline ends the wait in the queue.
    auto late = jobs->Run(ctx, "late", [&](const Context&) -> Result<rest::QueryResult> {
      ran = true;
      return OneRow();
    });
    ASSERT_FALSE(late.result);
    EXPECT_TRUE(IsTimeout(late.result.error())) << late.result.error().str();
    // The expired wait counts as a timeout and is marked as a downstream error.
    EXPECT_TRUE(model::IsDownstreamError(late.result.error()));
    gate.Open();
    hold.join();
    // The queued function never ran, even after the slot was freed.
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(Eventually([&] { return jobs->queued() == 0 && jobs->running() == 0; }));
    cancel();
  }
}

// A full QueryStats must become frame stats in a fixed order with display names and units,
// followed by the estimate and queue time given as arguments.
TEST(JobResultMeta, StatsInOrderMissingOnesLeftOut) {
  rest::QueryStats s;
  s.job = {"demo-proj", "job_9", "EU"};
  s.bytes_processed = 2048;
  s.bytes_billed = 10485760;
  s.cache_hit = true;
  s.creation_time = 1000;
  s.end_time = 1400;
  s.total_rows = 7;
  s.storage_streams = 2;
  s.storage_bytes = 999;
  frame::FrameMeta m = JobResultMeta(s, /*shared=*/true, /*estimate=*/4096, 12ms);
  std::vector<std::tuple<std::string, std::string, double>> got;
  // Flattens each stat to (name, unit, value) so order and values compare in one assertion.
  for (const auto& st : m.stats) got.emplace_back(st.config.display_name, st.config.unit, st.value);
  // No slot time was reported: none is shown.
  const std::vector<std::tuple<std::string, std::string, double>> want = {
      {"Bytes processed", "decbytes", 2048},   {"Bytes billed", "decbytes", 10485760},
      {"Cache hit", "bool", 1},                {"Job duration", "ms", 400},
      {"Rows", "none", 7},                     {"Storage streams", "none", 2},
      {"Bytes read from storage", "decbytes", 999}, {"Bytes processed (estimate)", "decbytes", 4096},
      {"Queue time", "ms", 12}};
  // Job duration 400 is end_time minus creation_time, 1400 − 1000, and cache_hit true shows as 1.
  EXPECT_EQ(got, want);
  // Index 3 is Job duration, which carries the shared flag in its custom config.
  EXPECT_EQ(m.stats[3].config.custom, (json::Json{{"shared", true}}));
  ASSERT_TRUE(m.custom);
  // The three parts of s.job map to projectId, jobId and location.
  EXPECT_EQ((*m.custom)["jobReference"],
            (json::Json{{"projectId", "demo-proj"}, {"jobId", "job_9"}, {"location", "EU"}}));
  EXPECT_EQ((*m.custom)["shared"], true);
  // A single info notice is added, and its link names the job id.
  ASSERT_EQ(m.notices.size(), 1u);
  EXPECT_EQ(m.notices[0].severity, frame::NoticeSeverity::kInfo);
  EXPECT_NE(m.notices[0].link.find("job_9"), std::string::npos);

  // No job: the query id, no link; nothing reported, nothing shown.
  rest::QueryStats none;
  none.query_id = "qid_1";
  // With no job, no estimate and no queue time, the custom meta holds only the queryId.
  frame::FrameMeta n = JobResultMeta(none, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(n.stats.empty());
  EXPECT_TRUE(n.notices.empty());
  EXPECT_EQ(*n.custom, (json::Json{{"queryId", "qid_1"}}));
}

// JobIdentity is the key that decides which queries share a job; it must change with every request
// part and with the credential header, but not with other headers.
TEST(JobIdentity, EveryPartOfTheRequestCounts) {
  auto http = httpclient::New();
  ASSERT_TRUE(http);
  rest::Client client("demo-proj", *http);
  client.SetLocation("US");
  rest::Client other("other-proj", *http);
  ConnectionSettings cs;
  rest::QueryConfig cfg{.query = "SELECT 1", .labels = {{"x-panel-id", "1"}}, .maximum_bytes_billed = 5};
  const std::string base = JobIdentity(client, cs, cfg, false, false);
  // The same inputs give the same identity.
  EXPECT_EQ(JobIdentity(client, cs, cfg, false, false), base);

  std::vector<std::string> variants;
  // Each variant changes one input; every variant must differ from base and from every other
  // variant.
  variants.push_back(JobIdentity(other, cs, cfg, false, false));
  // The two boolean arguments are flipped one after the other.
  variants.push_back(JobIdentity(client, cs, cfg, true, false));
  variants.push_back(JobIdentity(client, cs, cfg, true, true));
  for (auto change : std::vector<std::function<void(rest::QueryConfig&)>>{
           [](auto& c) { c.query = "SELECT 2"; }, [](auto& c) { c.labels["x-panel-id"] = "2"; },
           [](auto& c) { c.maximum_bytes_billed = 6; }, [](auto& c) { c.location = "EU"; },
           [](auto& c) { c.first_page_rows = 10; }}) {
    // Each change edits a fresh copy of cfg, so only one field differs from base.
    rest::QueryConfig c = cfg;
    change(c);
    variants.push_back(JobIdentity(client, cs, c, false, false));
  }
  ConnectionSettings user = cs;
  user.headers["Authorization"] = {"Bearer user-a"};
  variants.push_back(JobIdentity(client, user, cfg, false, false));
  // Different Authorization values give different identities, so callers with different
  // credentials do not share a job.
  user.headers["Authorization"] = {"Bearer user-b"};
  variants.push_back(JobIdentity(client, user, cfg, false, false));
  for (size_t i = 0; i < variants.size(); ++i) {
    EXPECT_NE(variants[i], base) << i;
    for (size_t j = i + 1; j < variants.size(); ++j) EXPECT_NE(variants[i], variants[j]) << i << " " << j;
  }
  // Headers that are not credentials are no part of it.
  ConnectionSettings noise = cs;
  noise.headers["X-Other"] = {"v"};
  EXPECT_EQ(JobIdentity(client, noise, cfg, false, false), base);
}

}  // namespace
}  // namespace vbq::bigquery
