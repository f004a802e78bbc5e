#include "instance/ttl_manager.h"

#include <mutex>

#include "base/result.h"
#include "instance/expiring_cache.h"
#include "instance/keyed_slots.h"

namespace vbq::instance {

// Shared by the manager and its pending sweep. Thread-safe: the cache and
// the lock table lock themselves.
struct TTLInstanceManager::State {
  State(std::shared_ptr<InstanceProvider> p, const TTLOptions& o)
      : provider(std::move(p)),
        time(o.time ? o.time : SystemTime()),
        sweep_interval(o.sweep_interval),
        cache(time, o.lifetime,
              [logger = o.logger ? o.logger : &log::Default()](const std::string& key, CachedInstance& evicted) {
                if (evicted.instance->Disposable()) evicted.instance->Dispose();
                logger->Debug("Evicted instance", {"key", key});
                ActiveInstances().Dec();
              }) {}

  // Constant after construction.
  std::shared_ptr<InstanceProvider> provider;
  std::shared_ptr<TimeSource> time;
  Clock::duration sweep_interval;
  // One lock per key; guards no member: it lets one request at a time
  // delete and rebuild the key's cache entry.
  KeyedSlots<std::shared_mutex> locks;
  ExpiringCache<CachedInstance> cache;
};

TTLInstanceManager::TTLInstanceManager(std::shared_ptr<InstanceProvider> provider, TTLOptions options)
    : state_(std::make_shared<State>(std::move(provider), options)) {
  InstancesCreated();
  ActiveInstances();
  ScheduleSweep(state_);
}

void TTLInstanceManager::ScheduleSweep(const std::shared_ptr<State>& state) {
  // The pending sweep holds the state weakly: a destroyed manager's sweep
  // finds nothing and stops rescheduling.
  state->time->After(state->sweep_interval, [weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) {
      s->cache.DeleteExpired();
      ScheduleSweep(s);
    }
  });
}

Result<std::shared_ptr<Instance>> TTLInstanceManager::Get(const Context& ctx, const model::PluginContext& pc) {
  State& s = *state_;
  VBQ_ASSIGN_OR_RETURN(auto key, s.provider->GetKey(ctx, pc));

  std::shared_ptr<Instance> found;
  auto use_fresh = [&](const CachedInstance& cached) {
    if (s.provider->NeedsUpdate(ctx, pc, cached)) return false;
    found = cached.instance;
    return true;
  };
  if (s.cache.Use(key, use_fresh)) return found;

  std::unique_lock lock(s.locks.Get(key));
  if (s.cache.Use(key, use_fresh)) return found;
  // Removes a stale or expired entry, disposing its instance at once.
  s.cache.Delete(key);
  VBQ_ASSIGN_OR_RETURN(auto instance, s.provider->NewInstance(ctx, pc));
  s.cache.Set(key, CachedInstance{pc, instance});
  ActiveInstances().Inc();
  return instance;
}

}  // namespace vbq::instance
