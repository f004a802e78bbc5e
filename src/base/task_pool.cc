#include "base/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>

#include "base/logger.h"

namespace vbq {
namespace {

// Idle threads exit after this long without work.
constexpr auto kIdleLifetime = std::chrono::seconds(30);

// A task that throws (it must not) would end the process from a worker
// thread: it is logged and the worker goes on.
void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::Default().Error("A background task failed", {"error", std::string(e.what())});
  } catch (...) {
    log::Default().Error("A background task failed", {"error", std::string("unknown exception")});
  }
}

// Threads made on demand, kept while there is work. Thread-safe: Submit may
// be called concurrently, also from a task.
class Pool {
 public:
  void Submit(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() <= idle_) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    lock.unlock();
    try {
      std::thread([this] { Work(); }).detach();
    } catch (...) {
      // No thread to spare: an idle thread will come round, or the oldest
      // task runs here.
      std::unique_lock again(mu_);
      if (idle_ == 0 && !queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        again.unlock();
        task();
      }
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleLifetime, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunGuarded(task);
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;               // guards queue_, idle_
  std::condition_variable cv_;  // signalled when queue_ grows
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // workers waiting on cv_
};

// Never destroyed: detached workers may still wait on it at exit.
Pool& Instance() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void Go(std::function<void()> fn) { Instance().Submit(std::move(fn)); }

void RunConcurrently(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::latch done(static_cast<std::ptrdiff_t>(n - 1));
  // What a call throws is thrown again on the calling thread, once every
  // call has finished (none may outlive fn).
  std::mutex mu;
  std::exception_ptr thrown;
  auto guarded = [&](size_t i) {
    try {
      fn(i);
    } catch (...) {
      std::lock_guard lock(mu);
      if (!thrown) thrown = std::current_exception();
    }
  };
  for (size_t i = 0; i + 1 < n; ++i) {
    Go([&guarded, &done, i] {
      guarded(i);
      done.count_down();
    });
  }
  guarded(n - 1);
  done.wait();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vbq
