// The automatic instance manager: the handler at the end of the middleware
// chain, which finds the request's data source instance and passes the
// request to it.
//
//   auto manager = NewManager(factory);          // standard, 5 s disposal
//   auto resp = manager->QueryData(ctx, req);     // built on first use
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "instance/instance.h"
#include "instance/standard_manager.h"
#include "instance/ttl_manager.h"

namespace vbq::instance {

// The feature toggle that moves a request to the time-to-live manager.
inline constexpr std::string_view kTTLInstanceManagerToggle = "ttlPluginInstanceManager";

// Uses the time-to-live manager (created on first need) for requests whose
// host configuration enables kTTLInstanceManagerToggle, the standard one
// otherwise. The two have separate caches.
class InstanceManagerWrapper final : public InstanceManager {
 public:
  InstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard,
                         TTLOptions ttl_options = {});

  Result<std::shared_ptr<Instance>> Get(const Context& ctx, const model::PluginContext& pc) override;

 private:
  InstanceManager& TTL();

  std::shared_ptr<InstanceProvider> provider_;
  std::shared_ptr<InstanceManager> standard_;
  TTLOptions ttl_options_;
  std::once_flag ttl_once_;
  std::unique_ptr<TTLInstanceManager> ttl_;
};

class Manager final : public model::Handler {
 public:
  explicit Manager(std::shared_ptr<InstanceManager> instances);

  // A failure to get the instance answers the request when the protocol
  // has room for it: a query error under the first query (when the error
  // carries a source), or an ERROR health result.
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override;
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override;
  // The others fail with it.
  Error QueryChunkedData(const Context& ctx, const model::QueryChunkedDataRequest& req,
                         model::ChunkedDataWriter& writer) override;
  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override;
  Result<model::SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                         const model::SubscribeStreamRequest& req) override;
  Result<model::PublishStreamResponse> PublishStream(const Context& ctx,
                                                     const model::PublishStreamRequest& req) override;
  Error RunStream(const Context& ctx, const model::RunStreamRequest& req, model::StreamSender& sender) override;

  Result<std::shared_ptr<Instance>> Get(const Context& ctx, const model::PluginContext& pc);
  Error Do(const Context& ctx, const model::PluginContext& pc, const InstanceCallbackFunc& fn);

 private:
  std::shared_ptr<InstanceManager> instances_;
};

struct ManagerOptions {
  Clock::duration disposal_delay = kDisposalDelay;
  std::shared_ptr<TimeSource> time;     // SystemTime() when null
  const log::Logger* logger = nullptr;  // the process-wide logger when null
  Clock::duration ttl_lifetime = std::chrono::hours(1);
  Clock::duration ttl_sweep_interval = std::chrono::hours(2);
};

// The data source provider over factory, the standard manager, the
// wrapper, and the Manager on top.
std::shared_ptr<Manager> NewManager(InstanceFactoryFunc factory, const ManagerOptions& options = {});

}  // namespace vbq::instance
