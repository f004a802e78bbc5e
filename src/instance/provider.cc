/*
 * Keys, checks and builds data source instances for the instance managers: GetKey names the cache
 * slot, NeedsUpdate decides whether a cached instance still fits the request, and NewInstance
 * calls the factory. A missing settings pointer makes GetKey and NewInstance fail, while
 * NeedsUpdate treats it as a default update instant.
 */
#include "instance/provider.h"

#include <fmt/format.h>

#include "model/context_values.h"

namespace vbq::instance {

namespace {

const Error kNilSettings = Error::New("data source instance settings cannot be nil");

}  // namespace

DataSourceInstanceProvider::DataSourceInstanceProvider(InstanceFactoryFunc factory, const log::Logger* logger)
    : factory_(std::move(factory)), logger_(logger != nullptr ? logger : &log::Default()) {}

Result<std::string> DataSourceInstanceProvider::GetKey(const Context& ctx, const model::PluginContext& pc) const {
  // With no settings there is no id to key on, so managers get this error before they touch their
  // caches.
  if (!pc.data_source_instance_settings) return Fail(kNilSettings);
  return fmt::format("{}#{}#{}", pc.data_source_instance_settings->id, model::TenantIDFromContext(ctx),
                     pc.vantora_config.ProxyHash());
}

std::string DataSourceInstanceProvider::KeyForLog(const Context& ctx, const model::PluginContext& pc) const {
  auto key = GetKey(ctx, pc);
  // A key failure gives an empty key in the log line instead of an error.
  return key ? std::move(*key) : std::string();
}

bool DataSourceInstanceProvider::NeedsUpdate(const Context& ctx, const model::PluginContext& pc,
                                             const CachedInstance& cached) const {
  const auto& current = pc.data_source_instance_settings;
  const auto& previous = cached.plugin_context.data_source_instance_settings;
  // A null settings pointer on either side counts as the default time point, so two null sides
  // count as unchanged.
  const bool settings_changed =
      (current ? current->updated : model::TimePoint{}) != (previous ? previous->updated : model::TimePoint{});
  const model::VantoraCfg* current_cfg = &pc.vantora_config;
  const model::VantoraCfg* previous_cfg = &cached.plugin_context.vantora_config;
  const bool config_changed = !model::Equal(current_cfg, previous_cfg);
  // Returning here skips building the logger and the key text, which the managers' fast path calls
  // on every cached request.
  if (!settings_changed && !config_changed) return false;

  const log::Logger logger = logger_->FromContext(ctx);
  const std::string key = KeyForLog(ctx, pc);
  if (settings_changed) {
    logger.Debug("Datasource instance needs update: datasource settings changed", {"key", key});
  }
  if (config_changed) {
    logger.Debug("Datasource instance needs update: config changed",
                 {"key", key, "diff", model::Diff(previous_cfg, current_cfg)});
  }
  return true;
}

Result<std::shared_ptr<Instance>> DataSourceInstanceProvider::NewInstance(const Context& ctx,
                                                                          const model::PluginContext& pc) {
  if (!pc.data_source_instance_settings) return Fail(kNilSettings);
  // The counter goes up before the factory runs, so failed builds are counted too.
  InstancesCreated().Inc();
  logger_->FromContext(ctx).Debug("Datasource instance created", {"key", KeyForLog(ctx, pc)});
  const model::DataSourceInstanceSettings settings = *pc.data_source_instance_settings;
  auto instance = factory_(ctx, settings);
  // A factory that reports success with a null pointer becomes an error, so callers never get a
  // null instance on success.
  if (instance && *instance == nullptr) return Fail(Error::New("instance factory returned no instance"));
  return instance;
}

}  // namespace vbq::instance
