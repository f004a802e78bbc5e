#include "bigquery/job_sharing.h"

#include "base/task_pool.h"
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

  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(identity); it != entries_.end()) {
      entry = it->second;
      ++entry->waiters;
      out.shared = true;
    }
  }
  if (!entry) {
    entry = std::make_shared<Entry>();
    entry->waiters = 1;
    // The job belongs to every caller waiting for it, not to the first: it
    // keeps the first caller's values (trace, outgoing middlewares) but not
    // its deadline, and ends when the last caller has gone.
    auto [job_ctx, cancel] = WithCancel(WithoutCancel(ctx));
    entry->cancel = cancel;
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      // Another caller may have started the same job meanwhile.
      if (auto it = entries_.find(identity); it != entries_.end()) {
        entry = it->second;
        ++entry->waiters;
        out.shared = true;
        joined = true;
      } else {
        entries_[identity] = entry;
      }
    }
    if (joined) {
      cancel();
    } else {
      Go([self = shared_from_this(), entry, identity, job_ctx = job_ctx, run = std::move(run)]() mutable {
        Result<rest::QueryResult> result = rest::QueryResult();
        std::chrono::milliseconds queued{0};
        if (auto waited = self->Acquire(job_ctx); !waited) {
          result = Fail(waited.error());
        } else {
          queued = *waited;
          result = run(job_ctx);
          self->Release();
        }
        {
          std::lock_guard lock(self->mu_);
          entry->result = std::move(result);
          entry->queue_time = queued;
          entry->done = true;
          entry->takers = entry->waiters;
          if (auto it = self->entries_.find(identity); it != self->entries_.end() && it->second == entry) {
            self->entries_.erase(it);
          }
          entry->cv.notify_all();
        }
        // Outside the lock: callbacks on the job's context may take it.
        entry->cancel();
      });
    }
  }

  Context::Registration wake = ctx.OnDone([this, entry] {
    std::lock_guard lock(mu_);
    entry->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  entry->cv.wait(lock, [&] { return entry->done || ctx.Done(); });
  if (!entry->done) {
    const bool last = --entry->waiters == 0;
    // Nobody wants the result: let a later caller start a fresh job rather
    // than join a cancelled one.
    if (auto it = entries_.find(identity); last && it != entries_.end() && it->second == entry) entries_.erase(it);
    lock.unlock();
    // Outside the lock: the job's own wait for a slot wakes through it.
    if (last) entry->cancel();
    out.result = Fail(model::DownstreamError(ctx.Err()));
    return out;
  }
  out.queue_time = entry->queue_time;
  // The last taker gets the result itself; the others a copy.
  if (--entry->takers == 0) {
    out.result = std::move(entry->result);
  } else {
    out.result = entry->result;
  }
  return out;
}

}  // namespace vbq::bigquery
