// The standard instance manager: instances live until a request finds them
// stale; a retired instance is disposed after a delay so that requests
// still using it can finish.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "instance/instance.h"
#include "instance/keyed_slots.h"
#include "instance/time_source.h"

namespace vbq::instance {

inline constexpr Clock::duration kDisposalDelay = std::chrono::seconds(5);

// Thread-safe: Get may be called concurrently for any keys.
class StandardInstanceManager final : public InstanceManager {
 public:
  StandardInstanceManager(std::shared_ptr<InstanceProvider> provider, Clock::duration disposal_delay = kDisposalDelay,
                          std::shared_ptr<TimeSource> time = SystemTime());

  // The fast path (cached and fresh) takes the key's shared lock and
  // allocates nothing beyond the provider's key text; at most one request
  // per key rebuilds while the others wait on the key's exclusive lock.
  Result<std::shared_ptr<Instance>> Get(const Context& ctx, const model::PluginContext& pc) override;

 private:
  // The key's lock and the entry it guards live together, so the fast path
  // needs one table lookup. The entry is absent until the first success.
  struct Slot {
    std::shared_mutex mu;  // guards cached
    std::optional<CachedInstance> cached;
  };

  void Retire(std::shared_ptr<Instance> instance);

  // Constant after construction, but for the slots' contents.
  std::shared_ptr<InstanceProvider> provider_;
  Clock::duration disposal_delay_;
  std::shared_ptr<TimeSource> time_;
  KeyedSlots<Slot> slots_;  // locks itself; each Slot is guarded by its mu
};

}  // namespace vbq::instance
