#include "bigquery/job_sharing.h"

#include <atomic>

#include "model/error_source.h"

namespace vbq::bigquery {

struct JobCoordinator::Slot {
  bool granted = false;
  std::condition_variable cv;
};

struct JobCoordinator::Entry {
  int waiters = 0;  // callers still waiting
  int takers = 0;   // callers that take the result once it is there
  bool done = false;
  Result<rest::QueryResult> result = rest::QueryResult();
  std::chrono::milliseconds queue_time{0};
  CancelFunc cancel;
  std::condition_variable cv;
};

JobCoordinator::JobCoordinator(JobLimits limits) : limits_(limits) {}

int JobCoordinator::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t JobCoordinator::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Result<std::chrono::milliseconds> JobCoordinator::Acquire(const Context& ctx) {
  if (limits_.max_concurrent <= 0) return std::chrono::milliseconds(0);
  VBQ_RETURN_IF_ERROR(ctx.Err());
  const auto start = Clock::now();
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && running_ < limits_.max_concurrent) {
      ++running_;
      return std::chrono::milliseconds(0);
    }
    queue_.push_back(slot);
  }
  // Registered outside the lock: a context already done calls it at once.
  Context::Registration wake = ctx.OnDone([this, slot] {
    std::lock_guard lock(mu_);
    slot->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  slot->cv.wait(lock, [&] { return slot->granted || ctx.Done(); });
  if (!slot->granted) {
    std::erase(queue_, slot);
    // A time-out of the wait is the service's capacity, not ours.
    return Fail(model::DownstreamError(Errorf("waiting for one of {} job slots: {}", limits_.max_concurrent, ctx.Err())));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void JobCoordinator::Release() {
  if (limits_.max_concurrent <= 0) return;
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    --running_;
    return;
  }
  // The slot passes to the first in line; running_ stays.
  std::shared_ptr<Slot> next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.notify_all();
}

JobCoordinator::Outcome JobCoordinator::Run(const Context& ctx, const std::string& identity, RunFunc run) {
  Outcome out;
  if (!limits_.share || identity.empty()) {
    auto waited = Acquire(ctx);
    if (!waited) {
      out.result = Fail(waited.error());
      return out;
    }
    out.queue_time = *waited;
    out.result = run(ctx);
    Release();
    return out;
  }

  // A caller that gives up: the last one to go ends the job (outside the
  // lock: the job's own wait for a slot wakes through its context).
  auto give_up = [this, identity](const std::shared_ptr<Entry>& entry, std::unique_lock<std::mutex>& lock) {
    const bool last = --entry->waiters == 0;
    // Nobody wants the result: let a later caller start a fresh job rather
    // than join a cancelled one.
    if (auto it = entries_.find(identity); last && it != entries_.end() && it->second == entry) entries_.erase(it);
    lock.unlock();
    if (last) entry->cancel();
  };

  std::shared_ptr<Entry> entry;
  Context job_ctx;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(identity); it != entries_.end()) {
      entry = it->second;
      ++entry->waiters;
      out.shared = true;
    } else {
      entry = std::make_shared<Entry>();
      entry->waiters = 1;
      // The job belongs to every caller waiting for it, not to the first:
      // it keeps the first caller's values (trace, outgoing middlewares)
      // but not its deadline, and ends when the last caller has gone.
      auto [c, cancel] = WithCancel(WithoutCancel(ctx));
      job_ctx = c;
      entry->cancel = cancel;
      entries_[identity] = entry;
    }
  }

  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  if (!out.shared) {
    // The first caller runs the job on its own task (a hand-over to another
    // task costs more than a small query). Giving up, it stops waiting for
    // the result, but carries the job on for the others until the job's
    // current call returns; with nobody left the job is cancelled at once.
    std::atomic<bool> gone{false};
    Context::Registration leave = ctx.OnDone([this, entry, &gone, give_up] {
      std::unique_lock lock(mu_);
      if (entry->done || gone.exchange(true)) return;
      give_up(entry, lock);
    });
    Result<rest::QueryResult> result = rest::QueryResult();
    std::chrono::milliseconds queued{0};
    if (auto waited = Acquire(job_ctx); !waited) {
      result = Fail(waited.error());
    } else {
      queued = *waited;
      result = run(job_ctx);
      Release();
    }
    leave = Context::Registration();  // no give-up after the result is in
    lock.lock();
    entry->result = std::move(result);
    entry->queue_time = queued;
    entry->done = true;
    entry->takers = entry->waiters;
    if (auto it = entries_.find(identity); it != entries_.end() && it->second == entry) entries_.erase(it);
    entry->cv.notify_all();
    if (gone.load()) {
      lock.unlock();
      entry->cancel();
      out.result = Fail(model::DownstreamError(ctx.Err()));
      return out;
    }
  } else {
    Context::Registration wake = ctx.OnDone([this, entry] {
      std::lock_guard lock(mu_);
      entry->cv.notify_all();
    });
    lock.lock();
    entry->cv.wait(lock, [&] { return entry->done || ctx.Done(); });
    if (!entry->done) {
      give_up(entry, lock);
      out.result = Fail(model::DownstreamError(ctx.Err()));
      return out;
    }
  }
  // Under the lock here.
  out.queue_time = entry->queue_time;
  // The last taker gets the result itself; the others a copy.
  if (--entry->takers == 0) {
    out.result = std::move(entry->result);
  } else {
    out.result = entry->result;
  }
  lock.unlock();
  // Nothing runs on the job's context any more.
  if (!out.shared) entry->cancel();
  return out;
}

}  // namespace vbq::bigquery
