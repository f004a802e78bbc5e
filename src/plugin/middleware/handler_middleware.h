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
#include "plugin/model/model.h"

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
class BaseHandler : public Handler {
 public:
  explicit BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  Error CallResource(const Context& ctx, const CallResourceRequest& req, CallResourceResponseSender& sender) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx, const CollectMetricsRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& writer) override;
  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;

 protected:
  Handler& next() const { return *next_; }

 private:
  std::shared_ptr<Handler> next_;
};

class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) const = 0;
};
using HandlerMiddlewarePtr = std::shared_ptr<const HandlerMiddleware>;

// A middleware made from a function.
HandlerMiddlewarePtr HandlerMiddlewareFunc(std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)> fn);

// The handler the adapters call: stores the request's context values
// (error-source holder, endpoint, plugin context, host configuration, user,
// user agent) and runs the composed chain.
class MiddlewareHandler final : public Handler {
 public:
  explicit MiddlewareHandler(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  Error CallResource(const Context& ctx, const CallResourceRequest& req, CallResourceResponseSender& sender) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx, const CollectMetricsRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx, const PublishStreamRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req, ChunkedDataWriter& writer) override;
  Result<QueryDataResponse> QueryData(const Context& ctx, const QueryDataRequest& req) override;
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req) override;

 private:
  std::shared_ptr<Handler> handler_;
};

// Wraps final_handler in the middlewares, the first outermost. An absent
// final handler fails with "finalHandler cannot be nil".
Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(std::shared_ptr<Handler> final_handler,
                                                                  const std::vector<HandlerMiddlewarePtr>& middlewares);

// The request context MiddlewareHandler derives before the chain runs.
Context RequestContext(const Context& ctx, std::string_view endpoint, const PluginContext& pc);

// ---- Request status ---------------------------------------------------------

enum class RequestStatus { kOK = 0, kCancelled = 1, kError = 2 };
std::string_view RequestStatusText(RequestStatus s);

// No error: ok; a cancellation: cancelled; anything else: error.
RequestStatus RequestStatusFromError(const Error& err);
// The worst over the responses (error > cancelled > ok).
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse& resp);

// The status of any operation's outcome (QueryData looks at its responses).
inline RequestStatus RequestStatusOf(const Error& err) { return RequestStatusFromError(err); }
template <typename T>
RequestStatus RequestStatusOf(const Result<T>& r) {
  return r ? RequestStatus::kOK : RequestStatusFromError(r.error());
}
inline RequestStatus RequestStatusOf(const Result<QueryDataResponse>& r) {
  return r ? RequestStatusFromQueryDataResponse(*r) : RequestStatusFromError(r.error());
}

// The call error of any operation's outcome (empty on success).
inline const Error& CallError(const Error& err) { return err; }
template <typename T>
Error CallError(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace vbq::plugin
