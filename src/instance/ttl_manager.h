// The time-to-live instance manager: like the standard one, but an instance
// not requested for its lifetime expires, and a removed instance is
// disposed at once.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "base/logger.h"
#include "instance/instance.h"
#include "instance/time_source.h"

namespace vbq::instance {

struct TTLOptions {
  Clock::duration lifetime = std::chrono::hours(1);
  Clock::duration sweep_interval = std::chrono::hours(2);
  std::shared_ptr<TimeSource> time;     // SystemTime() when null
  const log::Logger* logger = nullptr;  // the process-wide logger when null
};

// Thread-safe: Get may be called concurrently with itself and the sweep.
class TTLInstanceManager final : public InstanceManager {
 public:
  // Starts the periodic sweep of expired entries; it stops with the manager.
  explicit TTLInstanceManager(std::shared_ptr<InstanceProvider> provider, TTLOptions options = {});

  // The fast path takes no per-key lock: a cache read that also restarts
  // the entry's lifetime.
  Result<std::shared_ptr<Instance>> Get(const Context& ctx, const model::PluginContext& pc) override;

 private:
  struct State;
  static void ScheduleSweep(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // constant after construction; shared with the sweep
};

}  // namespace vbq::instance
