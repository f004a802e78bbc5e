// The data source instance provider: one instance per data source, tenant
// and proxy fingerprint, rebuilt when the settings' update instant or the
// host configuration changes.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "instance/instance.h"

namespace vbq::instance {

class DataSourceInstanceProvider final : public InstanceProvider {
 public:
  // logger: where the debug lines go before the request's attributes are
  // added; the process-wide logger when null.
  explicit DataSourceInstanceProvider(InstanceFactoryFunc factory, const log::Logger* logger = nullptr);

  // "<id>#<tenant id>#<proxy fingerprint>"; fails with "data source
  // instance settings cannot be nil".
  Result<std::string> GetKey(const Context& ctx, const model::PluginContext& pc) const override;
  // Only the host configuration and the settings' update instant count.
  bool NeedsUpdate(const Context& ctx, const model::PluginContext& pc, const CachedInstance& cached) const override;
  // Calls the factory with a copy of the request's settings.
  Result<std::shared_ptr<Instance>> NewInstance(const Context& ctx, const model::PluginContext& pc) override;

 private:
  std::string KeyForLog(const Context& ctx, const model::PluginContext& pc) const;

  InstanceFactoryFunc factory_;
  const log::Logger* logger_;
};

}  // namespace vbq::instance
