#include "instance/standard_manager.h"

#include <mutex>

#include "base/result.h"

namespace vbq::instance {

StandardInstanceManager::StandardInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                 Clock::duration disposal_delay, std::shared_ptr<TimeSource> time)
    : provider_(std::move(provider)), disposal_delay_(disposal_delay), time_(std::move(time)) {
  InstancesCreated();  // both metrics are exposed from the start
  ActiveInstances();
}

Result<std::shared_ptr<Instance>> StandardInstanceManager::Get(const Context& ctx, const model::PluginContext& pc) {
  VBQ_ASSIGN_OR_RETURN(auto key, provider_->GetKey(ctx, pc));
  Slot& slot = slots_.Get(key);
  {
    std::shared_lock lock(slot.mu);
    if (slot.cached && !provider_->NeedsUpdate(ctx, pc, *slot.cached)) return slot.cached->instance;
  }

  std::unique_lock lock(slot.mu);
  if (slot.cached) {
    // Another request may have rebuilt it while we waited.
    if (!provider_->NeedsUpdate(ctx, pc, *slot.cached)) return slot.cached->instance;
    // The stale entry stays until a new instance replaces it, so a failed
    // rebuild leaves it to be found stale (and retired) again.
    Retire(slot.cached->instance);
  }
  VBQ_ASSIGN_OR_RETURN(auto instance, provider_->NewInstance(ctx, pc));
  slot.cached = CachedInstance{pc, instance};
  ActiveInstances().Inc();
  return instance;
}

void StandardInstanceManager::Retire(std::shared_ptr<Instance> instance) {
  if (!instance->Disposable()) {
    ActiveInstances().Dec();
    return;
  }
  time_->After(disposal_delay_, [instance = std::move(instance)] {
    instance->Dispose();
    ActiveInstances().Dec();
  });
}

}  // namespace vbq::instance
