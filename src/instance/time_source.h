// Time for instance management: a clock and delayed one-shot callbacks,
// behind an interface so that tests advance time instead of sleeping.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace vbq::instance {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
  // Runs fn once, no earlier than delay from now, never on the caller's
  // stack.
  virtual void After(Clock::duration delay, std::function<void()> fn) = 0;
};

// Real time. Callbacks run one after another on one background thread;
// those still pending when it is destroyed are dropped without running.
// Thread-safe: After may be called concurrently, also from a callback.
class TimerThread final : public TimeSource {
 public:
  TimerThread();
  ~TimerThread() override;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  Clock::time_point Now() const override { return Clock::now(); }
  void After(Clock::duration delay, std::function<void()> fn) override;

 private:
  void Run();

  std::mutex mu_;               // guards queue_, stopping_
  std::condition_variable cv_;  // signalled on After and on stopping
  std::multimap<Clock::time_point, std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: joined before the queue goes; constant after construction
};

// The process-wide timer thread, started on first use and never stopped:
// instances are not disposed at process exit.
const std::shared_ptr<TimeSource>& SystemTime();

}  // namespace vbq::instance
