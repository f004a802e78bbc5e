#include "instance/time_source.h"

namespace vbq::instance {

TimerThread::TimerThread() : thread_([this] { Run(); }) {}

TimerThread::~TimerThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TimerThread::After(Clock::duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace(Clock::now() + delay, std::move(fn));
  }
  cv_.notify_one();
}

void TimerThread::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const Clock::time_point due = queue_.begin()->first;
    if (Clock::now() < due) {
      // After() wakes us, so an earlier callback scheduled meanwhile is
      // looked at again at once.
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    lock.unlock();
    fn();
    fn = nullptr;  // what it captured is released outside the lock too
    lock.lock();
  }
}

const std::shared_ptr<TimeSource>& SystemTime() {
  static const auto* time = new std::shared_ptr<TimeSource>(std::make_shared<TimerThread>());
  return *time;
}

}  // namespace vbq::instance
