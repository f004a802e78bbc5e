// The query jobs of one data source instance: identical queries in flight
// share one job, and at most a set number of jobs run at once (the rest
// wait in arrival order, within their own deadline).
//
//   JobCoordinator jobs({.share = true, .max_concurrent = 100});
//   auto out = jobs.Run(ctx, identity, [&](const Context& c) { return client.Query(c, cfg); });
//   if (out.shared) ...  // the result of a job another query started
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "bigquery/rest/client.h"

namespace vbq::bigquery {

struct JobLimits {
  // Identical queries in flight wait for one job.
  bool share = true;
  // Jobs running at once; 0 or less: no limit.
  int max_concurrent = 100;
};

// Thread-safe; lives as long as its instance.
class JobCoordinator {
 public:
  explicit JobCoordinator(JobLimits limits);

  using RunFunc = std::function<Result<rest::QueryResult>(const Context& ctx)>;

  struct Outcome {
    Result<rest::QueryResult> result = rest::QueryResult();
    // The result of a job another query started.
    bool shared = false;
    // Time spent waiting for a free job slot (limit on only).
    std::chrono::milliseconds queue_time{0};
  };

  // Runs run once for every identity in flight (an empty identity is never
  // shared), on the first caller's task, with a context that keeps that
  // caller's values but not its deadline (run bounds the job by it). A
  // caller that gives up gets its context's error: a later one at once,
  // the first one once the job's current call returns, as it carries the
  // job on for the others. The job is cancelled only when every caller has
  // given up. Each caller gets its own copy of the result, or the job's
  // error.
  Outcome Run(const Context& ctx, const std::string& identity, RunFunc run);

  const JobLimits& limits() const { return limits_; }
  // Jobs running now and callers waiting for a slot (tests).
  int running() const;
  size_t queued() const;

 private:
  struct Slot;
  struct Entry;
  // Waits for a job slot in arrival order; the time waited, or ctx's error.
  Result<std::chrono::milliseconds> Acquire(const Context& ctx);
  void Release();

  const JobLimits limits_;
  mutable std::mutex mu_;  // guards running_, queue_, entries_ and every Entry
  int running_ = 0;
  std::deque<std::shared_ptr<Slot>> queue_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace vbq::bigquery
