// Data source instances and the interfaces that cache them: one live
// instance per configured data source, created on first use and replaced
// when its settings or the host configuration change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/metrics.h"
#include "base/result.h"
#include "model/model.h"

namespace vbq::instance {

// A data source object. It serves the operations it overrides; the others
// answer kNotImplemented, which the adapters turn into "unimplemented".
// Instances are shared: a replaced instance may still serve requests that
// obtained it before the change, so it must be safe for concurrent use.
class Instance : public model::Handler {
 public:
  // Whether Dispose releases something; a retired disposable instance is
  // disposed, the others are just dropped.
  virtual bool Disposable() const { return false; }
  // Releases the instance's resources. Must tolerate a second call: a
  // failed rebuild retires the same instance again.
  virtual void Dispose() {}
};

using InstanceFactoryFunc = std::function<Result<std::shared_ptr<Instance>>(
    const Context& ctx, const model::DataSourceInstanceSettings& settings)>;

struct CachedInstance {
  model::PluginContext plugin_context;  // of the request that created the instance
  std::shared_ptr<Instance> instance;
};

// Decides which instance a request belongs to and how to build it.
class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual Result<std::string> GetKey(const Context& ctx, const model::PluginContext& pc) const = 0;
  // Whether the cached instance is stale for this request.
  virtual bool NeedsUpdate(const Context& ctx, const model::PluginContext& pc, const CachedInstance& cached) const = 0;
  virtual Result<std::shared_ptr<Instance>> NewInstance(const Context& ctx, const model::PluginContext& pc) = 0;
};

using InstanceCallbackFunc = std::function<void(const std::shared_ptr<Instance>& instance)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // Calls fn with the request's instance; fails with Get's error, or with
  // "fn cannot be nil" when fn is empty.
  Error Do(const Context& ctx, const model::PluginContext& pc, const InstanceCallbackFunc& fn);
  virtual Result<std::shared_ptr<Instance>> Get(const Context& ctx, const model::PluginContext& pc) = 0;
};

// plugins_datasource_instances_total and plugins_active_instances in the
// process-wide registry.
metrics::Counter& InstancesCreated();
metrics::Gauge& ActiveInstances();

}  // namespace vbq::instance
