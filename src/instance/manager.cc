/*
 * Connects the instance managers to the plugin operations. NewManager builds one provider and one
 * time source and shares both between a standard manager and a TTL manager. InstanceManagerWrapper
 * creates the TTL manager only on demand and picks one manager per request by a feature toggle.
 * Manager forwards every operation to the instance that Get returns. Get failures become a data
 * response, an error health result or a plain error, depending on the operation.
 */
#include "instance/manager.h"

#include "base/result.h"
#include "instance/provider.h"
#include "model/error_source.h"

namespace vbq::instance {

InstanceManagerWrapper::InstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                                               std::shared_ptr<InstanceManager> standard, TTLOptions ttl_options)
    : provider_(std::move(provider)), standard_(std::move(standard)), ttl_options_(std::move(ttl_options)) {}

InstanceManager& InstanceManagerWrapper::TTL() {
  // call_once creates exactly one TTL manager, even when several requests arrive at once. If no
  // request ever enables the toggle, the TTL manager is never constructed.
  std::call_once(ttl_once_, [&] { ttl_ = std::make_unique<TTLInstanceManager>(provider_, ttl_options_); });
  return *ttl_;
}

Result<std::shared_ptr<Instance>> InstanceManagerWrapper::Get(const Context& ctx, const model::PluginContext& pc) {
  // The toggle is read on each request. Two requests for the same data source can therefore be
  // served by different managers when their configurations differ.
  if (pc.vantora_config.FeatureToggleEnabled(kTTLInstanceManagerToggle)) return TTL().Get(ctx, pc);
  return standard_->Get(ctx, pc);
}

Manager::Manager(std::shared_ptr<InstanceManager> instances) : instances_(std::move(instances)) {}

Result<std::shared_ptr<Instance>> Manager::Get(const Context& ctx, const model::PluginContext& pc) {
  return instances_->Get(ctx, pc);
}

Error Manager::Do(const Context& ctx, const model::PluginContext& pc, const InstanceCallbackFunc& fn) {
  return instances_->Do(ctx, pc, fn);
}

Result<model::QueryDataResponse> Manager::QueryData(const Context& ctx, const model::QueryDataRequest& req) {
  auto instance = Get(ctx, req.plugin_context);
  if (!instance) {
    // sourced is null unless the error is a SourceError.
    const auto* sourced = As<SourceError>(instance.error());
    // Only a sourced error, in a request with at least one query, becomes a data response; any
    // other failure fails the whole call.
    if (req.queries.empty() || sourced == nullptr) return Fail(instance.error());
    model::QueryDataResponse resp;
    // The error is attached to the first query alone. With queries "A" and "B", responses holds
    // only "A".
    model::DataResponse& dr = resp.responses[req.queries.front().ref_id];
    dr.error = instance.error();
    dr.error_source = sourced->source();
    return resp;
  }
  return (*instance)->QueryData(ctx, req);
}

Result<model::CheckHealthResult> Manager::CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) {
  auto instance = Get(ctx, req.plugin_context);
  // A Get failure is reported as an error health result with its message, not as a failed call.
  if (!instance)
    return model::CheckHealthResult{.status = model::HealthStatus::kError, .message = instance.error().str()};
  return (*instance)->CheckHealth(ctx, req);
}

Error Manager::QueryChunkedData(const Context& ctx, const model::QueryChunkedDataRequest& req,
                                model::ChunkedDataWriter& writer) {
  // Here and in the remaining operations, a Get failure is returned unchanged.
  VBQ_ASSIGN_OR_RETURN(auto instance, Get(ctx, req.plugin_context));
  return instance->QueryChunkedData(ctx, req, writer);
}

Error Manager::CallResource(const Context& ctx, const model::CallResourceRequest& req,
                            model::CallResourceResponseSender& sender) {
  VBQ_ASSIGN_OR_RETURN(auto instance, Get(ctx, req.plugin_context));
  return instance->CallResource(ctx, req, sender);
}

Result<model::SubscribeStreamResponse> Manager::SubscribeStream(const Context& ctx,
                                                                const model::SubscribeStreamRequest& req) {
  VBQ_ASSIGN_OR_RETURN(auto instance, Get(ctx, req.plugin_context));
  return instance->SubscribeStream(ctx, req);
}

Result<model::PublishStreamResponse> Manager::PublishStream(const Context& ctx,
                                                            const model::PublishStreamRequest& req) {
  VBQ_ASSIGN_OR_RETURN(auto instance, Get(ctx, req.plugin_context));
  return instance->PublishStream(ctx, req);
}

Error Manager::RunStream(const Context& ctx, const model::RunStreamRequest& req, model::StreamSender& sender) {
  VBQ_ASSIGN_OR_RETURN(auto instance, Get(ctx, req.plugin_context));
  return instance->RunStream(ctx, req, sender);
}

std::shared_ptr<Manager> NewManager(InstanceFactoryFunc factory, const ManagerOptions& options) {
  auto provider = std::make_shared<DataSourceInstanceProvider>(std::move(factory), options.logger);
  // Without a configured time source the system clock is used. Both managers share the same time
  // object.
  auto time = options.time ? options.time : SystemTime();
  auto standard = std::make_shared<StandardInstanceManager>(provider, options.disposal_delay, time);
  // The TTL manager's options are only stored here; they take effect when the wrapper first needs
  // that manager.
  auto wrapper = std::make_shared<InstanceManagerWrapper>(provider, std::move(standard),
                                                          TTLOptions{.lifetime = options.ttl_lifetime,
                                                                     .sweep_interval = options.ttl_sweep_interval,
                                                                     .time = time,
                                                                     .logger = options.logger});
  return std::make_shared<Manager>(std::move(wrapper));
}

}  // namespace vbq::instance
