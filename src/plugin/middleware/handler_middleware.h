// The handler middleware chain between the protocol adapters and the
// final handler (the instance manager).
//
//   auto h = HandlerFromMiddlewares(manager, DefaultHandlerMiddlewares());
//   (*h)->QueryData(ctx, req);   // context values set, then every layer runs
//
// The first middleware of the list is the outermost layer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "model/model.h"

namespace vbq::plugin {

// Endpoint names stored in the request context, one per operation.
inline constexpr std::string_view kEndpointQueryData = "queryData";
inline constexpr std::string_view kEndpointQueryChunkedData = "queryChunkedData";
inline constexpr std::string_view kEndpointCallResource = "callResource";
inline constexpr std::string_view kEndpointCheckHealth = "checkHealth";
inline constexpr std::string_view kEndpointCollectMetrics = "collectMetrics";
inline constexpr std::string_view kEndpointSubscribeStream = "subscribeStream";
inline constexpr std::string_view kEndpointPublishStream = "publishStream";
inline constexpr std::string_view kEndpointRunStream = "runStream";
inline constexpr std::string_view kEndpointValidateAdmission = "validateAdmission";
inline constexpr std::string_view kEndpointMutateAdmission = "mutateAdmission";
inline constexpr std::string_view kEndpointConvertObjects = "convertObjects";

// Forwards every operation to next unchanged; middlewares override some.
class BaseHandler : public model::Handler {
 public:
  explicit BaseHandler(std::shared_ptr<model::Handler> next) : next_(std::move(next)) {}

  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override;
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override;
  Result<model::CollectMetricsResult> CollectMetrics(const Context& ctx,
                                                     const model::CollectMetricsRequest& req) override;
  Result<model::PublishStreamResponse> PublishStream(const Context& ctx,
                                                     const model::PublishStreamRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const model::QueryChunkedDataRequest& req,
                         model::ChunkedDataWriter& writer) override;
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override;
  Error RunStream(const Context& ctx, const model::RunStreamRequest& req, model::StreamSender& sender) override;
  Result<model::SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                         const model::SubscribeStreamRequest& req) override;

 protected:
  model::Handler& next() const { return *next_; }

 private:
  std::shared_ptr<model::Handler> next_;
};

class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  virtual std::shared_ptr<model::Handler> CreateHandlerMiddleware(std::shared_ptr<model::Handler> next) const = 0;
};
using HandlerMiddlewarePtr = std::shared_ptr<const HandlerMiddleware>;

// A middleware made from a function.
HandlerMiddlewarePtr HandlerMiddlewareFunc(
    std::function<std::shared_ptr<model::Handler>(std::shared_ptr<model::Handler>)> fn);

// The handler the adapters call: stores the request's context values
// (error-source holder, endpoint, plugin context, host configuration, user,
// user agent) and runs the composed chain.
class MiddlewareHandler final : public model::Handler {
 public:
  explicit MiddlewareHandler(std::shared_ptr<model::Handler> handler) : handler_(std::move(handler)) {}

  Error CallResource(const Context& ctx, const model::CallResourceRequest& req,
                     model::CallResourceResponseSender& sender) override;
  Result<model::CheckHealthResult> CheckHealth(const Context& ctx, const model::CheckHealthRequest& req) override;
  Result<model::CollectMetricsResult> CollectMetrics(const Context& ctx,
                                                     const model::CollectMetricsRequest& req) override;
  Result<model::PublishStreamResponse> PublishStream(const Context& ctx,
                                                     const model::PublishStreamRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const model::QueryChunkedDataRequest& req,
                         model::ChunkedDataWriter& writer) override;
  Result<model::QueryDataResponse> QueryData(const Context& ctx, const model::QueryDataRequest& req) override;
  Error RunStream(const Context& ctx, const model::RunStreamRequest& req, model::StreamSender& sender) override;
  Result<model::SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                         const model::SubscribeStreamRequest& req) override;

 private:
  std::shared_ptr<model::Handler> handler_;
};

// Wraps final_handler in the middlewares, the first outermost. An absent
// final handler fails with "finalHandler cannot be nil".
Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(std::shared_ptr<model::Handler> final_handler,
                                                                  const std::vector<HandlerMiddlewarePtr>& middlewares);

// The request context MiddlewareHandler derives before the chain runs.
Context RequestContext(const Context& ctx, std::string_view endpoint, const model::PluginContext& pc);

// ---- Request status ---------------------------------------------------------

enum class RequestStatus { kOK = 0, kCancelled = 1, kError = 2 };
std::string_view RequestStatusText(RequestStatus s);

// No error: ok; a cancellation: cancelled; anything else: error.
RequestStatus RequestStatusFromError(const Error& err);
// The worst over the responses (error > cancelled > ok).
RequestStatus RequestStatusFromQueryDataResponse(const model::QueryDataResponse& resp);

// The status of any operation's outcome (QueryData looks at its responses).
inline RequestStatus RequestStatusOf(const Error& err) { return RequestStatusFromError(err); }
template <typename T>
RequestStatus RequestStatusOf(const Result<T>& r) {
  return r ? RequestStatus::kOK : RequestStatusFromError(r.error());
}
inline RequestStatus RequestStatusOf(const Result<model::QueryDataResponse>& r) {
  return r ? RequestStatusFromQueryDataResponse(*r) : RequestStatusFromError(r.error());
}

// The call error of any operation's outcome (empty on success).
inline const Error& CallError(const Error& err) { return err; }
template <typename T>
Error CallError(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace vbq::plugin
